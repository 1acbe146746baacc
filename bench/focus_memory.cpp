// This process's memory over a focus session's key images: 1280x720 pictures of text written as
// HEIC, the way the focus layer writes its keys (about one every 2 s while a region is focused),
// either in a short-lived child process each, as the host does, or in this process. Prints the
// resident set and the heap in use every `every` keys, and the wall and processor time per key
// (the processor time counts the children's, and holds better on a busy machine).
//
//   focus_memory [keys=900] [child|in-process] [every=100]

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TextInk.h"
#include "base/NV12Image.h"
#include "platform/image/StillImageEncoder.h"

using namespace vx;

namespace {

long residentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// Processor time of this process and of its children that ended, in milliseconds.
double cpuMs() {
    double ms = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        ms += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
              double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    }
    return ms;
}

long heapKb() {
    const struct mallinfo2 m = mallinfo2();
    return long((m.uordblks + m.hblkhd) / 1024);
}

// Rows of glyph-like marks on a light page, shifted by `shift` lines: each key differs.
void textPage(NV12Image& img, int shift) {
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.y()[size_t(y) * img.yStride() + size_t(x)] = textInk(x, y + 20 * shift) ? 40 : 235;
    for (int y = 0; y < img.chromaHeight(); ++y)
        std::memset(img.uv() + size_t(y) * img.uvStride(), 128, size_t(img.chromaWidth()) * 2);
}

} // namespace

int main(int argc, char** argv) {
    // The writer program is built beside the daemon.
    ::setenv("VX_HEIC_WRITER", VX_HEIC_WRITER_PATH, 0);
    const int keys = argc > 1 ? std::atoi(argv[1]) : 900;
    const bool child = !(argc > 2 && std::strcmp(argv[2], "in-process") == 0);
    const int every = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
    if (!StillImageEncoder::canWrite(StillImageEncoder::Format::heic)) {
        std::puts("no HEIC writing on this system");
        return 1;
    }
    constexpr int w = 1280, h = 720;
    StillImageEncoder heic(StillImageEncoder::Format::heic, "ultrafast",
                           child ? StillImageEncoder::HEICWriter::childProcess
                                 : StillImageEncoder::HEICWriter::inProcess);
    NV12Image picture(w, h);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    Bytes out;
    std::printf("%d keys of %dx%d written %s\n", keys, w, h,
                child ? "in a child process each" : "in this process");
    std::printf("%6s %10s %10s %10s %10s\n", "keys", "rss kB", "heap kB", "ms/key", "cpu ms/key");
    auto last = std::chrono::steady_clock::now();
    double lastCpu = cpuMs();
    for (int i = 0; i <= keys; ++i) {
        if (i > 0) {
            textPage(picture, i);
            convertNV12ToRGB(picture, 0, 0, w, h, rgb.data(), size_t(w) * 3);
            if (!heic.encode(rgb.data(), size_t(w) * 3, w, h, 50, out)) {
                std::printf("key %d was not written\n", i);
                return 1;
            }
        }
        if (i % every == 0) {
            const auto now = std::chrono::steady_clock::now();
            const double ms =
                i == 0 ? 0 : std::chrono::duration<double, std::milli>(now - last).count() / every;
            const double cpu = cpuMs();
            const double cpuPerKey = i == 0 ? 0 : (cpu - lastCpu) / every;
            last = now;
            lastCpu = cpu;
            std::printf("%6d %10ld %10ld %10.1f %10.1f\n", i, residentKb(), heapKb(), ms,
                        cpuPerKey);
            std::fflush(stdout);
        }
    }
    return 0;
}
