#pragma once
// A numeric UDP endpoint, as the rendezvous service reports it and as the punching code aims its
// probes: 4 or 16 address bytes in network order and a port. Names are never resolved here; a
// text is an address only when the system's own presentation-to-network conversion reads it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/Bytes.h"

namespace vx {

class VXSocketAddress {
public:
    /// 0.0.0.0 port 0.
    VXSocketAddress() = default;

    /// Nothing unless `ip` holds 4 (IPv4) or 16 (IPv6) bytes.
    static std::optional<VXSocketAddress> make(ByteSpan ip, uint16_t port);

    /// "10.0.0.2:4433" or "[fe80::1]:4433". A text starting with "[" needs "]:" after the
    /// address; any other text is split at its last ":", so "::1:80" is ::1 port 80. The port is
    /// decimal digits only (no sign, no space) of a number up to 65535.
    static std::optional<VXSocketAddress> parse(std::string_view text);

    /// The 4 or 16 bytes of a numeric IPv4 or IPv6 address text (no zone, no name).
    static std::optional<Bytes> parseIP(std::string_view text);

    /// The address bytes, network order.
    ByteSpan ip() const { return {bytes_.data(), length_}; }
    uint16_t port() const { return port_; }
    bool isIPv4() const { return length_ == 4; }

    /// The address in presentation form ("10.0.0.2", "fe80::1"); "?" if the system cannot
    /// print it.
    std::string host() const;
    /// "10.0.0.2:4433" or "[fe80::1]:4433".
    std::string description() const;

    bool operator==(const VXSocketAddress& other) const {
        return length_ == other.length_ && port_ == other.port_ &&
               std::equal(bytes_.begin(), bytes_.begin() + length_, other.bytes_.begin());
    }

private:
    std::array<uint8_t, 16> bytes_{};
    uint8_t length_ = 4;
    uint16_t port_ = 0;
};

} // namespace vx

template <> struct std::hash<vx::VXSocketAddress> {
    size_t operator()(const vx::VXSocketAddress& address) const noexcept;
};
