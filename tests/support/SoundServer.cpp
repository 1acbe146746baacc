/*
 * Runs a throwaway PulseAudio daemon out of a temporary folder that holds its configuration, its
 * home and its socket. The constructor starts it and waits until a client gets an answer, so
 * callers check ok() before play(), which hands a file to pacat over the same socket. The
 * destructor ends the process in its body, before the folder is removed with the other members.
 */
#include "support/SoundServer.h"

#include "support/ChildProcess.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vx::test {

SoundServer::SoundServer() {
    if (!haveProgram("pulseaudio")) return;
    const std::string socket = (dir_ / "native").string();
    {
        // The inner block closes the stream, so the configuration is on disk before the daemon
        // reads it.
        std::ofstream config(dir_ / "default.pa");
        config << "load-module module-null-sink sink_name=vxtest rate=48000 channels=2\n"
               << "load-module module-native-protocol-unix socket=" << socket
               << " auth-anonymous=1\n"
               << "set-default-sink vxtest\n";
    }
    const std::string configPath = (dir_ / "default.pa").string();
    const std::string home = dir_.path().string();
    SpawnRequest request;
    request.argv = {"pulseaudio",
                    "-n",
                    "-F",
                    configPath,
                    "--daemonize=no",
                    "--exit-idle-time=-1",
                    "--use-pid-file=no",
                    "--disable-shm=yes"};
    request.env = {{"HOME", home}, {"XDG_RUNTIME_DIR", home}, {"DISPLAY", std::nullopt}};
    request.quietErrors = true;
    pid_ = spawnProcess(request);
    // Up to 100 rounds of 50 ms, so about 5 s plus the time pactl takes; running out leaves ready_
    // false, and with it ok().
    for (int i = 0; i < 100 && !ready_ && pid_ > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A server that gave up is not waited for.
        if (hasExited(pid_)) {
            pid_ = -1;
            break;
        }
        // The socket file alone is not enough: a pactl request must succeed too.
        ready_ =
            std::filesystem::exists(socket) &&
            run("PULSE_SERVER=" + shellQuote(address()) + " pactl info >/dev/null 2>&1").status ==
                0;
    }
}

SoundServer::~SoundServer() {
    endProcess(pid_);
}

bool SoundServer::play(const std::string& rawFile) const {
    return run("pacat --server=" + shellQuote(address()) +
               " --playback --raw --format=float32le --rate=48000 --channels=2 < " +
               shellQuote(rawFile))
               .status == 0;
}

} // namespace vx::test
