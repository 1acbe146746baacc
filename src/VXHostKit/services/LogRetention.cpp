/*
 * Deletes the surplus files of one log family in two passes. The first lists the matching regular
 * files with their dates and sizes; the second walks them from newest to oldest, adding up the
 * sizes of those that stay and unlinking what is too old or over budget. Nothing is deleted while
 * the folder is still being read.
 */
#include "VXHostKit/services/LogRetention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace vx {

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

struct Entry {
    std::filesystem::path path;
    std::chrono::system_clock::time_point date;
    int64_t size;
};

} // namespace

std::vector<std::filesystem::path>
LogRetention::prune(const std::filesystem::path& directory, std::string_view prefix,
                    std::string_view suffix, std::chrono::system_clock::time_point now) const {
    std::vector<std::filesystem::path> removed;
    std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
    if (!dir) return removed;

    std::vector<Entry> entries;
    while (const dirent* d = readdir(dir.get())) {
        const std::string_view name = d->d_name;
        // This also skips "." and "..", which matters when an empty prefix is passed.
        if (name.empty() || name.front() == '.') continue;
        if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
        struct stat st {};
        // Never follow a link: a link named like a log is neither counted nor deleted.
        if (fstatat(dirfd(dir.get()), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;
        const auto date = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        entries.push_back({directory / name, date, int64_t(st.st_size)});
    }

    // The walk below relies on newest first: the index decides which files are protected, and
    // newer files claim the budget first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.date > b.date; });

    int64_t total = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const int64_t candidate = total + e.size;
        const double age = std::chrono::duration<double>(now - e.date).count();
        const bool expendable = i >= size_t(std::max(keepNewest, 0));
        // With a budget of 100 and unprotected sizes 60, 50, 30, the 50 goes (110) and the 30
        // stays (90), because a deleted file adds nothing to total. Protected files do count, and
        // so does a file that unlink could not remove.
        if (expendable && (age > maxAge || candidate > maxTotalBytes) &&
            unlink(e.path.c_str()) == 0) {
            removed.push_back(e.path);
            continue;
        }
        total = candidate;
    }
    return removed;
}

} // namespace vx
