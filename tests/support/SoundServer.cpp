#include "support/SoundServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vx::test {

SoundServer::SoundServer() {
    if (!haveProgram("pulseaudio")) return;
    const std::string socket = (dir_ / "native").string();
    {
        std::ofstream config(dir_ / "default.pa");
        config << "load-module module-null-sink sink_name=vxtest rate=48000 channels=2\n"
               << "load-module module-native-protocol-unix socket=" << socket
               << " auth-anonymous=1\n"
               << "set-default-sink vxtest\n";
    }
    const std::string configPath = (dir_ / "default.pa").string();
    const std::string home = dir_.path().string();
    pid_ = fork();
    if (pid_ == 0) {
        // A test that crashes must not leave its server behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        unsetenv("DISPLAY");
        execlp("pulseaudio", "pulseaudio", "-n", "-F", configPath.c_str(), "--daemonize=no",
               "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", nullptr);
        _exit(127);
    }
    for (int i = 0; i < 100 && !ready_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ready_ =
            std::filesystem::exists(socket) &&
            run("PULSE_SERVER=" + shellQuote(address()) + " pactl info >/dev/null 2>&1").status ==
                0;
    }
}

SoundServer::~SoundServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

bool SoundServer::play(const std::string& rawFile) const {
    return run("pacat --server=" + shellQuote(address()) +
               " --playback --raw --format=float32le --rate=48000 --channels=2 < " +
               shellQuote(rawFile))
               .status == 0;
}

} // namespace vx::test
