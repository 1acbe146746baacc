/*
 * Checks SHA-256 and HMAC-SHA-256 against fixed vectors and against the sha256sum and openssl
 * programs. The tests against programs first collect inputs and commands in two vectors, run the
 * commands as one batch, then match results to inputs by index, so both vectors must grow
 * together. They are skipped where the program is missing. Random inputs come from fixed seeds, so
 * a failing case comes back on the next run.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/Hex.h"
#include "platform/crypto/Crypto.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

// The generator is taken by reference, so successive calls continue one sequence. Reordering or
// adding calls changes the data of the later ones.
Bytes randomInput(std::mt19937& rng, size_t n) {
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(rng());
    return b;
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The third message has 56 bytes: with the 0x80 marker and the 8-byte bit count it needs 65,
    // so padding spills into a second block. The million bytes fill exactly 15625 blocks, leaving
    // the padding a block of its own.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(sha256(bytesOf(c.message))), c.digest);
}

TEST(Sha256, PiecesGiveTheOneShotDigestAtEverySplit) {
    std::mt19937 rng(3);
    Bytes message = randomInput(rng, 200); // crosses three 64-byte blocks
    Sha256Digest whole = sha256(message);
    Sha256 h;
    // The bound is inclusive, so the first and last rounds pass an empty piece on one side.
    for (size_t cut = 0; cut <= message.size(); ++cut) {
        ByteSpan m(message);
        // The same object serves every round: finish() must start a fresh message.
        EXPECT_EQ(h.update(m.first(cut)).update(m.subspan(cut)).finish(), whole) << cut;
    }
    // Byte by byte, each block has to be gathered from 64 separate updates. This relies on the
    // last finish() of the loop having reset the object.
    for (uint8_t b : message)
        h.update(ByteSpan(&b, 1));
    EXPECT_EQ(h.finish(), whole);
}

TEST(Sha256, AgreesWithSha256sum) {
    if (!test::haveProgram("sha256sum")) GTEST_SKIP() << "sha256sum missing";
    std::mt19937 rng(5);
    std::vector<Bytes> inputs;
    std::vector<test::Command> commands;
    // 55 bytes is the longest message whose padding still fits its block (55 + 1 + 8 = 64), and 56
    // the first that needs another. 63, 64 and 65 surround the block size itself.
    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 127, 1000, 100003}) {
        inputs.push_back(randomInput(rng, n));
        commands.push_back({"sha256sum", std::string(textOf(inputs.back()))});
    }
    auto results = test::runAll(commands);
    for (size_t i = 0; i < inputs.size(); ++i) {
        ASSERT_EQ(results[i].status, 0);
        // The program prints 64 hex digits and then a file name, which is cut off here.
        EXPECT_EQ(hex(sha256(inputs[i])), results[i].out.substr(0, 64)) << inputs[i].size();
    }
}

TEST(HmacSha256, KnownMacs) {
    // RFC 4231 cases 1, 2, 4, 6 (key longer than a block) and 7.
    struct Case {
        Bytes key;
        Bytes message;
        const char* mac;
    };
    const Case cases[] = {
        {Bytes(20, 0x0b), bytesOf("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {test::hexBytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Bytes(131, 0xaa),
         bytesOf("This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(hmacSha256(c.key, c.message)), c.mac);
        HmacSha256 h(c.key);
        ByteSpan m(c.message);
        // Splits the message unevenly, for instance the 8 bytes of the first case into 2 and 6, to
        // compare the streaming form with the one-shot MAC.
        h.update(m.first(m.size() / 3)).update(m.subspan(m.size() / 3));
        EXPECT_EQ(hex(h.finish()), c.mac);
        EXPECT_EQ(hex(h.update(c.message).finish()), c.mac); // same key, next message
    }
}

TEST(HmacSha256, AgreesWithOpenssl) {
    if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl missing";
    std::mt19937 rng(9);
    // Pairs of key length and message length. A 64-byte key fills the hash block exactly, while
    // one of 65 is first hashed down to 32 bytes. The first pair covers an empty message.
    const std::pair<size_t, size_t> sizes[] = {{1, 0},     {16, 1},  {32, 64},
                                               {64, 1000}, {65, 77}, {200, 4096}};
    std::vector<std::pair<Bytes, Bytes>> inputs;
    std::vector<test::Command> commands;
    for (auto [keyLength, messageLength] : sizes) {
        Bytes key = randomInput(rng, keyLength);
        Bytes message = randomInput(rng, messageLength);
        commands.push_back({"openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key),
                            std::string(textOf(message))});
        // The moves come last because the command above is built from both key and message.
        inputs.emplace_back(std::move(key), std::move(message));
    }
    auto results = test::runAll(commands);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& [key, message] = inputs[i];
        const size_t keyLength = key.size(), messageLength = message.size();
        const test::CommandResult& result = results[i];
        ASSERT_EQ(result.status, 0);
        // "HMAC-SHA2-256(stdin)= <hex>"
        auto at = result.out.rfind("= ");
        // Without this stop, npos + 2 would wrap around to 1 and the comparison would read
        // unrelated text.
        ASSERT_NE(at, std::string::npos) << result.out;
        EXPECT_EQ(hex(hmacSha256(key, message)), result.out.substr(at + 2, 64))
            << keyLength << " " << messageLength;
    }
}

} // namespace
} // namespace vx
