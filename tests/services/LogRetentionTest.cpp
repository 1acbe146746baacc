// Pruning log folders on fixtures made with touch -d and truncate -s.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "VXHostKit/services/LogRetention.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::shellQuote;

// Runs LogRetention::prune on real files in temporary folders and compares both the list it
// returns, in order of deletion, and what is left on disk. make dates the files back from kNow and
// now passes that same moment to prune, so ages are exact to the second and do not depend on the
// machine's clock. names reduces the returned paths to file names, as each temporary folder has a
// path of its own.
constexpr int64_t kNow = 1'700'000'000; // the reference time of every case, Unix seconds
constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kHour = 3600, kDay = 86400;

struct Fixture {
    std::string name;
    int64_t age; // seconds before kNow
    int64_t size;
};

/// Makes the files in one shell: sizes by truncate (sparse, so 60 MiB costs nothing), dates by
/// touch -d.
void make(const fs::path& dir, const std::vector<Fixture>& files) {
    // The commands are chained with && and end in true: the first failure stops the chain and
    // shows in the status, and an empty list still gives a valid command.
    std::string script;
    for (const auto& f : files) {
        const std::string path = shellQuote((dir / f.name).string());
        // The date must come after the size, because truncate sets the modification time to the
        // present.
        script += "truncate -s " + std::to_string(f.size) + " " + path + " && touch -d @" +
                  std::to_string(kNow - f.age) + " " + path + " && ";
    }
    ASSERT_EQ(test::run(script + "true").status, 0);
}

std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.filename().string());
    return out;
}

auto now() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
}

TEST(LogRetentionTest, StandardValues) {
    const LogRetention standard = LogRetention::standard();
    // Fourteen days in seconds (14 * 86400), 200 MiB in bytes (200 * 1048576), and the five newest
    // files kept whatever their age or size.
    EXPECT_EQ(standard, (LogRetention{1'209'600.0, 209'715'200, 5}));
    // Equality has to take in the last field too.
    EXPECT_NE(standard, (LogRetention{1'209'600.0, 209'715'200, 4}));
}

TEST(LogRetentionTest, DeletesWhatIsTooOldOrOverTheBudgetBeyondTheNewest) {
    struct Case {
        std::string what;
        LogRetention retention;
        std::string prefix, suffix;
        std::vector<Fixture> files;
        std::vector<std::string> deleted; // in the order of deletion
    };
    const LogRetention standard = LogRetention::standard();
    // Files are taken from newest to oldest, which is also the order of deletion. In the second
    // case the five protected files already hold 300 MiB of the 200 allowed, so the sixth and
    // seventh go. A deleted file does not use up budget: with a limit of 100, 60 + 50 is too much
    // and the 50 goes, then 60 + 30 = 90 fits. A protected file does: 150 leaves no room for 10.
    const Case cases[] = {
        {"six files 20 days old: only the oldest goes",
         standard,
         "",
         ".jsonl",
         {{"a.jsonl", 20 * kDay + 60, 10},
          {"b.jsonl", 20 * kDay + 120, 10},
          {"c.jsonl", 20 * kDay + 180, 10},
          {"d.jsonl", 20 * kDay + 240, 10},
          {"e.jsonl", 20 * kDay + 300, 10},
          {"f.jsonl", 20 * kDay + 360, 10}},
         {"f.jsonl"}},
        {"seven files of 60 MiB an hour old: the sixth and seventh go",
         standard,
         "host-",
         ".log",
         {{"host-1.log", kHour + 1, 60 * kMiB},
          {"host-2.log", kHour + 2, 60 * kMiB},
          {"host-3.log", kHour + 3, 60 * kMiB},
          {"host-4.log", kHour + 4, 60 * kMiB},
          {"host-5.log", kHour + 5, 60 * kMiB},
          {"host-6.log", kHour + 6, 60 * kMiB},
          {"host-7.log", kHour + 7, 60 * kMiB}},
         {"host-6.log", "host-7.log"}},
        {"a name with the prefix but not the suffix, or the suffix but not the prefix, stays",
         {kDay, 1'000'000, 0},
         "host-",
         ".log",
         {{"host-1.txt", 2 * kDay, 1},
          {"other.log", 2 * kDay, 1},
          {"host-2.log", 2 * kDay, 1},
          {"host-3.log", kHour, 1}},
         {"host-2.log"}},
        {"an empty prefix matches every name with the suffix",
         {kDay, 1'000'000, 0},
         "",
         ".log",
         {{"host-1.log", 2 * kDay, 1}, {"x.log", 3 * kDay, 1}, {"x.txt", 3 * kDay, 1}},
         {"host-1.log", "x.log"}},
        {"a file exactly as old as allowed stays",
         {100, 1'000'000, 0},
         "",
         ".log",
         {{"exact.log", 100, 1}, {"older.log", 101, 1}},
         {"older.log"}},
        {"after a large file goes, a smaller older one that fits stays",
         {1e9, 100, 0},
         "",
         ".log",
         {{"new.log", 10, 60}, {"large.log", 20, 50}, {"small.log", 30, 30}},
         {"large.log"}},
        {"the newest kept files count toward the budget",
         {1e9, 100, 1},
         "",
         ".log",
         {{"big.log", 10, 150}, {"tiny.log", 20, 10}},
         {"tiny.log"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so files left by one cannot count in the next.
        test::TempDir dir;
        make(dir.path(), c.files);
        auto deleted = c.retention.prune(dir.path(), c.prefix, c.suffix, now());
        EXPECT_EQ(names(deleted), c.deleted);
        // The returned list alone could claim a deletion that did not happen, so each file is
        // looked up on disk as well.
        for (const auto& f : c.files) {
            const bool gone =
                std::find(c.deleted.begin(), c.deleted.end(), f.name) != c.deleted.end();
            EXPECT_EQ(fs::exists(dir / f.name), !gone) << f.name;
        }
    }
}

TEST(LogRetentionTest, LinksFoldersAndHiddenFilesAreNeitherCountedNorDeleted) {
    test::TempDir dir;
    test::TempDir elsewhere;
    make(elsewhere.path(), {{"target.log", 30 * kDay, 100}});
    make(dir.path(), {{".hidden.log", 30 * kDay, 100}, {"plain.log", 30 * kDay, 100}});
    // The link has a matching name and points to a file that is old enough to go, so following it
    // would put a file outside the folder at risk.
    fs::create_symlink(elsewhere / "target.log", dir / "link.log");
    fs::create_directory(dir / "folder.log");
    // Nothing is allowed: whatever is counted and deletable goes.
    auto deleted = LogRetention{0, 0, 0}.prune(dir.path(), "", ".log", now());
    // The only regular file that is visible and has the suffix.
    EXPECT_EQ(names(deleted), std::vector<std::string>{"plain.log"});
    // is_symlink looks at the link itself; the target is checked separately on the next line.
    EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
    EXPECT_TRUE(fs::exists(elsewhere / "target.log"));
    EXPECT_TRUE(fs::is_directory(dir / "folder.log"));
    EXPECT_TRUE(fs::exists(dir / ".hidden.log"));
}

TEST(LogRetentionTest, FilesOfOneDateKeepTheOrderOfTheListing) {
    test::TempDir dir;
    make(dir.path(), {{"one.log", kDay, 1}, {"two.log", kDay, 1}, {"three.log", kDay, 1}});
    // The order of directory_iterator is unspecified, so it is read from the folder before pruning
    // rather than assumed.
    std::vector<std::string> listing;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        listing.push_back(entry.path().filename().string());
    // All three are a day old with an age limit of 0, and one is protected. Equal dates leave the
    // listing's order in place, so its first file is spared and the rest go in that order.
    auto deleted = LogRetention{0, 1'000'000, 1}.prune(dir.path(), "", ".log", now());
    EXPECT_EQ(names(deleted), std::vector<std::string>(listing.begin() + 1, listing.end()));
}

TEST(LogRetentionTest, AnEmptyOrMissingFolderPrunesNothing) {
    test::TempDir dir;
    const LogRetention nothingKept{0, 0, 0};
    // Empty prefix and suffix match every name, so only the lack of files can make the result
    // empty.
    EXPECT_TRUE(nothingKept.prune(dir.path(), "", "", now()).empty());
    // A folder that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(nothingKept.prune(dir / "missing", "", "", now()).empty());
}

} // namespace
} // namespace vx
