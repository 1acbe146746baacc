#pragma once
// Numbers typed on vx-device's command line and in its commands.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vx::device {

/// The whole of `text` as a T; nothing when any of it is not part of the number.
template <typename T> std::optional<T> numberText(std::string_view text) {
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

/// A share of the screen, from 0 to 1.
inline std::optional<double> fractionText(std::string_view text) {
    const auto v = numberText<double>(text);
    if (!v || !(*v >= 0 && *v <= 1)) return std::nullopt;
    return v;
}

/// A count and its noun, singular for one: "1 quadro", "2 quadros".
inline std::string counted(int64_t n, std::string_view one, std::string_view many) {
    std::string text = std::to_string(n);
    text += ' ';
    text += n == 1 || n == -1 ? one : many;
    return text;
}

} // namespace vx::device
