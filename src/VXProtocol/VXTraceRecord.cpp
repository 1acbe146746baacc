/*
 * Turns trace records into one-line JSON and back. Writing goes through line(), which appends the
 * fields of the held case in a fixed order. Reading goes through parse(): it checks the bytes,
 * lets LineReader collect t and the scalars of e while the JSON is parsed, and passes those
 * scalars to eventOf, which picks the case by k and checks the key set, types and ranges.
 * parseTrace cuts a whole text into lines and gives the non-blank ones to parse. Both directions
 * share the name tables below, so what line() writes and what parse() accepts change together.
 */
#include "VXProtocol/VXTraceRecord.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/Text.h"

namespace vx {

namespace {

// Each name table is indexed by the enum's numeric value, so its order has to match the enum in
// the header: VXTraceRoute::relay is 3 and routeNames[3] is "relay". The names are also the stored
// form, so renaming one makes lines written earlier unreadable.
constexpr std::array<std::string_view, 7> routeNames{"lan",  "tailnet", "p2p",    "relay",
                                                     "iroh", "awdl",    "unknown"};
constexpr std::array<std::string_view, 2> sideNames{"host", "client"};
constexpr std::array<std::string_view, 2> permissionNames{"screen_recording", "accessibility"};
constexpr std::array<std::string_view, 6> gestureNames{"tap",   "drag",       "scroll",
                                                       "pinch", "long_press", "key"};

// The index of the match becomes the enum value, which works because these enums count from 0
// without gaps.
template <typename E, size_t N>
std::optional<E> enumNamed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

// A line is read by nlohmann-json's event parser and held to the trace's grammar at every event:
// identifiers for strings, unsigned integers without fraction or exponent, booleans, objects at
// most two deep with no key twice; anything else stops the parse there. JSON itself allows
// escapes, line breaks between tokens and a byte-order mark, which the grammar does not: a line
// with a byte outside printable ASCII and tab, or with a backslash, never reaches the parser.
bool grammarByte(char c) {
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned, they fail the upper one.
    return (c >= 0x20 && c <= 0x7E && c != '\\') || c == '\t';
}

// Only the field that kind names carries the value; the other two keep their defaults.
struct Scalar {
    enum class Kind { uint, boolean, ident } kind = Kind::uint;
    uint64_t uint = 0;
    bool boolean = false;
    std::string ident;
};
using Members = std::vector<std::pair<std::string, Scalar>>;

// The pointer leads into the vector, so it must not be kept across an insertion.
const Scalar* member(const Members& members, std::string_view key) {
    for (const auto& m : members)
        if (m.first == key) return &m.second;
    return nullptr;
}

// Applies to keys as well as string values. A new event, field or enum name has to fit these
// characters and the 24-byte limit, or line() would write records that parse() refuses.
bool isIdentifier(std::string_view s) {
    if (s.empty() || s.size() > 24) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The root object holds t (a number) and e (an object of scalars); what it read is kept only
// when the parse ends well.
class LineReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Both optionals also serve as "already seen" marks: key() refuses a second t or e once they
    // are set.
    std::optional<uint64_t> t;
    std::optional<Members> e;

    // In this and the other handlers, returning false makes the parser stop and sax_parse return
    // false.
    bool null() override { return false; }
    bool boolean(bool b) override { return put({Scalar::Kind::boolean, 0, b, {}}); }
    // Whole numbers with a minus sign arrive here, so negative values end the parse.
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t n) override {
        return put({Scalar::Kind::uint, n, false, {}});
    }
    // Also what a number too large for 64 bits becomes.
    bool number_float(number_float_t, const string_t&) override { return false; }
    // The check has to come first, since put receives the moved-out string.
    bool string(string_t& s) override {
        return isIdentifier(s) && put({Scalar::Kind::ident, 0, false, std::move(s)});
    }
    bool binary(binary_t&) override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    // Returning false turns a syntax error into a failed parse rather than an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        // The only object inside the root is e's.
        if (depth_ != 1 || key_ != "e" || e) return false;
        // Created before the first member arrives, because key() and put() dereference e at depth
        // 2. An empty e gets through here and fails later in eventOf, which needs k.
        e.emplace();
        depth_ = 2;
        return true;
    }
    // Closing e brings the depth from 2 to 1 and goes on. Closing the root brings it to 0 and
    // succeeds only if both members were read, so {"t":5} fails here.
    bool end_object() override {
        --depth_;
        return depth_ > 0 || (t && e);
    }
    // Inside the root only t and e are allowed, once each, in either order. Inside e any
    // identifier passes unless it is already stored; whether it belongs to the event is settled in
    // eventOf.
    bool key(string_t& k) override {
        if (!isIdentifier(k)) return false;
        if (depth_ == 1) {
            if ((k == "t" && t) || (k == "e" && e) || (k != "t" && k != "e")) return false;
        } else if (member(*e, k)) {
            return false;
        }
        // Kept until the value's event arrives, as the parser reports a key and its value
        // separately.
        key_ = std::move(k);
        return true;
    }

private:
    // Stores a value under the last key. At depth 2 any scalar is taken; at depth 1 only an
    // unsigned t. A bare scalar as the whole line arrives at depth 0 and is refused, as is a
    // scalar given for e.
    bool put(Scalar v) {
        if (depth_ == 2) {
            e->emplace_back(std::move(key_), std::move(v));
            return true;
        }
        if (depth_ != 1 || key_ != "t" || v.kind != Scalar::Kind::uint) return false;
        t = v.uint;
        return true;
    }

    // 0 outside the root, 1 inside it, 2 inside e.
    int depth_ = 0;
    std::string key_;
};

// Reads the fields of one case from e, whose keys were already checked to be exactly k plus
// the case's fields.
struct Fields {
    const Members& e;
    // Once a field is missing, mistyped or out of range this stays false. The getters then return
    // placeholders, so their results count only after ok has been checked.
    bool ok = true;

    // The caller passes the limit of its target type, which keeps the narrowing cast that follows
    // lossless: for idx, 65535 passes and 65536 clears ok.
    uint64_t uint(std::string_view key, uint64_t max) {
        const Scalar* v = member(e, key);
        if (!v || v->kind != Scalar::Kind::uint || v->uint > max) {
            ok = false;
            return 0;
        }
        return v->uint;
    }
    bool boolean(std::string_view key) {
        const Scalar* v = member(e, key);
        if (!v || v->kind != Scalar::Kind::boolean) {
            ok = false;
            return false;
        }
        return v->boolean;
    }
    template <typename E, size_t N>
    E named(std::string_view key, const std::array<std::string_view, N>& names) {
        const Scalar* v = member(e, key);
        std::optional<E> out;
        if (v && v->kind == Scalar::Kind::ident) out = enumNamed<E>(names, v->ident);
        if (!out) {
            ok = false;
            return E{};
        }
        return *out;
    }
};

constexpr uint64_t max16 = std::numeric_limits<uint16_t>::max();
constexpr uint64_t max32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t max64 = std::numeric_limits<uint64_t>::max();

// The extra 1 is k. Since LineReader refuses duplicate keys, an equal count with every field
// present leaves no room for an unknown key: an rtt event has exactly two members, k and us.
bool keysAre(const Members& e, std::initializer_list<std::string_view> fields) {
    if (e.size() != fields.size() + 1) return false;
    for (auto f : fields)
        if (!member(e, f)) return false;
    return true;
}

// Strict by design of the format: an unknown kind, a missing field or an additional one all give
// nothing, so a new field in a case must be added both here and in line().
std::optional<VXTraceEvent> eventOf(const Members& e) {
    const Scalar* k = member(e, "k");
    if (!k || k->kind != Scalar::Kind::ident) return std::nullopt;
    const std::string_view kind = k->ident;
    Fields f{e};
    // The event passed in is built before this body runs, so ok already reflects every field read
    // for it.
    auto done = [&](VXTraceEvent ev) -> std::optional<VXTraceEvent> {
        if (!f.ok) return std::nullopt;
        return ev;
    };
    using E = VXTraceEvent;
    if (kind == "start") {
        if (!keysAre(e, {"v", "side"})) return std::nullopt;
        return done(E::Start{static_cast<uint32_t>(f.uint("v", max32)),
                             f.named<VXTraceSide>("side", sideNames)});
    }
    if (kind == "packet") {
        if (!keysAre(e, {"frame", "idx", "bytes"})) return std::nullopt;
        return done(E::Packet{f.uint("frame", max64), static_cast<uint16_t>(f.uint("idx", max16)),
                              static_cast<uint32_t>(f.uint("bytes", max32))});
    }
    // Lost and Nack have the same fields and limits and differ only in the type built.
    if (kind == "lost" || kind == "nack") {
        if (!keysAre(e, {"frame", "count"})) return std::nullopt;
        const uint64_t frame = f.uint("frame", max64);
        const auto count = static_cast<uint16_t>(f.uint("count", max16));
        if (kind == "lost") return done(E::Lost{frame, count});
        return done(E::Nack{frame, count});
    }
    if (kind == "queue") {
        if (!keysAre(e, {"depth"})) return std::nullopt;
        return done(E::Queue{static_cast<uint32_t>(f.uint("depth", max32))});
    }
    if (kind == "rtt") {
        if (!keysAre(e, {"us"})) return std::nullopt;
        return done(E::Rtt{static_cast<uint32_t>(f.uint("us", max32))});
    }
    if (kind == "recovery_req" || kind == "keyframe") {
        if (!keysAre(e, {"frame"})) return std::nullopt;
        const uint64_t frame = f.uint("frame", max64);
        if (kind == "keyframe") return done(E::Keyframe{frame});
        return done(E::RecoveryReq{frame});
    }
    if (kind == "recovery_resp") {
        if (!keysAre(e, {"frame", "idr"})) return std::nullopt;
        return done(E::RecoveryResp{f.uint("frame", max64), f.boolean("idr")});
    }
    if (kind == "route") {
        if (!keysAre(e, {"from", "to"})) return std::nullopt;
        return done(E::Route{f.named<VXTraceRoute>("from", routeNames),
                             f.named<VXTraceRoute>("to", routeNames)});
    }
    if (kind == "reconnect") {
        if (!keysAre(e, {"attempt"})) return std::nullopt;
        return done(E::Reconnect{static_cast<uint16_t>(f.uint("attempt", max16))});
    }
    if (kind == "permission") {
        if (!keysAre(e, {"which", "granted"})) return std::nullopt;
        return done(E::Permission{f.named<VXTracePermission>("which", permissionNames),
                                  f.boolean("granted")});
    }
    // This field is itself called kind and holds the gesture; the event's own kind is under k.
    if (kind == "gesture") {
        if (!keysAre(e, {"kind"})) return std::nullopt;
        return done(E::Gesture{f.named<VXTraceGesture>("kind", gestureNames)});
    }
    return std::nullopt;
}

class LineBuilder {
public:
    explicit LineBuilder(std::string& out) : out_(out) {}
    // The leading comma relies on a member standing before it; line() writes k first, so the first
    // field needs no special case.
    void key(std::string_view k) {
        out_ += ",\"";
        out_ += k;
        out_ += "\":";
    }
    void number(std::string_view k, uint64_t n) {
        key(k);
        // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }
    void boolean(std::string_view k, bool b) {
        key(k);
        out_ += b ? "true" : "false";
    }
    // Nothing is escaped, so s must be free of quotes and backslashes; the names from the tables
    // are.
    void text(std::string_view k, std::string_view s) {
        key(k);
        out_ += '"';
        out_ += s;
        out_ += '"';
    }

private:
    std::string& out_;
};

} // namespace

// Here and in the overloads below, the value must be a declared enumerator, because it indexes the
// table unchecked.
std::string_view rawValue(VXTraceRoute value) {
    return routeNames[static_cast<size_t>(value)];
}
std::string_view rawValue(VXTraceSide value) {
    return sideNames[static_cast<size_t>(value)];
}
std::string_view rawValue(VXTracePermission value) {
    return permissionNames[static_cast<size_t>(value)];
}
std::string_view rawValue(VXTraceGesture value) {
    return gestureNames[static_cast<size_t>(value)];
}

std::string_view VXTraceEvent::kind() const {
    // Follows the order of the alternatives in VXTraceEvent::Case: Rtt is at index 4 and so is
    // "rtt". A new alternative needs its name at the same position.
    static constexpr std::array<std::string_view, 13> names{
        "start",         "packet", "lost",     "queue",     "rtt",        "nack",   "recovery_req",
        "recovery_resp", "route",  "keyframe", "reconnect", "permission", "gesture"};
    return names[value.index()];
}

// A record with t 1500 and Rtt{420} becomes {"t":1500,"e":{"k":"rtt","us":420}}.
std::string VXTraceRecord::line() const {
    std::string out;
    out.reserve(96);
    out += "{\"t\":";
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, t);
    out.append(buf, r.ptr);
    out += ",\"e\":{\"k\":\"";
    out += e.kind();
    out += '"';
    LineBuilder w(out);
    using E = VXTraceEvent;
    // A new case needs its own branch: a type that matches none of them still compiles and is
    // written with k alone.
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, E::Start>) {
                w.number("v", c.v);
                w.text("side", rawValue(c.side));
            } else if constexpr (std::is_same_v<T, E::Packet>) {
                w.number("frame", c.frame);
                w.number("idx", c.idx);
                w.number("bytes", c.bytes);
            } else if constexpr (std::is_same_v<T, E::Lost> || std::is_same_v<T, E::Nack>) {
                w.number("frame", c.frame);
                w.number("count", c.count);
            } else if constexpr (std::is_same_v<T, E::Queue>) {
                w.number("depth", c.depth);
            } else if constexpr (std::is_same_v<T, E::Rtt>) {
                w.number("us", c.us);
            } else if constexpr (std::is_same_v<T, E::RecoveryReq> ||
                                 std::is_same_v<T, E::Keyframe>) {
                w.number("frame", c.frame);
            } else if constexpr (std::is_same_v<T, E::RecoveryResp>) {
                w.number("frame", c.frame);
                w.boolean("idr", c.idr);
            } else if constexpr (std::is_same_v<T, E::Route>) {
                w.text("from", rawValue(c.from));
                w.text("to", rawValue(c.to));
            } else if constexpr (std::is_same_v<T, E::Reconnect>) {
                w.number("attempt", c.attempt);
            } else if constexpr (std::is_same_v<T, E::Permission>) {
                w.text("which", rawValue(c.which));
                w.boolean("granted", c.granted);
            } else if constexpr (std::is_same_v<T, E::Gesture>) {
                w.text("kind", rawValue(c.kind));
            }
        },
        e.value);
    out += "}}";
    return out;
}

std::optional<VXTraceRecord> VXTraceRecord::parse(std::string_view line) {
    // Line ends go first, so they neither count towards maxLineBytes nor fail grammarByte.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // An empty line passes this test and is refused by the parser, which needs a value.
    if (line.size() > maxLineBytes || !std::ranges::all_of(line, grammarByte)) return std::nullopt;
    LineReader reader;
    // sax_parse also fails if anything but whitespace follows the root's closing brace.
    if (!nlohmann::json::sax_parse(line.begin(), line.end(), &reader) || !reader.t || !reader.e)
        return std::nullopt;
    auto event = eventOf(*reader.e);
    if (!event) return std::nullopt;
    return VXTraceRecord(*reader.t, *event);
}

VXTraceRecord::Parsed VXTraceRecord::parseTrace(std::string_view text) {
    Parsed out;
    // Blank pieces are dropped without counting as rejected.
    auto take = [&](std::string_view piece) {
        if (piece.empty() || text::trimWhiteSpaceAndNewlines(piece).empty()) return;
        if (auto r = parse(piece))
            out.records.push_back(*r);
        else
            ++out.rejected;
    };
    size_t start = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Unsigned, so that the comparisons with 0xC2 and 0xE2 hold where char is signed.
        const auto c = static_cast<unsigned char>(text[i]);
        size_t breakLen = 0;
        if (c == '\n' || c == '\v' || c == '\f') {
            breakLen = 1;
        } else if (c == '\r') {
            // Taking "\r\n" as one break keeps the pair together: "x\r\n\ny" gives the pieces "x",
            // "" and "y", hence two rejected lines and no record.
            breakLen = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            breakLen = 2; // next line
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            breakLen = 3; // line and paragraph separators
        }
        if (breakLen == 0) {
            // Stepping by single bytes is enough in valid UTF-8, where 0xC2 and 0xE2 occur only as
            // the first byte of a character.
            ++i;
            continue;
        }
        take(text.substr(start, i - start));
        i += breakLen;
        start = i;
    }
    // The last line may lack a break; after a final break this piece is empty and take drops it.
    take(text.substr(start));
    return out;
}

} // namespace vx
