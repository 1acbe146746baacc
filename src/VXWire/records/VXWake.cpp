/*
 * Builds Wake-on-LAN packets and carries the data needed for them: relay requests with a single
 * MAC address, and wake information with a list of targets, as protobuf or as JSON. isValidMAC is
 * the common gate for packets, relay requests and protobuf wake information. The JSON readers
 * check types and number ranges only, so their caller still has to run VXWakeInfo::isValid.
 */
#include "VXWire/records/VXWake.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/Text.h"

namespace vx {

namespace {

constexpr int64_t relayRequestField = 25;
constexpr int64_t wakeInfoField = 26;
constexpr size_t macBytes = 6;

using Json = nlohmann::json;

Json byteArray(const Bytes& bytes) {
    // Starting from an array matters for empty input, which gives [] and not null; bytesFromJSON
    // would refuse null.
    Json out = Json::array();
    for (uint8_t b : bytes)
        out.push_back(b);
    return out;
}

std::optional<Bytes> bytesFromJSON(const Json& json) {
    if (!json.is_array()) return std::nullopt;
    Bytes out;
    out.reserve(json.size());
    for (const Json& item : json) {
        // Numbers with a fraction part, even 1.0, are not integers to the parser and are refused.
        // One bad item discards the whole array, while an empty array gives empty bytes.
        if (!item.is_number_integer()) return std::nullopt;
        // Unsigned and signed integers are told apart by the parser; read the one it holds.
        if (item.is_number_unsigned()) {
            auto v = item.get<uint64_t>();
            if (v > 255) return std::nullopt;
            out.push_back(static_cast<uint8_t>(v));
        } else {
            auto v = item.get<int64_t>();
            if (v < 0 || v > 255) return std::nullopt;
            out.push_back(static_cast<uint8_t>(v));
        }
    }
    return out;
}

std::optional<uint32_t> uint32FromJSON(const Json& json) {
    if (!json.is_number_integer()) return std::nullopt;
    if (json.is_number_unsigned()) {
        auto v = json.get<uint64_t>();
        // The comparison is made in 64 bits before narrowing: 4294967295 passes, and 4294967296 is
        // refused where a cast would make it 0.
        if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        return static_cast<uint32_t>(v);
    }
    auto v = json.get<int64_t>();
    if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max())) return std::nullopt;
    return static_cast<uint32_t>(v);
}

/// The member of an object, or null when the value is not an object or lacks the key.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    // The pointer refers into the object passed in, so it must not be used after that object is
    // gone or changed.
    return it == object.end() ? nullptr : &*it;
}

} // namespace

bool VXWake::isValidMAC(ByteSpan mac) {
    // The length test comes first because the test of mac[0] below needs at least one byte.
    if (mac.size() != macBytes) return false;
    if (std::ranges::all_of(mac, [](uint8_t b) { return b == 0x00; })) return false;
    if (std::ranges::all_of(mac, [](uint8_t b) { return b == 0xFF; })) return false;
    // The lowest bit of the first byte marks a group address, which does not identify a single
    // network card. A first byte of 0x01 is refused and 0x02 passes.
    if (mac[0] & 0x01) return false;
    // This value has the group bit clear and is not all zero, so the tests above let it through.
    // Only the exact six bytes are refused; the same address ending in 1 passes.
    static constexpr uint8_t placeholder[macBytes] = {0x02, 0, 0, 0, 0, 0};
    return !std::ranges::equal(mac, placeholder);
}

std::optional<Bytes> VXWake::magicPacket(ByteSpan mac) {
    if (!isValidMAC(mac)) return std::nullopt;
    Bytes packet;
    packet.reserve(magicPacketLength);
    // A magic packet opens with six 0xFF bytes, followed by the MAC address 16 times: 6 + 16 * 6 =
    // 102 bytes.
    packet.insert(packet.end(), macBytes, 0xFF);
    // Whole addresses are appended, so the loop stops exactly at the length only if that is a
    // multiple of 6; another value would be overshot.
    while (packet.size() < magicPacketLength)
        packet.insert(packet.end(), mac.begin(), mac.end());
    return packet;
}

std::optional<std::array<uint8_t, 4>> VXWake::subnetBroadcast(ByteSpan ipv4, uint32_t prefixLen) {
    // The bounds keep the shift below between 2 and 24; a prefix of 0 would shift a 32-bit value
    // by 32, which is undefined. Prefixes 31 and 32 leave no separate broadcast address.
    if (ipv4.size() != 4 || prefixLen < 8 || prefixLen > 30) return std::nullopt;
    // Sets every host bit. With prefixLen 20 there are 12 host bits, so hostBits is 4095: a third
    // byte of 20 becomes 31 and the fourth becomes 255.
    uint32_t hostBits = (uint32_t(1) << (32 - prefixLen)) - 1;
    uint32_t broadcast = loadBE32(ipv4.data()) | hostBits;
    std::array<uint8_t, 4> out;
    storeBE32(out.data(), broadcast);
    return out;
}

Bytes VXWake::relayRequest(uint64_t requestID, ByteSpan mac) {
    // The address is sent unchecked; readRelayRequest refuses a bad one on the other side.
    return protoCarrier(requestID, relayRequestField, [&](ProtoWriter& b) { b.bytes(1, mac); });
}

std::optional<Bytes> VXWake::readRelayRequest(const ProtoMessage& body) {
    const ProtoValue* mac = body.first(1);
    if (!mac || mac->kind() != ProtoValue::Kind::bytes || !isValidMAC(mac->data()))
        return std::nullopt;
    return mac->data();
}

Json VXWakeTarget::json() const {
    // Each inner pair starts with a string, so the braces build an object and not an array.
    return Json{{"mac", byteArray(mac)},
                {"interface", interface},
                {"ipv4", byteArray(ipv4)},
                {"prefixLen", prefixLen}};
}

std::optional<VXWakeTarget> VXWakeTarget::fromJSON(const Json& json) {
    const Json* mac = member(json, "mac");
    const Json* name = member(json, "interface");
    const Json* ipv4 = member(json, "ipv4");
    const Json* prefix = member(json, "prefixLen");
    // The helpers below check the types of the other three members, but get<std::string>() throws
    // on a value that is not a string, so the name is tested here. Additional members are ignored.
    if (!mac || !name || !ipv4 || !prefix || !name->is_string()) return std::nullopt;
    auto macBytes = bytesFromJSON(*mac);
    auto ipv4Bytes = bytesFromJSON(*ipv4);
    auto prefixLen = uint32FromJSON(*prefix);
    if (!macBytes || !ipv4Bytes || !prefixLen) return std::nullopt;
    return VXWakeTarget{std::move(*macBytes), name->get<std::string>(), std::move(*ipv4Bytes),
                        *prefixLen};
}

bool VXWakeInfo::isValid() const {
    if (targets.size() > maxTargets) return false;
    // An empty list is valid, as all_of holds for no elements. A target may lack its IPv4 address,
    // but one that is present must have 4 bytes.
    return std::ranges::all_of(targets, [](const VXWakeTarget& t) {
        return VXWake::isValidMAC(t.mac) && (t.ipv4.empty() || t.ipv4.size() == 4) &&
               t.prefixLen <= 32 && t.interface.size() <= VXWakeTarget::maxInterfaceBytes;
    });
}

Bytes VXWakeInfo::rpcResponse() const {
    return protoCarrier(0, wakeInfoField, [this](ProtoWriter& b) {
        for (const VXWakeTarget& t : targets) {
            b.message(1, [&](ProtoWriter& target) {
                target.bytes(1, t.mac);
                target.string(2, t.interface);
                target.bytes(3, t.ipv4);
                target.uint(4, t.prefixLen);
            });
        }
        b.boolean(2, wakeOnNetwork);
    });
}

std::optional<VXWakeInfo> VXWakeInfo::parse(ByteSpan rpcResponse) {
    auto carried = protoCarried(rpcResponse, wakeInfoField);
    if (!carried) return std::nullopt;
    const ProtoMessage& b = carried->body;
    auto values = b.all(1);
    // Refuses a list that is too long before its targets are parsed.
    if (values.size() > maxTargets) return std::nullopt;
    VXWakeInfo info;
    for (const ProtoValue* value : values) {
        // A value of another wire type has no bytes and reads as an empty target.
        auto target = ProtoMessage::parse(value->data());
        if (!target) return std::nullopt;
        ByteSpan mac = target->data(1);
        ByteSpan ipv4 = target->data(3);
        // An empty target has no MAC address, so isValid below refuses the whole message because
        // of it.
        info.targets.push_back({Bytes(mac.begin(), mac.end()), target->string(2),
                                Bytes(ipv4.begin(), ipv4.end()),
                                static_cast<uint32_t>(target->uint(4))});
    }
    info.wakeOnNetwork = b.boolean(2);
    if (!info.isValid()) return std::nullopt;
    return info;
}

Json VXWakeInfo::json() const {
    // With no targets this stays [], which fromJSON accepts; a null would fail its is_array test.
    Json list = Json::array();
    for (const VXWakeTarget& t : targets)
        list.push_back(t.json());
    return Json{{"targets", std::move(list)}, {"wakeOnNetwork", wakeOnNetwork}};
}

std::optional<VXWakeInfo> VXWakeInfo::fromJSON(const Json& json) {
    const Json* list = member(json, "targets");
    const Json* wake = member(json, "wakeOnNetwork");
    // Both types are settled before the values are read, since get<bool>() throws on anything but
    // a boolean.
    if (!list || !wake || !list->is_array() || !wake->is_boolean()) return std::nullopt;
    VXWakeInfo info;
    for (const Json& item : *list) {
        auto target = VXWakeTarget::fromJSON(item);
        // One unreadable target discards the whole information, so the caller never gets a
        // shortened list.
        if (!target) return std::nullopt;
        info.targets.push_back(std::move(*target));
    }
    info.wakeOnNetwork = wake->get<bool>();
    return info;
}

} // namespace vx
