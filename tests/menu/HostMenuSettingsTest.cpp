// The menu model's settings in their JSON file (read back with jq), how they reach the daemon's
// command line, the autostart entry, and the update check against a local web server.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "apps/vx-host-menu/model/AutostartEntry.h"
#include "apps/vx-host-menu/model/SettingsFile.h"
#include "menu/MenuTestSupport.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Feature = HostLaunchConfig::Feature;
using Delta = HostLaunchConfig::Delta;

// Reads the file with a separate program, so that a fault shared by the model's writing and
// reading can't hide. The -c option gives compact output that can be compared as text.
std::string jq(const fs::path& file, const std::string& filter) {
    const auto r =
        test::run("jq -c " + test::shellQuote(filter) + " " + test::shellQuote(file.string()));
    EXPECT_EQ(r.status, 0) << filter;
    std::string out = r.out;
    // jq ends its output with a newline, which the expected texts don't have.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Creates the parent folders first, since a new lab's home may not have them yet.
void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    test::writeFile(path, Bytes(text.begin(), text.end()));
}

// Masks out the file type, so the result compares directly with values such as 0600. If stat
// fails, the zeroed struct gives 0 and the expectation reports the path.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

/// A lab whose settings live in a file under its home.
struct FileLab : test::MenuLab {
    // The initialiser uses home, a member of the base, which is constructed before this one.
    fs::path settingsPath = home / ".config" / "vx-host-menu" / "settings.json";
    std::vector<std::string> warnings;

    HostMenuModel::Environment withFile() {
        auto e = environment();
        // The callback keeps a pointer to this lab, so the lab must outlive the model; the tests
        // declare it first for that reason. The path is read at this moment, and changing it later
        // has no effect on this environment.
        e.defaults = std::make_shared<SettingsFile>(
            settingsPath, [this](const std::string& w) { warnings.push_back(w); });
        return e;
    }
};

// Starts a model in a fresh home for each combination of token files and checks what it stores
// without the owner having chosen anything.
TEST(HostMenuSettingsTest, TheFirstRunWritesThePairingDefaultsThatFitTheTokenFiles) {
    if (!test::haveProgram("jq")) GTEST_SKIP() << "jq is not installed";
    struct Case {
        bool lan;
        bool remote;
        std::string stored;
    };
    // Either token file is enough to turn the pairing requirement off and remote token acceptance
    // on. Only a home with neither starts with pairing required.
    const std::vector<Case> cases{
        {false, false, "[true,false]"},
        {false, true, "[false,true]"},
        {true, false, "[false,true]"},
        {true, true, "[false,true]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("lan {} remote {}", c.lan, c.remote));
        FileLab lab;
        if (c.lan) writeText(lab.home / ".vextor" / "lan-token", "t");
        if (c.remote) writeText(lab.home / ".vextor" / "remote-token", "t");
        auto m = test::startedModel(lab, lab.withFile());
        EXPECT_EQ(jq(lab.settingsPath, "[.requirePairing, .acceptRemoteToken]"), c.stored);
        // Just the two pairing settings are written on the first run; the other defaults aren't
        // stored.
        EXPECT_EQ(jq(lab.settingsPath, "keys | length"), "2");
        // The file is for its owner alone, and so is the folder that was made for it.
        EXPECT_EQ(modeOf(lab.settingsPath), 0600u);
        EXPECT_EQ(modeOf(lab.settingsPath.parent_path()), 0700u);
        EXPECT_TRUE(lab.warnings.empty());
    }
}

// Each case is a stored file and the settings a model must read from it. A value of the wrong type
// is ignored and the default applies, without affecting the values next to it.
TEST(HostMenuSettingsTest, StoredValuesCountOnlyInTheirOwnType) {
    struct Case {
        json stored;
        Delta delta;
        bool notify;
        bool peerToPeer;
        bool startAtLaunch;
        std::set<Feature> features;
        std::optional<std::string> folder;
    };
    // "ON" isn't accepted for "on", so the delta stays off. The texts "true" and "false" don't
    // count as booleans: notifyOnConnect keeps its default of true and peerToPeer its false. In
    // the third case only tileCache ends up on, because audio is a text and focus a number. A
    // folder given as true counts as no folder.
    const std::vector<Case> cases{
        {json::object(), Delta::off, true, false, false, {}, {}},
        {{{"delta", "ON"}, {"notifyOnConnect", "false"}, {"peerToPeer", "true"}},
         Delta::off,
         true,
         false,
         false,
         {},
         {}},
        {{{"delta", "shadow"},
          {"notifyOnConnect", false},
          {"peerToPeer", true},
          {"startHostOnLaunch", true},
          {"tileCache", true},
          {"audio", "true"},
          {"focus", 1},
          {"filesFolder", "/srv/partilha"}},
         Delta::shadow,
         false,
         true,
         true,
         {Feature::tileCache},
         "/srv/partilha"},
        {{{"delta", "on"}, {"filesFolder", true}, {"requirePairing", "sim"}},
         Delta::on,
         true,
         false,
         false,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        // No token files exist in this home, so the first-run default for requirePairing is true
        // in every case.
        FileLab lab;
        writeText(lab.settingsPath, c.stored.dump());
        auto m = test::startedModel(lab, lab.withFile());
        EXPECT_EQ(m->delta(), c.delta);
        EXPECT_EQ(m->notifyOnConnect(), c.notify);
        EXPECT_EQ(m->peerToPeer(), c.peerToPeer);
        EXPECT_EQ(m->startHostOnLaunch(), c.startAtLaunch);
        EXPECT_EQ(m->features(), c.features);
        EXPECT_EQ(m->filesFolder(), c.folder);
        // A pairing setting of the wrong type is replaced by the first-run default.
        EXPECT_TRUE(m->requirePairing());
        // A mistyped value inside a valid object brings no warning, unlike a file that can't be
        // read as an object.
        EXPECT_TRUE(lab.warnings.empty());
    }
}

TEST(HostMenuSettingsTest, EveryChangeIsWrittenAtOnceAndOneSwitchWritesAllSevenFeatures) {
    if (!test::haveProgram("jq")) GTEST_SKIP() << "jq is not installed";
    FileLab lab;
    auto m = test::startedModel(lab, lab.withFile());
    // Turning on one feature stores the other six as false as well, so all seven keys exist from
    // then on.
    m->setFeature(Feature::audio, true);
    EXPECT_EQ(jq(lab.settingsPath,
                 "[.tileCache, .cursorOverlay, .focus, .refine, .copyRect, .progressive, .audio]"),
              "[false,false,false,false,false,false,true]");
    EXPECT_TRUE(m->feature(Feature::audio));
    m->setDelta(Delta::shadow);
    m->setPeerToPeer(true);
    m->setNotifyOnConnect(false);
    m->setStartHostOnLaunch(true);
    m->setAcceptRemoteToken(true);
    m->setRequirePairing(false);
    m->setFilesFolder("/tmp/com espaço");
    // The model is still running here, so the values must have reached the file with each change
    // and not at the end.
    EXPECT_EQ(jq(lab.settingsPath, "[.delta, .peerToPeer, .notifyOnConnect, .startHostOnLaunch, "
                                   ".acceptRemoteToken, .requirePairing, .filesFolder]"),
              "[\"shadow\",true,false,true,true,false,\"/tmp/com espaço\"]");
    // Without a folder the key is removed instead of being stored as null; has() would still be
    // true for a null.
    m->setFilesFolder(std::nullopt);
    EXPECT_EQ(jq(lab.settingsPath, "has(\"filesFolder\")"), "false");

    // A second run reads what the first wrote.
    FileLab again;
    // The second lab has a home of its own but is pointed at the first one's file. This must come
    // before withFile, which takes the path.
    again.settingsPath = lab.settingsPath;
    auto n = test::startedModel(again, again.withFile());
    EXPECT_EQ(n->delta(), Delta::shadow);
    EXPECT_EQ(n->features(), std::set<Feature>{Feature::audio});
    EXPECT_FALSE(n->requirePairing());
    EXPECT_TRUE(n->acceptRemoteToken());
    EXPECT_FALSE(n->notifyOnConnect());
}

// The bad file is kept under another name, one warning is given, and the model goes on as on a
// first run.
TEST(HostMenuSettingsTest, AFileThatIsNotAJSONObjectIsMovedAsideAndTheDefaultsApply) {
    // An object cut off in the middle, valid JSON that is not an object, and an empty file are all
    // treated alike.
    for (const std::string text : {"{\"delta\": \"on\",", "[true]", ""}) {
        SCOPED_TRACE(text);
        FileLab lab;
        writeText(lab.settingsPath, text);
        auto m = test::startedModel(lab, lab.withFile());
        EXPECT_EQ(m->delta(), Delta::off);
        ASSERT_EQ(lab.warnings.size(), 1u);
        EXPECT_TRUE(lab.warnings[0].starts_with("aviso: ")) << lab.warnings[0];
        fs::path aside = lab.settingsPath;
        // The operator appends to the file name, giving settings.json.invalido; the slash operator
        // would have made it an entry below the file.
        aside += ".invalido";
        // The moved file keeps the original bytes, so the owner can still recover what was in it.
        EXPECT_EQ(test::readFile(aside), Bytes(text.begin(), text.end()));
        // The defaults were written to a fresh file.
        const auto stored = json::parse(test::readFile(lab.settingsPath));
        EXPECT_EQ(stored, (json{{"requirePairing", true}, {"acceptRemoteToken", false}}));
    }
}

// Tries the variable unset, empty, relative and absolute. Only the absolute value replaces the
// .config folder under the given home.
TEST(HostMenuSettingsTest, TheConfigurationFolderFollowsXdgConfigHomeOnlyWhenAbsolute) {
    struct Case {
        const char* value;
        std::string expected;
    };
    const std::vector<Case> cases{
        {nullptr, "/casa/ana/.config/vx-host-menu/settings.json"},
        {"", "/casa/ana/.config/vx-host-menu/settings.json"},
        {"relativo/config", "/casa/ana/.config/vx-host-menu/settings.json"},
        {"/etc/ana", "/etc/ana/vx-host-menu/settings.json"},
    };
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied before the loop changes the variable, because the pointer from getenv may then no
    // longer be valid.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    for (const auto& c : cases) {
        if (c.value)
            ::setenv("XDG_CONFIG_HOME", c.value, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(SettingsFile::defaultPath("/casa/ana"), c.expected);
    }
    // Puts the variable back as it was, unset included, since it is shared by the whole process.
    if (saved)
        ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// A newline at the end of the file doesn't add an empty entry. A file that can't be opened gives
// an empty list.
std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// A script in place of the daemon writes down its arguments, which are compared with those of a
// configuration built separately in the test.
TEST(HostMenuSettingsTest, TheDaemonStartsWithTheSettingsAndTheTokenFilesTheOwnerAccepts) {
    // Each case makes the same change twice: choose through the model's setters, expect on the
    // configuration that gives the wanted arguments.
    struct Case {
        std::string what;
        std::function<void(HostMenuModel&)> choose;
        std::function<void(HostLaunchConfig&)> expect;
    };
    // Its home never gets token files; the last part of the test relies on that.
    test::MenuLab probe;
    const std::vector<Case> cases{
        {"remote token refused", [](HostMenuModel& m) { m.setAcceptRemoteToken(false); },
         [](HostLaunchConfig& c) { c.remoteTokenFile.reset(); }},
        {"both tokens", [](HostMenuModel&) {}, [](HostLaunchConfig&) {}},
        {"settings",
         [](HostMenuModel& m) {
             m.setDelta(Delta::on);
             m.setFeatures({Feature::tileCache, Feature::audio});
             m.setFilesFolder("/tmp/Partilha");
             m.setRequirePairing(true);
             m.setPeerToPeer(true);
         },
         [](HostLaunchConfig& c) {
             c.delta = Delta::on;
             c.features = {Feature::tileCache, Feature::audio};
             c.filesFolder = "/tmp/Partilha";
             c.requirePairing = true;
             c.peerToPeer = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::MenuLab lab;
        test::TempDir bin;
        writeText(lab.home / ".vextor" / "lan-token", "t");
        writeText(lab.home / ".vextor" / "remote-token", "t");
        const fs::path argsFile = bin / "args";
        auto e = lab.environment();
        // The script writes one argument per line, so a path with spaces would stay one entry, and
        // then goes on as an idle daemon so that the start counts as successful.
        e.hostBinary = test::scriptDaemon(bin.path(), "printf '%s\\n' \"$@\" > " +
                                                          test::shellQuote(argsFile.string()) +
                                                          "\n" + test::idleDaemon);
        // Puts the supervisor on the lab's clock, which lets the advance below move its time
        // without a real wait.
        e.supervisorClock = lab.executor->clock();
        auto m = test::startedModel(lab, e);
        // Acceptance must be on before the choice is made, or the case that refuses the remote
        // token would prove nothing.
        ASSERT_TRUE(m->acceptRemoteToken());
        c.choose(*m);
        m->startHost();
        // The argument file is read only after this line has arrived from the running daemon.
        ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
        // Starts from the token files found in the same home, so both are expected unless the case
        // takes one away.
        HostLaunchConfig expected = HostLaunchConfig::detectingTokens(lab.home.path());
        c.expect(expected);
        // Compares the complete list, so an additional, missing or reordered argument fails too.
        EXPECT_EQ(lines(argsFile), expected.arguments());
        EXPECT_EQ(lab.notifier->prepared, 1);
        // Ends the daemon before the next case: the quit is requested, the clock is moved on, and
        // the loop runs until the lab has seen one termination.
        m->quit();
        lab.executor->advance(500ms);
        ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
    }
    // The first case, spelled out.
    HostLaunchConfig config = HostLaunchConfig::detectingTokens(probe.home.path());
    // The path is set by hand and needs no file behind it, because arguments() works from the
    // fields. The remote flag is absent since the probe's home has no such token.
    config.lanTokenFile = "/l";
    const auto args = config.arguments();
    EXPECT_NE(std::ranges::find(args, "--lan-token-file"), args.end());
    EXPECT_EQ(std::ranges::find(args, "--remote-token-file"), args.end());
}

// Turns the entry on and off for paths with ever harder characters, checking the Exec line as well
// as the model's own answer.
TEST(HostMenuSettingsTest, TheAutostartEntryRunsTheAppWhateverItsPath) {
    // The validator is optional: without it only that one check is left out.
    const bool validator = test::haveProgram("desktop-file-validate");
    struct Case {
        std::string path;
        std::string exec;
    };
    // The path is put in double quotes and a percent sign is doubled, as a single one would start
    // a field code. Quotes, dollar signs, backticks and backslashes are escaped twice, once for
    // the quoted argument and once for the string value. A quote thus gets two backslashes before
    // it, and one backslash becomes four.
    const std::vector<Case> cases{
        {"/opt/suvo/vx-host-menu", "Exec=\"/opt/suvo/vx-host-menu\""},
        {"/home/ana/Meus Apps/100% vx-host-menu",
         "Exec=\"/home/ana/Meus Apps/100%% vx-host-menu\""},
        {"/tmp/a\"b$c`d\\e", "Exec=\"/tmp/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        test::TempDir config;
        test::MenuLab lab;
        auto e = lab.environment();
        // The test keeps its own pointer to the entry, so it can ask for the path while the model
        // uses the same object.
        auto entry = std::make_shared<AutostartEntry>(config.path(), c.path);
        e.loginItem = entry;
        auto m = test::startedModel(lab, e);
        EXPECT_FALSE(m->openAtLogin());
        m->setOpenAtLogin(true);
        EXPECT_TRUE(m->openAtLogin());
        EXPECT_FALSE(m->error());
        ASSERT_EQ(entry->path(), config / "autostart" / "vx-host-menu.desktop");
        const auto text = lines(entry->path());
        EXPECT_NE(std::ranges::find(text, c.exec), text.end());
        if (validator) {
            const auto r = test::run("desktop-file-validate " +
                                     test::shellQuote(entry->path().string()) + " 2>&1");
            EXPECT_EQ(r.status, 0) << r.out;
            // Any output counts as a failure, which also catches warnings given with a status of
            // 0.
            EXPECT_EQ(r.out, "") << r.out;
        }
        m->setOpenAtLogin(false);
        EXPECT_FALSE(m->openAtLogin());
        // Turning the setting off deletes the file instead of marking it as disabled.
        EXPECT_FALSE(fs::exists(entry->path()));
    }
}

TEST(HostMenuSettingsTest, AnAutostartFolderThatCannotBeMadeIsReported) {
    test::TempDir config;
    // A regular file stands where the folder should go, so the folder can't be created.
    writeText(config / "autostart", "não é uma pasta");
    test::MenuLab lab;
    auto e = lab.environment();
    e.loginItem = std::make_shared<AutostartEntry>(config.path(), "/opt/vx-host-menu");
    auto m = test::startedModel(lab, e);
    m->setOpenAtLogin(true);
    ASSERT_TRUE(m->error());
    EXPECT_TRUE(m->error()->starts_with("Não consegui ligar a abertura ao iniciar sessão: "))
        << *m->error();
    // After the failure the model must still report the setting as off, not as the owner wished
    // it.
    EXPECT_FALSE(m->openAtLogin());
}

TEST(HostMenuSettingsTest, AnOfferedVersionIsShownOnlyWhenItIsNewer) {
    if (!test::haveProgram("python3")) GTEST_SKIP() << "python3 is not installed";
    test::TempDir site;
    const uint16_t port = test::freeUdpAndTcpPort();
    ASSERT_NE(port, 0);
    // With exec the shell is replaced by the server, so the child process being held is the server
    // itself.
    test::ChildProcess server(fmt::format("exec python3 -m http.server --bind 127.0.0.1 "
                                          "--directory {} {} 2>/dev/null",
                                          test::shellQuote(site.path().string()), port));
    ASSERT_TRUE(server.ok());
    const std::string link = fmt::format("http://127.0.0.1:{}/latest.json", port);
    writeText(site / "latest.json", R"({"version": "0", "url": "https://example.org/"})");
    // The server needs a moment before it answers, so the first file is fetched until a result
    // arrives; the cases then don't fail for being early.
    ASSERT_TRUE(test::waitUntil([&] { return fetchUpdateInfo(link).has_value(); }));
    struct Case {
        std::string offered;
        bool shown;
    };
    // The parts are compared as numbers: against 1.9, the offered 1.10 is newer because 10 is more
    // than 9, although it sorts lower as text. 1.9.0 counts as equal and isn't shown.
    for (const Case& c : {Case{"1.10", true}, Case{"1.9.0", false}, Case{"1.8.9", false}}) {
        SCOPED_TRACE(c.offered);
        writeText(site / "latest.json",
                  json{{"version", c.offered}, {"url", "https://example.org/suvo.deb"}}.dump());
        test::MenuLab lab;
        auto e = lab.environment();
        e.latestVersionLink = link;
        e.appVersion = "1.9";
        int fetched = 0;
        // Counts the calls and still does the real fetch from the local server.
        e.fetchUpdate = [&](const std::string& l) {
            ++fetched;
            return fetchUpdateInfo(l);
        };
        auto m = test::startedModel(lab, e);
        // The background fetch must finish before the drain, which then runs what it left for the
        // model.
        lab.executor->settleBackground();
        lab.executor->drain();
        EXPECT_EQ(fetched, 1);
        EXPECT_EQ(m->update().has_value(), c.shown);
        if (c.shown) {
            EXPECT_EQ(m->update()->version, "1.10");
        }
    }
    // Without a link nothing is fetched.
    test::MenuLab lab;
    auto e = lab.environment();
    int fetched = 0;
    // Returns an empty result, so the count is the only thing that matters here.
    e.fetchUpdate = [&](const std::string&) {
        ++fetched;
        return std::optional<HostUpdateInfo>();
    };
    auto m = test::startedModel(lab, e);
    lab.executor->settleBackground();
    EXPECT_EQ(fetched, 0);
}

TEST(HostMenuSettingsTest, TheWakeSettingAndTheCreditsComeFromTheDesktop) {
    test::MenuLab lab;
    auto e = lab.environment();
    // Captured by reference, so the test can change what the desktop reports between two checks.
    std::optional<bool> wake = true;
    e.wakeOnNetwork = [&] { return wake; };
    e.gitCommit = "c0ffee";
    auto m = test::startedModel(lab, e);
    lab.executor->settleBackground();
    lab.executor->drain();
    EXPECT_EQ(m->wakeOnNetwork(), true);
    // The setting can no longer be determined. The model must then forget the earlier true and not
    // keep showing it.
    wake.reset();
    m->refreshWakeSetting();
    lab.executor->settleBackground();
    lab.executor->drain();
    EXPECT_EQ(m->wakeOnNetwork(), std::nullopt);

    std::vector<std::optional<std::string>> shown;
    // Keeps the three texts as copies, so they can be compared once showAbout has returned.
    const auto about = [&](const std::string& version, const std::string& credits,
                           const std::optional<std::string>& commit) {
        shown = {version, credits, commit};
    };
    // A separate lab whose environment gets no commit, for which the third text must be absent.
    test::MenuLab plain;
    auto f = plain.environment();
    f.showAbout = about;
    f.appVersion = "0.1.0";
    auto n = test::startedModel(plain, f);
    n->showAbout();
    EXPECT_EQ(shown, (std::vector<std::optional<std::string>>{
                         "Versão 0.1.0", "Controle este computador pelo celular e pelo tablet.",
                         std::nullopt}));
    // This model is still alive while another starts on the same lab, so its change callback is
    // taken away first.
    m->setOnChange(nullptr);
    e.showAbout = about;
    // This environment never had its version set by the test, which is why "Versão 0" is expected
    // next to the commit.
    auto withCommit = test::startedModel(lab, e);
    withCommit->showAbout();
    EXPECT_EQ(shown,
              (std::vector<std::optional<std::string>>{
                  "Versão 0", "Controle este computador pelo celular e pelo tablet.", "c0ffee"}));
}

// The permission is granted between start and request. No executor work runs after the request, so
// the new state can only come from a check made within the call.
TEST(HostMenuSettingsTest, APermissionRequestChecksAgainAtOnce) {
    test::MenuLab lab;
    lab.screen = false;
    auto m = test::startedModel(lab, lab.environment());
    ASSERT_FALSE(m->screenRecording());
    lab.screen = true;
    m->request(HostPermission::screenRecording());
    EXPECT_TRUE(m->screenRecording());
    EXPECT_TRUE(m->missingPermissions().empty());
}

} // namespace
} // namespace vx
