// The owner's file-transfer dialog: exact texts and arguments through a stand-in zenity, the
// time-out that kills and reaps a dialog that outstays it, and the real zenity on a private
// Xvfb answered with the keyboard.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ServicesTestSupport.h"
#include "VXHostKit/services/FileApprovalPrompt.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::shellQuote;

/// A stand-in zenity that records its arguments (NUL-separated) and its process id, then runs
/// `body`.
fs::path standIn(const test::TempDir& temp, const std::string& body) {
    // The name is fixed because one test puts this folder on PATH and asks for plain "zenity".
    const fs::path script = temp / "zenity";
    // The stream is a temporary and closes at the end of the statement; running a script that is
    // still open for writing can fail with ETXTBSY. The script writes `pid` before it creates
    // `args`, so a test that sees `args` can already read the process id.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "echo $$ > " << shellQuote((temp / "pid").string()) << "\n"
                          << "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > "
                          << shellQuote((temp / "args").string()) << "\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// Splits at NUL because an argument may itself hold spaces or newlines. The NUL after the last
// argument adds no empty entry, and a missing file gives an empty list.
std::vector<std::string> recordedArgs(const test::TempDir& temp) {
    std::ifstream in(temp / "args", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        out.push_back(arg);
    return out;
}

TEST(FileApprovalPrompt, TheDialogShowsTheExactTextsWithoutMarkup) {
    test::TempDir temp;
    const fs::path program = standIn(temp, "exit 0");
    FileApprovalPrompt::Options options{":99", program.string()};
    EXPECT_TRUE(FileApprovalPrompt::ask("<b>&", "Suvo", 120s, options));
    const std::vector<std::string> expected = {
        "--question",
        "--no-markup",
        "--title=Arquivos com <b>&?",
        "--text=<b>& quer mandar e baixar arquivos da pasta Suvo. Só essa pasta fica visível "
        "para ele. Você pode tirar a permissão Arquivos no Suvo Host a qualquer momento.",
        "--ok-label=Permitir",
        "--cancel-label=Recusar",
        "--default-cancel",
        "--timeout=120"};
    // Compares the whole list, so an added, missing or reordered argument fails as well as a
    // changed text.
    EXPECT_EQ(recordedArgs(temp), expected);
}

TEST(FileApprovalPrompt, OnlyTheDefaultButtonIsYes) {
    // zenity: 0 Permitir, 1 Recusar or a closed window, 5 its own time-out, 255 an error.
    for (auto [status, yes] : {std::pair{0, true}, {1, false}, {5, false}, {255, false}}) {
        // A new folder for each status keeps one run's script and records away from the next.
        test::TempDir temp;
        const fs::path program = standIn(temp, "exit " + std::to_string(status));
        EXPECT_EQ(FileApprovalPrompt::ask("iPhone", "Suvo", 5s, {":99", program.string()}), yes)
            << status;
    }
    test::TempDir temp;
    // The shell kills itself, so there is no exit status at all; death by a signal must count as a
    // refusal too.
    const fs::path program = standIn(temp, "kill -TERM $$");
    EXPECT_FALSE(FileApprovalPrompt::ask("iPhone", "Suvo", 5s, {":99", program.string()}));
}

TEST(FileApprovalPrompt, NoDisplayOrNoProgramIsNoAtOnce) {
    test::TempDir temp;
    const fs::path program = standIn(temp, "exit 0");
    EXPECT_FALSE(FileApprovalPrompt::canAsk({"", program.string()}));
    EXPECT_FALSE(FileApprovalPrompt::ask("iPhone", "Suvo", 120s, {"", program.string()}));
    EXPECT_FALSE(fs::exists(temp / "args"));
    const std::string missing = (temp / "no-such-zenity").string();
    EXPECT_FALSE(FileApprovalPrompt::canAsk({":99", missing}));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileApprovalPrompt::ask("iPhone", "Suvo", 120s, {":99", missing}));
    // Far below the 120 s given to the dialog: a program that cannot start must not be waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    test::ScopedEnv path("PATH", temp.path().string());
    EXPECT_TRUE(FileApprovalPrompt::canAsk({":99", "zenity"}));
}

TEST(FileApprovalPrompt, ADialogPastItsTimeOutIsKilledAndReaped) {
    test::TempDir temp;
    // Ignores its --timeout and keeps a child of its own.
    const fs::path program =
        standIn(temp, "sleep 600 & echo $! > " + shellQuote((temp / "child").string()) + "; wait");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(FileApprovalPrompt::ask("iPhone", "Suvo", 1s, {":99", program.string()}));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the owner gets the full second before the dialog is ended; the
    // upper one leaves room for the kill and the wait that follow.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 15s);
    // Zero stands for "never written": reading from a file that could not be opened leaves the
    // variable as it is.
    pid_t shell = 0, child = 0;
    std::ifstream(temp / "pid") >> shell;
    std::ifstream(temp / "child") >> child;
    ASSERT_GT(shell, 0);
    // Reaped: the id no longer names even a zombie.
    EXPECT_NE(::kill(shell, 0), 0);
    if (child > 0) {
        // The grandchild is not this process's to reap, so it may remain a zombie until its new
        // parent collects it. Both outcomes count as dead: no stat file, or state Z after the
        // name, as in "123 (sleep) Z".
        EXPECT_TRUE(test::waitUntil([&] {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string line;
            return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
        }));
    }
}

TEST(FileApprovalPrompt, AStoppedDialogGoesAtOnceAndIsNo) {
    // A stand-in that would say yes, ten minutes from now.
    const struct {
        const char* what;
        std::chrono::milliseconds stopAfter;
    } cases[] = {{"stopped while open", 300ms}, {"stopped before it opens", 0ms}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir temp;
        const fs::path program = standIn(temp, "sleep 600; exit 0");
        ChildProgram::Stop stop;
        // Requested before `ask` is called, so this case covers a stop that arrives while there is
        // no dialog to end.
        if (c.stopAfter == 0ms) stop.request();
        const auto start = std::chrono::steady_clock::now();
        // `ask` blocks, so it runs on its own thread. The future is declared after `stop` and
        // `program`, which the lambda uses by reference; its destructor waits for the thread, so
        // neither goes away too early, even when an assertion leaves the loop.
        auto answer = std::async(std::launch::async, [&] {
            return FileApprovalPrompt::ask("iPhone", "Suvo", 120s, {":99", program.string()}, stop);
        });
        if (c.stopAfter > 0ms) {
            // Waiting for `args` makes sure the script is running and its pid recorded; a stop
            // sent earlier could repeat the other case.
            ASSERT_TRUE(test::waitUntil([&] { return fs::exists(temp / "args"); }));
            std::this_thread::sleep_for(c.stopAfter);
            stop.request();
        }
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(answer.get());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        pid_t shell = 0;
        std::ifstream(temp / "pid") >> shell;
        // Reaped when it ran: the id no longer names even a zombie.
        if (shell > 0) {
            EXPECT_NE(::kill(shell, 0), 0);
        }
        // Checks both directions: the early stop must leave no pid, and the late one must have
        // left a pid.
        EXPECT_EQ(c.stopAfter == 0ms, shell == 0) << "a dialog stopped in advance never opens";
    }
}

class FileApprovalPromptX : public ::testing::Test {
protected:
    // A skip or a fatal failure here keeps the test body from running, so the tests may rely on
    // both programs and the display.
    void SetUp() override {
        if (!test::haveProgram("zenity") || !test::haveProgram("xdotool"))
            GTEST_SKIP() << "zenity or xdotool missing";
        ASSERT_TRUE(server_.ok());
    }
    /// The dialog's window, once it is mapped: focusing one not yet viewable is an X error.
    std::string dialogWindow() {
        // Stays empty if no window shows within 30 s, so callers must check it before using it in
        // a command.
        std::string id;
        test::waitUntil(
            [&] {
                auto r =
                    test::run(server_.env() +
                              "xdotool search --onlyvisible --name 'Arquivos com' 2>/dev/null");
                // xdotool exits non-zero while nothing matches, which here means "try again"
                // rather than an error.
                if (r.status != 0 || r.out.empty()) return false;
                id = r.out.substr(0, r.out.find('\n'));
                return true;
            },
            30s);
        return id;
    }

    // Declared first so that it is set before the X server starts and stays set until after it has
    // stopped. It keeps GTK from looking for an accessibility bus.
    test::ScopedEnv noAccessibilityBus_{"NO_AT_BRIDGE", "1"};
    test::XvfbServer server_{800, 600};
};

// One Return never opens the shared folder: it refuses; "Permitir", a Tab away, allows.
TEST_F(FileApprovalPromptX, ReturnOnTheRealDialogRefusesAndPermitirAllows) {
    for (const auto& [keys, yes] : {std::pair{"Return", false}, {"Tab Return", true}}) {
        SCOPED_TRACE(keys);
        auto answer = std::async(std::launch::async, [&] {
            return FileApprovalPrompt::ask("iPhone <b>&", "Suvo", 60s,
                                           {server_.display(), "zenity"});
        });
        const std::string window = dialogWindow();
        ASSERT_FALSE(window.empty());
        // Focus and keys go in one command: --sync waits for the focus to arrive, and the keys
        // then go to the focused window. Sent earlier they would be lost and the dialog would stay
        // open.
        ASSERT_EQ(test::run(server_.env() + "xdotool windowfocus --sync " + window + " key " + keys)
                      .status,
                  0);
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(answer.get(), yes);
        // The next dialog is found only once this one has gone.
        ASSERT_TRUE(test::waitUntil([&] {
            return test::run(server_.env() +
                             "xdotool search --onlyvisible --name 'Arquivos com' 2>/dev/null")
                .out.empty();
        }));
    }
}

TEST_F(FileApprovalPromptX, TheRealDialogTimingOutRefuses) {
    const auto start = std::chrono::steady_clock::now();
    // No key is sent, so the time-out alone ends the dialog. The 20 s bound leaves time for a slow
    // start of the real program.
    EXPECT_FALSE(FileApprovalPrompt::ask("iPhone", "Suvo", 1s, {server_.display(), "zenity"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

} // namespace
} // namespace vx
