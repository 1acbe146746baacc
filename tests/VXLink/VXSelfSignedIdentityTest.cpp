/*
 * Loads host identities from real files in temporary folders and checks what comes back and what
 * is left on disk. A load reads a private key, or makes and stores one when the file is missing,
 * and builds a certificate around it. It returns an identity or an error with a kind and a text,
 * while a failed save only reaches the warning callback. A key file that already exists must keep
 * its bytes, whether or not it can be used.
 */
#include "VXLink/VXSelfSignedIdentity.h"

#include <gnutls/x509.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Hex.h"
#include "platform/crypto/Sha256.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::hexBytes;

// The mask drops the file type bits, so a regular file with st_mode 0100600 gives 0600. If stat
// fails, the failure is recorded and the zeroed struct yields 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

Bytes serialOf(const VXSelfSignedIdentity& id) {
    uint8_t serial[32];
    size_t size = sizeof serial;
    EXPECT_EQ(gnutls_x509_crt_get_serial(id.certificate().native(), serial, &size), 0);
    return Bytes(serial, serial + size);
}

// The callback from options() holds a pointer to this object, which must therefore stay in place
// until the load is over. Warnings add up over loads that share it.
struct Collected {
    std::vector<std::string> warnings;
    VXSelfSignedIdentity::LoadOptions options(std::optional<int64_t> now = {}) {
        return {now, [this](const std::string& w) { warnings.push_back(w); }};
    }
};

TEST(VXSelfSignedIdentity, FirstLoadCreatesThePrivateFileAndLaterLoadsKeepTheKey) {
    test::TempDir dir;
    fs::path key = dir / "home" / ".vextor" / "host-identity.key";
    Collected log;
    auto first = VXSelfSignedIdentity::load(key, "Mac de Teste", log.options(1'700'000'000));
    ASSERT_TRUE(first) << first.error().description();
    EXPECT_TRUE(log.warnings.empty());
    EXPECT_EQ(modeOf(dir / "home"), 0700u);
    EXPECT_EQ(modeOf(dir / "home" / ".vextor"), 0700u);
    EXPECT_EQ(modeOf(key), 0600u);
    Bytes stored = test::readFile(key);
    // An X9.63 private key for P-256 is 0x04, X, Y and the scalar: 1 + 32 + 32 + 32 = 97 bytes.
    // The public key is the first 65 of them.
    ASSERT_EQ(stored.size(), 97u);
    EXPECT_TRUE(
        std::equal(first->publicKeyX963().begin(), first->publicKeyX963().end(), stored.begin()));
    EXPECT_EQ(fs::directory_iterator(key.parent_path())->path(), key) << "no temporary left";

    // By the given clock this load comes 100,000,000 seconds later. The key must come from the
    // file, while the certificate is made anew.
    auto second = VXSelfSignedIdentity::load(key, "Mac de Teste", log.options(1'800'000'000));
    ASSERT_TRUE(second) << second.error().description();
    EXPECT_EQ(second->publicKeyX963(), first->publicKeyX963());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
    EXPECT_NE(serialOf(*second), serialOf(*first));
    // Validity opens one day (86,400 seconds) before the given time and ends 3,650 days after it:
    // from 1,799,913,600 to 2,115,360,000.
    EXPECT_EQ(gnutls_x509_crt_get_activation_time(second->certificate().native()),
              1'800'000'000 - 86'400);
    EXPECT_EQ(gnutls_x509_crt_get_expiration_time(second->certificate().native()),
              1'800'000'000 + 315'360'000);
    EXPECT_EQ(test::readFile(key), stored);

    // The fingerprint is SHA-256 over the public key and not over the certificate, which is why it
    // outlasts the new serial above.
    Sha256Digest digest = sha256(first->publicKeyX963());
    EXPECT_EQ(first->fingerprint(), Bytes(digest.begin(), digest.end()));
    EXPECT_EQ(first->certificate().publicKeyX963(), first->publicKeyX963());
}

TEST(VXSelfSignedIdentity, ExistingFolderKeepsItsPermissions) {
    test::TempDir dir;
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    ASSERT_TRUE(VXSelfSignedIdentity::load(dir / "shared" / "k", "x"));
    EXPECT_EQ(modeOf(dir / "shared"), 0755u);
}

TEST(VXSelfSignedIdentity, AKeyFileThatCannotBeUsedIsAnErrorAndStaysUntouched) {
    P256PrivateKey valid = *P256PrivateKey::generate();
    Bytes good = *valid.x963();
    // Flipping the lowest bit turns the scalar into its neighbour, so the length is still 97 but
    // the public half no longer belongs to it.
    Bytes otherScalar = good;
    otherScalar.back() ^= 0x01;

    struct Case {
        const char* what;
        Bytes content;
    } cases[] = {
        {"96 bytes", Bytes(good.begin(), good.end() - 1)},
        {"98 bytes",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"97 bytes that are no key", otherScalar},
        {"empty", {}},
    };
    // The empty file exists, so it counts as a broken key and not as a missing one. Mode 0600 in
    // each round leaves the content as the only ground for refusal.
    for (const Case& c : cases) {
        test::TempDir dir;
        fs::path key = dir / "host-identity.key";
        test::writeFile(key, c.content);
        ::chmod(key.c_str(), 0600);
        auto loaded = VXSelfSignedIdentity::load(key, "x");
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_EQ(loaded.error().kind, VXSelfSignedIdentity::Failure::Kind::key);
        std::string text = loaded.error().description();
        EXPECT_EQ(text.rfind("chave: arquivo " + key.string() + " ilegível: ", 0), 0u) << text;
        EXPECT_GT(text.size(), ("chave: arquivo " + key.string() + " ilegível: ").size()) << text;
        EXPECT_EQ(test::readFile(key), c.content) << c.what;
    }
}

TEST(VXSelfSignedIdentity, AFileThatCannotBeReadIsAnErrorNotANewKey) {
    test::TempDir dir;
    // A folder where the file should be.
    fs::path folder = dir / "folder.key";
    fs::create_directory(folder);
    auto loaded = VXSelfSignedIdentity::load(folder, "x");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().description().find(" ilegível: "), std::string::npos);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // A file without read permission (root reads everything, so only as another user).
    if (::geteuid() != 0) {
        // The content is a valid key and mode 0200 still allows writing, so a load that took the
        // failed read for a missing file would be able to overwrite it.
        fs::path key = dir / "locked.key";
        Bytes content = *P256PrivateKey::generate()->x963();
        test::writeFile(key, content);
        ::chmod(key.c_str(), 0200);
        auto locked = VXSelfSignedIdentity::load(key, "x");
        ASSERT_FALSE(locked);
        EXPECT_NE(locked.error().description().find(" ilegível: "), std::string::npos);
        ::chmod(key.c_str(), 0600);
        EXPECT_EQ(test::readFile(key), content);
    }
}

// With the usual limit of 255 bytes per name, 250 fits and 257 does not. Reading finds no file,
// saving fails, and the new key is used from memory.
TEST(VXSelfSignedIdentity, AFailedSaveWarnsAndStillServesTheKey) {
    test::TempDir dir;
    // The name fits, but the temporary file beside it (7 more characters) is too long a name.
    fs::path key = dir / std::string(250, 'k');
    Collected log;
    auto loaded = VXSelfSignedIdentity::load(key, "x", log.options());
    ASSERT_TRUE(loaded) << loaded.error().description();
    ASSERT_EQ(log.warnings.size(), 1u);
    EXPECT_NE(log.warnings[0].find(key.string()), std::string::npos) << log.warnings[0];
    EXPECT_FALSE(fs::exists(key));
    EXPECT_TRUE(loaded->sign(bytesOf("m")));
}

TEST(VXSelfSignedIdentity, AFolderThatCannotBeMadeFailsTheLoad) {
    test::TempDir dir;
    // A dangling link in the path: no file to read, and no folder can be made through it.
    fs::create_symlink(dir / "gone", dir / "link");
    auto loaded = VXSelfSignedIdentity::load(dir / "link" / "sub" / "k", "x");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, VXSelfSignedIdentity::Failure::Kind::fileSystem);
    EXPECT_NE(loaded.error().description().find("sub"), std::string::npos)
        << loaded.error().description();

    // A path through a file is not a missing file but one that cannot be read.
    test::writeFile(dir / "file", bytesOf("x"));
    // The system reports ENOTDIR here and not ENOENT, so the load must not go on to create a key,
    // and the kind is key instead of fileSystem.
    auto throughFile = VXSelfSignedIdentity::load(dir / "file" / "k", "x");
    ASSERT_FALSE(throughFile);
    EXPECT_EQ(throughFile.error().kind, VXSelfSignedIdentity::Failure::Kind::key);
    EXPECT_EQ(test::readFile(dir / "file"), bytesOf("x"));
}

TEST(VXSelfSignedIdentity, WithoutALocationTheKeyLivesInMemory) {
    auto a = VXSelfSignedIdentity::load(std::nullopt, "vx-host");
    auto b = VXSelfSignedIdentity::load(std::nullopt, "vx-host");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->publicKeyX963(), b->publicKeyX963());
    Bytes message = bytesOf("corpo do QR");
    auto signature = a->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(P256::verify(a->publicKeyX963(), message, *signature));
}

TEST(VXSelfSignedIdentity, FailureTexts) {
    using F = VXSelfSignedIdentity::Failure;
    EXPECT_EQ(F::key("sem chave pública").description(), "chave: sem chave pública");
    EXPECT_EQ((F{F::Kind::certificate, {}}).description(), "certificado inválido");
    EXPECT_EQ((F{F::Kind::identity, {}}).description(), "chave e certificado não combinam");
}

TEST(VXSelfSignedIdentity, ShortForm) {
    // Eight bytes fill the four groups, and the 24 bytes of 0xEE behind them must not show.
    // Shorter input gives what it has: three bytes make abcd:12, none make an empty text.
    Bytes fp = hexBytes("0123456789ABCDEF");
    fp.resize(32, 0xEE);
    EXPECT_EQ(VXSelfSignedIdentity::shortForm(fp), "0123:4567:89ab:cdef");
    EXPECT_EQ(VXSelfSignedIdentity::shortForm({}), "");
    EXPECT_EQ(VXSelfSignedIdentity::shortForm(hexBytes("abcd12")), "abcd:12");
}

} // namespace
} // namespace vx
