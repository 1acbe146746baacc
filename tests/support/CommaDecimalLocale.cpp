/*
 * Switches the process to a locale that writes decimals with a comma, and back again. The
 * constructor compiles the locale, points LOCPATH at it, sets the C and C++ globals and then
 * probes the result; the destructor undoes this. Both change state of the whole process, so other
 * threads see it too.
 */
#include "support/CommaDecimalLocale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vx::test {
namespace {

/// Allocations made in its scope are not reported as leaks: glibc keeps the locales it loads
/// from LOCPATH for the life of the process.
struct KeptByTheCLibrary {
#if defined(__SANITIZE_ADDRESS__)
    KeptByTheCLibrary() {
        __lsan_disable();
    }
    ~KeptByTheCLibrary() {
        __lsan_enable();
    }
#endif
};

} // namespace

CommaDecimalLocale::CommaDecimalLocale() {
    // Saved before any early return, because the destructor restores or unsets LOCPATH in every
    // case.
    if (const char* old = std::getenv("LOCPATH")) oldLocPath_ = old;
    if (!haveProgram("localedef")) return;
    const auto target = (dir_.path() / "pt_BR.UTF-8").string();
    if (run("localedef -i pt_BR -f UTF-8 " + shellQuote(target)).status != 0) return;
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    // Lives to the end of the constructor and so covers both locale calls below.
    [[maybe_unused]] const KeptByTheCLibrary kept;
    if (std::setlocale(LC_ALL, "pt_BR.UTF-8") == nullptr) return;
    std::locale::global(std::locale("pt_BR.UTF-8"));
    // Judges by real output, so active_ stays false unless printf actually writes the comma.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%g", 0.5);
    active_ = std::strcmp(probe, "0,5") == 0;
}

CommaDecimalLocale::~CommaDecimalLocale() {
    [[maybe_unused]] const KeptByTheCLibrary kept;
    std::setlocale(LC_ALL, "C");
    std::locale::global(std::locale::classic());
    if (oldLocPath_)
        ::setenv("LOCPATH", oldLocPath_->c_str(), 1);
    else
        ::unsetenv("LOCPATH");
}

} // namespace vx::test
