// The advertiser on the Avahi client library: one client on a threaded poll, one entry group per
// service. Every Avahi callback runs on the poll's thread with the poll's lock held; publish and
// withdraw take that lock from the caller's thread.
//
// Making the client talks to the system bus and waits for its answers; a bus that accepts and
// never answers would hold the caller (a server being made on the daemon's main thread) for as
// long as the bus library's own time-out, or for good. So the client is made on a thread of its
// own, and the caller waits for it only briefly: what is published meanwhile is handed over once
// the client exists.

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/discovery/ServiceAdvertiser.h"

namespace vx {

namespace {

void warn(const std::string& type, const std::string& reason) {
    fmt::print(stderr, "aviso: sem anúncio {} ({})\n", type, reason);
    std::fflush(stderr);
}

class AvahiAdvertiser final : public ServiceAdvertiser {
public:
    AvahiAdvertiser() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) {
            failure_ = avahi_strerror(AVAHI_ERR_NO_MEMORY);
            return;
        }
        // Before the poll runs, so that no lock is needed yet.
        connect();
        if (avahi_threaded_poll_start(poll_) < 0) {
            failure_ = avahi_strerror(AVAHI_ERR_FAILURE);
            if (client_) avahi_client_free(client_);
            client_ = nullptr;
            return;
        }
        running_ = true;
    }

    ~AvahiAdvertiser() override {
        if (!poll_) return;
        if (running_) avahi_threaded_poll_stop(poll_);
        // The client frees its entry groups.
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    ID publish(std::string name, std::string type, uint16_t port) override {
        Lock lock(*this);
        const ID id = ++nextID_;
        auto service = std::make_unique<Service>();
        service->owner = this;
        service->name = std::move(name);
        service->type = std::move(type);
        service->port = port;
        Service& s = *services_.emplace(id, std::move(service)).first->second;
        if (!client_) {
            // No bus (or no poll): nothing will ever come of it.
            warn(s.type, failure_);
            s.warned = true;
        } else if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) {
            add(s);
        } else if (waiting_) {
            warn(s.type, avahi_strerror(AVAHI_ERR_NO_DAEMON));
            s.warned = true;
        }
        return id;
    }

    void withdraw(ID id) override {
        Lock lock(*this);
        auto it = services_.find(id);
        if (it == services_.end()) return;
        if (it->second->group) avahi_entry_group_free(it->second->group);
        services_.erase(it);
    }

private:
    struct Service {
        AvahiAdvertiser* owner = nullptr;
        std::string name;
        std::string type;
        uint16_t port = 0;
        AvahiEntryGroup* group = nullptr;
        bool warned = false;
    };

    /// The poll's lock while the poll runs.
    class Lock {
    public:
        explicit Lock(AvahiAdvertiser& a) : poll_(a.running_ ? a.poll_ : nullptr) {
            if (poll_) avahi_threaded_poll_lock(poll_);
        }
        ~Lock() {
            if (poll_) avahi_threaded_poll_unlock(poll_);
        }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        AvahiThreadedPoll* poll_;
    };

    /// A new client that waits for the daemon when there is none. Fails only without a bus.
    void connect() {
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                   &AvahiAdvertiser::clientChanged, this, &error);
        if (!client_) failure_ = avahi_strerror(error);
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        static_cast<AvahiAdvertiser*>(context)->clientChanged(client, state);
    }

    void clientChanged(AvahiClient* client, AvahiClientState state) {
        // This runs inside avahi_client_new too, before client_ is set.
        client_ = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            waiting_ = false;
            for (auto& [id, s] : services_)
                add(*s);
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The host's own name is being (re)established: the services follow once it is.
            for (auto& [id, s] : services_)
                if (s->group) avahi_entry_group_reset(s->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            waiting_ = true;
            for (auto& [id, s] : services_) {
                if (s->warned) continue;
                warn(s->type, avahi_strerror(AVAHI_ERR_NO_DAEMON));
                s->warned = true;
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: its groups went with it. Wait for the next one.
                for (auto& [id, s] : services_)
                    s->group = nullptr;
                avahi_client_free(client);
                client_ = nullptr;
                connect();
            } else {
                const std::string reason = avahi_strerror(avahi_client_errno(client));
                for (auto& [id, s] : services_)
                    warn(s->type, reason);
            }
            break;
        }
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* s = static_cast<Service*>(context);
        // The group may report before entry_group_new returned.
        s->group = group;
        switch (state) {
        case AVAHI_ENTRY_GROUP_COLLISION:
            s->owner->rename(*s);
            avahi_entry_group_reset(group);
            s->owner->add(*s);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            warn(s->type, avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        default:
            break;
        }
    }

    void rename(Service& s) {
        char* alternative = avahi_alternative_service_name(s.name.c_str());
        if (alternative) {
            s.name = alternative;
            avahi_free(alternative);
        }
    }

    void add(Service& s) {
        if (!client_) return;
        if (!s.group) {
            s.group = avahi_entry_group_new(client_, &AvahiAdvertiser::groupChanged, &s);
            if (!s.group) {
                warn(s.type, avahi_strerror(avahi_client_errno(client_)));
                return;
            }
        }
        if (!avahi_entry_group_is_empty(s.group)) return;
        // A name taken by another service of this daemon is refused at once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int result = avahi_entry_group_add_service(
                s.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), s.name.c_str(),
                s.type.c_str(), nullptr, nullptr, s.port, nullptr);
            if (result == AVAHI_ERR_COLLISION) {
                rename(s);
                continue;
            }
            if (result < 0) {
                warn(s.type, avahi_strerror(result));
                return;
            }
            if (const int committed = avahi_entry_group_commit(s.group); committed < 0)
                warn(s.type, avahi_strerror(committed));
            return;
        }
    }

    AvahiThreadedPoll* poll_ = nullptr;
    bool running_ = false;
    AvahiClient* client_ = nullptr;
    std::string failure_;
    /// The client waits for a daemon to appear.
    bool waiting_ = false;
    ID nextID_ = 0;
    std::map<ID, std::unique_ptr<Service>> services_;
};

/// An advertiser made on a thread of its own; publish and withdraw are kept until it exists.
class DeferredAdvertiser final : public ServiceAdvertiser {
public:
    /// Long enough for a bus that answers, or for a missing one, so that the usual cases behave
    /// as if the client were made in place.
    static constexpr std::chrono::milliseconds patience{250};

    DeferredAdvertiser() : shared_(std::make_shared<Shared>()) {
        std::thread([shared = shared_] {
            std::shared_ptr<ServiceAdvertiser> real = std::make_shared<AvahiAdvertiser>();
            std::unique_lock lock(shared->lock);
            if (shared->closed) {
                lock.unlock();
                return; // `real` goes here, off the lock
            }
            for (auto& [id, service] : shared->services)
                service.realID = real->publish(service.name, service.type, service.port);
            shared->real = std::move(real);
            shared->made.notify_all();
        }).detach();
        std::unique_lock lock(shared_->lock);
        shared_->made.wait_for(lock, patience, [&] { return shared_->real != nullptr; });
    }

    ~DeferredAdvertiser() override {
        std::shared_ptr<ServiceAdvertiser> real;
        {
            std::lock_guard lock(shared_->lock);
            shared_->closed = true;
            shared_->services.clear();
            real = std::move(shared_->real);
        }
    }

    ID publish(std::string name, std::string type, uint16_t port) override {
        std::lock_guard lock(shared_->lock);
        const ID id = ++shared_->nextID;
        Service& service = shared_->services[id];
        service = {std::move(name), std::move(type), port, std::nullopt};
        // Avahi's callbacks never take this lock, so holding it across the call is safe.
        if (shared_->real)
            service.realID = shared_->real->publish(service.name, service.type, service.port);
        return id;
    }

    void withdraw(ID id) override {
        std::lock_guard lock(shared_->lock);
        auto it = shared_->services.find(id);
        if (it == shared_->services.end()) return;
        if (shared_->real && it->second.realID) shared_->real->withdraw(*it->second.realID);
        shared_->services.erase(it);
    }

private:
    struct Service {
        std::string name;
        std::string type;
        uint16_t port = 0;
        std::optional<ID> realID;
    };
    struct Shared {
        std::mutex lock;
        std::condition_variable made;
        std::shared_ptr<ServiceAdvertiser> real;
        bool closed = false;
        ID nextID = 0;
        std::map<ID, Service> services;
    };
    std::shared_ptr<Shared> shared_;
};

} // namespace

std::shared_ptr<ServiceAdvertiser> ServiceAdvertiser::avahi() {
    return std::make_shared<DeferredAdvertiser>();
}

std::shared_ptr<ServiceAdvertiser> ServiceAdvertiser::system() {
    static std::once_flag once;
    static std::shared_ptr<ServiceAdvertiser> advertiser;
    std::call_once(once, [] { advertiser = avahi(); });
    return advertiser;
}

std::string localHostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
    std::string name(buffer);
    if (const auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    return name.empty() ? std::string("computador") : name;
}

} // namespace vx
