// The operator's console lines, each written whole on standard output or standard error.

#include "apps/vx-host-proto/console/Console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vx::Console {
namespace {

std::mutex closing;
bool closed = false;

void write(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    out.append(text).push_back('\n');
    // One call holds the stream's lock for the whole line.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

} // namespace

void setUp() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void line(std::string_view text) {
    std::lock_guard guard(closing);
    if (!closed) write(text);
}

void last(std::string_view text) {
    std::lock_guard guard(closing);
    if (!closed) write(text);
    closed = true;
}

void warning(std::string_view text) {
    std::string out = "aviso: ";
    out.append(text).push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
}

} // namespace vx::Console
