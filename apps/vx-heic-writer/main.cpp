// Writes one HEIC picture: the request of StillImageEncoder's child-process writer on standard
// input, the picture on standard output; exit status 0 only when the whole picture was written.

#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/image/StillImageEncoder.h"

namespace {

bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(STDIN_FILENO, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(STDOUT_FILENO, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= size_t(put);
    }
    return true;
}

int run() {
    // A picture nobody waits for any more is not worth finishing.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 3;

    std::array<uint8_t, vx::StillImageEncoder::kChildHeaderSize> header{};
    if (!readAll(header.data(), header.size())) return 2;
    const auto request = vx::StillImageEncoder::ChildRequest::decode(header);
    if (!request) return 2;
    std::string preset(request->presetLength, '\0');
    std::vector<uint8_t> rgb(size_t(request->width) * size_t(request->height) * 3);
    if (!readAll(reinterpret_cast<uint8_t*>(preset.data()), preset.size()) ||
        !readAll(rgb.data(), rgb.size()))
        return 2;
    vx::StillImageEncoder heic(vx::StillImageEncoder::Format::heic, preset,
                               vx::StillImageEncoder::HEICWriter::inProcess);
    vx::Bytes out;
    if (!heic.encode(rgb.data(), size_t(request->width) * 3, request->width, request->height,
                     request->quality, out))
        return 1;
    return writeAll(out.data(), out.size()) ? 0 : 2;
}

} // namespace

// What x265 keeps of every encoder is why this program exists: it ends with the process. The
// process ends at once, without exit handlers, so a sanitized build does not scan for those
// leaks either (0.3 s a picture).
int main() {
    ::_exit(run());
}
