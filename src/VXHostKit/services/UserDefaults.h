#pragma once
// The menu app's small typed settings store: each key holds a boolean or a text. The app puts its
// settings file behind this interface; the in-memory store serves tests and a session without one.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vx {

class UserDefaults {
public:
    using Value = std::variant<bool, std::string>;

    virtual ~UserDefaults() = default;

    /// What `key` holds, or nothing.
    virtual std::optional<Value> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, Value value) = 0;
    /// Removing a missing key does nothing.
    virtual void remove(std::string_view key) = 0;

    /// The boolean `key` holds; nothing when it is missing or holds a text.
    std::optional<bool> boolean(std::string_view key) const {
        const auto v = value(key);
        if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
        return std::nullopt;
    }
    /// The text `key` holds; nothing when it is missing or holds a boolean.
    std::optional<std::string> text(std::string_view key) const {
        auto v = value(key);
        if (v && std::holds_alternative<std::string>(*v))
            return std::get<std::string>(std::move(*v));
        return std::nullopt;
    }
};

class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<Value> value(std::string_view key) const override {
        const auto it = values_.find(key);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string_view key, Value value) override {
        values_.insert_or_assign(std::string(key), std::move(value));
    }
    void remove(std::string_view key) override {
        if (const auto it = values_.find(key); it != values_.end()) values_.erase(it);
    }

private:
    std::map<std::string, Value, std::less<>> values_;
};

} // namespace vx
