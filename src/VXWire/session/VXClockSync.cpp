#include "VXWire/session/VXClockSync.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vx {

namespace {

constexpr std::string_view pingKind = "clock_ping";
constexpr std::string_view pongKind = "clock_pong";

void appendNumber(Bytes& out, uint64_t value) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.insert(out.end(), digits, end);
}

void appendText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

/// The JSON object of a clock message whose "kind" is `kind`; nothing for anything else.
std::optional<nlohmann::json> readMessage(ByteSpan bytes, std::string_view kind) {
    if (bytes.empty() || bytes.size() > VXClockSync::maxMessageBytes || bytes[0] != '{')
        return std::nullopt;
    auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto k = json.find("kind");
    if (k == json.end() || !k->is_string() || k->get_ref<const std::string&>() != kind)
        return std::nullopt;
    return json;
}

/// A member holding a whole number from 0 to 2^64 - 1 as written. Fractions, exponents and
/// numbers beyond 64 bits are refused rather than rounded through a double.
std::optional<uint64_t> readClock(const nlohmann::json& message, const char* member) {
    auto v = message.find(member);
    if (v == message.end()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    // "-0" is read as a signed integer; it is still zero.
    if (v->is_number_integer() && v->get<int64_t>() == 0) return 0;
    return std::nullopt;
}

} // namespace

VXClockSync::VXClockSync(int64_t window) : window_(std::max<int64_t>(window, 0)) {}

Bytes VXClockSync::ping(uint64_t c0) {
    // Made from its first text rather than inserted into an empty vector, which g++ 12 misreads
    // as a write past its end (-Wstringop-overflow) once it is inlined.
    constexpr std::string_view head = R"({"kind":"clock_ping","c0":)";
    Bytes out(head.begin(), head.end());
    appendNumber(out, c0);
    out.push_back('}');
    return out;
}

std::optional<Bytes> VXClockSync::pong(ByteSpan received, uint64_t hostNowUs) {
    auto message = readMessage(received, pingKind);
    if (!message) return std::nullopt;
    auto c0 = readClock(*message, "c0");
    if (!c0) return std::nullopt;
    Bytes out;
    appendText(out, R"({"kind":"clock_pong","c0":)");
    appendNumber(out, *c0);
    appendText(out, R"(,"h":)");
    appendNumber(out, hostNowUs);
    out.push_back('}');
    return out;
}

bool VXClockSync::receive(ByteSpan pong, uint64_t c3) {
    auto message = readMessage(pong, pongKind);
    if (!message) return false;
    auto c0 = readClock(*message, "c0");
    auto h = readClock(*message, "h");
    if (!c0 || !h || c3 < *c0) return false;
    add(*c0, *h, c3);
    return true;
}

void VXClockSync::add(uint64_t c0, uint64_t h, uint64_t c3) {
    // The floor of the exact midpoint, without the overflow of (c0 + c3) / 2.
    uint64_t midpoint = c0 / 2 + c3 / 2 + (c0 & c3 & 1);
    samples_.push_back(Sample{c3 - c0, static_cast<int64_t>(h - midpoint)});
    while (samples_.size() > size_t(window_))
        samples_.pop_front();
}

std::optional<VXClockSync::Sample> VXClockSync::best() const {
    if (samples_.empty()) return std::nullopt;
    // min_element keeps the first of equal elements, the oldest here.
    return *std::min_element(samples_.begin(), samples_.end(),
                             [](const Sample& a, const Sample& b) { return a.rttUs < b.rttUs; });
}

namespace {

std::optional<uint64_t> shifted(uint64_t time, int64_t offset, bool subtract) {
    if (time > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    int64_t result;
    bool overflow = subtract ? __builtin_sub_overflow(int64_t(time), offset, &result)
                             : __builtin_add_overflow(int64_t(time), offset, &result);
    if (overflow || result < 0) return std::nullopt;
    return uint64_t(result);
}

} // namespace

std::optional<uint64_t> VXClockSync::toClient(uint64_t hostUs) const {
    auto b = best();
    if (!b) return std::nullopt;
    return shifted(hostUs, b->offsetUs, true);
}

std::optional<uint64_t> VXClockSync::toHost(uint64_t clientUs) const {
    auto b = best();
    if (!b) return std::nullopt;
    return shifted(clientUs, b->offsetUs, false);
}

} // namespace vx
