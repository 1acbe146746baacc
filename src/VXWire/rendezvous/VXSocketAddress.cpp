#include "VXWire/rendezvous/VXSocketAddress.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>

namespace vx {

namespace {

std::optional<uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return uint16_t(value);
}

} // namespace

std::optional<VXSocketAddress> VXSocketAddress::make(ByteSpan ip, uint16_t port) {
    if (ip.size() != 4 && ip.size() != 16) return std::nullopt;
    VXSocketAddress address;
    std::copy(ip.begin(), ip.end(), address.bytes_.begin());
    address.length_ = uint8_t(ip.size());
    address.port_ = port;
    return address;
}

std::optional<Bytes> VXSocketAddress::parseIP(std::string_view text) {
    // inet_pton reads a C string: a text with a NUL inside would be read only up to it, so
    // "10.0.0.2\0junk" must not pass as 10.0.0.2. No address text comes near 64 characters.
    char buffer[64];
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';

    in_addr v4;
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v4);
        return Bytes(p, p + 4);
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v6);
        return Bytes(p, p + 16);
    }
    return std::nullopt;
}

std::optional<VXSocketAddress> VXSocketAddress::parse(std::string_view text) {
    std::string_view hostText, portText;
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        hostText = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        hostText = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    auto port = parsePort(portText);
    if (!port) return std::nullopt;
    auto ip = parseIP(hostText);
    if (!ip) return std::nullopt;
    return make(*ip, *port);
}

std::string VXSocketAddress::host() const {
    char buffer[INET6_ADDRSTRLEN];
    if (!inet_ntop(isIPv4() ? AF_INET : AF_INET6, bytes_.data(), buffer, sizeof buffer)) return "?";
    return buffer;
}

std::string VXSocketAddress::description() const {
    // Appended piece by piece: g++ 12 misreads the temporaries of host() + ":" + port as an
    // overlapping copy (-Wrestrict) once they are inlined.
    std::string text;
    if (!isIPv4()) text += '[';
    text += host();
    if (!isIPv4()) text += ']';
    text += ':';
    text += std::to_string(port_);
    return text;
}

} // namespace vx

size_t
std::hash<vx::VXSocketAddress>::operator()(const vx::VXSocketAddress& address) const noexcept {
    // FNV-1a over the byte count, the bytes and the port: exactly what equality compares.
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint8_t byte) {
        h ^= byte;
        h *= 0x100000001b3ull;
    };
    vx::ByteSpan ip = address.ip();
    mix(uint8_t(ip.size()));
    for (uint8_t byte : ip)
        mix(byte);
    mix(uint8_t(address.port()));
    mix(uint8_t(address.port() >> 8));
    return size_t(h);
}
