// The semantic walk and session on trees kept in memory: which nodes become elements, their
// rectangles, labels, states and numbering, the limits of a walk, and how the session numbers
// snapshots and resolves actions.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VXHostKit/services/SemanticSession.h"
#include "VXHostKit/services/SemanticTreeBuilder.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// Stands in for an accessibility tree with nodes whose properties a test sets directly and whose
// presses and focuses are counted. The first tests walk such trees with SemanticTreeBuilder and
// check which nodes become elements and with what rectangle, label, state and number. The later
// ones put a SemanticSession on top: refresh walks the current window and returns a snapshot when
// there is news, and perform uses that snapshot's generation and element number to find the node
// to act on. Clocks are passed in as functions returning microseconds, so time limits are tested
// without waiting.
struct MemoryNode final : SemanticNode {
    std::string role;
    std::optional<std::string> subrole;
    std::optional<std::string> label;
    std::optional<SemanticRect> rect;
    bool isEnabled = true;
    bool isFocused = false;
    bool isSelected = false;
    std::vector<std::shared_ptr<MemoryNode>> kids;
    bool pressWorks = true;
    int presses = 0;
    int focuses = 0;

    std::string axRole() const override { return role; }
    std::optional<std::string> axSubrole() const override { return subrole; }
    std::optional<std::string> title() const override { return label; }
    std::optional<SemanticRect> frame() const override { return rect; }
    bool enabled() const override { return isEnabled; }
    bool focused() const override { return isFocused; }
    bool selected() const override { return isSelected; }
    size_t childCount() const override { return kids.size(); }
    // at throws for an index out of range, so a walk that asks beyond childCount fails the test.
    std::shared_ptr<SemanticNode> child(size_t i) const override { return kids.at(i); }
    bool press() override {
        // Counted before the outcome is known, so a press that fails counts as well.
        ++presses;
        return pressWorks;
    }
    bool focus() override {
        ++focuses;
        return true;
    }
};

using Node = std::shared_ptr<MemoryNode>;

// The remaining properties keep their defaults: enabled, not focused, not selected, no subrole.
// Tests change them on the returned node, which the tree shares rather than copies.
Node node(std::string role, std::optional<std::string> label, std::optional<SemanticRect> rect,
          std::vector<Node> kids = {}) {
    auto n = std::make_shared<MemoryNode>();
    n->role = std::move(role);
    n->label = std::move(label);
    n->rect = rect;
    n->kids = std::move(kids);
    return n;
}

// Sizes that make fractions easy to read: x and width are divided by 1000, y and height by 500.
const SemanticRect display{0, 0, 1000, 500};

// Expected rectangles go through fromFractions, so they are rounded as VXUnitRect rounds and can
// be compared exactly.
VXUnitRect unit(double fx, double fy, double fw, double fh) {
    return VXUnitRect::fromFractions(fx, fy, fw, fh);
}

// Time stands still, so no walk that uses it runs out of its time budget.
uint64_t fixedClock() {
    return 0;
}

SemanticTreeBuilder::Result walk(const Node& root, const SemanticRect& on = display) {
    return SemanticTreeBuilder().build(root, on, fixedClock);
}

TEST(SemanticTreeBuilder, RolesFromAccessibilityRoles) {
    struct Case {
        const char* axRole;
        std::optional<std::string> subrole;
        const char* role;
    };
    // The secure subrole wins over any role, even a button's, as the first two cases show. Several
    // roles share one name, and an unknown or empty one becomes "other".
    const Case cases[] = {
        {"AXTextField", "AXSecureTextField", "secure_field"},
        {"AXButton", "AXSecureTextField", "secure_field"},
        {"AXButton", std::nullopt, "button"},
        {"AXCheckBox", std::nullopt, "checkbox"},
        {"AXRadioButton", std::nullopt, "radio"},
        {"AXLink", std::nullopt, "link"},
        {"AXMenuItem", std::nullopt, "menu_item"},
        {"AXMenuBarItem", std::nullopt, "menu_item"},
        {"AXTab", std::nullopt, "tab"},
        {"AXTextField", std::nullopt, "text_field"},
        {"AXTextArea", std::nullopt, "text_field"},
        {"AXSearchField", std::nullopt, "text_field"},
        {"AXComboBox", std::nullopt, "text_field"},
        {"AXSlider", std::nullopt, "slider"},
        {"AXPopUpButton", std::nullopt, "popup"},
        {"AXMenuButton", std::nullopt, "popup"},
        {"AXCell", std::nullopt, "cell"},
        {"AXRow", std::nullopt, "cell"},
        {"AXImage", std::nullopt, "image"},
        {"AXStaticText", std::nullopt, "static_text"},
        {"AXGroup", std::nullopt, "other"},
        {"", std::nullopt, "other"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SemanticTreeBuilder::role(c.axRole, c.subrole), c.role) << c.axRole;
}

TEST(SemanticTreeBuilder, ListsVisibleMeaningfulNodesInDocumentOrder) {
    // It has a title, but the element's label must come out empty: what a secure field holds or is
    // called is not passed on.
    auto password = node("AXTextField", "segredo", SemanticRect{10, 10, 200, 20});
    password->subrole = "AXSecureTextField";
    auto focusedBox = node("AXCheckBox", "Lembrar", SemanticRect{10, 40, 100, 20});
    focusedBox->isFocused = true;
    focusedBox->isSelected = true;
    auto disabled = node("AXButton", "Apagado", SemanticRect{10, 70, 100, 20});
    disabled->isEnabled = false;
    // Only the position in this tree sets the order and the numbers: each node comes before its
    // children, and siblings follow in order.
    auto root =
        node("AXWindow", "Janela", SemanticRect{0, 0, 1000, 500},
             {password, focusedBox, disabled,
              // A group without a title is no element, but what is inside it is.
              node("AXGroup", std::nullopt, SemanticRect{0, 100, 1000, 100},
                   {node("AXButton", "Um", SemanticRect{0, 100, 500, 50}),
                    node("AXButton", "Dois", SemanticRect{500, 100, 500, 50})}),
              // Half outside the display: its visible part.
              node("AXButton", "Metade", SemanticRect{900, 450, 200, 100}),
              // Entirely outside, or less than a point wide once clipped: not listed.
              node("AXButton", "Fora", SemanticRect{1000, 0, 50, 50}),
              node("AXButton", "Fino", SemanticRect{999.5, 0, 50, 50}),
              node("AXButton", "Estreito", SemanticRect{10, 10, 0.5, 50}),
              // No frame: not listed, children still walked.
              node("AXButton", "Sem moldura", std::nullopt,
                   {node("AXImage", std::nullopt, SemanticRect{0, 300, 10, 10})}),
              node("AXStaticText", std::string(100, 'a'), SemanticRect{0, 400, 1000, 20}),
              node("AXStaticText", "a" + test::repeat("ç", 40), SemanticRect{0, 420, 1000, 20})});

    const auto built = walk(root);
    struct Want {
        const char* role;
        std::string label;
        VXUnitRect rect;
        uint32_t state;
    };
    // Fractions of the display: the password field at 10, 10 with size 200 by 20 gives 10/1000,
    // 10/500, 200/1000 and 20/500. "Metade" keeps 100 of its 200 points across and 50 of 100 down,
    // so 0.1 each. In the state, enabled is 1, and focused and selected together add 6; the
    // disabled button has 0.
    const Want want[] = {
        {"other", "Janela", unit(0, 0, 1, 1), 1},
        {"secure_field", "", unit(0.01, 0.02, 0.2, 0.04), 1},
        {"checkbox", "Lembrar", unit(0.01, 0.08, 0.1, 0.04), 7},
        {"button", "Apagado", unit(0.01, 0.14, 0.1, 0.04), 0},
        {"button", "Um", unit(0, 0.2, 0.5, 0.1), 1},
        {"button", "Dois", unit(0.5, 0.2, 0.5, 0.1), 1},
        {"button", "Metade", unit(0.9, 0.9, 0.1, 0.1), 1},
        {"image", "", unit(0, 0.6, 0.01, 0.02), 1},
        {"static_text", std::string(64, 'a'), unit(0, 0.8, 1, 0.04), 1},
        // Two bytes a "ç": 63 bytes, as the 64th would split one.
        {"static_text", "a" + test::repeat("ç", 31), unit(0, 0.84, 1, 0.04), 1},
    };
    // Both sizes are asserted first, as the loop indexes by the expected list.
    ASSERT_EQ(built.elements.size(), std::size(want));
    ASSERT_EQ(built.nodes.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const auto& e = built.elements[i];
        // Numbers start at 1 and have no gaps: nodes that are not listed use none up.
        EXPECT_EQ(e.id, i + 1);
        EXPECT_EQ(e.role, want[i].role);
        EXPECT_EQ(e.label, want[i].label);
        EXPECT_EQ(e.rect, want[i].rect);
        EXPECT_EQ(e.state, want[i].state);
    }
    // nodes runs parallel to elements, so an element's number less one finds the node to act on.
    // This compares pointers: it is the very node, not a copy.
    EXPECT_EQ(built.nodes[1], password);
    EXPECT_TRUE((VXSemanticSnapshot{1, built.elements}.isValid()));
}

TEST(SemanticTreeBuilder, RectanglesAreRelativeToTheDisplay) {
    // A second monitor to the right of the first one.
    const SemanticRect second{1000, 200, 800, 400};
    // The display's origin is subtracted first: (1400 - 1000) / 800 = 0.5 and (400 - 200) / 400 =
    // 0.5. The width is clipped from 800 to 400, which gives 0.5. "Cá" lies on the first monitor
    // and is dropped.
    auto root = node("AXWindow", std::nullopt, std::nullopt,
                     {node("AXButton", "Lá", SemanticRect{1400, 400, 800, 100}),
                      node("AXButton", "Cá", SemanticRect{100, 100, 100, 100})});
    const auto built = walk(root, second);
    ASSERT_EQ(built.elements.size(), 1u);
    EXPECT_EQ(built.elements[0].label, "Lá");
    EXPECT_EQ(built.elements[0].rect, unit(0.5, 0.5, 0.5, 0.25));
}

TEST(SemanticTreeBuilder, NodesTwelveLevelsDownAreReadButNotTheirChildren) {
    Node leaf = node("AXButton", "fundo", SemanticRect{0, 0, 10, 10});
    Node chain = leaf;
    // The leaf at depth 13 below a button at depth 12.
    chain = node("AXButton", "doze", SemanticRect{0, 0, 10, 10}, {chain});
    // Twelve groups at depths 11 to 0, the last one being the root. They have no title and so are
    // not listed, which leaves the button at depth 12 as the only element.
    for (int depth = 11; depth >= 0; --depth)
        chain = node("AXGroup", std::nullopt, SemanticRect{0, 0, 10, 10}, {chain});
    const auto built = walk(chain);
    ASSERT_EQ(built.elements.size(), 1u);
    EXPECT_EQ(built.elements[0].label, "doze");
}

// The window has no title and is not listed, so button b1 is element 1. The remainder keeps y
// between 0 and 499, so each button lies wholly inside the display and none is dropped for its
// position.
Node manyButtons(int count) {
    std::vector<Node> buttons;
    for (int i = 1; i <= count; ++i)
        buttons.push_back(
            node("AXButton", "b" + std::to_string(i), SemanticRect{0, double(i % 500), 10, 1}));
    return node("AXWindow", std::nullopt, SemanticRect{0, 0, 1000, 500}, std::move(buttons));
}

TEST(SemanticTreeBuilder, AThousandButtonsGiveTheFirstThreeHundred) {
    const auto built = walk(manyButtons(1000));
    ASSERT_EQ(built.elements.size(), 300u);
    for (uint32_t i = 0; i < 300; ++i) {
        EXPECT_EQ(built.elements[i].id, i + 1);
        EXPECT_EQ(built.elements[i].label, "b" + std::to_string(i + 1));
    }
}

TEST(SemanticTreeBuilder, TheTimeBudgetEndsAWalkWithWhatItBuilt) {
    // Every reading of the clock is one millisecond later: the walk takes nodes while at most
    // 50 ms have passed since it began.
    uint64_t now = 0;
    // The first reading, 1 ms, is the start. One more for each node puts the window at 1 ms
    // passed, b1 at 2 and b49 at 50, which is still allowed; b50 would be at 51.
    const auto built =
        SemanticTreeBuilder().build(manyButtons(1000), display, [&] { return now += 1000; });
    ASSERT_EQ(built.elements.size(), 49u);
    EXPECT_EQ(built.elements.back().label, "b49");
    EXPECT_TRUE(built.cutShort);
    // Stopping at the limit of 300 elements does not count as cut short; only the time does.
    EXPECT_FALSE(walk(manyButtons(1000)).cutShort);
}

TEST(SemanticTreeBuilder, AnEmptyDisplayListsNothing) {
    // Nothing can be visible on a display without area, and no fraction can be taken of a width of
    // 0.
    EXPECT_TRUE(walk(manyButtons(3), SemanticRect{0, 0, 0, 0}).elements.empty());
}

// A window with one button and one text field. The window has neither title nor frame, so the
// button is element 1 and the field element 2.
class SemanticSessionTest : public ::testing::Test {
protected:
    SemanticSessionTest() {
        window_ = node("AXWindow", std::nullopt, std::nullopt,
                       {button_, node("AXTextField", "Nome", SemanticRect{0, 100, 200, 20})});
        field_ = window_->kids[1];
    }

    Node button_ = node("AXButton", "Enviar", SemanticRect{0, 0, 100, 20});
    // Replaced in the constructor by the node that is in the tree, so that its counters are the
    // ones the session changes.
    Node field_ = std::make_shared<MemoryNode>();
    Node window_;
    // Reads window_ through this at each refresh, so tests may change the tree between calls.
    SemanticSession session_{[this]() -> SemanticNodePtr { return window_; }, fixedClock};
};

TEST_F(SemanticSessionTest, OnlyAChangedListMakesASnapshotWithTheNextGeneration) {
    auto first = session_.refresh(display);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(first->elements.size(), 2u);
    // An unchanged list returns nothing and uses up no generation: the next snapshot is number 2.
    EXPECT_FALSE(session_.refresh(display));

    // Changed in place: the session has to compare with the list it kept, not with the nodes,
    // which have already changed.
    button_->label = "Enviar agora";
    auto second = session_.refresh(display);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->generation, 2u);
    EXPECT_EQ(second->elements[0].label, "Enviar agora");
    EXPECT_EQ(session_.snapshots(), 2u);
}

TEST(SemanticSession, AWalkCutShortThatOnlyListsTheStartOfTheLastListSendsNothing) {
    // Each reading of the clock is `step` µs later: 0 reads the window whole, 20 ms stops the
    // walk after the window and its first button.
    uint64_t now = 0, step = 0;
    // This window has a title and a frame, so it is an element too: six with its five buttons.
    const Node window = node("AXWindow", "w", SemanticRect{0, 0, 500, 400}, manyButtons(5)->kids);
    SemanticSession session([&]() -> SemanticNodePtr { return window; },
                            [&] { return now += step; });
    const auto whole = session.refresh(display);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->elements.size(), 6u);

    step = 20'000;
    // The two elements read match the first two of the six sent before. Sending them would make
    // four buttons seem to have vanished when they were merely not reached.
    EXPECT_FALSE(session.refresh(display));
    // A start that differs is news, however short the walk.
    window->kids[0]->label = "renamed";
    const auto cut = session.refresh(display);
    ASSERT_TRUE(cut);
    // The refresh that sent nothing took no number.
    EXPECT_EQ(cut->generation, 2u);
    EXPECT_LT(cut->elements.size(), 6u);
    // And once read whole again, the whole list goes.
    step = 0;
    const auto again = session.refresh(display);
    ASSERT_TRUE(again);
    // The cut list is now the last one sent, so the full one differs from it by its length.
    EXPECT_EQ(again->elements.size(), 6u);
}

TEST_F(SemanticSessionTest, NoWindowNoSnapshot) {
    SemanticSession none([]() -> SemanticNodePtr { return nullptr; }, fixedClock);
    EXPECT_FALSE(none.refresh(display));
    EXPECT_EQ(none.snapshots(), 0u);
}

TEST(SemanticSession, WithoutAFocusedWindowAnActionSaysSoInsteadOfBlamingAnOldList) {
    Node window;
    const Node button = node("AXButton", "Ok", SemanticRect{0, 0, 100, 20});
    // The lambda holds window by reference, so assigning it later moves the focus.
    SemanticSession session([&]() -> SemanticNodePtr { return window; }, fixedClock);
    using R = SemanticSession::ActionResult;
    const VXSemanticAction press{1, 1, VXSemanticAction::Kind::press};
    // Nobody has looked yet: only early.
    EXPECT_EQ(session.perform(press), R::staleGeneration);
    // This refresh is what tells the session that there is no window; from here on the answer
    // changes.
    EXPECT_FALSE(session.refresh(display));
    EXPECT_EQ(session.perform(press), R::noWindow);
    // The missing window is reported before generation or element is looked at.
    EXPECT_EQ(session.perform({0, 1, VXSemanticAction::Kind::focus}), R::noWindow);

    window = node("AXWindow", std::nullopt, std::nullopt, {button});
    const auto snap = session.refresh(display);
    ASSERT_TRUE(snap);
    // With a window again, a wrong generation is called stale once more, even one ahead of the
    // current.
    EXPECT_EQ(session.perform({snap->generation + 1, 1, VXSemanticAction::Kind::press}),
              R::staleGeneration);
    EXPECT_EQ(session.perform({snap->generation, 1, VXSemanticAction::Kind::press}), R::ok);

    // The focus goes nowhere: an old list is refused for the missing window.
    window = nullptr;
    EXPECT_FALSE(session.refresh(display));
    EXPECT_EQ(session.perform({snap->generation - 1, 1, VXSemanticAction::Kind::press}),
              R::noWindow);
    // reset also forgets that the window was missing, so the answer is the same as before the
    // first refresh.
    session.reset();
    EXPECT_EQ(session.perform(press), R::staleGeneration);
    // Only the one action that returned ok reached the button.
    EXPECT_EQ(button->presses, 1);
}

TEST_F(SemanticSessionTest, ActionsResolveAgainstTheGenerationInForce) {
    const auto snap = session_.refresh(display);
    ASSERT_TRUE(snap);
    const uint32_t g = snap->generation;
    using Kind = VXSemanticAction::Kind;
    using R = SemanticSession::ActionResult;
    struct Case {
        VXSemanticAction action;
        R result;
    };
    // A button takes press and focus, a text field focus alone. Elements are numbered from 1 to 2
    // here, so 0 and 3 are unknown. A generation must match exactly: one behind and one ahead are
    // both stale.
    const Case cases[] = {
        {{g, 1, Kind::press}, R::ok},
        {{g, 2, Kind::press}, R::notActionable},
        {{g, 2, Kind::focus}, R::ok},
        {{g, 1, Kind::focus}, R::ok},
        {{g, 3, Kind::press}, R::unknownElement},
        {{g, 0, Kind::focus}, R::unknownElement},
        {{g - 1, 1, Kind::press}, R::staleGeneration},
        {{g + 1, 1, Kind::press}, R::staleGeneration},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_.perform(c.action), c.result)
            << c.action.generation << " " << c.action.elementID;
    EXPECT_EQ(button_->presses, 1);
    EXPECT_EQ(button_->focuses, 1);
    // The refused press never got to the node.
    EXPECT_EQ(field_->presses, 0);
    EXPECT_EQ(field_->focuses, 1);
    // Attempts on known elements only.
    EXPECT_EQ(session_.actions(), 4u);

    button_->pressWorks = false;
    // The node's own false comes back as failed, which is distinct from an action that was never
    // tried.
    EXPECT_EQ(session_.perform({g, 1, Kind::press}), R::failed);
}

TEST_F(SemanticSessionTest, AfterResetEveryActionIsStaleAndTheNextRefreshSends) {
    const auto snap = session_.refresh(display);
    ASSERT_TRUE(snap);
    session_.reset();
    EXPECT_EQ(session_.perform({snap->generation, 1, VXSemanticAction::Kind::press}),
              SemanticSession::ActionResult::staleGeneration);
    EXPECT_EQ(button_->presses, 0);
    const auto again = session_.refresh(display);
    ASSERT_TRUE(again);
    // The list is the same as before; it is sent because reset drops the memory of what was sent.
    EXPECT_EQ(again->elements, snap->elements);
    // The reset takes one number and the new snapshot the next, so 1 is followed by 3. Reusing a
    // number would let an action meant for the old list hit an element of the new one.
    EXPECT_EQ(again->generation, snap->generation + 2);
    EXPECT_EQ(session_.perform({again->generation, 1, VXSemanticAction::Kind::press}),
              SemanticSession::ActionResult::ok);
}

TEST_F(SemanticSessionTest, AWindowWithoutElementsIsSentOnceAfterAReset) {
    // The window itself is no element, so the list is now empty.
    window_->kids.clear();
    auto first = session_.refresh(display);
    // An empty list still differs from having sent nothing, so it is sent once. After the reset
    // below, the same holds again.
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->elements.empty());
    EXPECT_FALSE(session_.refresh(display));
    session_.reset();
    EXPECT_TRUE(session_.refresh(display));
}

} // namespace
} // namespace vx
