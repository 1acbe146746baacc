// The operator's console lines, each written whole on standard output or standard error.

#include "apps/vx-host-proto/console/Console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vx::Console {
namespace {

std::mutex closing;
bool closed = false;

void write(std::FILE* stream, std::string_view prefix, std::string_view text) {
    std::string out;
    out.reserve(prefix.size() + text.size() + 1);
    out.append(prefix).append(text).push_back('\n');
    // One call holds the stream's lock for the whole line.
    std::fwrite(out.data(), 1, out.size(), stream);
    std::fflush(stream);
}

} // namespace

void setUp() {
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

void line(std::string_view text) {
    std::lock_guard guard(closing);
    if (!closed) write(stdout, {}, text);
}

void last(std::string_view text) {
    std::lock_guard guard(closing);
    if (!closed) write(stdout, {}, text);
    closed = true;
}

void warning(std::string_view text) {
    write(stderr, "aviso: ", text);
}

} // namespace vx::Console
