#pragma once
// A private virtual X server for one test: Xvfb on a display number it picks itself, stopped
// with the object.

#include <string>
#include <sys/types.h>
#include <vector>

namespace vx::test {

class XvfbServer {
public:
    /// Starts Xvfb with one screen of `width` x `height` at `depth` bits. `ok()` tells whether
    /// it came up (Xvfb missing, or not ready within 10 s, leaves it false). `extra` arguments
    /// follow the usual ones ("-extension", "XTEST"; "-auth", file). A server that `resets`
    /// starts afresh each time its last client leaves, as a bare X server does, and refuses the
    /// clients that connect meanwhile.
    XvfbServer(int width, int height, int depth = 24, const std::vector<std::string>& extra = {},
               bool resets = false);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool ok() const { return pid_ > 0 && !display_.empty(); }
    /// The server's process.
    pid_t pid() const { return pid_; }
    /// ":N"
    const std::string& display() const { return display_; }
    /// "DISPLAY=:N " to put in front of a shell command.
    std::string env() const { return "DISPLAY=" + display_ + " "; }
    /// Ends the server now (to test what happens when it goes away). Its display number stays
    /// taken, with nothing listening, until the object goes.
    void kill();
    /// Stops the server's process where it stands (SIGSTOP): its clients wait for its answers
    /// until it is killed.
    void freeze();

private:
    pid_t pid_ = -1;
    std::string display_;
    int heldName_ = -1;
};

} // namespace vx::test
