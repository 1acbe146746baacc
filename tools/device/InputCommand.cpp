/*
 * Turns one script line into an InputCommand, or into a message in Portuguese saying what is wrong
 * with it. parse splits the line into fields, picks a branch by the first one and checks the
 * arguments there, so a failure never hands back a half-filled command. Verbs it does not know
 * itself go to TransferCommand and last to parseSemantic, whose empty answer makes the verb
 * unknown. Nothing here fills in the command's own line field; that is left to whoever wants it in
 * messages.
 */
#include "device/InputCommand.h"

#include <algorithm>
#include <array>
#include <utility>

#include "VXWire/input/VXCriticalEvent.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "device/NumberText.h"

namespace vx::device {

namespace {

// Both gestureName and gestureNamed read this table, so a name goes out and comes back the same. A
// new gesture needs an entry here, a larger array size, and a mention in the error text of
// parseSemantic, which spells the names out.
constexpr std::array<std::pair<VXSystemGesture, std::string_view>, 6> kGestureNames{{
    {VXSystemGesture::missionControl, "missionControl"},
    {VXSystemGesture::appWindows, "appWindows"},
    {VXSystemGesture::showDesktop, "showDesktop"},
    {VXSystemGesture::apps, "apps"},
    {VXSystemGesture::spaceLeft, "spaceLeft"},
    {VXSystemGesture::spaceRight, "spaceRight"},
}};

/// Keys by name: letters, digits and the keys a script needs to move about.
std::optional<uint32_t> hidOf(std::string_view name) {
    if (name.size() == 1) {
        const char c = name[0];
        // USB HID keyboard usages run in alphabetical order from "a", so "c" gives 0x06. Capitals
        // match nothing here and are refused; shift is asked for as a modifier.
        if (c >= 'a' && c <= 'z') return uint32_t(0x04 + (c - 'a'));
        if (c >= '1' && c <= '9') return uint32_t(0x1E + (c - '1'));
        // On the HID keyboard page zero follows nine (0x26) instead of preceding one, so the range
        // above cannot cover it.
        if (c == '0') return 0x27u;
    }
    static const std::pair<std::string_view, uint32_t> named[] = {
        {"enter", 0x28}, {"esc", 0x29},  {"backspace", 0x2A}, {"tab", 0x2B}, {"space", 0x2C},
        {"right", 0x4F}, {"left", 0x50}, {"down", 0x51},      {"up", 0x52},
    };
    for (const auto& [n, usage] : named)
        if (n == name) return usage;
    // Any other key can be given as its usage in decimal: "40" is 0x28, the same as "enter". A
    // single digit never gets this far, so "5" is the digit key 0x22 and not usage 5. A "0x"
    // prefix is refused, because the number parser stops at the "x".
    if (const auto usage = numberText<uint32_t>(name); usage && *usage > 0 && *usage < 0x10000)
        return usage;
    return std::nullopt;
}

} // namespace

std::string_view gestureName(VXSystemGesture gesture) {
    for (const auto& [g, name] : kGestureNames)
        if (g == gesture) return name;
    return "?";
}

std::optional<VXSystemGesture> gestureNamed(std::string_view name) {
    for (const auto& [g, n] : kGestureNames)
        if (n == name) return g;
    return std::nullopt;
}

// The outer optional says whether the verb belongs here, the inner expected whether its arguments
// hold. A malformed "press" therefore stops with its own message instead of being reported by
// parse as an unknown command.
std::optional<std::expected<InputCommand, std::string>>
InputCommand::parseSemantic(std::span<const std::string_view> w) {
    if (w.empty()) return std::nullopt;
    const std::string_view verb = w[0];
    InputCommand c;
    if (verb == "gesture") {
        const auto gesture = w.size() == 2 ? gestureNamed(w[1]) : std::nullopt;
        if (!gesture)
            return std::unexpected("gesture precisa de missionControl, appWindows, showDesktop, "
                                   "apps, spaceLeft ou spaceRight");
        c.kind = Kind::gesture;
        c.gesture = *gesture;
    } else if (verb == "press" || verb == "focus") {
        // The count is tested first, so w[1] is not read when the line has only the verb.
        const auto element =
            w.size() >= 2 && w.size() <= 3 ? numberText<uint32_t>(w[1]) : std::nullopt;
        if (!element)
            return std::unexpected(std::string(verb) + " precisa do número do elemento e, se " +
                                   "quiser, da geração");
        c.kind = verb == "press" ? Kind::press : Kind::focus;
        c.element = *element;
        // A generation that does not parse is an error and is not treated as absent, since absent
        // has a meaning of its own: the newest snapshot held.
        if (w.size() == 3) {
            c.generation = numberText<uint32_t>(w[2]);
            if (!c.generation) return std::unexpected("geração inválida: " + std::string(w[2]));
        }
    } else if (verb == "press-at") {
        const auto x = w.size() == 3 ? fractionText(w[1]) : std::nullopt;
        const auto y = w.size() == 3 ? fractionText(w[2]) : std::nullopt;
        if (!x || !y) return std::unexpected("press-at precisa de X e Y, de 0 a 1");
        c.kind = Kind::pressAt;
        c.x = *x;
        c.y = *y;
    } else {
        return std::nullopt;
    }
    return c;
}

std::expected<InputCommand, std::string> InputCommand::parse(std::string_view line) {
    auto w = text::fields(line);
    if (w.empty()) return std::unexpected("comando vazio");
    InputCommand c;
    const std::string_view verb = w[0];
    if (verb == "move" || verb == "tap") {
        if (w.size() != 3) return std::unexpected(std::string(verb) + " precisa de X e Y");
        auto x = fractionText(w[1]), y = fractionText(w[2]);
        if (!x || !y) return std::unexpected("X e Y vão de 0 a 1: " + std::string(line));
        c.kind = verb == "move" ? Kind::move : Kind::tap;
        c.x = *x;
        c.y = *y;
    } else if (verb == "move-by") {
        // The int16_t parse enforces the range: 40000 is refused instead of wrapping. A minus sign
        // is accepted, a leading plus is not.
        const auto dx = w.size() == 3 ? numberText<int16_t>(w[1]) : std::nullopt;
        const auto dy = w.size() == 3 ? numberText<int16_t>(w[2]) : std::nullopt;
        if (!dx || !dy)
            return std::unexpected("move-by precisa de DX e DY, pontos inteiros de -32768 a 32767");
        c.kind = Kind::moveBy;
        c.dx = *dx;
        c.dy = *dy;
    } else if (verb == "display") {
        const auto id = w.size() == 2 ? numberText<uint32_t>(w[1]) : std::nullopt;
        if (!id) return std::unexpected("display precisa do número de uma tela do host");
        c.kind = Kind::display;
        c.displayID = *id;
    } else if (verb == "key") {
        if (w.size() != 2) return std::unexpected("key precisa de uma tecla");
        std::string_view spec = w[1];
        c.kind = Kind::key;
        // Each turn strips one modifier from the front: "cmd+shift+a" loses "cmd+", then "shift+",
        // and leaves "a" for hidOf. A plus in first place ends the loop, so no empty modifier is
        // looked up. "shift+" leaves an empty key, which hidOf refuses.
        for (size_t plus; (plus = spec.find('+')) != std::string_view::npos && plus > 0;
             spec.remove_prefix(plus + 1)) {
            const std::string_view mod = spec.substr(0, plus);
            if (mod == "shift")
                c.modifiers |= VXModifiers::shiftBit;
            else if (mod == "ctrl")
                c.modifiers |= VXModifiers::controlBit;
            else if (mod == "alt")
                c.modifiers |= VXModifiers::optionBit;
            else if (mod == "cmd")
                c.modifiers |= VXModifiers::commandBit;
            else
                return std::unexpected("modificador desconhecido: " + std::string(mod));
        }
        auto usage = hidOf(spec);
        if (!usage) return std::unexpected("tecla desconhecida: " + std::string(spec));
        c.hidUsage = *usage;
    } else if (verb == "text") {
        // The text is cut from the line itself and not joined from the fields, so the spacing
        // inside it survives.
        const size_t at = line.find("text");
        std::string_view rest = line.substr(at + 4);
        // Just one separator is dropped, so further leading blanks are typed: two spaces before
        // "a" send " a". The report branch below drops them all.
        if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
        if (rest.empty()) return std::unexpected("text precisa de um texto");
        c.kind = Kind::text;
        c.text = std::string(rest);
    } else if (verb == "hint") {
        c.kind = Kind::hint;
        // Returns with the reason still at its default, clear, and the rectangle at zero.
        if (w.size() == 2 && w[1] == "clear") return c;
        static const std::pair<std::string_view, VXFocusHint::Reason> reasons[] = {
            {"viewport", VXFocusHint::Reason::viewport},
            {"touch", VXFocusHint::Reason::touch},
            {"prefetch", VXFocusHint::Reason::prefetch},
        };
        // A wrong number of words yields the same end pointer as an unknown reason, so one test
        // covers both and w[1] is read only when it exists.
        const auto* reason = w.size() == 6
                                 ? std::find_if(std::begin(reasons), std::end(reasons),
                                                [&](const auto& r) { return r.first == w[1]; })
                                 : std::end(reasons);
        if (reason == std::end(reasons))
            return std::unexpected("hint precisa de clear, ou de viewport, touch ou prefetch "
                                   "com X Y L A");
        auto x = fractionText(w[2]), y = fractionText(w[3]), fw = fractionText(w[4]),
             fh = fractionText(w[5]);
        // Each share is already within 0 to 1, but the far edges need their own test: X 0.6 with
        // width 0.5 would end at 1.1 and is refused.
        if (!x || !y || !fw || !fh || *fw == 0 || *fh == 0 || *x + *fw > 1 || *y + *fh > 1)
            return std::unexpected("o retângulo da dica vai de 0 a 1 e não é vazio: " +
                                   std::string(line));
        c.reason = reason->second;
        c.x = *x;
        c.y = *y;
        c.w = *fw;
        c.h = *fh;
    } else if (verb == "wait") {
        const auto ms = w.size() == 2 ? numberText<uint64_t>(w[1]) : std::nullopt;
        // The limit itself is allowed: 600000 ms is ten minutes.
        if (!ms || *ms > 600'000)
            return std::unexpected("wait precisa de milissegundos (até 600000)");
        c.kind = Kind::wait;
        c.waitMs = *ms;
    } else if (verb == "announce") {
        if (w.size() > 2) return std::unexpected("announce leva uma lista: CAP,CAP,...");
        c.kind = Kind::announce;
        // A bare "announce" is valid and leaves the list empty.
        if (w.size() == 2)
            for (std::string_view rest = w[1]; !rest.empty();) {
                const size_t comma = rest.find(',');
                // Empty items are skipped: "a,,b" gives "a" and "b". For the last item there is no
                // comma, and substr then takes all that remains.
                if (comma != 0) c.capabilities.emplace_back(rest.substr(0, comma));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
    } else if (verb == "report") {
        const size_t at = line.find("report");
        std::string_view rest = line.substr(at + 6);
        while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t'))
            rest.remove_prefix(1);
        if (rest.empty()) return std::unexpected("report precisa de um JSON");
        c.kind = Kind::report;
        c.text = std::string(rest);
    } else if (verb == "wake") {
        std::string digits;
        if (w.size() == 2)
            for (char ch : w[1])
                if (ch != ':') digits.push_back(ch);
        auto mac = parseHex(digits);
        // Twelve hex digits make the six bytes, and five colons bring the word to 17 characters,
        // so the same address written without colons is refused.
        if (w.size() != 2 || !mac || mac->size() != 6 || w[1].size() != 17)
            return std::unexpected("wake precisa de um MAC (aa:bb:cc:dd:ee:ff)");
        c.kind = Kind::wake;
        c.mac = std::move(*mac);
    } else if (TransferCommand::isVerb(verb)) {
        // Gets the whole line and does its own splitting; its error is passed on unchanged.
        auto transfer = TransferCommand::parse(line);
        if (!transfer) return std::unexpected(transfer.error());
        c.kind = Kind::transfer;
        c.transfer = std::move(*transfer);
    } else if (auto semantic = parseSemantic(w)) {
        // Carries either the command or its error, as parse returns the same expected type.
        return *semantic;
    } else {
        return std::unexpected("comando desconhecido: " + std::string(verb));
    }
    return c;
}

} // namespace vx::device
