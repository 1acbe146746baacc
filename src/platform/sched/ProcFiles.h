#pragma once
// Reading /proc and writing numbers with system calls only, on the caller's buffers: what the nice
// keeper does may run in a fork of the multi-threaded daemon, where nothing may allocate.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/types.h>

namespace vx::procfiles {

/// Decimal digits of `v` at `out`; returns the end.
inline char* putNumber(char* out, unsigned long long v) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

/// Reads an unsigned decimal at `p`; false when there is none.
inline bool takeNumber(const char*& p, const char* end, unsigned long long& v) {
    if (p >= end || *p < '0' || *p > '9') return false;
    v = 0;
    while (p < end && *p >= '0' && *p <= '9')
        v = v * 10 + unsigned(*p++ - '0');
    return true;
}

/// Up to `size` - 1 bytes from `fd`, NUL-terminated; closes it. -1 when nothing could be read.
inline ssize_t readAll(int fd, char* buffer, size_t size) {
    if (fd < 0) return -1;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    ::close(fd);
    buffer[got] = 0;
    return ssize_t(got);
}

/// /proc/PID/`leaf` into `buffer`, as `readAll`.
inline ssize_t readOfProcess(pid_t pid, const char* leaf, char* buffer, size_t size) {
    char path[64] = "/proc/";
    char* end = putNumber(path + 6, (unsigned long long)pid);
    *end++ = '/';
    const size_t length = std::strlen(leaf);
    if (size_t(end - path) + length >= sizeof path) return -1;
    std::memcpy(end, leaf, length + 1);
    return readAll(::open(path, O_RDONLY | O_CLOEXEC), buffer, size);
}

} // namespace vx::procfiles
