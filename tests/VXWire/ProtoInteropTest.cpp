// An outside reader (protoc --decode_raw) must see the fields our writer means to write.
#include <gtest/gtest.h>

#include "VXWire/frame/Proto.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

TEST(ProtoInterop, ProtocDecodesWhatTheWriterWrites) {
    if (!test::haveProgram("protoc")) GTEST_SKIP() << "protoc is not installed";
    ProtoWriter w;
    w.uint(1, 300);
    // The last letter is the UTF-8 pair C3 A1, which protoc prints in octal as 303 241.
    w.string(2, "ol\xC3\xA1");
    w.uint(3, 0); // omitted
    w.boolean(4, true);
    // An empty message is still written, as a key and a zero length, unlike the zero in field 3.
    w.message(10, [](ProtoWriter&) {});
    w.message(11, [](ProtoWriter& n) {
        n.uint(1, 150);
        n.message(2, [](ProtoWriter& nn) { nn.uint(5, 1); });
    });
    // Field 16 is the first whose key takes two bytes: 16 shifted left by 3 is 128, one more than
    // seven bits hold.
    w.uint(16, UINT64_MAX);
    w.bytes(17, Bytes{0x00, 0xFF}, true);

    auto result = test::run("protoc --decode_raw", textOf(w.bytes()));
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "1: 300\n"
                          "2: \"ol\\303\\241\"\n"
                          "4: 1\n"
                          "10: \"\"\n"
                          "11 {\n"
                          "  1: 150\n"
                          "  2 {\n"
                          "    5: 1\n"
                          "  }\n"
                          "}\n"
                          "16: 18446744073709551615\n"
                          "17: \"\\000\\377\"\n");
}

} // namespace
} // namespace vx
