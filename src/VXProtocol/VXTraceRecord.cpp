#include "VXProtocol/VXTraceRecord.h"

#include <charconv>
#include <limits>
#include <memory>

#include "base/Text.h"

namespace vx {

namespace {

constexpr std::array<std::string_view, 7> routeNames{"lan",  "tailnet", "p2p",    "relay",
                                                     "iroh", "awdl",    "unknown"};
constexpr std::array<std::string_view, 2> sideNames{"host", "client"};
constexpr std::array<std::string_view, 2> permissionNames{"screen_recording", "accessibility"};
constexpr std::array<std::string_view, 6> gestureNames{"tap",   "drag",       "scroll",
                                                       "pinch", "long_press", "key"};

template <typename E, size_t N>
std::optional<E> enumNamed(const std::array<std::string_view, N>& names, std::string_view name) {
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<E>(i);
    return std::nullopt;
}

// The reader of the line grammar: identifiers, unsigned integers, booleans and objects at most
// two deep. It works on the bytes with one position and gives up at the first byte out of place.
class MiniJSON {
public:
    struct Value;
    using Member = std::pair<std::string_view, Value>;
    struct Value {
        enum class Kind { object, uint, boolean, ident } kind = Kind::uint;
        uint64_t uint = 0;
        bool boolean = false;
        std::string_view ident;
        std::vector<Member> members;

        const Value* member(std::string_view key) const {
            for (const auto& m : members)
                if (m.first == key) return &m.second;
            return nullptr;
        }
    };

    explicit MiniJSON(std::string_view b) : b_(b) {}

    std::optional<Value> value(int depth) {
        skipBlanks();
        if (i_ >= b_.size()) return std::nullopt;
        const char c = b_[i_];
        if (c == '"') {
            auto s = identifier();
            if (!s) return std::nullopt;
            Value v;
            v.kind = Value::Kind::ident;
            v.ident = *s;
            return v;
        }
        if (c == 't' || c == 'f') {
            const std::string_view word = c == 't' ? "true" : "false";
            if (b_.substr(i_, word.size()) != word) return std::nullopt;
            i_ += word.size();
            Value v;
            v.kind = Value::Kind::boolean;
            v.boolean = c == 't';
            return v;
        }
        if (c == '{') return object(depth);
        if (c >= '0' && c <= '9') return number();
        return std::nullopt;
    }

    void skipBlanks() {
        while (i_ < b_.size() && (b_[i_] == ' ' || b_[i_] == '\t'))
            ++i_;
    }
    bool atEnd() const { return i_ >= b_.size(); }

private:
    std::optional<std::string_view> identifier() {
        ++i_; // opening quote
        const size_t start = i_;
        while (i_ < b_.size()) {
            const char c = b_[i_];
            if (c == '"') break;
            const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            if (!ok || i_ - start >= 24) return std::nullopt;
            ++i_;
        }
        if (i_ >= b_.size() || i_ == start) return std::nullopt;
        std::string_view s = b_.substr(start, i_ - start);
        ++i_; // closing quote
        return s;
    }

    std::optional<Value> number() {
        const size_t start = i_;
        uint64_t n = 0;
        while (i_ < b_.size() && b_[i_] >= '0' && b_[i_] <= '9') {
            const uint64_t digit = static_cast<uint64_t>(b_[i_] - '0');
            if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
            n = n * 10 + digit;
            ++i_;
        }
        if (b_[start] == '0' && i_ - start > 1) return std::nullopt;
        if (i_ < b_.size() && (b_[i_] == '.' || b_[i_] == 'e' || b_[i_] == 'E'))
            return std::nullopt;
        Value v;
        v.kind = Value::Kind::uint;
        v.uint = n;
        return v;
    }

    std::optional<Value> object(int depth) {
        if (depth > 1) return std::nullopt;
        ++i_; // brace
        Value v;
        v.kind = Value::Kind::object;
        skipBlanks();
        if (i_ < b_.size() && b_[i_] == '}') {
            ++i_;
            return v;
        }
        for (;;) {
            skipBlanks();
            if (i_ >= b_.size() || b_[i_] != '"') return std::nullopt;
            auto key = identifier();
            if (!key || v.member(*key)) return std::nullopt;
            skipBlanks();
            if (i_ >= b_.size() || b_[i_] != ':') return std::nullopt;
            ++i_;
            auto member = value(depth + 1);
            if (!member) return std::nullopt;
            v.members.emplace_back(*key, std::move(*member));
            skipBlanks();
            if (i_ >= b_.size()) return std::nullopt;
            if (b_[i_] == '}') {
                ++i_;
                return v;
            }
            if (b_[i_] != ',') return std::nullopt;
            ++i_;
        }
    }

    std::string_view b_;
    size_t i_ = 0;
};

using Value = MiniJSON::Value;

// Reads the fields of one case from e, whose keys were already checked to be exactly k plus
// the case's fields.
struct Fields {
    const Value& e;
    bool ok = true;

    uint64_t uint(std::string_view key, uint64_t max) {
        const Value* v = e.member(key);
        if (!v || v->kind != Value::Kind::uint || v->uint > max) {
            ok = false;
            return 0;
        }
        return v->uint;
    }
    bool boolean(std::string_view key) {
        const Value* v = e.member(key);
        if (!v || v->kind != Value::Kind::boolean) {
            ok = false;
            return false;
        }
        return v->boolean;
    }
    template <typename E, size_t N>
    E named(std::string_view key, const std::array<std::string_view, N>& names) {
        const Value* v = e.member(key);
        std::optional<E> out;
        if (v && v->kind == Value::Kind::ident) out = enumNamed<E>(names, v->ident);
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

bool keysAre(const Value& e, std::initializer_list<std::string_view> fields) {
    if (e.members.size() != fields.size() + 1) return false;
    for (auto f : fields)
        if (!e.member(f)) return false;
    return true;
}

std::optional<VXTraceEvent> eventOf(const Value& e) {
    const Value* k = e.member("k");
    if (!k || k->kind != Value::Kind::ident) return std::nullopt;
    const std::string_view kind = k->ident;
    Fields f{e};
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
    if (kind == "gesture") {
        if (!keysAre(e, {"kind"})) return std::nullopt;
        return done(E::Gesture{f.named<VXTraceGesture>("kind", gestureNames)});
    }
    return std::nullopt;
}

class LineBuilder {
public:
    explicit LineBuilder(std::string& out) : out_(out) {}
    void key(std::string_view k) {
        out_ += ",\"";
        out_ += k;
        out_ += "\":";
    }
    void number(std::string_view k, uint64_t n) {
        key(k);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }
    void boolean(std::string_view k, bool b) {
        key(k);
        out_ += b ? "true" : "false";
    }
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
    static constexpr std::array<std::string_view, 13> names{
        "start",         "packet", "lost",     "queue",     "rtt",        "nack",   "recovery_req",
        "recovery_resp", "route",  "keyframe", "reconnect", "permission", "gesture"};
    return names[value.index()];
}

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
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.size() > maxLineBytes) return std::nullopt;
    MiniJSON reader(line);
    auto root = reader.value(0);
    if (!root) return std::nullopt;
    reader.skipBlanks();
    if (!reader.atEnd() || root->kind != Value::Kind::object || root->members.size() != 2)
        return std::nullopt;
    const Value* t = root->member("t");
    const Value* e = root->member("e");
    if (!t || !e || t->kind != Value::Kind::uint || e->kind != Value::Kind::object)
        return std::nullopt;
    auto event = eventOf(*e);
    if (!event) return std::nullopt;
    return VXTraceRecord(t->uint, *event);
}

VXTraceRecord::Parsed VXTraceRecord::parseTrace(std::string_view text) {
    Parsed out;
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
        const auto c = static_cast<unsigned char>(text[i]);
        size_t breakLen = 0;
        if (c == '\n' || c == '\v' || c == '\f') {
            breakLen = 1;
        } else if (c == '\r') {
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
            ++i;
            continue;
        }
        take(text.substr(start, i - start));
        i += breakLen;
        start = i;
    }
    take(text.substr(start));
    return out;
}

} // namespace vx
