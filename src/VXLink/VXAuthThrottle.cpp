#include "VXLink/VXAuthThrottle.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "VXLink/VXPeerScope.h"
#include "base/MonoClock.h"
#include "platform/crypto/Sha256.h"

namespace vx {
namespace {

double uptimeSeconds() {
    return double(MonoClock::nowUs()) / 1e6;
}

// The first 16 bytes of the SHA-256 digest of the token: enough to tell tokens apart without
// keeping the tokens themselves.
std::array<uint8_t, 16> tokenHash(std::string_view credential) {
    const Sha256Digest digest =
        sha256(ByteSpan(reinterpret_cast<const uint8_t*>(credential.data()), credential.size()));
    std::array<uint8_t, 16> hash{};
    std::copy_n(digest.begin(), hash.size(), hash.begin());
    return hash;
}

} // namespace

VXAuthThrottle::VXAuthThrottle(Config config, Clock now)
    : config_(config), now_(now ? std::move(now) : Clock(uptimeSeconds)) {}

VXAuthThrottle::VXAuthThrottle() : VXAuthThrottle(Config()) {}

size_t VXAuthThrottle::KeyHash::operator()(const Bytes& key) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

VXAuthThrottle::Verdict VXAuthThrottle::check(ByteSpan keyBytes) {
    std::lock_guard guard(lock_);
    const double t = now_();
    if (t < globalBlockedUntil_) return Verdict::wait(globalBlockedUntil_ - t);
    auto it = entries_.find(Bytes(keyBytes.begin(), keyBytes.end()));
    if (it == entries_.end()) return Verdict::allowed();
    if (t - it->second.lastFailure > config_.forgetAfter) {
        entries_.erase(it);
        return Verdict::allowed();
    }
    if (it->second.blockedUntil > t) return Verdict::wait(it->second.blockedUntil - t);
    return Verdict::allowed();
}

void VXAuthThrottle::recordFailure(ByteSpan keyBytes, std::string_view credential) {
    const TokenHash hash = tokenHash(credential);
    std::lock_guard guard(lock_);
    const double t = now_();
    auto [slot, inserted] = entries_.try_emplace(Bytes(keyBytes.begin(), keyBytes.end()));
    Entry& entry = slot->second;
    if (!inserted && t - entry.lastFailure > config_.forgetAfter) entry = Entry();

    if (std::find(entry.tokens.begin(), entry.tokens.end(), hash) != entry.tokens.end()) {
        // A retry of a token already refused: not a new guess.
        entry.lastFailure = t;
        return;
    }
    entry.tokens.push_back(hash);
    const size_t keep = size_t(std::max(1, config_.rememberedTokens));
    while (entry.tokens.size() > keep)
        entry.tokens.pop_front();
    entry.failures += 1;

    if (entry.failures > config_.freeFailures) {
        // Past a few dozen doublings the delay is at the ceiling anyway; ldexp then gives inf.
        const int64_t doublings = entry.failures - config_.freeFailures - 1;
        const double delay = std::ldexp(config_.baseDelay, int(std::min<int64_t>(doublings, 4096)));
        entry.blockedUntil = t + std::min(delay, config_.maxDelay);
    }
    entry.lastFailure = t;

    globalHits_.push_back(t);
    std::erase_if(globalHits_, [&](double hit) { return t - hit > config_.globalWindow; });
    if (int64_t(globalHits_.size()) > config_.globalFailures) {
        globalBlockedUntil_ = t + config_.globalLockout;
        globalHits_.clear();
    }

    if (int64_t(entries_.size()) > config_.maxTrackedKeys) evictOldest(slot->first);
}

void VXAuthThrottle::evictOldest(const Bytes& keep) {
    // The entry just stored is never a candidate, even when an equal clock reading ties it with
    // older ones: its failure must not vanish the moment it is counted.
    std::vector<decltype(entries_)::iterator> byAge;
    byAge.reserve(entries_.size());
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first != keep) byAge.push_back(it);
    std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) {
        return a->second.lastFailure < b->second.lastFailure;
    });
    const size_t bound = size_t(std::max(1, config_.maxTrackedKeys));
    const size_t excess = std::min(entries_.size() - bound, byAge.size());
    // Erasing an element leaves the iterators to the others valid.
    for (size_t i = 0; i < excess; ++i)
        entries_.erase(byAge[i]);
}

void VXAuthThrottle::recordSuccess(ByteSpan keyBytes) {
    std::lock_guard guard(lock_);
    entries_.erase(Bytes(keyBytes.begin(), keyBytes.end()));
}

size_t VXAuthThrottle::trackedKeys() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

Bytes VXAuthThrottle::key(ByteSpan address) {
    Bytes plain = VXPeerScopes::unmapped(address);
    if (plain.size() == 16) plain.resize(8);
    return plain;
}

std::optional<Bytes> VXAuthThrottle::key(const NetEndpoint& endpoint) {
    if (endpoint.kind != NetEndpoint::Kind::hostPort) return std::nullopt;
    if (auto address = VXPeerScopes::address(endpoint)) return key(*address);
    const std::string named = "name:" + endpoint.host;
    return Bytes(named.begin(), named.end());
}

} // namespace vx
