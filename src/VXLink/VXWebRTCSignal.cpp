/*
 * Turns a signal into compact JSON text and back. Writing visits the variant, builds one object
 * for the alternative held, then escapes slashes in the dumped text. Reading checks the size,
 * parses without exceptions and lets "type" pick the factory. The lookup helpers give nothing for
 * a missing or mistyped key, so parse handles both in one test.
 */
#include "VXLink/VXWebRTCSignal.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace vx {

namespace {

using Json = nlohmann::json;

template <class... Cases> struct Overloaded : Cases... { using Cases::operator()...; };

// The pointer refers to the string inside `object`, so it is valid only while that object lives;
// parse copies the text into the signal before its object goes.
const std::string* stringAt(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

std::optional<int64_t> integerAt(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned numbers also answer true to is_number_integer, so they are tested first. Otherwise
    // 9223372036854775808, one above the int64_t maximum, would convert to a negative index
    // instead of being rejected.
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

} // namespace

std::string VXWebRTCSignal::json() const {
    // nlohmann's object keeps its keys sorted, which is the order the peer expects.
    Json object = std::visit(Overloaded{
                                 [](const Offer& o) {
                                     return Json{{"sdp", o.sdp}, {"type", "offer"}};
                                 },
                                 [](const Answer& a) {
                                     return Json{{"sdp", a.sdp}, {"type", "answer"}};
                                 },
                                 [](const Candidate& c) {
                                     return Json{{"candidate", c.candidate},
                                                 {"index", c.index},
                                                 {"mid", c.mid},
                                                 {"type", "candidate"}};
                                 },
                                 [](const Bye&) {
                                     return Json{{"type", "bye"}};
                                 },
                             },
                             value);
    std::string compact;
    // dump throws when a string is not valid UTF-8; the caller then gets an empty string instead
    // of an exception.
    try {
        compact = object.dump();
    } catch (const Json::exception&) {
        return {};
    }
    // A "/" can only stand inside a string here, where the escaped form means the same.
    std::string out;
    // The extra 8 bytes leave room for a few escapes; more slashes than that just make the string
    // grow.
    out.reserve(compact.size() + 8);
    for (char c : compact) {
        // The text a/b leaves as a\/b, which a JSON reader turns back into a/b.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::optional<VXWebRTCSignal> VXWebRTCSignal::parse(std::string_view json) {
    // Checked before parsing, so an oversized text costs no parsing work. Exactly 65536 bytes
    // still pass.
    if (json.size() > maxBytes) return std::nullopt;
    // With exceptions off, malformed text yields a discarded value, which the is_object test below
    // turns away together with arrays and plain values.
    const Json object = Json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) return std::nullopt;
    const std::string* type = stringAt(object, "type");
    if (!type) return std::nullopt;
    if (*type == "offer" || *type == "answer") {
        const std::string* sdp = stringAt(object, "sdp");
        if (!sdp) return std::nullopt;
        return *type == "offer" ? offer(*sdp) : answer(*sdp);
    }
    if (*type == "candidate") {
        const std::string* mid = stringAt(object, "mid");
        const auto index = integerAt(object, "index");
        const std::string* text = stringAt(object, "candidate");
        if (!mid || !index || !text) return std::nullopt;
        return candidate(*mid, *index, *text);
    }
    if (*type == "bye") return bye();
    return std::nullopt;
}

} // namespace vx
