/*
 * Checks which network path kinds exist, which may be used, and which control messages each may
 * carry. The first two tests pin the mapping between raw number, text name and preference order,
 * and split the kinds into direct, flagged and neither. The policy tests then pass environments,
 * built by hand or taken from the process, to the enabling check. The last one feeds encoded
 * messages to the control filter, which looks at the field numbers present.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "VXProtocol/VXPathKind.h"
#include "VXProtocol/VXPathPolicy.h"
#include "VXWire/frame/Proto.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// The position in vxPathKindAllCases has to equal the raw value, and the kinds compare in that
// same order, so inserting or reordering a kind changes both its number and its preference.
TEST(VXPathKind, NamesRawValuesAndPreferenceOrder) {
    const char* names[] = {"lan", "tailnet", "p2p", "relay", "iroh", "webrtc"};
    for (uint8_t raw = 0; raw < 6; ++raw) {
        const VXPathKind k = vxPathKindAllCases[raw];
        EXPECT_EQ(rawValue(k), raw);
        EXPECT_EQ(vxPathKind(raw), k);
        EXPECT_EQ(name(k), names[raw]);
        EXPECT_EQ(vxPathKind(std::string_view(names[raw])), k);
        if (raw > 0) {
            EXPECT_LT(vxPathKindAllCases[raw - 1], k);
        }
    }
    // Six is the first value past the table, so it gives no kind.
    EXPECT_EQ(vxPathKind(uint8_t{6}), std::nullopt);
    // Names match exactly: a change of case, a trailing space or an empty text gives no kind.
    for (const char* bad : {"LAN", "Lan", "lan ", "", "wifi"}) {
        EXPECT_EQ(vxPathKind(std::string_view(bad)), std::nullopt) << bad;
    }
}

TEST(VXPathKind, DirectAndFlaggedKinds) {
    for (VXPathKind k : vxPathKindAllCases) {
        // Relay falls in neither group: it is not direct, yet it needs no flag.
        const bool direct =
            k == VXPathKind::lan || k == VXPathKind::tailnet || k == VXPathKind::p2p;
        const bool flagged = k == VXPathKind::iroh || k == VXPathKind::webrtc;
        EXPECT_EQ(isDirect(k), direct) << name(k);
        EXPECT_EQ(isFlagged(k), flagged) << name(k);
        EXPECT_EQ(VXPathPolicy::envFlag(k).has_value(), flagged) << name(k);
    }
}

TEST(VXPathPolicy, FlaggedKindsNeedExactlyOne) {
    using Env = VXPathPolicy::Environment;
    // Only the exact text "1" under the exact variable name enables a flagged kind. "true", "01"
    // and "1 " all leave it off, and so does a missing variable.
    const struct {
        Env env;
        bool iroh, webrtc;
    } cases[] = {
        {{}, false, false},
        {{{"VX_ENABLE_IROH", "1"}}, true, false},
        {{{"VX_ENABLE_WEBRTC", "1"}}, false, true},
        {{{"VX_ENABLE_IROH", "0"}, {"VX_ENABLE_WEBRTC", "true"}}, false, false},
        {{{"VX_ENABLE_IROH", "1 "}, {"VX_ENABLE_WEBRTC", " 1"}}, false, false},
        {{{"VX_ENABLE_IROH", ""}, {"VX_ENABLE_WEBRTC", "01"}}, false, false},
        {{{"vx_enable_iroh", "1"}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VXPathPolicy::isEnabled(VXPathKind::iroh, c.env), c.iroh);
        EXPECT_EQ(VXPathPolicy::isEnabled(VXPathKind::webrtc, c.env), c.webrtc);
        for (VXPathKind k :
             {VXPathKind::lan, VXPathKind::tailnet, VXPathKind::p2p, VXPathKind::relay}) {
            EXPECT_TRUE(VXPathPolicy::isEnabled(k, c.env));
        }
    }
    EXPECT_EQ(VXPathPolicy::envFlag(VXPathKind::iroh), "VX_ENABLE_IROH");
    EXPECT_EQ(VXPathPolicy::envFlag(VXPathKind::webrtc), "VX_ENABLE_WEBRTC");
}

TEST(VXPathPolicy, ReadsTheProcessEnvironment) {
    ASSERT_EQ(setenv("VX_ENABLE_WEBRTC", "1", 1), 0);
    ASSERT_EQ(setenv("VX_ENABLE_IROH", "yes=1", 1), 0);
    // The result is a snapshot, so the last check reads the environment again after unsetenv to
    // see the flag gone.
    const auto env = VXPathPolicy::processEnvironment();
    EXPECT_TRUE(VXPathPolicy::isEnabled(VXPathKind::webrtc, env));
    EXPECT_FALSE(VXPathPolicy::isEnabled(VXPathKind::iroh, env));
    EXPECT_EQ(env.at("VX_ENABLE_IROH"), "yes=1"); // split at the first "=" only
    unsetenv("VX_ENABLE_WEBRTC");
    unsetenv("VX_ENABLE_IROH");
    EXPECT_FALSE(VXPathPolicy::isEnabled(VXPathKind::webrtc, VXPathPolicy::processEnvironment()));
}

TEST(VXPathPolicy, IrohCarriesOnlyControlMessagesWithItsFields) {
    const auto message = [](int64_t field) {
        ProtoWriter w;
        w.uint(1, 42);
        w.message(field, [](ProtoWriter& inner) { inner.uint(1, 1); });
        return w.take();
    };
    // For iroh the whole message must parse and hold field 15 or 18. The bytes 90 01 are the tag
    // 144 = 18 * 8 + 0, field 18 as a varint, so the number counts and not the wire type. A bad
    // tail refuses the message even after an allowed field.
    const struct {
        const char* what;
        Bytes bytes;
        bool iroh;
    } cases[] = {
        {"empty", {}, false},
        {"malformed", test::hexBytes("0A 05 61 62"), false},
        {"only field 10", message(10), false},
        {"field 15", message(15), true},
        {"field 18", message(18), true},
        {"field 18 as a varint", test::hexBytes("90 01 01"), true},
        {"field 18 then garbage", test::hexBytes("90 01 01 0B"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VXPathPolicy::controlAllows(VXPathKind::iroh, c.bytes), c.iroh) << c.what;
        // The other kinds are not filtered at all, so even empty and malformed bytes pass.
        for (VXPathKind k : vxPathKindAllCases) {
            if (k != VXPathKind::iroh) {
                EXPECT_TRUE(VXPathPolicy::controlAllows(k, c.bytes)) << c.what;
            }
        }
    }
    const auto fields = VXPathPolicy::controlRPCFields(VXPathKind::iroh);
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(std::vector<int64_t>(fields->begin(), fields->end()), (std::vector<int64_t>{15, 18}));
    EXPECT_FALSE(VXPathPolicy::controlRPCFields(VXPathKind::webrtc).has_value());
}

} // namespace
} // namespace vx
