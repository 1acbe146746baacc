/*
 * Runs the trace writer against real temporary folders and reads files, names and mode bits back
 * from disk. A writer is created for a folder, a side, a starting number for its file names and
 * two byte limits, one per file and one for the folder. Each accepted write adds a line to the
 * current file or first rotates to the next index, and the folder is pruned on creation and on
 * rotation. The tests hold it to three rules: files are private, existing files are not
 * overwritten, and a file open in a writer is not pruned.
 */
#include "VXProtocol/VXSessionTraceWriter.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using E = VXTraceEvent;
using Limits = VXSessionTraceWriter::Limits;

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps the order given by traceFiles, so comparing the result also checks the sorting.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& f : VXSessionTraceWriter::traceFiles(dir))
        out.push_back(f.url.filename().string());
    return out;
}

// The mask drops the file type and keeps the permission bits together with setuid, setgid and
// sticky, so a stray special bit also fails a comparison.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// One MiB per file and 16 MiB for the folder: far more than these tests write, so neither rotation
// nor pruning interferes.
constexpr Limits roomy{1 << 20, 1 << 24};

TEST(VXSessionTraceWriter, FirstFileStartsWithAStartLineAndIsPrivate) {
    test::TempDir tmp;
    // Neither folder exists yet; create has to make both.
    const fs::path dir = tmp / "a" / "traces";
    auto w = VXSessionTraceWriter::create(dir, VXTraceSide::client, 1700000000, roomy);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->write({5, E::Packet{1, 0, 1180}}));
    ASSERT_TRUE(w->write({6, E::Rtt{900}}));
    const fs::path file = dir / "trace-1700000000-0.jsonl";
    // The start line was not passed in by the caller. It takes its time, 5, from the first record
    // written.
    EXPECT_EQ(readText(file), R"({"t":5,"e":{"k":"start","v":1,"side":"client"}})"
                              "\n"
                              R"({"t":5,"e":{"k":"packet","frame":1,"idx":0,"bytes":1180}})"
                              "\n"
                              R"({"t":6,"e":{"k":"rtt","us":900}})"
                              "\n");
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    // A start record given by the caller is not doubled.
    auto w2 = VXSessionTraceWriter::create(dir, VXTraceSide::host, 1, roomy);
    ASSERT_TRUE(w2);
    ASSERT_TRUE(w2->write({1, E::Start{1, VXTraceSide::host}}));
    EXPECT_EQ(VXTraceRecord::parseTrace(readText(dir / "trace-1-0.jsonl")).records.size(), 1u);
}

TEST(VXSessionTraceWriter, FilesAreModeSixHundredWhateverTheUmask) {
    test::TempDir tmp;
    // With an empty umask the modes are just what the writer asks for. The umask belongs to the
    // whole process, so it is put back before any assertion can leave the test.
    const mode_t old = ::umask(0);
    auto w = VXSessionTraceWriter::create(tmp / "t", VXTraceSide::host, 9, roomy);
    ::umask(old);
    ASSERT_TRUE(w);
    EXPECT_EQ(modeOf(tmp / "t" / "trace-9-0.jsonl"), 0600u);
    EXPECT_EQ(modeOf(tmp / "t"), 0700u);

    // Folders made on the way are private; one that exists is made private.
    fs::create_directory(tmp / "open");
    fs::permissions(tmp / "open", fs::perms::all);
    ASSERT_TRUE(VXSessionTraceWriter::create(tmp / "new" / "traces", VXTraceSide::host, 1, roomy));
    ASSERT_TRUE(VXSessionTraceWriter::create(tmp / "open", VXTraceSide::host, 1, roomy));
    EXPECT_EQ(modeOf(tmp / "new"), 0700u);
    EXPECT_EQ(modeOf(tmp / "open"), 0700u);
}

TEST(VXSessionTraceWriter, RotatesOnTheWriteAfterTheLimitAndEachFileBeginsWithStart) {
    test::TempDir tmp;
    auto w = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::host, 50, {100, 1 << 20});
    ASSERT_TRUE(w);
    // A start line takes 45 bytes with its newline and a queue line 37: the second queue line
    // takes stem-0 past 100, so the third goes to stem-1 behind a start line of its own.
    for (uint64_t t = 1; t <= 4; ++t)
        ASSERT_TRUE(w->write({t, E::Queue{uint32_t(t)}}));
    EXPECT_EQ(names(tmp.path()),
              (std::vector<std::string>{"trace-50-0.jsonl", "trace-50-1.jsonl"}));
    auto first = VXTraceRecord::parseTrace(readText(tmp / "trace-50-0.jsonl"));
    auto second = VXTraceRecord::parseTrace(readText(tmp / "trace-50-1.jsonl"));
    const VXTraceRecord start1(1, E::Start{1, VXTraceSide::host});
    // The start line of a later file carries the time of the record that caused the rotation, here
    // 3.
    const VXTraceRecord start3(3, E::Start{1, VXTraceSide::host});
    EXPECT_EQ(first.records,
              (std::vector<VXTraceRecord>{start1, {1, E::Queue{1}}, {2, E::Queue{2}}}));
    EXPECT_EQ(second.records,
              (std::vector<VXTraceRecord>{start3, {3, E::Queue{3}}, {4, E::Queue{4}}}));
    size_t bytes = 0;
    for (const auto& r : first.records)
        bytes += r.line().size() + 1;
    EXPECT_EQ(fs::file_size(tmp / "trace-50-0.jsonl"), bytes);
    // This check and the next pin the moment of rotation: the file has reached 100 bytes with its
    // last line and was still below 100 without it.
    EXPECT_GE(bytes, 100u);
    EXPECT_LT(bytes - first.records.back().line().size() - 1, 100u);
    EXPECT_EQ(first.rejected + second.rejected, 0);
}

TEST(VXSessionTraceWriter, PruningDeletesOlderFilesButNeverTheOpenOne) {
    test::TempDir tmp;
    const std::string old(300, 'x');
    for (auto name : {"trace-1-0.jsonl", "trace-1-1.jsonl", "trace-2-0.jsonl"})
        test::writeFile(tmp / name, Bytes(old.begin(), old.end()));
    test::writeFile(tmp / "notes.txt", Bytes(old.begin(), old.end()));
    // The folder budget of 50 is below the size of any old file, so creating the writer already
    // deletes all three. The text file is just as large but stays, since it is not named like a
    // trace.
    auto w = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::host, 10, {100, 50});
    ASSERT_TRUE(w);
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"trace-10-0.jsonl"});
    EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
    // Ten writes against a limit of 100 bytes cause several rotations, each followed by pruning.
    for (uint64_t t = 0; t < 10; ++t)
        ASSERT_TRUE(w->write({t, E::Queue{1}}));
    // Each rotation leaves only the file being written.
    EXPECT_EQ(names(tmp.path()), std::vector<std::string>{w->currentName()});
    EXPECT_NE(w->currentName(), "trace-10-0.jsonl");
}

TEST(VXSessionTraceWriter, NeverOverwritesAnExistingFile) {
    test::TempDir tmp;
    const std::string theirs = "someone else's\n";
    test::writeFile(tmp / "trace-7-0.jsonl", Bytes(theirs.begin(), theirs.end()));
    // A dangling link under the next name is not followed either.
    fs::create_symlink(tmp / "elsewhere", tmp / "trace-8-0.jsonl");
    // Asks for 7, finds 7 taken by a file and 8 by a link, and settles on 9.
    auto w = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::host, 7, roomy);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->stem(), "trace-9");
    ASSERT_TRUE(w->write({1, E::Queue{1}}));
    EXPECT_EQ(readText(tmp / "trace-7-0.jsonl"), theirs);
    // Opening the link for writing in the ordinary way would have created its target.
    EXPECT_FALSE(fs::exists(tmp / "elsewhere"));

    // A file already under the name of the next rotation is left as it was; the writer reports
    // it and moves on to the following index.
    auto r = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::host, 20, {10, 1 << 20});
    ASSERT_TRUE(r);
    test::writeFile(tmp / "trace-20-1.jsonl", Bytes(theirs.begin(), theirs.end()));
    // The first record goes into index 0 and takes it past the limit of 10 bytes, so the next
    // write has to rotate.
    ASSERT_TRUE(r->write({1, E::Queue{1}}));
    // Index 1 is taken, so record 2 is refused with an error. The writer stays usable: record 3
    // goes to index 2.
    auto refused = r->write({2, E::Queue{2}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::file_exists);
    ASSERT_TRUE(r->write({3, E::Queue{3}}));
    EXPECT_EQ(r->currentName(), "trace-20-2.jsonl");
    EXPECT_EQ(readText(tmp / "trace-20-1.jsonl"), theirs);
}

TEST(VXSessionTraceWriter, WritersInTheSameSecondTakeConsecutiveStems) {
    test::TempDir tmp;
    auto a = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::host, 100, roomy);
    // The second writer asks for the same number and moves on to 101, so the two never share a
    // file name.
    auto b = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::client, 100, roomy);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->stem(), "trace-100");
    EXPECT_EQ(b->stem(), "trace-101");
}

TEST(VXSessionTraceWriter, TwoWritersNeverPruneEachOthersOpenFile) {
    test::TempDir tmp;
    // Budgets far below one file: each writer prunes at every rotation.
    const Limits tight{60, 10};
    auto a = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::host, 100, tight);
    auto b = VXSessionTraceWriter::create(tmp.path(), VXTraceSide::client, 100, tight);
    ASSERT_TRUE(a && b);
    // Both files are checked after each pair of writes, so a file deleted for only part of the run
    // is noticed too.
    for (uint64_t t = 0; t < 20; ++t) {
        ASSERT_TRUE(a->write({t, E::Queue{1}})) << t;
        ASSERT_TRUE(b->write({t, E::Queue{2}})) << t;
        ASSERT_TRUE(fs::exists(tmp / a->currentName()));
        ASSERT_TRUE(fs::exists(tmp / b->currentName()));
    }
    // Only the two open files are left, which shows that pruning did take place although the
    // writers spared each other.
    EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{a->currentName(), b->currentName()}));
    // The last line each wrote is still in its own file.
    EXPECT_EQ(VXTraceRecord::parseTrace(readText(tmp / b->currentName())).records.back(),
              VXTraceRecord(19, E::Queue{2}));
}

TEST(VXSessionTraceWriter, TraceFilesSortByTheNumbersInTheName) {
    test::TempDir tmp;
    // Numbers are compared by value, so 9 comes before 10, which text order would reverse. A name
    // without numbers still counts as a trace and sorts first; a wrong prefix or the ending .json
    // keeps a file out of the list.
    for (auto name : {"trace-11-0.jsonl", "trace-10-2.jsonl", "trace-x.jsonl", "trace-10-1.jsonl",
                      "trace-9-10.jsonl", "other.jsonl", "trace-1-0.json"})
        test::writeFile(tmp / name, Bytes{1, 2, 3});
    EXPECT_EQ(names(tmp.path()),
              (std::vector<std::string>{"trace-x.jsonl", "trace-9-10.jsonl", "trace-10-1.jsonl",
                                        "trace-10-2.jsonl", "trace-11-0.jsonl"}));
    EXPECT_EQ(VXSessionTraceWriter::traceFiles(tmp.path()).front().bytes, 3);
    EXPECT_TRUE(VXSessionTraceWriter::traceFiles(tmp / "missing").empty());

    auto deleted = VXSessionTraceWriter::deleteAll(tmp.path());
    ASSERT_TRUE(deleted);
    // The five files that traceFiles lists, including the one without numbers.
    EXPECT_EQ(*deleted, 5);
    EXPECT_TRUE(fs::exists(tmp / "other.jsonl"));
    EXPECT_TRUE(names(tmp.path()).empty());
}

TEST(VXSessionTraceWriter, AFolderThatCannotBeMadeIsAnError) {
    test::TempDir tmp;
    test::writeFile(tmp / "file", Bytes{1});
    // The parent is a regular file, so no folder can be made below it, and create returns an error
    // instead of a writer.
    auto w = VXSessionTraceWriter::create(tmp / "file" / "traces", VXTraceSide::host, 1, roomy);
    EXPECT_FALSE(w);
}

TEST(VXSessionTraceWriter, DefaultFolderIsUnderHome) {
    // Only the last two components are compared, so the test does not depend on where the home
    // folder is.
    EXPECT_EQ(VXSessionTraceWriter::defaultDirectory().filename(), "traces");
    EXPECT_EQ(VXSessionTraceWriter::defaultDirectory().parent_path().filename(), ".vextor");
}

} // namespace
} // namespace vx
