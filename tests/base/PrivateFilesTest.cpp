/*
 * Checks that folders and files are created for their owner alone, and that a file is replaced
 * whole or left as it was. Each test works in its own temporary folder and looks at modes,
 * contents and leftovers after a write, including writes made to fail by what already sits at the
 * temporary or final name.
 */
#include "base/PrivateFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a symbolic link would be judged itself and not its target. The mask drops the
// file type and keeps the permission, set-id and sticky bits.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

/// Sets the umask for the scope of a test.
struct Umask {
    // The umask belongs to the whole process; umask returns the previous value, which the
    // destructor puts back.
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

TEST(PrivateFiles, FoldersAndFilesArePrivateWhateverTheUmask) {
    test::TempDir dir;
    // A umask of 0 takes no bits away, so the private modes below cannot be owed to it.
    Umask open(0);
    ASSERT_TRUE(makePrivateFolders(dir / "a" / "b"));
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    ASSERT_TRUE(makePrivateFolders(dir / "shared" / "c"));
    EXPECT_EQ(modeOf(dir / "shared"), 0755u) << "folders that exist keep their mode";

    // Runs once without a temporary name and once with a given one. The old file is 0644, so
    // ending at 0600 shows that its mode is not carried over.
    for (const std::optional<std::string>& temporary :
         {std::optional<std::string>{}, std::optional<std::string>{".f.1.tmp"}}) {
        const fs::path file = dir / "a" / "b" / "f";
        test::writeFile(file, bytesOf("old"));
        ::chmod(file.c_str(), 0644);
        ASSERT_TRUE(writeFileAtomically(file, bytesOf("new"), temporary));
        EXPECT_EQ(test::readFile(file), bytesOf("new"));
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), {}), 1)
            << "no temporary left";
    }
}

TEST(PrivateFiles, WhatSitsUnderTheTemporaryNameIsNeverWrittenThrough) {
    test::TempDir dir;
    const fs::path file = dir / "f";
    test::writeFile(dir / "victim", bytesOf("victim"));
    fs::create_symlink(dir / "victim", dir / ".f.tmp");
    ASSERT_TRUE(writeFileAtomically(file, bytesOf("new"), std::string(".f.tmp")));
    EXPECT_EQ(test::readFile(file), bytesOf("new"));
    EXPECT_EQ(test::readFile(dir / "victim"), bytesOf("victim"));
    // The link itself must not have been renamed into place either.
    EXPECT_FALSE(fs::is_symlink(file));

    // A folder in its place cannot be removed: the write fails and the file stays.
    fs::create_directory(dir / ".f.tmp");
    auto failed = writeFileAtomically(file, bytesOf("newer"), std::string(".f.tmp"));
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().empty());
    EXPECT_EQ(test::readFile(file), bytesOf("new"));

    // A rename over a folder fails after the write: the temporary goes with it.
    fs::create_directory(dir / "target");
    ASSERT_FALSE(writeFileAtomically(dir / "target", bytesOf("x"), std::string(".t.tmp")));
    EXPECT_FALSE(fs::exists(dir / ".t.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "target"));
}

} // namespace
} // namespace vx
