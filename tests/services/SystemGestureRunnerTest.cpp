// System gestures on a private Xvfb, with and without a window manager (openbox, four desktops),
// read back with wmctrl and xprop.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "VXHostKit/services/SystemGestureRunner.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {

// An outcome as its text, in a failure.
void PrintTo(const SystemGestureRunner::Outcome& outcome, std::ostream* out) {
    *out << (outcome.unavailable ? "\"" + *outcome.unavailable + "\"" : std::string("ok"));
}

namespace {

using G = VXSystemGesture;
using Outcome = SystemGestureRunner::Outcome;

// What the host cannot open, whatever the desktop offers its own user.
const Outcome noOverview =
    Outcome::unavailableBecause("este host não abre a visão geral das janelas");
// These three refusals stay the same with no display, with no window manager and under openbox,
// since they depend on the host and not on the desktop.
const Outcome noAppWindows =
    Outcome::unavailableBecause("este host não abre as janelas do app em foco");
const Outcome noApps = Outcome::unavailableBecause("este host não abre a grade de apps");
// Only the gestures that need the X server report this: show desktop and the two desktop switches.
const Outcome noDisplay =
    Outcome::unavailableBecause("não consegui abrir o display X deste computador");
const Outcome noShowDesktop = Outcome::unavailableBecause(
    "o gerenciador de janelas deste computador não mostra a área de trabalho");
const Outcome spaceSwitchOff =
    Outcome::unavailableBecause("o gerenciador de janelas deste computador não troca de mesa");

// The X server answers here but nobody manages its windows, so the refusals for show desktop and
// desktop switching must name the window manager and not the display.
TEST(SystemGestureRunner, WithoutAWindowManagerNothingIsOffered) {
    test::XvfbServer x(320, 240);
    ASSERT_TRUE(x.ok());
    SystemGestureRunner runner(x.display());
    EXPECT_TRUE(runner.supported().empty());
    const std::pair<G, Outcome> cases[] = {
        {G::missionControl, noOverview}, {G::appWindows, noAppWindows},
        {G::showDesktop, noShowDesktop}, {G::apps, noApps},
        {G::spaceLeft, spaceSwitchOff},  {G::spaceRight, spaceSwitchOff},
    };
    for (const auto& [gesture, outcome] : cases)
        EXPECT_EQ(runner.perform(gesture), outcome) << rawValue(gesture);
}

// The same table as above with one difference: where the display itself cannot be opened, the
// three gestures that need it say noDisplay. The other three keep their fixed refusal, because a
// working display would not help them.
TEST(SystemGestureRunner, NoDisplayOffersNothingAndSaysSoWithoutBlamingTheWindowManager) {
    SystemGestureRunner runner(":9999");
    EXPECT_TRUE(runner.supported().empty());
    const std::pair<G, Outcome> cases[] = {
        {G::missionControl, noOverview}, {G::appWindows, noAppWindows},
        {G::showDesktop, noDisplay},     {G::apps, noApps},
        {G::spaceLeft, noDisplay},       {G::spaceRight, noDisplay},
    };
    for (const auto& [gesture, outcome] : cases)
        EXPECT_EQ(runner.perform(gesture), outcome) << rawValue(gesture);
}

class WindowManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok());
        if (!test::haveProgram("openbox") || !test::haveProgram("wmctrl"))
            GTEST_SKIP() << "sem openbox ou wmctrl";
        // The temporary HOME keeps a user's own openbox settings out of the test. With exec,
        // openbox takes the shell's place, so the child process held in wm_ is the window manager
        // itself.
        wm_ = std::make_unique<test::ChildProcess>(x_.env() + "HOME=" + home_.path().string() +
                                                   " exec openbox --sm-disable 2>/dev/null");
        // wmctrl -m succeeds once a window manager has announced itself on the root window. Asking
        // for four desktops before that would reach nobody.
        ASSERT_TRUE(test::waitUntil([&] { return run("wmctrl -m").status == 0; }));
        ASSERT_EQ(run("wmctrl -n 4").status, 0);
        // wmctrl only sends the request and leaves, so its exit status 0 does not prove that the
        // desktops exist yet.
        ASSERT_TRUE(test::waitUntil([&] { return desktops() == 4; }));
    }

    test::CommandResult run(const std::string& command) {
        return test::run(x_.env() + command + " 2>/dev/null");
    }

    /// The lines of wmctrl -d: one per desktop, the current one marked with "*".
    int desktops() {
        const auto out = run("wmctrl -d").out;
        return int(std::count(out.begin(), out.end(), '\n'));
    }
    // Finds the "*" marker, goes back to the start of its line and reads the number there. With "0
    // - DG" and then "1  * DG", the marker is on the second line and the result is 1. Without a
    // marker, as when wmctrl fails and prints nothing, the result is -1.
    int current() {
        const auto out = run("wmctrl -d").out;
        const auto star = out.find(" * ");
        if (star == std::string::npos) return -1;
        const auto lineStart = out.rfind('\n', star);
        return std::stoi(out.substr(lineStart == std::string::npos ? 0 : lineStart + 1));
    }
    // The raw xprop text; the tests search it for "= 0" or "= 1", and neither is there while the
    // property is unset.
    std::string showing() { return run("xprop -root _NET_SHOWING_DESKTOP").out; }

    // Members are destroyed in reverse order, so the window manager goes before the home folder
    // and the display it uses.
    test::XvfbServer x_{320, 240};
    test::TempDir home_;
    std::unique_ptr<test::ChildProcess> wm_;
};

TEST_F(WindowManagerTest, OffersShowDesktopAndMovesOneDesktopAtATime) {
    SystemGestureRunner runner(x_.display());
    // Vectors are compared, so the order of the offered gestures counts too.
    EXPECT_EQ(runner.supported(), (std::vector<G>{G::showDesktop, G::spaceLeft, G::spaceRight}));
    ASSERT_EQ(current(), 0);

    // At the first desktop, left is done without moving.
    EXPECT_EQ(runner.perform(G::spaceLeft), Outcome::ok());
    EXPECT_EQ(runner.perform(G::spaceRight), Outcome::ok());
    EXPECT_TRUE(test::waitUntil([&] { return current() == 1; }));
    EXPECT_EQ(runner.perform(G::spaceLeft), Outcome::ok());
    EXPECT_TRUE(test::waitUntil([&] { return current() == 0; }));

    ASSERT_EQ(run("wmctrl -s 3").status, 0);
    ASSERT_TRUE(test::waitUntil([&] { return current() == 3; }));
    EXPECT_EQ(runner.perform(G::spaceRight), Outcome::ok());
    // Had right wrapped from 3 to 0, this left would end on 0 or 3, never on 2.
    EXPECT_EQ(runner.perform(G::spaceLeft), Outcome::ok());
    // No wrap: right at the last desktop stayed there, so left lands on the one before.
    EXPECT_TRUE(test::waitUntil([&] { return current() == 2; }));

    EXPECT_EQ(runner.perform(G::missionControl), noOverview);
    EXPECT_EQ(runner.perform(G::apps), noApps);
}

TEST_F(WindowManagerTest, ShowDesktopFlipsTheWindowManagersMode) {
    // The window manager announces its mode once it has taken over the screen; a request
    // sent before that, on a loaded machine, is lost.
    ASSERT_TRUE(test::waitUntil([&] { return showing().find("= 0") != std::string::npos; }));
    SystemGestureRunner runner(x_.display());
    EXPECT_EQ(runner.perform(G::showDesktop), Outcome::ok());
    EXPECT_TRUE(test::waitUntil([&] { return showing().find("= 1") != std::string::npos; }));
    // The same gesture again must lead back: it flips the mode instead of just switching it on.
    EXPECT_EQ(runner.perform(G::showDesktop), Outcome::ok());
    EXPECT_TRUE(test::waitUntil([&] { return showing().find("= 0") != std::string::npos; }));
}

TEST_F(WindowManagerTest, AWindowManagerThatEndedOffersNothing) {
    wm_->kill();
    // The X server is still up, so the refusal is about the window manager. Properties on the root
    // window can outlive the client that set them, so such leftovers must not count as a running
    // window manager.
    SystemGestureRunner runner(x_.display());
    EXPECT_TRUE(runner.supported().empty());
    EXPECT_EQ(runner.perform(G::spaceRight), spaceSwitchOff);
}

} // namespace
} // namespace vx
