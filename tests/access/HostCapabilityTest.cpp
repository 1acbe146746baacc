/*
 * Pins down the capability, profile and status tables and the rules that narrow a requested set.
 * Raw names and labels are compared with literal strings, so a changed spelling or a reordered
 * case fails here. Names pass through a parser that gives nullopt for what it does not know, then
 * a set is filtered by what can be granted or clamped to a profile's ceiling. The last test covers
 * the holder of the current grants, where the order of the set calls matters.
 */
#include "VXHostKit/access/HostCapability.h"

#include <gtest/gtest.h>

#include <vector>

#include "VXHostKit/access/ClientGrants.h"

namespace vx {
namespace {

using C = HostCapability;

// Copying through the iterators keeps the order in which the set yields its members, so a
// comparison of two lists also checks order.
std::vector<C> listOf(HostCapabilitySet s) {
    return std::vector<C>(s.begin(), s.end());
}

TEST(HostCapability, RawValuesLabelsAndOrder) {
    const std::vector<std::pair<std::string_view, std::string_view>> expected{
        {"view_screen", "Ver a tela"},
        {"control_input", "Controlar mouse e teclado"},
        {"clipboard", "Área de transferência"},
        {"file_transfer", "Arquivos"},
        {"unattended", "Sem supervisão"},
        {"agents_read", "Ver agentes"},
        {"agents_prompt", "Mandar prompts aos agentes"},
        {"agents_approve", "Aprovar ações dos agentes"},
        {"agents_shell", "Shell pelos agentes"},
        {"semantic_read", "Ler botões e rótulos da janela (acessibilidade, experimental)"},
        {"semantic_act", "Apertar botões pela acessibilidade (experimental)"},
    };
    // Stops the test on a size mismatch, because the loop indexes allCases by positions taken from
    // expected.
    ASSERT_EQ(HostCapabilities::allCases.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        C c = HostCapabilities::allCases[i];
        EXPECT_EQ(rawValue(c), expected[i].first);
        EXPECT_EQ(label(c), expected[i].second);
        EXPECT_EQ(hostCapability(expected[i].first), c);
    }
    // Parsing is exact: a different case, a trailing space, a hyphen for the underscore and the
    // empty string are each rejected.
    for (std::string_view bad : {"", "Clipboard", "VIEW_SCREEN", "view_screen ", "view-screen"})
        EXPECT_EQ(hostCapability(bad), std::nullopt) << bad;
    // A set lists its members in declaration order whatever order they were added in.
    EXPECT_EQ(listOf({C::semanticAct, C::viewScreen, C::clipboard}),
              (std::vector<C>{C::viewScreen, C::clipboard, C::semanticAct}));
    EXPECT_EQ(listOf(HostCapabilities::all),
              std::vector<C>(HostCapabilities::allCases.begin(), HostCapabilities::allCases.end()));
}

// Unknown names are dropped without failing the rest, and so are unattended and agents_shell,
// although both parse as real capabilities. Duplicates collapse. Nothing is added: two "clipboard"
// entries give just clipboard, without view_screen, unlike clamp below.
TEST(HostCapability, Grantable) {
    struct Case {
        std::vector<std::string> names;
        HostCapabilitySet expected;
    } cases[] = {
        {{"view_screen", "unattended", "agents_shell", "Clipboard", "screen"}, {C::viewScreen}},
        {{}, {}},
        {{"clipboard", "clipboard"}, {C::clipboard}},
        {{"", "semantic_act", "file_transfer"}, {C::fileTransfer, C::semanticAct}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostCapabilities::grantable(c.names), c.expected)
            << ::testing::PrintToString(c.names);
}

TEST(AccessProfile, ClampAlwaysKeepsViewingAndNeverExceedsTheCeiling) {
    // Nine of the eleven capabilities; unattended and agentsShell are left out, since even the
    // full profile does not let them through.
    const HostCapabilitySet allButNever{C::viewScreen,    C::controlInput, C::clipboard,
                                        C::fileTransfer,  C::agentsRead,   C::agentsPrompt,
                                        C::agentsApprove, C::semanticRead, C::semanticAct};
    // The result is the input cut to the profile's ceiling, plus viewing. For guest, {clipboard,
    // fileTransfer} loses both and becomes {viewScreen}, while {controlInput} survives and gains
    // viewScreen.
    struct Case {
        AccessProfile profile;
        HostCapabilitySet in, out;
    } cases[] = {
        {AccessProfile::full, {C::agentsShell}, {C::viewScreen}},
        {AccessProfile::full, HostCapabilities::all, allButNever},
        {AccessProfile::full, {}, {C::viewScreen}},
        {AccessProfile::guest, {C::clipboard, C::fileTransfer}, {C::viewScreen}},
        {AccessProfile::guest, {C::controlInput}, {C::viewScreen, C::controlInput}},
        {AccessProfile::viewOnly, {}, {C::viewScreen}},
        {AccessProfile::viewOnly, HostCapabilities::all, {C::viewScreen}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(listOf(clamp(c.profile, c.in)), listOf(c.out)) << rawValue(c.profile);
}

TEST(AccessProfile, RawValuesAndLabelsOfProfilesAndStates) {
    EXPECT_EQ(rawValue(AccessProfile::viewOnly), "view_only");
    EXPECT_EQ(label(AccessProfile::full), "Completo");
    EXPECT_EQ(label(AccessProfile::viewOnly), "Só ver");
    EXPECT_EQ(label(AccessProfile::guest), "Convite");
    for (AccessProfile p : accessProfileAllCases)
        EXPECT_EQ(accessProfile(rawValue(p)), p);
    // Neither the upper-case form nor the C++ enumerator's spelling is accepted; just "view_only"
    // names this profile.
    EXPECT_EQ(accessProfile("VIEW_ONLY"), std::nullopt);
    EXPECT_EQ(accessProfile("viewOnly"), std::nullopt);

    // Rows must follow the order of accessStatusAllCases, because the loop pairs them by index.
    const std::pair<std::string_view, std::string_view> states[] = {{"active", "ativo"},
                                                                    {"expired", "venceu"},
                                                                    {"used", "sessões usadas"},
                                                                    {"revoked", "revogado"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rawValue(accessStatusAllCases[i]), states[i].first);
        EXPECT_EQ(label(accessStatusAllCases[i]), states[i].second);
        EXPECT_EQ(accessStatus(states[i].first), accessStatusAllCases[i]);
    }
    EXPECT_EQ(accessStatus("Active"), std::nullopt);
}

TEST(ClientGrants, StartsEmptyAndSetReplacesTheWholeSet) {
    ClientGrants grants;
    EXPECT_FALSE(grants.allows(C::viewScreen));
    // The set is held as given: after {controlInput} even viewing is refused, so a caller that
    // wants viewing has to include it.
    grants.set({C::viewScreen, C::clipboard});
    EXPECT_TRUE(grants.allows(C::clipboard));
    grants.set({C::controlInput});
    EXPECT_FALSE(grants.allows(C::viewScreen)) << "set replaces, it does not add";
    EXPECT_EQ(grants.current(), HostCapabilitySet{C::controlInput});
    grants.set({});
    EXPECT_FALSE(grants.allows(C::controlInput));
}

} // namespace
} // namespace vx
