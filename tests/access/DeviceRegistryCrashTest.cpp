// The registry file under a process that is killed at any moment, and the order of the system
// calls that make a save safe.

#include "VXHostKit/access/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <thread>

#include "VXHostKit/access/DeviceRegistryFile.h"
#include "access/RegistryTestSupport.h"
#include "base/Base64.h"
#include "support/TestSupport.h"

extern char** environ;

namespace vx {
namespace {

namespace fs = std::filesystem;
using Device = DeviceRegistry::Device;

constexpr int64_t T = 1'700'000'000;

/// A private folder in /var/tmp, kept on the disk, removed with everything in it at the end.
class DiskDir {
public:
    DiskDir() {
        std::string name = "/var/tmp/vxtest-XXXXXX";
        if (::mkdtemp(name.data())) path_ = name;
    }
    ~DiskDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    DiskDir(const DiskDir&) = delete;
    DiskDir& operator=(const DiskDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

/// What the churn program writes as device n.
Device churned(int n) {
    Device d;
    d.id = test::deviceID(n);
    d.name = "Aparelho " + std::to_string(n);
    d.publicKey = base64Encode(test::deviceKey(n));
    d.capabilities = {HostCapability::viewScreen, HostCapability::controlInput};
    d.pairedAt = T + n;
    return d;
}

/// The churn program in its forking form, with pipes to its standard input and output.
class ChurnServer {
public:
    ChurnServer(const fs::path& registry, int count) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = VX_REGISTRY_CHURN, fork = "--fork", path = registry.string(),
                    limit = std::to_string(count);
        char* argv[] = {program.data(), fork.data(), path.data(), limit.data(), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toServer_ = in[1];
        fromServer_ = out[0];
    }
    ~ChurnServer() {
        ::close(toServer_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(fromServer_);
    }

    /// Starts one churning process; returns its pid.
    pid_t startChild() {
        readyLine_ = false;
        saved_ = 0;
        EXPECT_EQ(::write(toServer_, "go\n", 3), 3);
        while (true) {
            std::string line = nextLine();
            if (line.empty()) return -1;
            note(line);
            if (line.starts_with("child ")) return pid_t(std::stoi(line.substr(6)));
        }
    }
    /// Waits until the child has opened the registry and then saved `saves` times.
    bool waitFor(int saves) {
        while (!readyLine_ || saved_ < saves) {
            std::string line = nextLine();
            if (line.empty()) return false;
            note(line);
        }
        return true;
    }
    /// Waits for the child's end; its wait status.
    int ended() {
        while (true) {
            std::string line = nextLine();
            if (line.empty()) return -1;
            if (line.starts_with("ended ")) return std::stoi(line.substr(6));
        }
    }
    /// The time one save took, as last seen.
    std::chrono::microseconds saveTime() const { return saveTime_; }

private:
    /// The next line without its newline; empty after 10 s without one or at the end.
    std::string nextLine() {
        while (true) {
            size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{fromServer_, POLLIN, 0};
            char chunk[256];
            if (::poll(&p, 1, 10'000) != 1) return {};
            ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, size_t(n));
        }
    }

    void note(const std::string& line) {
        const auto now = std::chrono::steady_clock::now();
        if (line.starts_with("ready ")) readyLine_ = true;
        if (line.starts_with("ready ") || line.starts_with("saved ")) {
            if (line.starts_with("saved ")) {
                ++saved_;
                saveTime_ = std::chrono::duration_cast<std::chrono::microseconds>(now - last_);
            }
            last_ = now;
        }
    }

    pid_t pid_ = -1;
    int toServer_ = -1, fromServer_ = -1;
    std::string buffer_;
    bool readyLine_ = false;
    int saved_ = 0;
    std::chrono::steady_clock::time_point last_;
    std::chrono::microseconds saveTime_{2'000};
};

TEST(DeviceRegistryCrash, KilledAtAnyMomentTheFileHoldsTheFirstRecordsWhole) {
    // On the disk, where a save spends most of its time in fsync with the temporary file
    // written and not yet renamed: many kills land right there. Not in the temporary folder,
    // which is a tmpfs on many systems (and in the Debian roots of the scripts): there an fsync
    // returns at once, and a kill seldom finds a save under way.
    const DiskDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path folder = dir / "vextor";
    const fs::path path = folder / "devices.json";
    const fs::path snapshots = dir / "snapshots";
    fs::create_directory(snapshots);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);

    // A few hundred kills where processes start quickly; on a machine so busy that they do not,
    // the loop stops after its time budget (with at least a few dozen kills) to keep the suite
    // fast.
    constexpr int kills = 250, fewest = 30;
    constexpr auto budget = std::chrono::seconds(6);
    constexpr size_t restartAt = 16; // records; then the file starts again from nothing
    int temporariesLeft = 0, absent = 0, duringStart = 0;
    std::vector<std::pair<fs::path, size_t>> copies;
    ChurnServer server(path, 100'000);
    const auto began = std::chrono::steady_clock::now();
    int done = 0;
    for (int i = 0; i < kills; ++i, ++done) {
        if (i >= fewest && std::chrono::steady_clock::now() - began > budget) break;
        const pid_t child = server.startChild();
        ASSERT_GT(child, 0) << "kill " << i;
        // Most kills land at a random moment of a save (after none or one whole); some while the
        // process is still opening the file.
        if (rng() % 8 == 0) {
            ++duringStart;
        } else {
            ASSERT_TRUE(server.waitFor(int(rng() % 2))) << "kill " << i;
            std::this_thread::sleep_for(
                std::chrono::microseconds(rng() % (server.saveTime().count() + 1)));
        }
        ::kill(child, SIGKILL);
        const int status = server.ended();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const fs::path temp = folder / DeviceRegistryFile::temporaryName("devices.json", child);
        if (fs::exists(temp)) ++temporariesLeft;
        if (!fs::exists(path)) {
            ++absent;
        } else {
            copies.emplace_back(snapshots / std::to_string(i), 0);
            fs::copy_file(path, copies.back().first);
        }

        // The next start reads exactly the first k records, each whole, and cleans up.
        std::vector<std::string> warnings;
        DeviceRegistry::Options options;
        options.warn = [&](const std::string& w) { warnings.push_back(w); };
        auto next = DeviceRegistry::load(path, 120, options);
        ASSERT_TRUE(next) << next.error().description();
        ASSERT_TRUE(warnings.empty()) << warnings[0];
        std::vector<Device> records = (*next)->all();
        std::reverse(records.begin(), records.end());
        for (size_t k = 0; k < records.size(); ++k)
            ASSERT_EQ(records[k], churned(int(k))) << "record " << k << " after kill " << i;
        if (!copies.empty() && copies.back().first.filename() == std::to_string(i))
            copies.back().second = records.size();
        if (fs::exists(folder)) {
            for (const auto& e : fs::directory_iterator(folder))
                ASSERT_EQ(e.path().filename(), "devices.json") << "after kill " << i;
        }
        if (records.size() >= restartAt) fs::remove(path);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%d kills in %.2f s: %d left a temporary, %d found no file, %d during start-up\n",
                done, seconds, temporariesLeft, absent, duringStart);
    EXPECT_GT(temporariesLeft, 0) << "no kill landed inside a save";

    // An outside reader parses every file the kills left, with the same record counts.
    if (!test::haveProgram("jq")) return;
    std::string command = "jq -c length";
    std::string expected;
    for (const auto& [copy, count] : copies) {
        command += " " + test::shellQuote(copy.string());
        expected += std::to_string(count) + "\n";
    }
    auto lengths = test::run(command);
    EXPECT_EQ(lengths.status, 0);
    EXPECT_EQ(lengths.out, expected);
}

TEST(DeviceRegistryCrash, ASaveCreatesWritesFlushesRenamesThenFlushesTheFolder) {
    if (!test::haveProgram("strace")) GTEST_SKIP() << "strace is not installed";
    if (test::run("strace -o /dev/null true 2>/dev/null").status != 0)
        GTEST_SKIP() << "ptrace is not allowed here";
    test::TempDir dir;
    const fs::path path = dir / "devices.json";
    const fs::path log = dir / "strace.log";
    auto traced =
        test::run(fmt::format("ASAN_OPTIONS=detect_leaks=0 strace -f -o {} -e "
                              "trace=openat,write,fsync,rename,renameat,renameat2 "
                              "{} {} 1 >/dev/null",
                              test::shellQuote(log.string()), test::shellQuote(VX_REGISTRY_CHURN),
                              test::shellQuote(path.string())));
    ASSERT_EQ(traced.status, 0);
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);

    // Follow the temporary's descriptor and then the folder's.
    const std::string tempName = fmt::format("{}/.devices.json.", dir.path().string());
    std::vector<std::string> steps;
    std::string tempFd, dirFd;
    // The descriptor a successful openat returned: the digits after the last "= ".
    auto opened = [](const std::string& line) -> std::string {
        size_t at = line.rfind("= ");
        if (at == std::string::npos) return {};
        std::string fd = line.substr(at + 2);
        if (fd.empty() || fd.find_first_not_of("0123456789") != std::string::npos) return {};
        return fd;
    };
    for (const std::string& line : lines) {
        if (line.find("openat(") != std::string::npos && line.find(tempName) != std::string::npos &&
            line.find("O_CREAT|O_EXCL") != std::string::npos && !opened(line).empty()) {
            tempFd = opened(line);
            steps.push_back("create");
        } else if (!tempFd.empty() && line.find("write(" + tempFd + ",") != std::string::npos) {
            if (steps.back() != "write") steps.push_back("write");
        } else if (!tempFd.empty() && line.find("fsync(" + tempFd + ")") != std::string::npos &&
                   dirFd.empty()) {
            steps.push_back("fsync");
        } else if (line.find("rename") != std::string::npos &&
                   line.find(tempName) != std::string::npos) {
            steps.push_back("rename");
        } else if (steps.size() && steps.back() == "rename" &&
                   line.find("openat(") != std::string::npos &&
                   line.find("\"" + dir.path().string() + "\"") != std::string::npos &&
                   line.find("O_DIRECTORY") != std::string::npos && !opened(line).empty()) {
            dirFd = opened(line);
        } else if (!dirFd.empty() && line.find("fsync(" + dirFd + ")") != std::string::npos) {
            steps.push_back("folder fsync");
        }
    }
    EXPECT_EQ(steps,
              (std::vector<std::string>{"create", "write", "fsync", "rename", "folder fsync"}))
        << fmt::format("{}", fmt::join(lines, "\n"));
}

} // namespace
} // namespace vx
