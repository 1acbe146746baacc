/*
 * Starts a daemon program as a child in a controlled environment, follows it through captured
 * output files and a control socket, and ends it in the destructor. The constructor settles home,
 * port and environment and then spawns; the other methods poll the files, the socket or the
 * child's exit. waitExit keeps the exit status in status_, which the waits and the destructor
 * share, so a child already reaped is not waited for or signalled again at teardown. A separate
 * class changes the test process's own environment and puts it back.
 */
#include "support/DaemonProcess.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"

namespace vx::test {

namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Tries a real bind on the wildcard address, so a holder on a single local address also counts as
// a conflict. The socket is closed before returning: the port is probed, not reserved.
bool bindsOn(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

DaemonEnvironment::DaemonEnvironment(const fs::path& home, const std::string& display) {
    set("HOME", home.string());
    set("XDG_RUNTIME_DIR", runtime_.path().string());
    set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime_ / "no-bus").string());
    set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (runtime_ / "no-bus").string());
    set("PULSE_SERVER", "unix:" + (runtime_ / "no-sound").string());
    // Sanitizer options already present stay in front, because the later of two settings wins:
    // "detect_leaks=1" becomes "detect_leaks=1:handle_segv=0:handle_abort=0".
    const char* asan = std::getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS",
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "handle_segv=0:handle_abort=0");
    set("DISPLAY", display);
}

DaemonEnvironment::~DaemonEnvironment() {
    // Undone in reverse, so that a name set twice would end with the value it had before the first
    // change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void DaemonEnvironment::set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv or unsetenv, which may invalidate the pointer getenv
    // returned. nullopt records that the variable was absent, so it is unset again rather than
    // left empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value.empty())
        ::unsetenv(name.c_str());
    else
        ::setenv(name.c_str(), value.c_str(), 1);
}

uint16_t freeUdpAndTcpPort() {
    // Below the kernel's ephemeral range: a port the kernel hands out for some other test's
    // socket between this check and the daemon's bind would make the daemon fail to listen.
    unsigned ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    const unsigned low = 10000;
    // Keeps at least 1000 candidates: an ephemeral range from 32768 gives picks of 10000 to 32767,
    // one from 1024 gives 10000 to 10999.
    const unsigned high = std::max(ephemeralLow, low + 1000);
    static std::mutex lock;
    static std::mt19937 random{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
    // The generator is shared by the threads of the process and is not thread-safe by itself.
    std::lock_guard guard(lock);
    std::uniform_int_distribution<unsigned> pick(low, high - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        if (bindsOn(SOCK_STREAM, port) && bindsOn(SOCK_DGRAM, port)) return port;
    }
    return 0;
}

DaemonProcess::DaemonProcess(std::string program, Options options) {
    if (options.home.empty()) {
        ownHome_.emplace();
        home_ = ownHome_->path();
    } else {
        home_ = options.home;
    }
    std::vector<std::string> args;
    if (!options.port)
        port_ = freeUdpAndTcpPort();
    else
        port_ = *options.port;
    // A port option of 0 leaves "--port" out altogether, and port() then returns 0.
    if (!options.port || *options.port != 0) args = {"--port", std::to_string(port_)};
    args.insert(args.end(), options.args.begin(), options.args.end());

    const std::string nothing = "unix:path=" + (files_ / "no-bus").string();
    const std::string bus = options.busAddress.empty() ? nothing : options.busAddress;
    SpawnRequest request;
    if (options.user) {
        const std::string id = std::to_string(*options.user);
        // Done before the spawn, while the test still has root: the child has already changed user
        // when its shell creates the output files. A home supplied by the caller becomes an empty
        // path here and keeps its owner.
        for (const fs::path& mine : {ownHome_ ? home_ : fs::path(), files_.path()})
            if (!mine.empty() && ::chown(mine.c_str(), *options.user, *options.user) != 0)
                ADD_FAILURE() << "cannot give " << mine << " to user " << id;
        request.argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    // The shell only redirects and then becomes the daemon (same process, same death signal).
    for (std::string& a : std::vector<std::string>{
             "/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$VX_TEST_OUT\" 2>\"$VX_TEST_ERR\"",
             std::move(program)})
        request.argv.push_back(std::move(a));
    // These follow the program, which the shell takes as $0, and so become "$@"; the quotes there
    // pass arguments with spaces through unsplit.
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.env = {
        {"HOME", home_.string()},
        {"VX_TEST_OUT", (files_ / "out").string()},
        {"VX_TEST_ERR", (files_ / "err").string()},
        {"XDG_RUNTIME_DIR", files_.path().string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"DBUS_SYSTEM_BUS_ADDRESS", bus},
        {"PULSE_SERVER", "unix:" + (files_ / "no-sound").string()},
        {"DISPLAY", options.display.empty() ? std::nullopt : std::optional(options.display)},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XAUTHORITY", std::nullopt},
        {"VX_QUIC_DEBUG", std::nullopt},
    };
    // An extra entry replaces one set above: the child would read only the first of two.
    for (auto& [name, value] : options.env) {
        auto same = std::find_if(request.env.begin(), request.env.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        if (same != request.env.end())
            same->second = value;
        else
            request.env.emplace_back(name, value);
    }
    request.quietOutput = false;
    pid_ = spawnProcess(request);
}

DaemonProcess::~DaemonProcess() {
    if (pid_ <= 0) return;
    // With a status already kept, the child has been reaped and its pid may belong to another
    // process, so no signal is sent.
    if (!status_) {
        ::kill(pid_, SIGTERM);
        if (!waitExit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ADD_FAILURE() << "the daemon outlived SIGTERM by 10 s\n" << out() << err();
            return;
        }
        // A daemon that died earlier without its status being taken is caught here too: a SIGSEGV,
        // signal 11, shows up as 139.
        EXPECT_EQ(status_, 0) << "exit status after SIGTERM\n" << out() << err();
    }
}

std::string DaemonProcess::out() const {
    return readText(files_ / "out");
}

std::string DaemonProcess::err() const {
    return readText(files_ / "err");
}

// The status is cached because waitpid yields it once; a later call for the same child would fail
// with ECHILD. Both 0 (still running) and -1 (error) keep the poll going until the limit.
std::optional<int> DaemonProcess::waitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    waitUntil(
        [&] {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r != pid_) return false;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        limit);
    return status_;
}

bool DaemonProcess::exited() {
    return waitExit(std::chrono::milliseconds(0)).has_value();
}

bool DaemonProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    // The cast is needed because exited() may store status_, although waiting changes nothing else
    // in the object.
    auto* self = const_cast<DaemonProcess*>(this);
    return waitUntil(
               [&] {
                   if (out().find(text) != std::string::npos) return true;
                   // One last read after the end: the line may have come just before it.
                   return self->exited();
               },
               limit) &&
           out().find(text) != std::string::npos;
}

bool DaemonProcess::waitReady(std::chrono::milliseconds limit) const {
    auto* self = const_cast<DaemonProcess*>(this);
    // A failed request returns an empty string, so a socket that is not there yet just means
    // another round. An exit also stops the polling, and the last check turns that into false.
    return waitUntil(
               [&] {
                   return self->exited() ||
                          request(R"({"cmd":"ping"})").find("\"ok\":true") != std::string::npos;
               },
               limit) &&
           !self->exited();
}

std::string DaemonProcess::fingerprint() const {
    // Parsing without exceptions turns an empty or malformed reply into a discarded value, which
    // is not an object and so gives an empty fingerprint.
    const auto status = nlohmann::json::parse(request(R"({"cmd":"status"})"), nullptr, false);
    return status.is_object() ? status.value("fingerprint", "") : "";
}

std::string DaemonProcess::request(const std::string& line) const {
    const std::string path = controlSocket().string();
    sockaddr_un a{};
    // The path must leave room for its terminating zero: with the 108 bytes Linux has for
    // sun_path, 107 characters is the longest that fits.
    if (path.size() >= sizeof a.sun_path) return {};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    // Two seconds bound each blocking call rather than the whole exchange, so a reply that
    // trickles in can take longer.
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string out = line + "\n";
        // MSG_NOSIGNAL makes a daemon that has closed its end an ordinary send error instead of a
        // SIGPIPE that would kill the test.
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size())) {
            char buffer[4096];
            // A stream may deliver the reply in pieces, so reading goes on until a newline, the
            // end of the stream, an error or the timeout.
            while (reply.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                reply.append(buffer, size_t(n));
            }
        }
    }
    ::close(fd);
    // A reply cut off before its newline counts as a failure, and bytes after the first newline
    // are dropped: "a\nb" gives "a".
    if (const auto end = reply.find('\n'); end != std::string::npos) return reply.substr(0, end);
    return {};
}

void DaemonProcess::signal(int number) const {
    // kill with -1, the pid before a successful spawn, would signal every process the test may
    // reach.
    if (pid_ > 0) ::kill(pid_, number);
}

std::vector<std::string> DaemonProcess::metricsLines() const {
    std::vector<fs::path> files;
    // With an error code instead of an exception, a metrics folder that does not exist yet gives
    // an empty list.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(vextor() / "metrics", ec))
        if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        std::istringstream in(readText(file));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

std::optional<std::string> bannerHostKey(const DaemonProcess& d) {
    if (!d.waitForOutput("\n   métricas: ")) return std::nullopt;
    const std::string out = d.out();
    // The leading newline ties the match to the start of a row, so the same words inside another
    // line do not count.
    const size_t at = out.find("\n   QUIC/UDP ");
    if (at == std::string::npos) return std::nullopt;
    // Skips that newline and stops before the next: with at = 10 and the next newline at 50, the
    // row is the 39 characters from 11.
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    const std::string marker = " · chave do host ";
    const size_t m = line.find(marker);
    if (m == std::string::npos) return std::nullopt;
    return line.substr(m + marker.size());
}

} // namespace vx::test
