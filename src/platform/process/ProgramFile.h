#pragma once
// Whether the file a running program was started from is still the one on disk. A package
// manager that upgrades the program replaces its file with a new one (a rename over it), and one
// that removes the program deletes it; either way the running process goes on from the old file,
// which only it still sees. A program that looks now and then learns that it should give way to
// the new one, or end.

#include <sys/types.h>

#include <filesystem>

namespace vx {

class ProgramFile {
public:
    enum class State {
        same,     // the path still names the file the program was started from
        replaced, // another file stands at the path now
        removed,  // nothing stands at the path
    };

    /// The file at `path` as it is now. Without a file there at first there is nothing to
    /// compare: `same`, always.
    explicit ProgramFile(std::filesystem::path path);
    /// The running program's own file: the path it was started from, and the file that runs
    /// (which the kernel keeps whatever happened to the path since).
    static ProgramFile self();

    /// What stands at the path now, against what stood there when this was made.
    State state() const;
    const std::filesystem::path& path() const { return path_; }

private:
    ProgramFile(std::filesystem::path path, dev_t device, ino_t inode, bool known);
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool known_ = false;
};

} // namespace vx
