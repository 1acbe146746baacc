/*
 * Checks which clipboard items count as valid and how they travel. An item is a type, its bytes
 * and a change identifier; validity depends on the first two. parse() applies the same rules as
 * isValid(), so an invalid item can be built and even written, but does not come back from the
 * wire. The other tests cover the link test, the choice between link and text when pasting, and
 * the exact bytes of the request and response forms.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VXWire/records/VXClipboardItem.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Item = VXClipboardItem;

// Size must be at least 8, the length of the signature, or the copy would run past the end of the
// buffer. The rest is filler, not a real image.
Bytes png(size_t size) {
    Bytes b(size, 0x41);
    std::copy(Item::pngMagic.begin(), Item::pngMagic.end(), b.begin());
    return b;
}

// The prefix is 20 bytes long; resize() pads it with letters up to the size, and a smaller size
// would cut into it.
Bytes link(size_t size) {
    std::string s = "https://example.org/";
    s.resize(size, 'a');
    return bytesOf(s);
}

// Limits count bytes and include the limit itself: 262144 is 256 * 1024 for text and links, 983040
// is 960 * 1024 for PNG. Types must match exactly, upper case included. ED A0 80 would be the
// surrogate U+D800, which is not valid UTF-8. For PNG only the signature is looked at, so its 8
// bytes alone pass.
TEST(VXClipboardItem, ValidityFollowsTypeSizeAndContent) {
    const std::string text(Item::mimeText);
    const std::string uriList(Item::mimeURIList);
    const std::string image(Item::mimePNG);
    struct Case {
        const char* name;
        std::string mime;
        Bytes data;
        bool valid;
    } cases[] = {
        {"text of 262144 bytes", text, Bytes(262'144, 'a'), true},
        {"text of 262145 bytes", text, Bytes(262'145, 'a'), false},
        {"text of 1 byte", text, Bytes{'a'}, true},
        {"empty text", text, {}, false},
        {"text with broken UTF-8", text, Bytes{'o', 'k', 0xFF}, false},
        {"text with a lone surrogate", text, Bytes{0xED, 0xA0, 0x80}, false},
        {"text without the charset", "text/plain", Bytes{'a'}, false},
        {"charset in upper case", "text/plain;charset=UTF-8", Bytes{'a'}, false},
        {"type in upper case", "TEXT/PLAIN;charset=utf-8", Bytes{'a'}, false},
        {"link", uriList, bytesOf("https://example.org/a"), true},
        {"link of 262144 bytes", uriList, link(262'144), true},
        {"link of 262145 bytes", uriList, link(262'145), false},
        {"link list of two lines", uriList, bytesOf("https://a.org/\nhttps://b.org/"), false},
        {"no link", uriList, bytesOf("hello"), false},
        {"link with broken UTF-8", uriList, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'a', 0xFF},
         false},
        {"empty link", uriList, {}, false},
        {"PNG of 983040 bytes", image, png(983'040), true},
        {"PNG of 983041 bytes", image, png(983'041), false},
        {"983040 bytes without the signature", image, Bytes(983'040, 0x41), false},
        {"the signature alone", image, png(8), true},
        {"7 bytes of the signature", image, Bytes(Item::pngMagic.begin(), Item::pngMagic.end() - 1),
         false},
        {"PNG with a broken signature byte", image,
         [] {
             // Changes the last of the 8 signature bytes, so a check that compares only the
             // beginning of the signature would be caught.
             Bytes b = png(100);
             b[7] = 0;
             return b;
         }(),
         false},
        {"empty PNG", image, {}, false},
        {"other type", "image/jpeg", Bytes{0xFF, 0xD8}, false},
        {"no type", "", Bytes{'a'}, false},
    };
    for (const auto& c : cases) {
        // The change identifier stays at 1, as it has no influence on validity.
        Item item(c.mime, c.data, 1);
        EXPECT_EQ(item.isValid(), c.valid) << c.name;
        // The parsers hand out exactly the valid items.
        auto parsed = Item::parse(item.rpcResponse());
        EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
        if (parsed) {
            EXPECT_EQ(*parsed, item) << c.name;
        }
    }
}

TEST(VXClipboardItem, WebLinkTest) {
    struct Case {
        std::string text;
        bool link;
    } cases[] = {
        {"https://", true},
        {"http://", false},
        {"http://a", true},
        {"https://example.org/x?q=1", true},
        {"https://example.org\n", true},
        {"https://example.org\r\n", true},
        {"https://example.org\n\r\n", true},
        {"https://example.org/a b", false},
        {"https://example.org/a\r\nb", false},
        {"https://example.org/a\rb", false},
        {"HTTPS://EXAMPLE.ORG", false},
        {"Https://example.org", false},
        {" https://example.org", false},
        {"https://example.org ", false},
        {"ftp://example.org", false},
        {"mailto:ana@example.org", false},
        {"\r\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Item::isWebURL(c.text), c.link) << "\"" << c.text << "\"";
}

TEST(VXClipboardItem, PastedTextBecomesALinkOnlyWhenItIsOne) {
    // Spaces and line breaks around the link are cut off before the test, which on its own refuses
    // outer spaces, and the item keeps the trimmed form.
    EXPECT_EQ(Item::pasted("  https://example.org/a \n", 3),
              Item(std::string(Item::mimeURIList), bytesOf("https://example.org/a"), 3));
    // Text that is no link keeps its outer spaces and its line break: the trimming serves the link
    // test and must not change what the user pasted.
    EXPECT_EQ(Item::pasted(" two words \n", 4),
              Item(std::string(Item::mimeText), bytesOf(" two words \n"), 4));
    EXPECT_EQ(Item::pasted("https://a.org/ https://b.org/", 5).mime, Item::mimeText);
    EXPECT_EQ(Item::text("olá", 6), Item(std::string(Item::mimeText), bytesOf("olá"), 6));
}

TEST(VXClipboardItem, StringIsTheTextOfTextItemsOnly) {
    EXPECT_EQ(Item::text("olá", 1).string(), "olá");
    // A link item has a string too; only the PNG below is refused for its type.
    EXPECT_EQ(Item(std::string(Item::mimeURIList), bytesOf("https://a"), 1).string(), "https://a");
    // C3 opens a two-byte sequence that never ends, so the result is nothing rather than a
    // repaired text.
    EXPECT_FALSE(Item(std::string(Item::mimeText), Bytes{'a', 0xC3}, 1).string());
    // Bytes that happen to be valid UTF-8 are still no text in a PNG item.
    EXPECT_FALSE(Item(std::string(Item::mimePNG), bytesOf("hello"), 1).string());
}

// An unknown type has no limit at all, which differs from a limit of 0. "text/plain" without its
// charset counts as unknown.
TEST(VXClipboardItem, MaxBytesPerType) {
    EXPECT_EQ(Item::maxBytes("text/plain;charset=utf-8"), 262'144u);
    EXPECT_EQ(Item::maxBytes("text/uri-list"), 262'144u);
    EXPECT_EQ(Item::maxBytes("image/png"), 983'040u);
    EXPECT_FALSE(Item::maxBytes("text/plain"));
    EXPECT_FALSE(Item::maxBytes(""));
}

TEST(VXClipboardItem, WireForms) {
    Item item = Item::text("hi", 5);
    // 0A is field 1 and 18 is 24, the length of the type text that the loop appends.
    Bytes body = test::hexBytes("0A 18");
    for (char c : Item::mimeText)
        body.push_back(uint8_t(c));
    // Field 2 holds the two bytes of "hi" and field 3 the change identifier 5. The body comes to 2
    // + 24 + 4 + 2 = 32 bytes, the 20 in the prefixes below.
    Bytes tail = test::hexBytes("12 02 68 69 18 05");
    body.insert(body.end(), tail.begin(), tail.end());

    // 72 is 14 * 8 + 2, so a request carries the body in field 14. A request number of 0 writes
    // nothing before it.
    Bytes request = test::hexBytes("72 20");
    request.insert(request.end(), body.begin(), body.end());
    EXPECT_EQ(item.rpcRequest(0), request);
    Bytes withID = test::hexBytes("08 09");
    withID.insert(withID.end(), request.begin(), request.end());
    EXPECT_EQ(item.rpcRequest(9), withID);

    // The response uses field 22: 22 * 8 + 2 = 178 no longer fits in seven bits, so the tag takes
    // two bytes, B2 01. parse() expects this outer field, parseBody() only what is inside it.
    // Without a change identifier the two bytes 18 05 go away, and the length still fits in one
    // byte.
    Bytes push = test::hexBytes("B2 01 20");
    push.insert(push.end(), body.begin(), body.end());
    EXPECT_EQ(item.rpcResponse(), push);
    EXPECT_EQ(Item::parse(push), item);
    EXPECT_EQ(Item::parseBody(body), item);

    // A change identifier of 0 is left out.
    EXPECT_EQ(Item::text("hi", 0).rpcResponse().size(), push.size() - 2);
}

TEST(VXClipboardItem, ParsingRefusesWhatIsNotAValidItem) {
    // Wraps a hand-made body in field 22, so the rows can hold bodies that an item would not
    // write.
    auto push = [](const std::function<void(ProtoWriter&)>& fill) {
        ProtoWriter w;
        w.message(22, fill);
        return w.take();
    };
    struct Case {
        const char* name;
        Bytes bytes;
        // Type and data must have the right wire type, but the change identifier is lenient: a
        // string there reads as 0 and the item survives. When a field repeats, the first
        // occurrence counts, so the later PNG type and "other" have no effect. The request form is
        // refused because its body sits in field 14.
        std::optional<Item> expected;
    } cases[] = {
        {"PNG type with text data", push([](ProtoWriter& b) {
             b.string(1, "image/png");
             b.string(2, "hello");
         }),
         std::nullopt},
        {"no field 22", Item::text("hi", 1).rpcRequest(0), std::nullopt},
        {"not protobuf", test::hexBytes("B2"), std::nullopt},
        {"field 22 as a varint", test::hexBytes("B0 01 01"), std::nullopt},
        {"body not protobuf", test::hexBytes("B2 01 01 FF"), std::nullopt},
        {"data as a varint", push([](ProtoWriter& b) {
             b.string(1, Item::mimeText);
             b.uint(2, 1);
         }),
         std::nullopt},
        {"type with broken UTF-8", push([](ProtoWriter& b) {
             b.bytes(1, Bytes{'t', 'e', 'x', 't', 0xFF});
             b.string(2, "hi");
         }),
         std::nullopt},
        {"change identifier of another wire type reads as 0", push([](ProtoWriter& b) {
             b.string(1, Item::mimeText);
             b.string(2, "hi");
             b.string(3, "x");
         }),
         Item::text("hi", 0)},
        {"first occurrences win", push([](ProtoWriter& b) {
             b.string(1, Item::mimeText);
             b.string(2, "hi");
             b.uint(3, UINT64_MAX);
             b.string(1, Item::mimePNG);
             b.string(2, "other");
         }),
         Item::text("hi", UINT64_MAX)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Item::parse(c.bytes), c.expected) << c.name;
}

} // namespace
} // namespace vx
