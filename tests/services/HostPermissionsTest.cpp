// What the host finds it may do on X displays started with and without XTEST and access control.

#include <gtest/gtest.h>

#include "VXHostKit/services/HostPermissions.h"
#include "services/ServicesTestSupport.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using test::ScopedEnv;
using test::shellQuote;
using test::XvfbServer;

// Named for what each checks on X11, not for another system's privacy settings.
const std::string kScreen = "Leitura do display X";
// requestMissing reports permissions by title, so both constants serve as expected titles and as
// expected entries in the missing lists.
const std::string kInput = "XTEST para mouse e teclado";

// The order matters beyond this test: when both permissions are missing, requestMissing lists them
// in this same order, screen first.
TEST(HostPermissionTest, TheTwoPermissionsInOrder) {
    const auto& all = HostPermission::all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id(), "screenRecording");
    EXPECT_EQ(all[1].id(), "accessibility");
    EXPECT_EQ(all[0], HostPermission::screenRecording());
    EXPECT_NE(all[0], all[1]);
    EXPECT_EQ(all[0].title, kScreen);
    EXPECT_EQ(all[0].why, "O host lê a imagem do display X (DISPLAY) para mandá-la ao aparelho. "
                          "Sem ela o host não transmite nada.");
    EXPECT_EQ(all[1].title, kInput);
    EXPECT_EQ(all[1].why, "O mouse e o teclado do aparelho agem neste computador pelo XTEST do "
                          "servidor X. Sem ele dá para ver a tela, mas não controlar.");
    for (const auto& p : all)
        EXPECT_EQ(p.settingsURL, "");
}

TEST(HostPermissionTest, AUsualDisplayGrantsBoth) {
    XvfbServer server(64, 48);
    ASSERT_TRUE(server.ok());
    // The permission checks take no display argument; they follow DISPLAY, so it has to point at
    // the test server before the first call.
    ScopedEnv display("DISPLAY", server.display());
    EXPECT_EQ(HostPermissions::requestMissing(), std::vector<std::string>{});
    EXPECT_TRUE(HostPermission::screenRecording().isGranted());
    EXPECT_TRUE(HostPermission::accessibility().isGranted());
}

TEST(HostPermissionTest, WithoutXTestOnlyInputIsMissingAsXdpyinfoAgrees) {
    // Starts the server with XTEST switched off, which must cost input alone: reading the screen
    // does not depend on that extension.
    XvfbServer server(64, 48, 24, {"-extension", "XTEST"});
    ASSERT_TRUE(server.ok());
    ScopedEnv display("DISPLAY", server.display());
    EXPECT_EQ(HostPermissions::requestMissing(), std::vector<std::string>{kInput});
    EXPECT_FALSE(HostPermission::accessibility().isGranted());
    EXPECT_TRUE(HostPermission::screenRecording().isGranted());
    // Asks the same server through a separate program, so the result does not rest on the host's
    // own query.
    auto listed = test::run(server.env() + "xdpyinfo -queryExtensions");
    ASSERT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find("XTEST"), std::string::npos);
    // An extension that is expected to be there shows that the list was really printed; otherwise
    // empty output would pass the XTEST check.
    EXPECT_NE(listed.out.find("MIT-SCREEN-SAVER"), std::string::npos);
}

// Uses one running server and changes only what the client brings: no cookie, the right cookie,
// and finally no display at all.
TEST(HostPermissionTest, ADisplayThatRefusesUsOrNoDisplayMissesBoth) {
    test::TempDir dir;
    const std::string serverAuth = (dir / "server").string(), withCookie = (dir / "with").string(),
                      without = (dir / "without").string();
    auto cookie = test::run("openssl rand -hex 16").out;
    // Sixteen random bytes are 32 hex digits; the cut drops the newline that openssl prints, which
    // would split the xauth command built next.
    cookie.resize(32);
    // The server reads its authority file at startup, before its display number is known here, so
    // the entry goes under :0. The touch leaves an empty authority file for the client that has no
    // cookie.
    ASSERT_EQ(test::run("xauth -q -f " + shellQuote(serverAuth) + " add :0 MIT-MAGIC-COOKIE-1 " +
                        cookie + " 2>/dev/null && touch " + shellQuote(without))
                  .status,
              0);
    XvfbServer server(64, 48, 24, {"-auth", serverAuth});
    ASSERT_TRUE(server.ok());
    // A client looks its cookie up by display, so this entry needs the server's actual name and
    // can only be written once it runs.
    ASSERT_EQ(test::run("xauth -q -f " + shellQuote(withCookie) + " add " + server.display() +
                        " MIT-MAGIC-COOKIE-1 " + cookie + " 2>/dev/null")
                  .status,
              0);
    ScopedEnv display("DISPLAY", server.display());
    {
        // A refused connection answers neither question, so both titles are missing rather than
        // input alone.
        ScopedEnv auth("XAUTHORITY", without);
        EXPECT_EQ(HostPermissions::requestMissing(), (std::vector<std::string>{kScreen, kInput}));
    }
    {
        // The same display with its cookie lets us in.
        ScopedEnv auth("XAUTHORITY", withCookie);
        EXPECT_EQ(HostPermissions::requestMissing(), std::vector<std::string>{});
    }
    // Hides the DISPLAY set above; having no display counts the same as being refused.
    ScopedEnv none("DISPLAY", std::nullopt);
    EXPECT_EQ(HostPermissions::requestMissing(), (std::vector<std::string>{kScreen, kInput}));
}

} // namespace
} // namespace vx
