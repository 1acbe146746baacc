// The leaks of Qt and the libraries under it, listed in leaks.supp: for this process, and through
// LSAN_OPTIONS for the programs it starts (the app exits through the same Qt code).

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kSuppressions = VX_SOURCE_DIR "/tests/menuapp/leaks.supp";

// Read with plain system calls: the sanitizer may ask before this file's statics exist or after
// they are gone.
char text[4096];

[[maybe_unused]] const bool exported = [] {
    std::string options = "print_suppressions=0:suppressions=";
    options += kSuppressions;
    if (const char* given = std::getenv("LSAN_OPTIONS"))
        options = std::string(given) + ":" + options;
    ::setenv("LSAN_OPTIONS", options.c_str(), 1);
    return true;
}();

} // namespace

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    if (text[0] == '\0') {
        const int fd = ::open(kSuppressions, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            const ssize_t n = ::read(fd, text, sizeof text - 1);
            text[n > 0 ? n : 0] = '\0';
            ::close(fd);
        }
    }
    return text;
}
