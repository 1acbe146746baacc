#pragma once
// What a supervisor reports, in order, from whichever thread it reports on: the tests of the
// supervisor with script daemons and with the real daemon both read it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "VXHostKit/services/HostSupervisor.h"

namespace vx::test {

struct SupervisorRecorder {
    using Event = HostSupervisor::RestartEvent;
    using Item = std::variant<std::string, HostExit, Event>;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Item> items;

    void attach(HostSupervisor& s) {
        s.setOnOutput([this](const std::string& line) { add(line); });
        s.setOnExit([this](const HostExit& exit) { add(exit); });
        s.setOnRestart([this](const Event& e) { add(e); });
    }
    void add(Item item) {
        std::lock_guard lock(mutex);
        items.push_back(std::move(item));
        changed.notify_all();
    }
    template <typename T> std::vector<T> all() {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& i : items)
            if (auto* p = std::get_if<T>(&i)) out.push_back(*p);
        return out;
    }
    std::vector<std::string> lines() { return all<std::string>(); }
    /// The exit statuses or signal numbers.
    std::vector<int32_t> exits() {
        std::vector<int32_t> out;
        for (const auto& e : all<HostExit>())
            out.push_back(e.status);
        return out;
    }
    std::vector<HostExit> endings() { return all<HostExit>(); }
    std::vector<Event> events() { return all<Event>(); }

    /// Waits until `count` items of kind T arrived.
    template <typename T>
    bool waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            return size_t(std::ranges::count_if(
                       items, [](const Item& i) { return std::holds_alternative<T>(i); })) >= count;
        });
    }
    bool waitExit() { return waitFor<HostExit>(1); }
    bool waitEvents(size_t n) { return waitFor<Event>(n); }
};

} // namespace vx::test
