// Loaded into a program under test with LD_PRELOAD: while the file named by VX_HOLD_X_CONNECT
// exists, every new X connection waits at its start, and a file of that name with ".held" added
// tells the test that one waits. So a test holds the program where it opens a connection (a
// capture starting), and lets it go on, or kills the server under it, when it chooses.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

struct xcb_connection_t;

extern "C" __attribute__((visibility("default"))) xcb_connection_t*
xcb_connect(const char* displayName, int* screen) {
    using Connect = xcb_connection_t* (*)(const char*, int*);
    static const Connect real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "xcb_connect"));
    if (const char* hold = std::getenv("VX_HOLD_X_CONNECT")) {
        bool told = false;
        while (::access(hold, F_OK) == 0) {
            if (!told) {
                told = true;
                const int fd = ::open((std::string(hold) + ".held").c_str(),
                                      O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd >= 0) ::close(fd);
            }
            ::usleep(10'000);
        }
    }
    return real(displayName, screen);
}
