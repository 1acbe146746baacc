/*
 * Keeps a log of publications and a separate set of withdrawn IDs, so a test can still read a
 * service's name, type and port after its withdrawal, with one mutex letting listeners and test
 * use it from different threads.
 */
#pragma once
// An advertiser that only records what it was asked, for tests of the listeners' wiring.

#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/discovery/ServiceAdvertiser.h"

namespace vx::test {

class RecordingAdvertiser final : public ServiceAdvertiser {
public:
    struct Published {
        ID id;
        std::string name;
        std::string type;
        uint16_t port;
    };

    ID publish(std::string name, std::string type, uint16_t port) override {
        std::lock_guard l(m_);
        // IDs start at 1, so the entry at index 0 has ID 1.
        published_.push_back({++next_, std::move(name), std::move(type), port});
        return next_;
    }
    void withdraw(ID id) override {
        std::lock_guard l(m_);
        withdrawn_.insert(id);
    }
    // Returns a copy, so the caller can walk it without the lock while more services are
    // published.
    std::vector<Published> published() {
        std::lock_guard l(m_);
        return published_;
    }
    bool withdrawn(ID id) {
        std::lock_guard l(m_);
        return withdrawn_.contains(id);
    }

private:
    std::mutex m_;
    ID next_ = 0;
    std::vector<Published> published_;
    std::set<ID> withdrawn_;
};

} // namespace vx::test
