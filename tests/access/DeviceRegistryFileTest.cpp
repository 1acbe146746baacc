/*
 * Exercises the disk side of the device registry: what a load accepts, refuses or moves aside, and
 * what a change leaves in the JSON file. A test usually puts a file in a temporary folder, loads
 * it with a fixed clock and a warning collector, makes changes with explicit times, and then reads
 * the file back. The reading goes through DeviceRegistryFile::decode, raw text or command-line
 * tools, so that memory and disk are compared independently. The collector must outlive the
 * registry that reports to it, and flush has to come before the file is read when the last change
 * was a touch or came from several threads.
 */
#include "VXHostKit/access/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "VXHostKit/access/DeviceRegistryFile.h"
#include "access/RegistryTestSupport.h"
#include "base/InternetDate.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using C = HostCapability;
using Device = DeviceRegistry::Device;
using test::deviceID;
using test::deviceKey;

// As UTC this is 2023-11-14T22:13:20Z, the same instant record() writes as pairedAt, so expected
// dates can be worked out as offsets from T.
constexpr double T = 1'700'000'000;

// Collects what the registry warns about. The callback keeps a raw pointer to this object, so it
// has to be declared before the registry using it and stay in place while that registry lives.
struct Warnings {
    std::vector<std::string> lines;
    std::mutex lock;
    DeviceRegistry::Options options(double clock = T) {
        DeviceRegistry::Options o;
        o.warn = [this](const std::string& w) {
            // One registry can be changed by several threads at once, as in the concurrency test,
            // so a warning may arrive from any of them. The tests read the lines without the lock,
            // once the changes are over.
            std::lock_guard l(lock);
            lines.push_back(w);
        };
        // The clock is captured by value and stands still, which makes names and dates derived
        // from it predictable.
        o.clock = [clock] { return clock; };
        return o;
    }
};

// lstat reports on the path itself and would not follow a symbolic link. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type, so the result compares
// directly with an octal mode.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Returns the full timespec, because a rewrite within the same second would show only in the
// nanoseconds.
timespec mtimeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

std::string textOfFile(const fs::path& p) {
    Bytes b = test::readFile(p);
    return std::string(b.begin(), b.end());
}

// The mode is set by chmod after the write because creation modes are cut by the umask: with a
// umask of 022, a file asked for as 0666 would come out as 0644.
void writeText(const fs::path& p, std::string_view text, mode_t mode = 0600) {
    test::writeFile(p, bytesOf(text));
    ::chmod(p.c_str(), mode);
}

// Sorted, since directory_iterator gives entries in no particular order and the callers compare
// whole lists.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// For loads that must succeed. A refusal is recorded as a test failure with its description, but
// the test goes on with a null pointer, so callers that may get one assert on the result before
// using it.
std::shared_ptr<DeviceRegistry> loaded(const fs::path& path, Warnings& w, double clock = T) {
    auto r = DeviceRegistry::load(path, 120, w.options(clock));
    if (!r) {
        ADD_FAILURE() << r.error().description();
        return nullptr;
    }
    return *r;
}

// Builds the JSON of one record with the keys used throughout these tests. The extra text lands
// right before the closing brace, so it has to begin with a comma. Doubled braces are fmt's escape
// for single ones. The id is whatever the caller passes and has no relation to the public key.
std::string record(std::string_view id, std::string_view extra = {}) {
    return fmt::format(
        R"({{"id":"{}","name":"n","publicKey":"AAAA","capabilities":["view_screen"],)"
        R"("pairedAt":"2023-11-14T22:13:20Z","revoked":false{}}})",
        id, extra);
}

// Checks the saved file with programs that share no code with the registry, so an error made alike
// in its writer and reader would still show. A missing tool skips the test, because GTEST_SKIP
// returns from it.
TEST(DeviceRegistryFile, SavedFileAsOutsideToolsReadIt) {
    for (const char* tool : {"jq", "sha256sum", "base64", "date", "stat"})
        if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    test::TempDir dir;
    // Neither "home" nor ".vextor" exists yet, so the first save has to create two levels of
    // folders; both are expected to be 0700 below.
    const fs::path folder = dir / "home" / ".vextor";
    const fs::path path = folder / "devices.json";
    Warnings w;
    auto r = loaded(path, w);
    ASSERT_TRUE(r);
    EXPECT_FALSE(fs::exists(dir / "home")) << "nothing is written before the first change";

    // Pairing times are out of step with the order of adding: device 1 is the newest, then 2, then
    // 0. That tells sorting by time from insertion order. The fractions must vanish, so T + 0.75
    // is saved as 22:13:20Z. Device 2 lasts 90 s from T + 60 and so expires at T + 150, 22:15:50Z.
    const double times[] = {T + 0.75, T + 3600.2, T + 60};
    for (int n = 0; n < 3; ++n)
        r->add(deviceKey(n), "Aparelho " + std::to_string(n), {C::viewScreen, C::clipboard},
               n == 1 ? AccessProfile::viewOnly : AccessProfile::full, n == 2 ? 90.0 : 0.0,
               std::nullopt, times[n]);
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"devices.json"}) << "no temporary left";
    // The raw key bytes, for sha256sum and base64 to work out the id and the public key text on
    // their own.
    test::writeFile(dir / "key0", deviceKey(0));

    const std::string f = test::shellQuote(path.string());
    // The expectations below index the results by position, so a command added in the middle
    // shifts them.
    auto results = test::runAll({
        {"stat -c %a " + f, ""},
        {"stat -c %a " + test::shellQuote(folder.string()), ""},
        {"stat -c %a " + test::shellQuote((dir / "home").string()), ""},
        {"jq -S . " + f, ""},
        {"jq . " + f, ""},
        {"jq -r '.[].pairedAt' " + f, ""},
        {"jq -r '.[] | select(.name == \"Aparelho 0\") | .id, .publicKey, .pairedAt' " + f, ""},
        {"sha256sum " + test::shellQuote((dir / "key0").string()), ""},
        {"base64 -w0 " + test::shellQuote((dir / "key0").string()), ""},
        {fmt::format("date -u -d @{} +%Y-%m-%dT%H:%M:%SZ", int64_t(T)), ""},
        {"jq -c '.[] | [.name, .profile, .expiresAt, .capabilities]' " + f, ""},
    });
    // Exit codes come first: a command that failed would otherwise show up as a puzzling text
    // difference.
    for (const auto& res : results)
        ASSERT_EQ(res.status, 0);
    EXPECT_EQ(results[0].out, "600\n");
    EXPECT_EQ(results[1].out, "700\n");
    EXPECT_EQ(results[2].out, "700\n");
    // jq -S sorts the keys and plain jq keeps their order, so equal output means the file had them
    // sorted already.
    EXPECT_EQ(results[3].out, results[4].out) << "keys are sorted";
    EXPECT_EQ(results[5].out, "2023-11-14T23:13:20Z\n2023-11-14T22:14:20Z\n2023-11-14T22:13:20Z\n")
        << "newest first";
    // sha256sum prints 64 hex digits and then the file name, hence the substr. base64 -w0 ends
    // without a newline, so one is added, while date brings its own.
    EXPECT_EQ(results[6].out,
              results[7].out.substr(0, 64) + "\n" + results[8].out + "\n" + results[9].out);
    // Device 1 asked for the clipboard too, but view_only left it just view_screen. The full
    // profile and a duration of 0 both come out of jq as null.
    EXPECT_EQ(results[10].out,
              "[\"Aparelho 1\",\"view_only\",null,[\"view_screen\"]]\n"
              "[\"Aparelho 2\",null,\"2023-11-14T22:15:50Z\",[\"view_screen\",\"clipboard\"]]\n"
              "[\"Aparelho 0\",null,null,[\"view_screen\",\"clipboard\"]]\n");
}

// Fills three records so that between them the optional fields are set, then loads the same path
// again and compares whole records. Sittings, the connections in progress, live in memory alone
// and must be gone afterwards.
TEST(DeviceRegistryFile, EveryFieldSurvivesARestartButSittingsDoNot) {
    test::ScratchDir dir;
    const fs::path path = dir / "devices.json";
    Warnings w;
    std::vector<Device> before;
    {
        auto r = loaded(path, w);
        r->add(deviceKey(1), "Ana", HostCapabilities::all, AccessProfile::full, 86'400, 2, T);
        r->add(deviceKey(2), "Convidado", {C::controlInput}, AccessProfile::guest, 600, 1, T + 1);
        r->add(deviceKey(3), "Rui", {}, AccessProfile::viewOnly, 0, 1, T + 2);
        r->noteConnected(deviceID(1), T + 2);
        r->touch(deviceID(1), T + 3);
        r->approveFiles(deviceID(1), T + 4);
        ASSERT_TRUE(r->rendezvousSecret(deviceID(1), true, T + 5));
        ASSERT_TRUE(r->revoke(deviceID(2), T + 7));
        // Device 3 may have one session, and this connection uses it up. It still counts as active
        // at T + 9 because its sitting is running.
        r->noteConnected(deviceID(3), T + 8);
        EXPECT_EQ(r->status(deviceID(3), T + 9), AccessStatus::active) << "in its sitting";
        // The snapshot is taken inside the block because the registry is destroyed at its end.
        before = r->all();
    } // the writer's saves finish before the registry goes
    auto again = loaded(path, w);
    EXPECT_EQ(again->all(), before);
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(again->status(deviceID(3), T + 9), AccessStatus::used)
        << "its one session is used up and no sitting survives a restart";
    // The list runs from the newest pairing to the oldest: Rui at T + 2, the guest at T + 1, Ana
    // at T. Ana is therefore at index 2 and the guest at 1.
    const Device& ana = before[2];
    EXPECT_EQ(ana.sessionsUsed, 1);
    EXPECT_EQ(ana.lastUsedAt, int64_t(T) + 3);
    EXPECT_EQ(ana.filesApprovedAt, int64_t(T) + 4);
    EXPECT_TRUE(ana.rendezvousSecret);
    EXPECT_EQ(before[1].revokedAt, int64_t(T) + 7);
}

// A table of files that must load without any warning, each with its own check of what was read.
TEST(DeviceRegistryFile, ReadingAcceptsWhatTheFormatAllows) {
    test::TempDir dir;
    const fs::path path = dir / "devices.json";
    const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
    struct Case {
        const char* what;
        std::string text;
        std::function<void(DeviceRegistry&)> check;
    } cases[] = {
        {"an empty array", "[]", [](DeviceRegistry& r) { EXPECT_TRUE(r.all().empty()); }},
        {"optional keys missing or null, unknown keys",
         "[" + record(a, R"(,"lastUsedAt":null,"profile":null,"colour":"blue")") + "]",
         [&](DeviceRegistry& r) {
             auto d = r.device(a);
             ASSERT_TRUE(d);
             EXPECT_EQ(d->lastUsedAt, std::nullopt);
             // A missing profile acts as full through accessProfile(), while the stored field
             // stays empty.
             EXPECT_EQ(d->accessProfile(), AccessProfile::full);
             EXPECT_EQ(d->profile, std::nullopt);
         }},
        {"the same id twice: the later record wins",
         "[" + record(a, R"(,"sessionLimit":1)") + "," + record(a, R"(,"sessionLimit":2)") + "]",
         [&](DeviceRegistry& r) {
             ASSERT_EQ(r.all().size(), 1u);
             EXPECT_EQ(r.device(a)->sessionLimit, 2);
         }},
        {"offsets and lower-case letters in dates; the id is not recomputed",
         "[" +
             record(
                 b,
                 R"(,"lastUsedAt":"2023-11-15t01:13:20+02:00","revokedAt":"2023-11-14t20:13:20z","expiresAt":"2023-11-14T21:43:20-00:30")") +
             "]",
         [&](DeviceRegistry& r) {
             auto d = r.device(b);
             ASSERT_TRUE(d);
             // 01:13:20 at +02:00 on the 15th is 23:13:20Z on the 14th, one hour after T: 3 * 3600
             // - 7200 = 3600. In the last date, 21:43:20 at -00:30 is 22:13:20Z, exactly T.
             EXPECT_EQ(d->lastUsedAt, int64_t(T) + 3 * 3600 - 7200);
             EXPECT_EQ(d->revokedAt, int64_t(T) - 7200);
             EXPECT_EQ(d->expiresAt, int64_t(T));
         }},
        {"a stored secret that is no 32-byte value is replaced when one is asked for",
         "[" + record(c, R"(,"rendezvousSecret":"c2hvcnQ=","sessionsUsed":4)") + "]",
         [&](DeviceRegistry& r) {
             // The unusable value counts as no secret: the device is not listed and a plain query
             // gets nothing. Only a call that may create one replaces it, and the other fields,
             // such as sessionsUsed, stay.
             EXPECT_EQ(r.rendezvousDevices(T).size(), 0u);
             EXPECT_EQ(r.rendezvousSecret(c, false, T), std::nullopt);
             auto made = r.rendezvousSecret(c, true, T);
             ASSERT_TRUE(made);
             EXPECT_EQ(made->size(), 32u);
             EXPECT_EQ(r.device(c)->sessionsUsed, 4);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fs::remove(path);
        writeText(path, k.text);
        // Fresh for each case, so the check for no warnings below speaks of this file alone.
        Warnings w;
        auto r = loaded(path, w);
        ASSERT_TRUE(r);
        k.check(*r);
        EXPECT_TRUE(w.lines.empty());
    }
}

// An explicit "full" in the file and an absent profile mean the same but are kept apart: loading
// leaves the field as it was read, and only setProfile turns it into absent.
TEST(DeviceRegistryFile, AFullProfileReadFromTheFileIsWrittenBackUntilChanged) {
    test::TempDir dir;
    const fs::path path = dir / "devices.json";
    const std::string a(64, 'a'), b(64, 'b');
    writeText(path, "[" + record(a, R"(,"profile":"full","colour":"blue")") + "," +
                        record(b, R"(,"profile":"full")") + "]");
    Warnings w;
    auto r = loaded(path, w);
    ASSERT_EQ(r->device(a)->profile, AccessProfile::full);
    // This one change to b writes the whole registry, including the untouched record a. The file
    // is read right afterwards with no flush, so setProfile must have saved before it returned.
    ASSERT_TRUE(r->setProfile(b, AccessProfile::full));
    auto stored = DeviceRegistryFile::decode(textOfFile(path));
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 2u);
    for (const Device& d : *stored)
        EXPECT_EQ(d.profile, d.id == a ? std::optional(AccessProfile::full) : std::nullopt);
    EXPECT_EQ(textOfFile(path).find("colour"), std::string::npos) << "unknown keys are dropped";
}

// Write permission for the group or for others is what gets a file refused; being readable by
// them, as with 0644, is accepted. The last case has a strict mode but a foreign owner. In each
// case the load must leave contents, times and mode alone.
TEST(DeviceRegistryFile, FilesOthersMayChangeAreRefusedAndLeftAsTheyAre) {
    test::TempDir dir;
    const fs::path path = dir / "devices.json";
    const std::string text = "[" + record(std::string(64, 'a')) + "]";
    struct Case {
        mode_t mode;
        std::optional<uid_t> owner;
        bool refused;
    } cases[] = {
        {0664, {}, true},  {0646, {}, true},  {0666, {}, true},   {0644, {}, false},
        {0600, {}, false}, {0400, {}, false}, {0600, 4242, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{:o} {}", c.mode, c.owner.value_or(0)));
        if (c.owner && ::geteuid() != 0) {
            std::printf("a file of another user needs root to be made; skipped\n");
            continue;
        }
        // The file of the case before may be read-only or belong to another user, so it is removed
        // rather than overwritten.
        fs::remove(path);
        writeText(path, text, c.mode);
        if (c.owner) {
            ASSERT_EQ(::chown(path.c_str(), *c.owner, *c.owner), 0);
        }
        // Taken after the file is fully prepared, so any later difference comes from the load.
        const timespec mtime = mtimeOf(path);
        Warnings w;
        auto r = DeviceRegistry::load(path, 120, w.options());
        if (c.refused) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, DeviceRegistry::Failure::Kind::unsafePermissions);
            EXPECT_EQ(r.error().description(),
                      path.string() + " pode ser alterado por outros usuários; use chmod 600");
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)->all().size(), 1u);
        }
        EXPECT_EQ(textOfFile(path), text);
        EXPECT_EQ(mtimeOf(path).tv_sec, mtime.tv_sec);
        EXPECT_EQ(mtimeOf(path).tv_nsec, mtime.tv_nsec);
        EXPECT_EQ(modeOf(path), c.mode);
    }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
// test would hang if load waited for one.
TEST(DeviceRegistryFile, WhatCannotBeReadIsUnreadableAtOnce) {
    test::TempDir dir;
    const fs::path folder = dir / "devices.json";
    // The chmod to 0700 takes the umask out of play: a folder left writable by the group could be
    // refused for its permissions instead of as unreadable.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& p : {folder, fifo}) {
        auto r = DeviceRegistry::load(p, 120);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().kind, DeviceRegistry::Failure::Kind::unreadable);
        EXPECT_EQ(r.error().description(), "não consegui ler " + p.string());
    }
    // Things that cannot be read stay where they are; they are not moved aside like undecodable
    // contents.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_fifo(fifo));

    // Missing files and missing folders are an empty registry.
    for (const fs::path& p : {dir / "none.json", dir / "no" / "such" / "devices.json"}) {
        auto r = DeviceRegistry::load(p, 120);
        ASSERT_TRUE(r) << p;
        EXPECT_TRUE((*r)->all().empty());
    }
    // Root reads files whatever their mode, so the write-only file proves something only for an
    // ordinary user.
    if (::geteuid() != 0) {
        const fs::path locked = dir / "locked.json";
        writeText(locked, "[]", 0200);
        auto r = DeviceRegistry::load(locked, 120);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, DeviceRegistry::Failure::Kind::unreadable);
    }
}

// Each case names the exact reason expected inside the warning. Records are numbered from 1 there,
// so a fault in the second element reads "registro 2". The load itself succeeds with an empty
// registry.
TEST(DeviceRegistryFile, UndecodableContentsAreMovedAsideAndNeverReplaced) {
    test::TempDir dir;
    const fs::path path = dir / "devices.json";
    const std::string a(64, 'a');
    struct Case {
        const char* what;
        std::string text;
        std::string reason;
    } cases[] = {
        {"fractional seconds", "[" + record(a, R"(,"lastUsedAt":"2023-11-14T22:13:20.5Z")") + "]",
         R"(registro 1, "lastUsedAt" não é uma data válida)"},
        {"a capability in another case",
         R"([{"id":"x","name":"n","publicKey":"AAAA","capabilities":["view_screen","Unattended"],"pairedAt":"2023-11-14T22:13:20Z","revoked":false}])",
         R"(registro 1: capacidade desconhecida "Unattended")"},
        {"a top-level object", R"({"devices":[]})", "o conteúdo não é uma lista"},
        {"no \"revoked\"",
         "[" + record(a) +
             R"(,{"id":"b","name":"n","publicKey":"","capabilities":[],"pairedAt":"2023-11-14T22:13:20Z"}])",
         R"(registro 2: falta "revoked")"},
        {"an unknown profile", "[" + record(a, R"(,"profile":"View_only")") + "]",
         R"(registro 1: perfil desconhecido "View_only")"},
        {"a limit of the wrong type", "[" + record(a, R"(,"sessionLimit":"3")") + "]",
         R"(registro 1, "sessionLimit" não é um número inteiro)"},
        {"a date without its zone", "[" + record(a, R"(,"expiresAt":"2023-11-14T22:13:20")") + "]",
         R"(registro 1, "expiresAt" não é uma data válida)"},
        {"malformed JSON", "[" + record(a), "JSON malformado"},
        {"an empty file", "", "JSON malformado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder of its own for each case: the clock is fixed, so the moved files would
        // otherwise compete for the same name.
        test::TempDir inner;
        const fs::path p = inner / "devices.json";
        writeText(p, c.text, 0640);
        Warnings w;
        // The clock reads T + 0.5 and the name of the moved file carries the whole second T.
        auto r = loaded(p, w, T + 0.5);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->all().empty());
        const fs::path aside = inner / fmt::format("devices.json.bad-{}", int64_t(T));
        ASSERT_EQ(w.lines.size(), 1u);
        EXPECT_EQ(w.lines[0],
                  fmt::format("aparelhos: {} não é um registro válido ({}); guardado como {}; "
                              "começando sem aparelhos",
                              p.string(), c.reason, aside.string()));
        EXPECT_FALSE(fs::exists(p));
        EXPECT_EQ(textOfFile(aside), c.text);
        // The unusual mode 0640 shows that the permissions came along with the move.
        EXPECT_EQ(modeOf(aside), 0640u);
        // The first save after the move creates a new file at the original path, which must leave
        // the one set aside untouched.
        r->add(deviceKey(1), "novo", {}, AccessProfile::full, {}, {}, T + 1);
        auto fresh = DeviceRegistryFile::decode(textOfFile(p));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->size(), 1u);
        EXPECT_EQ(textOfFile(aside), c.text) << "the moved file stays";
    }

    // A second undecodable file in the same second never replaces the first one moved aside.
    writeText(path, "first", 0600);
    Warnings w;
    // Only the effect on the folder matters here, so the returned registry is dropped. Both loads
    // see the same second, which makes their names collide.
    loaded(path, w);
    writeText(path, "second", 0600);
    loaded(path, w);
    EXPECT_EQ(textOfFile(dir / fmt::format("devices.json.bad-{}", int64_t(T))), "first");
    EXPECT_EQ(textOfFile(dir / fmt::format("devices.json.bad-{}-2", int64_t(T))), "second");
}

TEST(DeviceRegistryFile, TemporariesOfGoneProcessesAreRemovedAndLeftoversNeverBlockASave) {
    test::TempDir dir;
    const fs::path path = dir / "devices.json";
    // A pid that no process has: past the largest the kernel hands out.
    const std::string dead = DeviceRegistryFile::temporaryName("devices.json", 4'194'305 + 7);
    const std::string own = DeviceRegistryFile::temporaryName("devices.json", ::getpid());
    // The parent process is running during the test, so a temporary carrying its pid may still be
    // in use and has to stay.
    const std::string live = DeviceRegistryFile::temporaryName("devices.json", ::getppid());
    for (const std::string& name : {dead, own, live, std::string(".devices.json.x.tmp")})
        writeText(dir / name, "partial");
    Warnings w;
    auto r = loaded(path, w);
    // The load removed the names with the dead pid and with our own, and left the one whose middle
    // part is not a number. devices.json is not listed because loading writes nothing.
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{live, ".devices.json.x.tmp"}));

    // A leftover of our own temporary's name (a pid reused) is replaced, not a failure.
    writeText(dir / own, "stale", 0644);
    r->add(deviceKey(1), "a", {}, AccessProfile::full, {}, {}, T);
    EXPECT_FALSE(fs::exists(dir / own));
    EXPECT_TRUE(w.lines.empty());
    const std::string saved = textOfFile(path);

    // Something in its place that cannot be removed makes the save fail: warned, the file and
    // the memory keep their states, and the next save writes the newest state.
    fs::create_directory(dir / own);
    r->add(deviceKey(2), "b", {}, AccessProfile::full, {}, {}, T + 1);
    ASSERT_EQ(w.lines.size(), 1u);
    // rfind with position 0 matches only at the very start, so this is a prefix test. What follows
    // the colon is left open.
    EXPECT_EQ(w.lines[0].rfind("não consegui salvar " + path.string() + ": ", 0), 0u) << w.lines[0];
    EXPECT_EQ(textOfFile(path), saved);
    EXPECT_EQ(r->all().size(), 2u);
    fs::remove(dir / own);
    // The change concerns device 1, yet the file must end up with device 2 as well, because a save
    // writes the whole state and so makes up for the failed one.
    r->touch(deviceID(1), T + 2);
    r->flush();
    auto stored = DeviceRegistryFile::decode(textOfFile(path));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, r->all());
}

// Four threads change one registry at once. If an older snapshot could be written over a newer
// one, the file would differ from memory at the end.
TEST(DeviceRegistryFile, ConcurrentChangesEndWithTheNewestStateOnDisk) {
    test::ScratchDir dir;
    const fs::path path = dir / "devices.json";
    Warnings w;
    auto r = loaded(path, w);
    constexpr int threads = 4, perThread = 12;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // The threads wait for the flag so that they start changing together instead of one
            // after another.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i) {
                // Numbers are spaced by 100 per thread, so no two threads add the same device: 0
                // to 11, 100 to 111 and so on. In the first round n - 1 names a device nobody
                // added, which touch has to ignore.
                const int n = t * 100 + i;
                r->add(deviceKey(n), "d", {C::fileTransfer}, AccessProfile::full, {}, 3, T + n);
                r->noteConnected(deviceID(n), T + n);
                r->touch(deviceID(n - 1), T + 1000 + i);
                // Runs at i = 2, 5, 8 and 11 and revokes devices 0, 3, 6 and 9 of this thread,
                // which were added two rounds before.
                if (i % 3 == 2) r->revoke(deviceID(n - 2), T + 2000);
                r->approveFiles(deviceID(n), T + 3000);
                r->rendezvousSecret(deviceID(n), true, T + n);
            }
        });
    go = true;
    for (auto& t : workers)
        t.join();
    r->flush();
    auto stored = DeviceRegistryFile::decode(textOfFile(path));
    ASSERT_TRUE(stored) << stored.error();
    // 4 threads with 12 devices make 48 records; the revoked ones are still among them.
    EXPECT_EQ(stored->size(), size_t(threads * perThread));
    EXPECT_EQ(*stored, r->all());
    EXPECT_TRUE(w.lines.empty());
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"devices.json"});
}

TEST(DeviceRegistryFile, WithoutALocationNothingTouchesTheDisk) {
    test::TempDir dir;
    const std::string cwd = fs::current_path();
    // Moving into an empty folder would expose a file written under a relative path. The check
    // comes after the block, so saves made when the registry is destroyed count too.
    fs::current_path(dir.path());
    {
        auto r = test::memoryRegistry();
        r->add(deviceKey(1), "a", {}, AccessProfile::full, {}, {}, T);
        r->touch(deviceID(1), T);
        r->flush();
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Goes back before the temporary folder is removed, so that later tests do not run in a
    // deleted directory.
    fs::current_path(cwd);
}

// Works out the expected path from the same environment variable and skips when it is unset or
// empty.
TEST(DeviceRegistryFile, DefaultLocationIsUnderHome) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) GTEST_SKIP() << "no HOME";
    EXPECT_EQ(DeviceRegistry::defaultURL(), fs::path(home) / ".vextor" / "devices.json");
}

} // namespace
} // namespace vx
