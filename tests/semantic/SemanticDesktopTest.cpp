// Semantic access on a real desktop: a private Xvfb and session bus with the AT-SPI registry, a
// Qt Widgets window (fixture/SemanticFixture.cpp) and pyatspi as the outside reader.
//
// libatspi binds itself to the first bus it reaches for the life of the process, so one lab
// serves every test of this program, and the test without a bus comes first.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "VXHostKit/services/SemanticSession.h"
#include "platform/accessibility/AccessibilityEnabled.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

const SemanticRect screen{0, 0, 1024, 768};

class DesktopLab {
public:
    DesktopLab() : xvfb_(1024, 768) {
        if (!xvfb_.ok()) {
            problem_ = "Xvfb não subiu";
            return;
        }
        if (!test::haveProgram("dbus-daemon") ||
            !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
            problem_ = "sem dbus-daemon ou at-spi2-core";
            return;
        }
        const auto socket = dir_ / "bus";
        // The launcher puts the accessibility bus under the runtime folder: one of its own, or
        // labs running side by side would take each other's.
        runtime_ = (dir_ / "run").string();
        std::filesystem::create_directory(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        // The launcher keeps the session's accessibility switch in the user's settings store:
        // this bus's own, or the tests would switch it for each other and for the user.
        bus_ = std::make_unique<test::ChildProcess>(
            "XDG_RUNTIME_DIR=" + runtime_ + " XDG_CONFIG_HOME=" + (dir_ / "config").string() +
            " exec dbus-daemon --session --nofork --nopidfile --address=unix:path=" +
            socket.string() + " 2>/dev/null");
        if (!test::waitUntil([&] { return std::filesystem::exists(socket); })) {
            problem_ = "o barramento de sessão não subiu";
            return;
        }
        address_ = "unix:path=" + socket.string();
        // The name is made before the bus listens on it: a test that talks to the bus first
        // would otherwise be refused.
        if (!test::waitUntil([&] {
                return test::run("dbus-send --bus=" + test::shellQuote(address_) +
                                 " --print-reply --dest=org.freedesktop.DBus / "
                                 "org.freedesktop.DBus.GetId >/dev/null 2>&1")
                           .status == 0;
            })) {
            problem_ = "o barramento de sessão não responde";
            return;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::unsetenv("AT_SPI_BUS_ADDRESS");
    }

    const std::string& problem() const { return problem_; }
    const std::string& address() const { return address_; }
    std::string env() const {
        return "DISPLAY=" + xvfb_.display() + " DBUS_SESSION_BUS_ADDRESS=" + address_ +
               " XDG_RUNTIME_DIR=" + runtime_ + " ";
    }

    /// Whether the session says assistive technology is on; nothing when nobody answers.
    std::optional<bool> isEnabled() const {
        auto r =
            test::run(env() + "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                              "org.freedesktop.DBus.Properties.Get string:org.a11y.Status "
                              "string:IsEnabled 2>/dev/null");
        if (r.status != 0) return std::nullopt;
        return r.out.find("boolean true") != std::string::npos;
    }

private:
    test::TempDir dir_;
    test::XvfbServer xvfb_;
    std::unique_ptr<test::ChildProcess> bus_;
    std::string address_;
    std::string runtime_;
    std::string problem_;
};

DesktopLab& lab() {
    static DesktopLab instance;
    return instance;
}

/// The fixture window, started once assistive technology is on, and given the input focus.
class Fixture {
public:
    explicit Fixture(const std::string& args = {}) {
        out_ = (dir_ / "out").string();
        child_ = std::make_unique<test::ChildProcess>(
            lab().env() + "ASAN_OPTIONS=detect_leaks=0 exec " VX_SEMANTIC_FIXTURE " " + args +
            " >" + out_ + " 2>/dev/null");
        focused_ =
            test::run(lab().env() + "xdotool search --sync --onlyvisible --name '^vx fixture$' "
                                    "windowfocus --sync >/dev/null 2>&1")
                .status == 0;
    }

    bool focused() const { return focused_; }
    pid_t pid() const { return child_->pid(); }
    std::string output() const { return textOf(test::readFile(out_)); }

private:
    static std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }
    test::TempDir dir_;
    std::string out_;
    std::unique_ptr<test::ChildProcess> child_;
    bool focused_ = false;
};

/// What pyatspi reads of the fixture's window: each node's name, states and screen extents.
struct Seen {
    SemanticRect extents;
    std::string states;
};

std::map<std::string, Seen> readWithPyatspi() {
    const char* script = R"(
import pyatspi
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "vx-semantic-fixture":
        continue
    def walk(node):
        e = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        states = ",".join(sorted(pyatspi.stateToString(s) for s in node.getState().getStates()))
        print("%s\t%d\t%d\t%d\t%d\t%s" % (node.name, e.x, e.y, e.width, e.height, states))
        for child in node:
            walk(child)
    for window in app:
        walk(window)
)";
    auto r = test::run(lab().env() + "/usr/bin/python3 - 2>/dev/null", script);
    std::map<std::string, Seen> seen;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, x, y, w, h, states;
        std::getline(fields, name, '\t');
        fields >> x >> y >> w >> h >> states;
        if (!name.empty())
            seen[name] = {{std::stod(x), std::stod(y), std::stod(w), std::stod(h)}, states};
    }
    return seen;
}

/// Refreshes until a snapshot of at least `elements` comes: the toolkit needs a moment to
/// register its window, and on a loaded machine the walk's time budget can cut a list short.
std::optional<VXSemanticSnapshot> firstSnapshot(SemanticSession& session, size_t elements = 1) {
    std::optional<VXSemanticSnapshot> snap;
    test::waitUntil(
        [&] {
            if (auto next = session.refresh(screen)) snap = std::move(next);
            return snap && snap->elements.size() >= elements;
        },
        20s);
    return snap;
}

#define REQUIRE_LAB()                                                                              \
    if (!lab().problem().empty())                                                                  \
    GTEST_SKIP() << "sem laboratório de acessibilidade: " << lab().problem()

TEST(SemanticDesktopWithoutBus, NoSessionBusMeansNoSnapshotAndOneWarning) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = bus ? bus : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    test::XvfbServer x(64, 64);
    ASSERT_TRUE(x.ok());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    SemanticSession session;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(session.refresh(screen));
    EXPECT_FALSE(session.refresh(screen));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_EQ(err, "aviso: acesso semântico indisponível: sem barramento de sessão do D-Bus\n");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(session.snapshots(), 0u);
}

TEST(SemanticDesktopWithoutBus, AnAccessibilityBusNobodyAnswersOnMeansNoSnapshot) {
    // libatspi ends the process when it cannot reach the bus it picks; the session must find
    // out first.
    const char* had = std::getenv("AT_SPI_BUS_ADDRESS");
    const std::string saved = had ? had : "";
    test::TempDir dir;
    const std::string dead = "unix:path=" + (dir / "nobody").string();
    ::setenv("AT_SPI_BUS_ADDRESS", dead.c_str(), 1);
    test::XvfbServer x(64, 64);
    ASSERT_TRUE(x.ok());
    ::setenv("DISPLAY", x.display().c_str(), 1);
    SemanticSession session;
    EXPECT_FALSE(session.refresh(screen));
    EXPECT_FALSE(session.refresh(screen));
    if (had)
        ::setenv("AT_SPI_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("AT_SPI_BUS_ADDRESS");
}

TEST(SemanticDesktop, AssistiveTechnologyIsOnWhileHeldAndBackOffAfter) {
    REQUIRE_LAB();
    // A session where assistive technology is off (a fresh one may start either way).
    ASSERT_EQ(test::run(lab().env() +
                        "dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                        "org.freedesktop.DBus.Properties.Set string:org.a11y.Status "
                        "string:IsEnabled variant:boolean:false >/dev/null")
                  .status,
              0);
    ASSERT_EQ(lab().isEnabled(), false);
    {
        auto on = AccessibilityEnabled::enable(lab().address(), 5s);
        ASSERT_TRUE(on);
        EXPECT_FALSE(on->wasEnabled());
        EXPECT_EQ(lab().isEnabled(), true);
        {
            auto again = AccessibilityEnabled::enable(lab().address(), 5s);
            ASSERT_TRUE(again);
            EXPECT_TRUE(again->wasEnabled());
        }
        EXPECT_EQ(lab().isEnabled(), true);
    }
    EXPECT_EQ(lab().isEnabled(), false);
    EXPECT_FALSE(AccessibilityEnabled::enable("autolaunch:", 1s));
}

TEST(SemanticDesktop, AWindowOpenedAfterTheFirstReadIsFound) {
    // On a display where no client has named the window-manager atoms yet, the first read finds
    // no front window; a window opened later must still be found.
    REQUIRE_LAB();
    auto on = AccessibilityEnabled::enable(lab().address(), 5s);
    ASSERT_TRUE(on);
    SemanticSession session;
    EXPECT_FALSE(session.refresh(screen));
    Fixture fixture;
    ASSERT_TRUE(fixture.focused());
    EXPECT_TRUE(firstSnapshot(session));
}

TEST(SemanticDesktop, TheSnapshotIsWhatPyatspiReads) {
    REQUIRE_LAB();
    auto on = AccessibilityEnabled::enable(lab().address(), 5s);
    ASSERT_TRUE(on);
    Fixture fixture;
    ASSERT_TRUE(fixture.focused());
    SemanticSession session;
    // A walk cut by its time budget on a loaded machine, or a window still building its tree,
    // gives a shorter snapshot first; a later refresh sends the whole window.
    std::optional<VXSemanticSnapshot> snap;
    test::waitUntil(
        [&] {
            if (auto next = session.refresh(screen)) snap = std::move(next);
            return snap && snap->elements.size() >= 8;
        },
        20s);
    ASSERT_TRUE(snap);
    const auto seen = readWithPyatspi();

    struct Want {
        const char* role;
        std::string name; // as pyatspi reads it
        std::string label;
    };
    const Want want[] = {
        {"other", "vx fixture", "vx fixture"},
        {"button", "Enviar", "Enviar"},
        {"button", "Cancelar", "Cancelar"},
        {"secure_field", "Senha", ""},
        {"checkbox", "Lembrar", "Lembrar"},
        {"button", "Um", "Um"},
        {"button", "Dois", "Dois"},
        {"static_text", std::string(100, 'x'), std::string(64, 'x')},
    };
    ASSERT_EQ(snap->elements.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        const auto& e = snap->elements[i];
        EXPECT_EQ(e.id, i + 1);
        EXPECT_EQ(e.role, want[i].role);
        EXPECT_EQ(e.label, want[i].label);
        auto it = seen.find(want[i].name);
        ASSERT_NE(it, seen.end());
        const SemanticRect& r = it->second.extents;
        EXPECT_EQ(e.rect,
                  VXUnitRect::fromFractions(r.x / screen.width, r.y / screen.height,
                                            r.width / screen.width, r.height / screen.height));
        EXPECT_EQ((e.state & VXSemanticElement::enabled) != 0,
                  it->second.states.find("enabled") != std::string::npos);
    }
    EXPECT_TRUE(snap->isValid());
}

TEST(SemanticDesktop, PressAndFocusReachTheApplication) {
    REQUIRE_LAB();
    auto on = AccessibilityEnabled::enable(lab().address(), 5s);
    ASSERT_TRUE(on);
    Fixture fixture;
    ASSERT_TRUE(fixture.focused());
    SemanticSession session;
    const auto snap = firstSnapshot(session, 4);
    ASSERT_TRUE(snap);
    ASSERT_GE(snap->elements.size(), 4u);
    using Kind = VXSemanticAction::Kind;
    using R = SemanticSession::ActionResult;
    const uint32_t g = snap->generation;

    EXPECT_EQ(session.perform({g, 2, Kind::press}), R::ok);
    EXPECT_TRUE(test::waitUntil([&] { return fixture.output() == "Enviar pressionado\n"; }));
    EXPECT_EQ(session.perform({g, 4, Kind::press}), R::notActionable);

    EXPECT_EQ(session.perform({g, 3, Kind::focus}), R::ok);
    EXPECT_TRUE(test::waitUntil([&] {
        auto seen = readWithPyatspi();
        return seen.count("Cancelar") &&
               seen["Cancelar"].states.find("focused") != std::string::npos;
    }));
    // The focus moved, so the list changed: the next snapshot makes the first one stale.
    std::optional<VXSemanticSnapshot> next;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            if (auto fresh = session.refresh(screen)) next = std::move(fresh);
            return next && next->elements.size() > 2 &&
                   (next->elements[2].state & VXSemanticElement::focused) != 0;
        },
        20s));
    ASSERT_TRUE(next);
    EXPECT_EQ(session.perform({g, 2, Kind::press}), R::staleGeneration);
}

TEST(SemanticDesktop, AThousandButtonsGiveAPrefixOfTheWalkOrder) {
    REQUIRE_LAB();
    auto on = AccessibilityEnabled::enable(lab().address(), 5s);
    ASSERT_TRUE(on);
    Fixture fixture("--buttons 1000");
    ASSERT_TRUE(fixture.focused());
    SemanticSession session;
    const auto snap = firstSnapshot(session, 2);
    ASSERT_TRUE(snap);
    // Each read is a round trip to the application: the 50 ms budget may end the walk before
    // the 300 limit does.
    ASSERT_GE(snap->elements.size(), 2u);
    ASSERT_LE(snap->elements.size(), 300u);
    EXPECT_EQ(snap->elements[0].label, "vx fixture");
    for (size_t i = 1; i < snap->elements.size(); ++i) {
        EXPECT_EQ(snap->elements[i].id, i + 1);
        EXPECT_EQ(snap->elements[i].role, "button");
        EXPECT_EQ(snap->elements[i].label, "b" + std::to_string(i));
    }
}

} // namespace
} // namespace vx
