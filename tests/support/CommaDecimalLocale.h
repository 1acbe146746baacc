#pragma once
// A comma-decimal locale (pt_BR.UTF-8, as the tray app may set) in force for the life of the
// object, for tests that show a text stays "0.5" whatever the process locale.

#include "support/TestSupport.h"

#include <optional>
#include <string>

namespace vx::test {

class CommaDecimalLocale {
public:
    /// Builds the locale with localedef into a temporary folder (Debian ships no compiled
    /// pt_BR) and sets both the C and the C++ global locale; `active()` tells whether it worked.
    CommaDecimalLocale();
    /// Back to the classic locale and the LOCPATH the process had.
    ~CommaDecimalLocale();
    CommaDecimalLocale(const CommaDecimalLocale&) = delete;
    CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

    /// Whether the locale is in force: printf("%g", 0.5) gives "0,5".
    bool active() const { return active_; }

private:
    TempDir dir_;
    std::optional<std::string> oldLocPath_;
    bool active_ = false;
};

} // namespace vx::test
