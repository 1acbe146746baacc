#pragma once
// A file descriptor closed when its owner goes, and the text of a system error number.

#include <string>
#include <system_error>

#include <unistd.h>

namespace vx {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    /// Closes now and reports the error close gives (a delayed write error shows up here).
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

inline std::string systemErrorText(int code) {
    return std::error_code(code, std::generic_category()).message();
}

} // namespace vx
