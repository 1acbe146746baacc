// The menu model over a scripted control socket on a hand-turned main thread: how polls become
// state, what an unreachable daemon clears, the daemon's lines and exit texts, the start at
// launch, the devices cadence, the icon, and quitting only once the daemon is gone.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "menu/MenuTestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Model = HostMenuModel;
using Icon = HostMenuModel::MenuIcon;
using Brand = HostMenuModel::BrandState;

// running() follows the daemon this app supervises and reachable() follows whether the control
// socket answered, so neither implies the other. The steps go through neither, reachable only,
// both, and running only. The brand icon is "stopped" just in the first of them; either value
// alone is enough for "running".
TEST(HostMenuModelTest, RunningAndReachableTellTheFourSituationsApart) {
    test::MenuLab lab;
    test::TempDir bin;
    auto e = lab.environment();
    e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
    // The supervisor takes its time from the executor's clock, so its delays pass when the test
    // calls advance() and not with real time. Its child is still a real process, which is why the
    // tests wait for that with waitForLine or runUntil.
    e.supervisorClock = lab.executor->clock();
    auto m = test::startedModel(lab, e);
    EXPECT_FALSE(m->running());
    EXPECT_FALSE(m->reachable());
    EXPECT_EQ(m->menuIcon(), Icon::ofBrand(Brand::stopped));

    // Another host, opened from a terminal, answers.
    ASSERT_TRUE(lab.daemon.start());
    // Starting the scripted socket changes nothing in the model by itself; it takes a poll to find
    // that someone answers.
    ASSERT_TRUE(test::pollOnce(lab, *m));
    EXPECT_FALSE(m->running());
    EXPECT_TRUE(m->reachable());
    EXPECT_EQ(m->menuIcon(), Icon::ofBrand(Brand::running));

    m->startHost();
    EXPECT_TRUE(m->running());
    // The scripted daemon prints "pronto" once it runs, so seeing the line here shows that the
    // supervisor really launched the child and that its output reaches the model.
    ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
    ASSERT_TRUE(test::pollOnce(lab, *m));
    EXPECT_TRUE(m->running());
    EXPECT_TRUE(m->reachable());

    // Only the scripted socket goes away. The supervised script keeps running and does not serve
    // the socket itself, which gives the fourth situation: running but not reachable.
    lab.daemon.stop();
    ASSERT_TRUE(test::pollOnce(lab, *m));
    EXPECT_TRUE(m->running());
    EXPECT_FALSE(m->reachable());
    EXPECT_EQ(m->menuIcon(), Icon::ofBrand(Brand::running));

    // Quitting has a half-second delay and then waits for the child to end. The delay is on the
    // virtual clock, so it must be advanced by hand, while the end of the process is waited for in
    // real time.
    m->quit();
    lab.executor->advance(500ms);
    ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
    EXPECT_EQ(m->lastExit(), "O host parou.");
}

// State that is only true while a daemon answers (client, pending request, open pairing, QR text)
// must go when a poll fails, or the panel would offer to approve a request nobody holds. What
// describes the host (name, fingerprint, routes, devices) stays as last reported.
TEST(HostMenuModelTest, AnUnreachableDaemonClearsThePairingStateButNotWhatItLastReported) {
    test::MenuLab lab;
    const json pairing = {{"open", true},
                          {"qr", true},
                          {"seconds_left", 50},
                          {"pending", {{"name", "Ana"}, {"device", "d1"}}}};
    // One script serves every command: "devices" and "pair.qr" have replies of their own and
    // whatever else is asked gets the status reply. Both the QR reply and the status carry the
    // same pairing object, so a status poll after the QR opens does not close it again.
    lab.daemon.script([&](const json& r) -> json {
        const std::string cmd = r.value("cmd", "");
        if (cmd == "devices") return {{"ok", true}, {"devices", {{{"id", "x"}, {"name", "iPad"}}}}};
        if (cmd == "pair.qr") return {{"ok", true}, {"qr", "vxpair1:abc"}, {"pairing", pairing}};
        return {{"ok", true},
                {"host", "estúdio-2"},
                {"fingerprint", "AA:BB"},
                {"client", "iPad por QUIC"},
                {"routes", {{"lan", {"192.168.0.2"}}}},
                {"pairing", pairing}};
    });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    // The asserts after this command make sure that each value is set before the daemon goes away.
    // Without them the checks for cleared values below would also pass on a model that had never
    // filled them.
    ASSERT_TRUE(test::command(lab, *m, [&] { m->openQRPairing(true); }));
    ASSERT_TRUE(m->reachable());
    ASSERT_EQ(m->qrText(), "vxpair1:abc");
    ASSERT_TRUE(m->pending());
    ASSERT_TRUE(m->qrOpen());
    ASSERT_EQ(m->devices().size(), 1u);
    // A copy taken while the daemon answers, to compare with what the model holds after it is
    // gone.
    const HostRoutes routes = m->routes();
    ASSERT_EQ(routes.lan, std::vector<std::string>{"192.168.0.2"});

    lab.daemon.stop();
    ASSERT_TRUE(test::pollOnce(lab, *m));
    EXPECT_FALSE(m->reachable());
    EXPECT_FALSE(m->client());
    EXPECT_FALSE(m->pending());
    EXPECT_FALSE(m->pairingOpen());
    EXPECT_FALSE(m->qrOpen());
    EXPECT_FALSE(m->qrText());
    EXPECT_EQ(m->devices().size(), 1u);
    EXPECT_EQ(m->hostName(), "estúdio-2");
    EXPECT_EQ(m->fingerprint(), "AA:BB");
    EXPECT_EQ(m->routes(), routes);
}

// One model goes through all rows in order, so a row's expected values can come from an earlier
// one. A host that is missing or not a text keeps the last name, while a missing or non-text
// fingerprint in a good reply falls back to "—".
TEST(HostMenuModelTest, StatusRepliesSetHostAndFingerprintOnlyFromTexts) {
    struct Case {
        json status;
        bool reachable;
        std::string host;
        std::string fingerprint;
    };
    // The last two rows are not valid replies: "ok" must be the boolean true, not the text "true",
    // and the reply must be an object. They make the daemon unreachable and none of their fields
    // are taken, so host "B" and fingerprint "H" never show. The "—" there is left over from the
    // fourth row.
    const std::vector<Case> cases{
        {{{"ok", true}, {"host", "A"}, {"fingerprint", "F"}}, true, "A", "F"},
        {{{"ok", true}}, true, "A", "—"},
        {{{"ok", true}, {"fingerprint", "G"}, {"host", 5}}, true, "A", "G"},
        {{{"ok", true}, {"fingerprint", 7}}, true, "A", "—"},
        {{{"ok", "true"}, {"host", "B"}, {"fingerprint", "H"}}, false, "A", "—"},
        {json::array(), false, "A", "—"},
    };
    test::MenuLab lab;
    json status;
    // The script captures status by reference, so assigning it in the loop changes the next reply
    // without restarting the daemon.
    lab.daemon.script([&](const json&) { return status; });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    // Before a reply has named the host, the model already shows a name of its own.
    EXPECT_EQ(m->hostName(), "estúdio");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.dump());
        status = c.status;
        ASSERT_TRUE(test::pollOnce(lab, *m));
        EXPECT_EQ(m->reachable(), c.reachable);
        EXPECT_EQ(m->hostName(), c.host);
        EXPECT_EQ(m->fingerprint(), c.fingerprint);
    }
}

TEST(HostMenuModelTest, OnlyTheLastEightLinesAreKept) {
    test::MenuLab lab;
    auto m = test::startedModel(lab, lab.environment());
    std::vector<std::string> expected;
    // Nine lines go in and the oldest drops out: "linha 1" is left out of expected, and "linha 2"
    // to "linha 9" remain in the order they came.
    for (int i = 1; i <= 9; ++i) {
        m->output("linha " + std::to_string(i));
        if (i >= 2) expected.push_back("linha " + std::to_string(i));
    }
    EXPECT_EQ(m->lastLines(), expected);
}

// The statistics every 5 s would push out of the panel the lines that tell why a daemon stopped.
TEST(HostMenuModelTest, TheStatisticsBlockStaysOutOfTheLastLines) {
    test::MenuLab lab;
    auto m = test::startedModel(lab, lab.environment());
    // The "— 5 s (QUIC) —" header opens the block, and the capture, encode and indented lines
    // after it belong to it. The "aviso" line ends it and is kept. The last line also starts with
    // "capture:" but comes after the end, so it is kept too: a line is dropped for its place in a
    // block, not for its prefix alone.
    for (const char* line :
         {"🟢 host pronto", "— 5 s (QUIC) —", "capture: n=300 p50=2.1ms p95=3.0ms p99=4.2ms",
          "encode: n=300 p50=1.0ms p95=1.5ms p99=2.0ms",
          "   descartados(total)=0 adiados_pela_rede(total)=0",
          "   sombra do delta (total): 10 quadros", "aviso: a tela mudou de tamanho",
          "capture: n=3 vale como linha fora do bloco"})
        m->output(line);
    EXPECT_EQ(m->lastLines(),
              (std::vector<std::string>{"🟢 host pronto", "aviso: a tela mudou de tamanho",
                                        "capture: n=3 vale como linha fora do bloco"}));
}

// The daemon keeps 64 characters of a name: a name cut there ends in "…", never mid-word.
TEST(HostMenuModelTest, ANameTheDaemonCutEndsInAnEllipsis) {
    const std::string sixtyFour =
        "Notebook de trabalho da Ana Beatriz Ferreira (escritório central)";
    ASSERT_EQ(sixtyFour.size(), 66u); // two two-byte letters: 64 characters
    // The cut goes back to the last space, so "central)" is dropped whole and "…" follows
    // "(escritório" directly. A name of 64 letters without a space has no such place: its last
    // letter gives way to the "…", leaving 63 letters and the mark. Shorter names come back
    // unchanged. substr counts bytes, and byte 60 falls after the two-byte "ó", so that cut does
    // not split a letter.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"iPad de Ana", "iPad de Ana"},
        {sixtyFour.substr(0, 60), sixtyFour.substr(0, 60)},
        {sixtyFour, "Notebook de trabalho da Ana Beatriz Ferreira (escritório…"},
        {std::string(64, 'x'), std::string(63, 'x') + "…"},
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(Model::shownName(name), shown) << name;
}

TEST(HostMenuModelTest, APortTakenByAnotherProgramIsReadFromTheDaemonsLine) {
    using Port = Model::Port;
    // The second field of Port is true for TCP and false for UDP. A line gives a port only when it
    // has both a usable number and the "already in use" reason: another error, a line without a
    // port, and 99999, which is above the highest port 65535, all give nothing.
    const std::vector<std::pair<std::string, std::optional<Port>>> cases{
        {"QUIC 47000: porta UDP 47000: Address already in use", Port{47000, false}},
        {"TCP 47001: bind: Address already in use", Port{47001, true}},
        {"QUIC 47000: porta UDP 47000: Permission denied", std::nullopt},
        {"Address already in use", std::nullopt},
        {"QUIC 99999: porta UDP 99999: Address already in use", std::nullopt},
    };
    for (const auto& [line, port] : cases)
        EXPECT_EQ(Model::portInUse(line), port) << line;
}

// Every restart would meet the same port: the daemon waits, without spending its restarts,
// until the port is free or the owner starts it.
TEST(HostMenuModelTest, APortInUseIsSaidInWordsAndTriedAgainOnlyOnceItIsFree) {
    test::MenuLab lab;
    test::TempDir bin;
    const fs::path runs = bin / "runs";
    auto e = lab.environment();
    // Each run appends "x" and a newline, two bytes, to the runs file before it fails. Exit code 4
    // is otherwise treated as a crash that gets a restart, so it is the printed line about the
    // port that makes the model wait instead.
    e.hostBinary = test::scriptDaemon(
        bin.path(), "echo x >> " + test::shellQuote(runs.string()) +
                        "\necho 'QUIC 47000: porta UDP 47000: Address already in use'\nexit 4\n");
    e.supervisorClock = lab.executor->clock();
    bool free = false;
    std::vector<Model::Port> asked;
    // Stands in for the real probe of the port: it answers with the current value of free and
    // records what was asked, so the test can check that the model looks at the very port named in
    // the daemon's line.
    e.portFree = [&](const Model::Port& p) {
        asked.push_back(p);
        return free;
    };
    auto m = test::startedModel(lab, e);
    // Two bytes per run, so a file of 4 bytes means 2 runs. Before the first run there is no file,
    // which counts as 0.
    const auto runCount = [&] {
        std::error_code ec;
        return fs::exists(runs, ec) ? int(fs::file_size(runs) / 2) : 0;
    };
    const std::string held = "O host não abriu: a porta 47000 já está em uso por outro programa. "
                             "Ele tenta de novo quando a porta ficar livre.";
    m->startHost();
    ASSERT_TRUE(lab.executor->runUntil([&] { return m->lastExit() == held; })) << *m->lastExit();
    EXPECT_FALSE(m->running());
    EXPECT_FALSE(m->supervisor()->restartPending());
    EXPECT_EQ(m->portHeld(), (Model::Port{47000, false}));
    // Time passes: no restart while the port stays taken, and the text stays.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(test::pollOnce(lab, *m));
    // A minute on the supervisor's clock would fire a restart that had been scheduled after all;
    // the run count of 1 shows that there was none.
    lab.executor->advance(60s);
    lab.executor->drain();
    EXPECT_EQ(runCount(), 1);
    EXPECT_EQ(m->lastExit(), held);
    EXPECT_FALSE(m->running());
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), (Model::Port{47000, false}));

    // Free again: the next look starts it, with the whole restart budget.
    free = true;
    // A poll that finds the port free launches a real process, which needs real time to write its
    // line. Each round therefore waits up to 200 ms for the second run, and the loop stops as soon
    // as it is counted so that further polls do not start another.
    for (int i = 0; i < 5 && runCount() < 2; ++i) {
        ASSERT_TRUE(test::pollOnce(lab, *m));
        lab.executor->runUntil([&] { return runCount() >= 2; }, 200ms);
    }
    EXPECT_EQ(runCount(), 2);
    // The script fails the same way on its second run, so the text about the port comes back.
    ASSERT_TRUE(lab.executor->runUntil([&] { return m->lastExit() == held; }));
    // Two runs have failed by now but the policy remembers one, so failures over a held port do
    // not add up towards giving up.
    EXPECT_EQ(m->supervisor()->restartPolicy()->recent().size(), 1u);
}

TEST(HostMenuModelTest, ExitsAndRestartsBecomeTheOwnersTexts) {
    using S = HostSupervisor;
    struct Case {
        std::string what;
        std::function<void(Model&)> event;
        std::optional<std::string> lastExit;
        std::optional<std::string> error;
        bool running;
    };
    // HostExit holds a number and whether it is a signal: {SIGSEGV, true} reads "sinal 11", {3,
    // false} reads "código 3".
    const HostExit segv{SIGSEGV, true};
    // The events are handed straight to the model, with no process behind them. A final exit says
    // "saiu" and ends running, while an exit with a restart scheduled says "caiu" and leaves
    // running true, because the host is expected back. The delay is shown in whole seconds with
    // halves going up: 2.5 becomes "3 s", 1.0 stays "1 s".
    const std::vector<Case> cases{
        {"stopped", [](Model& m) { m.exited(HostExit{}); }, "O host parou.", {}, false},
        {"own refusal",
         [](Model& m) {
             m.exited(HostExit{2, false});
         },
         "O host saiu com código 2. Veja o log.",
         {},
         false},
        {"killed",
         [](Model& m) {
             m.exited(HostExit{SIGKILL, true});
         },
         "O host saiu com sinal 9. Veja o log.",
         {},
         false},
        {"half a second rounds up",
         [&](Model& m) {
             m.restartEvent(S::Scheduled{1, 5, 2.5, segv});
         },
         "O host caiu (sinal 11). Volta em 3 s, tentativa 1 de 5.",
         {},
         true},
        {"a second",
         [](Model& m) {
             m.restartEvent(S::Scheduled{2, 5, 1.0, HostExit{3, false}});
         },
         "O host caiu (código 3). Volta em 1 s, tentativa 2 de 5.",
         {},
         true},
        {"gave up",
         [&](Model& m) {
             m.restartEvent(S::GaveUp{5, segv});
         },
         "O host caiu de novo (sinal 11) depois de 5 reinícios em 10 minutos e ficou parado. "
         "Veja o log.",
         {},
         false},
        {"restart failed", [](Model& m) { m.restartEvent(S::Failed{"sem log"}); }, "O host parou.",
         "Não consegui reiniciar o host: sem log", false},
    };
    // The supervisor, when there is one, is never started here. The same results with and without
    // it show that running() follows the events the model was told about, not whether a child
    // exists.
    for (bool withSupervisor : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (withSupervisor ? " (supervisor)" : " (no supervisor)"));
            test::MenuLab lab;
            test::TempDir bin;
            auto e = lab.environment();
            if (withSupervisor) e.hostBinary = test::scriptDaemon(bin.path(), "exit 0\n");
            auto m = test::startedModel(lab, e);
            // This sets "O host parou." before each event. Only the failed restart leaves it
            // standing, because that one reports through error() instead; the other events write a
            // text of their own.
            m->exited(HostExit{}); // an earlier text, which a failed restart keeps
            c.event(*m);
            EXPECT_EQ(m->lastExit(), c.lastExit);
            EXPECT_EQ(m->error(), c.error);
            EXPECT_EQ(m->running(), c.running);
            EXPECT_FALSE(m->reachable());
        }
    }
}

// A relaunched daemon is starting, not back: "voltou sozinho" beside "Iniciando…" would say two
// things at once.
TEST(HostMenuModelTest, TheDaemonIsBackOnlyOnceItAnswersAfterItsRestart) {
    test::MenuLab lab;
    auto m = test::startedModel(lab, lab.environment());
    const std::string scheduled = "O host caiu (sinal 11). Volta em 1 s, tentativa 1 de 5.";
    // No process is involved: the two events are what the supervisor would send for a crash and
    // its relaunch, and the socket stays closed until the end of the test.
    m->restartEvent(HostSupervisor::Scheduled{1, 5, 1.0, HostExit{SIGSEGV, true}});
    m->restartEvent(HostSupervisor::Restarted{1});
    EXPECT_EQ(m->lastExit(), scheduled);
    // A failed poll after the restart changes nothing: the text still promises the return. Only
    // the first poll that gets an answer turns it into "voltou sozinho", with the attempt number
    // kept from the Restarted event.
    ASSERT_TRUE(test::pollOnce(lab, *m));
    EXPECT_FALSE(m->reachable());
    EXPECT_EQ(m->lastExit(), scheduled);

    ASSERT_TRUE(lab.daemon.start());
    ASSERT_TRUE(test::pollOnce(lab, *m));
    ASSERT_TRUE(m->reachable());
    EXPECT_EQ(m->lastExit(), "O host caiu e voltou sozinho (tentativa 1). Veja o log.");
}

TEST(HostMenuModelTest, ACrashedDaemonWaitingForItsRestartStillCountsAsRunning) {
    test::MenuLab lab;
    test::TempDir bin;
    auto e = lab.environment();
    e.hostBinary = test::scriptDaemon(bin.path(), "exit 4\n");
    e.supervisorClock = lab.executor->clock();
    auto m = test::startedModel(lab, e);
    m->startHost();
    // The script's exit is waited for in real time, but the clock is not advanced, so the
    // one-second restart delay stays pending for the rest of the test. That holds the model
    // between crash and relaunch while it is checked.
    ASSERT_TRUE(lab.executor->runUntil([&] { return m->lastExit().has_value(); }));
    EXPECT_EQ(m->lastExit(), "O host caiu (código 4). Volta em 1 s, tentativa 1 de 5.");
    // A poll during the restart delay keeps it so; stopping then cancels the restart.
    m->poll();
    EXPECT_TRUE(m->running());
    EXPECT_EQ(m->menuIcon(), Icon::ofBrand(Brand::running));
    // There is no child to end at this point, yet stop() must still report an end; otherwise the
    // model would go on counting the host as running while no restart was coming.
    m->supervisor()->stop();
    ASSERT_TRUE(lab.executor->runUntil([&] { return m->lastExit() == "O host parou."; }));
    EXPECT_FALSE(m->running());
}

TEST(HostMenuModelTest, StartingWithoutTheDaemonBesideTheAppOrItsLogFolderFails) {
    test::MenuLab lab;
    // This environment has no hostBinary, so startHost() has nothing to launch and says so in
    // error() instead of lastExit().
    auto m = test::startedModel(lab, lab.environment());
    m->startHost();
    EXPECT_EQ(m->error(),
              "vx-host-proto não está junto do app (rode scripts/package-host-app).");
    EXPECT_FALSE(m->running());

    test::MenuLab blocked;
    test::TempDir bin;
    // A plain file where the .vextor folder belongs makes it impossible to create anything below
    // that path, so the start fails before the daemon runs. The daemon itself is present and good,
    // which leaves the folder as the only cause.
    test::writeFile(blocked.home / ".vextor", Bytes{'x'});
    auto e = blocked.environment();
    e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
    auto n = test::startedModel(blocked, e);
    n->startHost();
    ASSERT_TRUE(n->error());
    // Only the start of the text is checked, since the rest is the reason given for the failure.
    EXPECT_TRUE(n->error()->starts_with("Não consegui iniciar o host: ")) << *n->error();
    EXPECT_FALSE(n->running());
    EXPECT_EQ(blocked.notifier->prepared, 1);
}

TEST(HostMenuModelTest, TheStartAtLaunchWaitsTwoSecondsAndNeedsScreenRecording) {
    for (bool screen : {true, false}) {
        SCOPED_TRACE(screen ? "screen recording" : "no screen recording");
        test::MenuLab lab;
        test::TempDir bin;
        lab.screen = screen;
        lab.defaults->set("startHostOnLaunch", true);
        auto e = lab.environment();
        e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
        e.supervisorClock = lab.executor->clock();
        auto m = test::startedModel(lab, e);
        // The two steps add up to exactly 2000 ms: nothing may run at 1999, and the last
        // millisecond starts the host. Without screen recording the same moment passes without a
        // start, so there is no log either and the icon stays on the warning.
        lab.executor->advance(1999ms);
        EXPECT_FALSE(m->running());
        lab.executor->advance(1ms);
        EXPECT_EQ(m->running(), screen);
        EXPECT_EQ(m->logURL().has_value(), screen);
        if (screen) {
            ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
        }
        EXPECT_EQ(m->menuIcon(), screen ? Icon::ofBrand(Brand::running)
                                        : Icon::ofSymbol("exclamationmark.triangle"));
        m->quit();
        lab.executor->advance(500ms);
        ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
    }
}

// A package upgrade replaces the app's program while it runs, a removal deletes it. The app gives
// way to the new program once two polls have seen it (the package manager puts each file in
// place in turn), after its host has stopped, and the new app starts the host again when this one
// ran it; a removal ends the host and the app. Nothing happens while the program stays.
TEST(HostMenuModelTest, AnUpgradeRelaunchesTheAppAndItsHostAndARemovalEndsThem) {
    using State = ProgramFile::State;
    struct Case {
        const char* name;
        State state;
        bool hostRunning;
        std::optional<bool> relaunched; // what the new app is told; nothing: not relaunched
    };
    const Case cases[] = {
        {"upgraded while the host runs", State::replaced, true, true},
        {"upgraded while the host is stopped", State::replaced, false, false},
        {"removed while the host runs", State::removed, true, std::nullopt},
        {"untouched", State::same, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::MenuLab lab;
        test::TempDir bin;
        auto e = lab.environment();
        e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
        e.supervisorClock = lab.executor->clock();
        // Both variables are reached by reference from the hooks below: the test changes state to
        // play the package manager, and relaunched stays empty unless the model calls the hook.
        State state = State::same;
        std::optional<bool> relaunched;
        e.programState = [&state] { return state; };
        // The hook returns nothing on success and the reason as a text on failure. Its argument
        // tells the new app whether to start the host again.
        e.relaunch = [&relaunched](bool resumeHost) -> std::optional<std::string> {
            relaunched = resumeHost;
            return std::nullopt;
        };
        auto m = test::startedModel(lab, e);
        if (c.hostRunning) {
            m->startHost();
            ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
        }
        state = c.state;
        ASSERT_TRUE(test::pollOnce(lab, *m));
        // A replaced program needs a second poll before the app acts on it, so the host must be
        // unchanged after the first. A removed one is acted on after a single poll.
        if (c.state == State::replaced) {
            // The first poll that sees the new program waits for the rest of the package.
            EXPECT_EQ(m->running(), c.hostRunning);
            ASSERT_TRUE(test::pollOnce(lab, *m));
        }
        lab.executor->advance(500ms);
        // An untouched program must leave host and app alone, so this row is ended with an
        // ordinary quit; the wait below then holds for all four rows.
        if (c.state == State::same) {
            EXPECT_TRUE(m->running());
            EXPECT_EQ(lab.terminated, 0);
            m->quit();
            lab.executor->advance(500ms);
        }
        ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
        // Checked only after the app has ended, when a relaunch, if there was to be one, has
        // already been asked for. For the removed and untouched rows the value must still be
        // empty.
        EXPECT_EQ(relaunched, c.relaunched);
    }
}

// An upgrade whose new program cannot be started (a broken file, a full disk): the app stays, the
// host it stopped comes back from what is installed, the panel says why, and the replaced
// program is not tried again each poll, which would stop the host each time.
TEST(HostMenuModelTest, ARelaunchThatFailsBringsTheHostBackAndSaysWhy) {
    for (const bool hostRunning : {true, false}) {
        SCOPED_TRACE(hostRunning ? "the host ran" : "the host was stopped");
        test::MenuLab lab;
        test::TempDir bin;
        auto e = lab.environment();
        e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
        e.supervisorClock = lab.executor->clock();
        ProgramFile::State state = ProgramFile::State::same;
        // Counts the relaunch attempts. The hook fails each time, so a model that tried again on
        // every poll would push this above 1.
        int tries = 0;
        e.programState = [&state] { return state; };
        e.relaunch = [&tries](bool) -> std::optional<std::string> {
            ++tries;
            return "/usr/lib/vx-host/vx-host-menu: Exec format error";
        };
        auto m = test::startedModel(lab, e);
        if (hostRunning) {
            m->startHost();
            ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
        }
        state = ProgramFile::State::replaced;
        // Two polls, because the first sighting of a replaced program only starts the wait for the
        // rest of the package.
        ASSERT_TRUE(test::pollOnce(lab, *m));
        ASSERT_TRUE(test::pollOnce(lab, *m));
        lab.executor->advance(500ms);
        ASSERT_TRUE(lab.executor->runUntil([&] { return tries == 1; }));
        if (hostRunning) {
            ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
        }
        EXPECT_EQ(m->running(), hostRunning);
        ASSERT_TRUE(m->error().has_value());
        EXPECT_NE(m->error()->find("Não consegui abrir a versão nova do app "
                                   "(/usr/lib/vx-host/vx-host-menu: Exec format error)."),
                  std::string::npos)
            << *m->error();
        // The sentence about the host's return belongs in the message only if the upgrade had
        // stopped a running host, so it must be missing in the other round.
        EXPECT_EQ(m->error()->find("O host voltou") != std::string::npos, hostRunning)
            << *m->error();

        // Three more polls still see the program as replaced, one more than it takes to trigger a
        // relaunch. The count staying at 1 shows that the failed attempt is remembered.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(test::pollOnce(lab, *m));
        lab.executor->advance(500ms);
        EXPECT_EQ(tries, 1);
        EXPECT_EQ(lab.terminated, 0);
        EXPECT_EQ(m->running(), hostRunning);
        // The owner's Sair still ends it all.
        m->quit();
        lab.executor->advance(500ms);
        ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
        EXPECT_EQ(tries, 1);
    }
}

// The app an upgrade started in place of the one that ran the host starts it at once, whatever
// the start-at-launch setting says.
TEST(HostMenuModelTest, TheAppThatAnUpgradeStartedRunsTheHostAgain) {
    test::MenuLab lab;
    test::TempDir bin;
    auto e = lab.environment();
    e.hostBinary = test::scriptDaemon(bin.path(), test::idleDaemon);
    e.supervisorClock = lab.executor->clock();
    // The start-at-launch setting is not touched in this test, so the host's start has to come
    // from this flag.
    e.resumeHost = true;
    auto m = test::startedModel(lab, e);
    lab.executor->advance(2s);
    EXPECT_TRUE(m->running());
    ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
    m->quit();
    lab.executor->advance(500ms);
    ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
}

TEST(HostMenuModelTest, TheDevicesAreAskedForOnTheFirstPollAndEveryFifthAfterIt) {
    test::MenuLab lab;
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    std::vector<int64_t> withDevices;
    size_t seen = 0;
    // The devices count is looked at before the exit check, so the poll of tick 12 is examined
    // too. A rise in the count is booked under the tick that caused it: 1, then 6, then 11. The
    // status count of 12 shows that each tick asked for the status exactly once.
    for (;;) {
        if (lab.daemon.count("devices") > seen) {
            seen = lab.daemon.count("devices");
            withDevices.push_back(m->tick());
        }
        if (m->tick() == 12) break;
        ASSERT_TRUE(test::pollOnce(lab, *m));
    }
    EXPECT_EQ(withDevices, (std::vector<int64_t>{1, 6, 11}));
    EXPECT_EQ(lab.daemon.count("status"), 12u);
}

TEST(HostMenuModelTest, TheIconShowsTheMostUrgentState) {
    struct Case {
        std::string what;
        bool screen;
        bool access;
        json status;
        Icon icon;
    };
    const json pending = {{"pending", {{"name", "Ana"}, {"device", "d"}}}};
    // Each row sets the state it names together with less urgent ones, which gives the order: a
    // missing permission beats a pending request, that beats a connected client, then comes a
    // daemon that merely answers, and last one that does not.
    const std::vector<Case> cases{
        {"no screen recording, connected",
         false,
         true,
         {{"ok", true}, {"client", "iPad por QUIC"}},
         Icon::ofSymbol("exclamationmark.triangle")},
        {"no accessibility",
         true,
         false,
         {{"ok", true}},
         Icon::ofSymbol("exclamationmark.triangle")},
        {"pending while connected",
         true,
         true,
         {{"ok", true}, {"client", "iPad por QUIC"}, {"pairing", pending}},
         Icon::ofSymbol("lock.shield")},
        {"connected",
         true,
         true,
         {{"ok", true}, {"client", "iPad por QUIC"}},
         Icon::ofBrand(Brand::connected)},
        {"reachable", true, true, {{"ok", true}}, Icon::ofBrand(Brand::running)},
        {"not reachable", true, true, {{"ok", false}}, Icon::ofBrand(Brand::stopped)},
    };
    test::MenuLab lab;
    json status;
    lab.daemon.script([&](const json&) { return status; });
    ASSERT_TRUE(lab.daemon.start());
    auto m = test::startedModel(lab, lab.environment());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lab.screen = c.screen;
        lab.access = c.access;
        status = c.status;
        // Rows without a pairing of their own answer with an empty one, so nothing is pending in
        // the row that follows the pending request.
        if (!status.contains("pairing")) status["pairing"] = json::object();
        ASSERT_TRUE(test::pollOnce(lab, *m));
        EXPECT_EQ(m->menuIcon(), c.icon);
    }
    lab.screen = false;
    lab.access = false;
    ASSERT_TRUE(test::pollOnce(lab, *m));
    // With both permissions missing the list has a fixed order, screen recording first, and the
    // checks below index into it. The size is asserted first so that they cannot read past its
    // end.
    ASSERT_EQ(m->missingPermissions().size(), 2u);
    EXPECT_EQ(m->missingPermissions()[0].kind, HostPermission::Kind::screenRecording);
    EXPECT_EQ(m->missingPermissions()[1].kind, HostPermission::Kind::accessibility);
}

TEST(HostMenuModelTest, QuitWithoutADaemonEndsHalfASecondLater) {
    test::MenuLab lab;
    auto m = test::startedModel(lab, lab.environment());
    m->quit();
    // Even with no daemon to wait for, the app stays for the full half second: 499 ms is too early
    // and the 500th ends it.
    lab.executor->advance(499ms);
    EXPECT_EQ(lab.terminated, 0);
    lab.executor->advance(1ms);
    EXPECT_EQ(lab.terminated, 1);
}

// The app must outlive a daemon that ignores SIGTERM until the kill has ended it: leaving
// earlier would drop the kill and leave the screen served after the owner was told it stops.
TEST(HostMenuModelTest, QuitEndsTheAppOnlyOnceADaemonIgnoringSigtermIsGone) {
    test::MenuLab lab;
    test::TempDir bin;
    const fs::path pidFile = bin / "pid";
    auto e = lab.environment();
    // The script ignores SIGTERM and loops for ever, so only SIGKILL can end it. It writes its
    // process id before it prints "pronto", so once that line has been seen the file can be read.
    e.hostBinary = test::scriptDaemon(
        bin.path(), "trap '' TERM\necho $$ > " + test::shellQuote(pidFile.string()) +
                        "\necho pronto\nwhile :; do sleep 0.1; done\n");
    e.supervisorClock = lab.executor->clock();
    bool aliveAtTerminate = true;
    pid_t pid = -1;
    // This replaces the lab's own hook, so it has to raise lab.terminated itself. Signal 0
    // delivers nothing and only tests whether the process exists; an ended child counts as
    // existing until it is reaped, so a failure here means it is gone completely at the moment the
    // app leaves.
    e.terminate = [&] {
        ++lab.terminated;
        aliveAtTerminate = ::kill(pid, 0) == 0;
    };
    auto m = test::startedModel(lab, e);
    m->startHost();
    ASSERT_TRUE(test::waitForLine(lab, *m, "pronto"));
    const Bytes pidText = test::readFile(pidFile);
    pid = pid_t(std::atoi(std::string(pidText.begin(), pidText.end()).c_str()));
    // The terminate hook probes this pid, and kill() gives 0 and negative numbers a different
    // meaning, a group or many processes, so the probe would then say nothing about the daemon.
    ASSERT_GT(pid, 0);

    m->quit();
    // The three advances put the kill at 500 + 2499 + 1 = 3000 ms after quit(). One millisecond
    // before that, the daemon must still be alive and the app must not have ended.
    lab.executor->advance(500ms);
    lab.executor->advance(2499ms);
    EXPECT_EQ(lab.terminated, 0);
    EXPECT_EQ(::kill(pid, 0), 0) << "the daemon ended on SIGTERM";
    lab.executor->advance(1ms); // the kill
    ASSERT_TRUE(lab.executor->runUntil([&] { return lab.terminated == 1; }));
    EXPECT_FALSE(aliveAtTerminate);
    // The exit tells of signal 9, unlike the "O host parou." of a daemon that stops when asked.
    EXPECT_EQ(m->lastExit(), "O host saiu com sinal 9. Veja o log.");
    // Five more seconds would let any timer left over from quitting fire; the app must not be
    // ended a second time.
    lab.executor->advance(5s);
    EXPECT_EQ(lab.terminated, 1);
}

} // namespace
} // namespace vx
