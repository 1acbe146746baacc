#pragma once
// A private session bus for one test, and on it a notification server played by
// python3-dbusmock that logs every call and emits the owner's clicks when told.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::test {

class NotificationBus {
public:
    /// Whether the bus tools are installed.
    static bool available() { return haveProgram("dbus-daemon") && haveProgram("dbus-send"); }

    /// Starts the bus; `address()` is empty when it did not come up.
    NotificationBus() {
        const std::string addressFile = (dir_ / "address").string();
        bus_ = std::make_unique<ChildProcess>(
            "exec dbus-daemon --session --nofork --nopidfile --print-address=3 3>" +
            shellQuote(addressFile) + " 2>/dev/null");
        waitUntil([&] {
            std::ifstream in(addressFile);
            return bool(std::getline(in, address_)) && !in.eof();
        });
    }

    const std::string& address() const { return address_; }

    /// Starts (or restarts) the server; `capabilities` replaces the template's default list.
    void startServer(const std::string& capabilities = "") {
        server_.reset();
        std::filesystem::remove(log_);
        std::string params;
        if (!capabilities.empty())
            params = " -p " + shellQuote("{\"capabilities\": \"" + capabilities + "\"}");
        server_ = std::make_unique<ChildProcess>(
            "DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
            " exec /usr/bin/python3 -m dbusmock --session --template notification_daemon -l " +
            shellQuote(log_.string()) + params + " 2>/dev/null");
        ASSERT_TRUE(waitUntil(
            [&] {
                return run("DBUS_SESSION_BUS_ADDRESS=" + shellQuote(address_) +
                           " dbus-send --session --print-reply "
                           "--dest=org.freedesktop.Notifications "
                           "/org/freedesktop/Notifications "
                           "org.freedesktop.Notifications.GetServerInformation 2>/dev/null")
                           .out.find("mock-notify") != std::string::npos;
            },
            std::chrono::seconds(10)));
    }

    /// The server's Notify calls, without their time stamps.
    std::vector<std::string> notifies() const { return calls("Notify"); }
    /// The server's calls of `method`, without their time stamps.
    std::vector<std::string> calls(const std::string& method) const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find(" " + method + " "); at != std::string::npos)
                out.push_back(line.substr(at + 1));
        return out;
    }

    /// The D-Bus type of hint `key` in the server's `n`th Notify call (from 0), as dbus-python
    /// names it ("Byte", "Int32", ...).
    std::string hintType(size_t n, const std::string& key) const {
        const std::string script =
            "import dbus, sys\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "server = bus.get_object('org.freedesktop.Notifications', "
            "'/org/freedesktop/Notifications')\n"
            "calls = server.GetMethodCalls('Notify', dbus_interface='org.freedesktop.DBus.Mock')\n"
            "print(type(calls[int(sys.argv[2])][1][6][sys.argv[3]]).__name__)\n";
        const auto r = run("/usr/bin/python3 - " + shellQuote(address_) + " " + std::to_string(n) +
                               " " + shellQuote(key) + " 2>&1",
                           script);
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    /// The server says the owner clicked notification `id`.
    void click(unsigned id) const {
        const std::string script =
            "import dbus, sys\n"
            "bus = dbus.bus.BusConnection(sys.argv[1])\n"
            "server = bus.get_object('org.freedesktop.Notifications', "
            "'/org/freedesktop/Notifications')\n"
            "server.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
            "[dbus.UInt32(int(sys.argv[2])), 'default'], "
            "dbus_interface='org.freedesktop.DBus.Mock')\n";
        const auto r =
            run("/usr/bin/python3 - " + shellQuote(address_) + " " + std::to_string(id), script);
        ASSERT_EQ(r.status, 0);
    }

private:
    TempDir dir_;
    std::filesystem::path log_ = dir_ / "notify.log";
    std::string address_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> server_;
};

} // namespace vx::test
