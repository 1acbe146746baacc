#pragma once
// An input sink that writes down what the injector posts, on displays the test sets.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/input/InputSink.h"

namespace vx::test {

class RecordingInputSink final : public InputSink {
public:
    struct Text {
        std::u16string run;
        bool operator==(const Text&) const = default;
    };
    struct Scroll {
        int32_t wheel1 = 0, wheel2 = 0;
        bool operator==(const Scroll&) const = default;
    };
    struct Released {
        bool operator==(const Released&) const = default;
    };
    using Posted = std::variant<InputMouseEvent, InputKeyEvent, Text, Scroll, Released>;

    std::map<uint32_t, InputRect> displays;
    std::optional<InputPoint> pointer;
    std::vector<Posted> posted;
    /// The whole texts announced before their runs.
    std::vector<std::u16string> begun;
    /// Whether keys and texts reach a window.
    bool delivers = true;
    int flushes = 0;

    std::optional<InputRect> displayBounds(uint32_t id) override {
        auto it = displays.find(id);
        if (it == displays.end()) return std::nullopt;
        return it->second;
    }
    std::optional<InputPoint> pointerLocation() override { return pointer; }
    /// A posted move moves the pointer, a relative one from where it is.
    void postMouse(const InputMouseEvent& e) override {
        posted.emplace_back(e);
        if (pointer && e.by)
            pointer = InputPoint{pointer->x + e.by->x, pointer->y + e.by->y};
        else if (pointer)
            pointer = e.at;
    }
    bool postKey(const InputKeyEvent& e) override {
        posted.emplace_back(e);
        return delivers;
    }
    void beginText(std::u16string_view text) override { begun.emplace_back(text); }
    void postText(std::u16string_view run) override {
        posted.emplace_back(Text{std::u16string(run)});
    }
    bool endText() override { return delivers; }
    void postScroll(int32_t w1, int32_t w2) override { posted.emplace_back(Scroll{w1, w2}); }
    void releaseSynthetic() override { posted.emplace_back(Released{}); }
    void flush() override { flushes += 1; }

    template <typename T> std::vector<T> only() const {
        std::vector<T> out;
        for (const auto& p : posted)
            if (const T* t = std::get_if<T>(&p)) out.push_back(*t);
        return out;
    }
};

} // namespace vx::test
