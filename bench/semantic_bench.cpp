// semantic_bench: how far one semantic walk gets over AT-SPI2 within its 50 ms budget, and the
// cost per element, on a Qt window of 1,000 buttons; beside it, pyatspi walking the same tree
// and reading the same attributes. Runs its own Xvfb, session bus and window.
//
// semantic_bench [walks]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "VXHostKit/services/AXNode.h"
#include "VXHostKit/services/SemanticTreeBuilder.h"
#include "base/MonoClock.h"
#include "platform/accessibility/AccessibilityEnabled.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

using namespace vx;
using namespace std::chrono_literals;

namespace {

// Runs as python3's standard input, with the walk count as its one argument. It walks depth first
// from an explicit stack; children go on reversed so that they come off in their own order, and
// nodes at depth 12 are read but not descended into. A budget of 0 is falsy, so it means no limit.
// The one line it prints (minimum, median, least microseconds per node, node count) must keep the
// order and types of the sscanf in main.
const char* pyatspiWalk = R"(
import sys, time, pyatspi
walks = int(sys.argv[1])
def find():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "vx-semantic-fixture":
            return app[0]
window = find()
def walk(root, budget):
    start = time.monotonic()
    n = 0
    stack = [(root, 0)]
    while stack:
        if budget and time.monotonic() - start > budget:
            break
        node, depth = stack.pop()
        node.getRoleName(); node.name
        node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        node.getState()
        n += 1
        if depth < 12:
            kids = [node.getChildAtIndex(i) for i in range(node.childCount)]
            stack.extend((k, depth + 1) for k in reversed(kids))
    return n, time.monotonic() - start
budgeted = [walk(window, 0.05)[0] for _ in range(walks)]
full = [walk(window, 0) for _ in range(3)]
per = min(t / n for n, t in full) * 1e6
print("%d %d %.1f %d" % (min(budgeted), sorted(budgeted)[len(budgeted) // 2], per, full[0][0]))
)";

} // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number; at least one walk keeps the script's min() and
    // median index off an empty list.
    const int walks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Locals are destroyed in reverse order, so the window goes before the bus, the bus before its
    // folder, and the X server last.
    test::XvfbServer x(1024, 768);
    if (!x.ok()) {
        std::fprintf(stderr, "semantic_bench: Xvfb did not start\n");
        return 1;
    }
    test::TempDir dir;
    const auto socket = dir / "bus";
    // A runtime folder of its own: the launcher puts the accessibility bus there.
    const std::string runtime = (dir / "run").string();
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // With exec the shell becomes the bus daemon, so no shell is left between it and the
    // ChildProcess. The socket file appearing is the sign that it is up.
    test::ChildProcess bus("exec dbus-daemon --session --nofork --nopidfile --address=unix:path=" +
                           socket.string() + " 2>/dev/null");
    if (!test::waitUntil([&] { return std::filesystem::exists(socket); })) {
        std::fprintf(stderr, "semantic_bench: no session bus\n");
        return 1;
    }
    const std::string address = "unix:path=" + socket.string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    const std::string env = "DISPLAY=" + x.display() + " DBUS_SESSION_BUS_ADDRESS=" + address + " ";
    auto on = AccessibilityEnabled::enable(address, 5s);
    if (!on) {
        std::fprintf(stderr, "semantic_bench: the accessibility bus does not answer\n");
        return 1;
    }
    test::ChildProcess window(env + "ASAN_OPTIONS=detect_leaks=0 exec " VX_SEMANTIC_FIXTURE
                                    " --buttons 1000 >/dev/null 2>&1");
    // The focus matters because the walks start from AXNode::focusedWindow(). The exit status is
    // ignored: the wait below decides whether there is a window.
    test::run(env + "xdotool search --sync --onlyvisible --name '^vx fixture$' windowfocus --sync "
                    ">/dev/null 2>&1");
    const SemanticRect screen{0, 0, 1024, 768};
    std::shared_ptr<AXNode> root;
    // The assignment inside the condition keeps the node found by the last poll, or null once 20 s
    // have passed.
    test::waitUntil([&] { return (root = AXNode::focusedWindow()) != nullptr; }, 20s);
    if (!root) {
        std::fprintf(stderr, "semantic_bench: no front window\n");
        return 1;
    }

    // Fresh nodes for every walk: nothing read by an earlier walk is kept.
    std::vector<size_t> budgeted;
    // A walk that finds no focused window adds no figure, so there may be fewer figures than
    // walks.
    for (int i = 0; i < walks; ++i) {
        auto window = AXNode::focusedWindow();
        if (!window) continue;
        budgeted.push_back(
            SemanticTreeBuilder().build(window, screen, MonoClock::nowUs).elements.size());
    }
    // Sorted, the front is the minimum and index size / 2 the median; with 20 figures that is
    // index 10, the upper of the middle two.
    std::sort(budgeted.begin(), budgeted.end());
    SemanticTreeBuilder unbounded;
    unbounded.maxElements = 100'000;
    // Half the range, so that this budget added to a clock reading in microseconds still fits in
    // 64 bits.
    unbounded.budgetUs = UINT64_MAX / 2;
    double bestPerElement = 1e18;
    size_t fullCount = 0;
    for (int i = 0; i < 3; ++i) {
        auto window = AXNode::focusedWindow();
        // The clock starts after the window lookup, so only the walk is timed.
        const uint64_t start = MonoClock::nowUs();
        fullCount = unbounded.build(window, screen, MonoClock::nowUs).elements.size();
        const uint64_t took = MonoClock::nowUs() - start;
        // The quickest of three walks counts, as the script's min() does: 1,200 elements in 60,000
        // us would give 50.0. An empty walk is left out, which also avoids dividing by zero.
        if (fullCount) bestPerElement = std::min(bestPerElement, double(took) / double(fullCount));
    }

    auto py = test::run(env + "/usr/bin/python3 - " + std::to_string(walks) + " 2>/dev/null",
                        pyatspiWalk);
    // Zeros stay in the table if the script prints nothing, for instance when pyatspi is not
    // installed.
    int pyMin = 0, pyMedian = 0, pyNodes = 0;
    double pyPer = 0;
    std::sscanf(py.out.c_str(), "%d %d %lf %d", &pyMin, &pyMedian, &pyPer, &pyNodes);

    std::printf("1,000-button Qt window, %d walks each\n", walks);
    std::printf("%-10s %18s %18s %16s\n", "reader", "in 50 ms (min)", "in 50 ms (median)",
                "us per element");
    // The conditional takes the type size_t from its other branch, so even the 0 for an empty list
    // matches %zu.
    std::printf("%-10s %18zu %18zu %16.1f   (%zu elements unbounded)\n", "host",
                budgeted.empty() ? 0 : budgeted.front(),
                budgeted.empty() ? 0 : budgeted[budgeted.size() / 2], bestPerElement, fullCount);
    std::printf("%-10s %18d %18d %16.1f   (%d nodes unbounded)\n", "pyatspi", pyMin, pyMedian,
                pyPer, pyNodes);
    return 0;
}
