#include "platform/process/Spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>

extern char** environ;

namespace vx {
namespace {

/// posix_spawn's attribute and file-action objects, released whatever happens.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// posix_spawn only reads these arrays; its char* signature is historical.
std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& t : texts)
        pointers.push_back(const_cast<char*>(t.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

std::expected<pid_t, int> spawnChild(const std::vector<std::string>& argv,
                                     const SpawnOptions& options) {
    if (argv.empty() || argv.front().empty()) return std::unexpected(ENOENT);
    std::vector<char*> args = pointersTo(argv);
    std::vector<char*> env;
    if (options.environment) env = pointersTo(*options.environment);

    SpawnSetup setup;
    // The child must not inherit what this process ignores or blocks: an ignored SIGTERM would
    // survive exec.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // glibc keeps its internal signals out of a filled set, and posix_spawn would then leave them
    // ignored in the child; the set is a plain bit mask, so they are added by hand.
    constexpr int bitsPerWord = 8 * sizeof(all.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig)
        all.__val[(sig - 1) / bitsPerWord] |= 1UL << ((sig - 1) % bitsPerWord);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        posix_spawnattr_setpgroup(&setup.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    if (options.directory) posix_spawn_file_actions_addchdir_np(&setup.actions, options.directory);
    if (options.nullInput)
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.output >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, options.output, 1);
    else
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (options.errorToOutput && options.output >= 0)
        posix_spawn_file_actions_adddup2(&setup.actions, options.output, 2);
    else
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    char* const* envp = options.environment ? env.data() : environ;
    pid_t pid = -1;
    const int err =
        options.searchPath
            ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp)
            : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), envp);
    if (err != 0) return std::unexpected(err);
    return pid;
}

} // namespace vx
