// The clipboard bridge on the X CLIPBOARD selection of a private Xvfb, against xclip and against
// test owners written here: one that sends everything in INCR steps, one that never answers.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "VXHostKit/services/ClipboardBridge.h"
#include "VXHostKit/services/X11Pasteboard.h"
#include "platform/clipboard/X11Clipboard.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using Skip = ClipboardBridge::Skip;
using test::shellQuote;

/// A selection owner that lists `content` and answers every content request in INCR steps of
/// `step` bytes, however small the content; `silent` answers nothing at all.
class IncrOwner {
public:
    // Takes the selection on a connection of its own and then starts the thread that answers
    // requests. The atoms are interned before that, so the thread finds the tables complete.
    IncrOwner(const std::string& display, std::map<std::string, Bytes> content, size_t step,
              bool silent = false)
        : content_(std::move(content)), step_(step), silent_(silent) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        // Leaves the thread unstarted and stop_ at -1, which the destructor checks. The connection
        // object still has to be released with xcb_disconnect, even after an error.
        if (xcb_connection_has_error(conn_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        // An input-only window that is never mapped is enough to own a selection and receive its
        // requests.
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        incr_ = atom("INCR");
        for (auto& [name, bytes] : content_)
            atoms_[atom(name)] = name;
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        // The answer itself is not used. Waiting for it makes sure the server has handled the
        // ownership request, so the selection is ours when the constructor returns.
        free(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_),
                                           nullptr));
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        // From here the connection belongs to the thread until it is joined.
        thread_ = std::thread([this] { run(); });
    }
    // The write wakes the thread from a poll that has no timeout. Only after the join may the
    // descriptor and the connection go, as the thread uses both. Disconnecting also ends the
    // ownership of the selection.
    ~IncrOwner() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        xcb_disconnect(conn_);
    }
    /// The targets asked for so far.
    std::vector<std::string> requested() {
        std::lock_guard g(lock_);
        return requested_;
    }

private:
    // Returns 0, the value of XCB_ATOM_NONE, if the server gives no reply. The reply is allocated
    // by xcb and freed here.
    xcb_atom_t atom(const std::string& name) {
        auto* r = xcb_intern_atom_reply(
            conn_, xcb_intern_atom(conn_, 0, uint16_t(name.size()), name.data()), nullptr);
        xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    // Answers selection requests and moves the INCR transfers forward until stop_ is signalled. A
    // content request gets just the announcement; the data follows step by step as the requestor
    // deletes the property.
    void run() {
        // One running INCR transfer, found again by window and property. The data pointer refers
        // to content_, which outlives the thread.
        struct Transfer {
            xcb_window_t window;
            xcb_atom_t property, type;
            const Bytes* data;
            size_t offset;
        };
        std::vector<Transfer> transfers;
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {xcb_get_file_descriptor(conn_), POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[0].revents) return;
            // Runs until the queue is empty. One read may bring in several events, and poll would
            // not report the descriptor again for those xcb already holds.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                // The top bit merely marks events that came through SendEvent, so it is masked
                // off.
                const int type = ev->response_type & 0x7f;
                if (type == XCB_SELECTION_REQUEST) {
                    auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
                    std::string target = req->target == targets_        ? "TARGETS"
                                         : atoms_.contains(req->target) ? atoms_[req->target]
                                                                        : "?";
                    {
                        // Noted before the answer goes out, so whoever has the answer also finds
                        // the request in requested(). Silent owners record their requests too.
                        std::lock_guard g(lock_);
                        requested_.push_back(target);
                    }
                    if (!silent_) {
                        // A notify that carries no property tells the requestor that the target is
                        // refused, which is what an unknown target gets.
                        xcb_atom_t property = XCB_ATOM_NONE;
                        if (req->target == targets_) {
                            // The target list is written in one go, without INCR, and names
                            // TARGETS itself along with the content.
                            std::vector<xcb_atom_t> list{targets_};
                            for (auto& [a, n] : atoms_)
                                list.push_back(a);
                            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor,
                                                req->property, XCB_ATOM_ATOM, 32,
                                                uint32_t(list.size()), list.data());
                            property = req->property;
                        } else if (atoms_.contains(req->target)) {
                            const Bytes& data = content_[atoms_[req->target]];
                            const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                            // Must come before the INCR property is written. The requestor starts
                            // the transfer by deleting that property, and without this mask the
                            // deletion would go unnoticed and the transfer would hang.
                            xcb_change_window_attributes(conn_, req->requestor, XCB_CW_EVENT_MASK,
                                                         &mask);
                            const uint32_t size = uint32_t(data.size());
                            // The INCR property holds the size of the content, not the content
                            // itself.
                            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, req->requestor,
                                                req->property, incr_, 32, 1, &size);
                            transfers.push_back(
                                {req->requestor, req->property, req->target, &data, 0});
                            property = req->property;
                        }
                        // An X event is 32 bytes on the wire and xcb_send_event reads that many,
                        // but the notify struct is shorter, so it is laid over a full zeroed
                        // buffer.
                        char buf[32] = {};
                        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(buf);
                        n->response_type = XCB_SELECTION_NOTIFY;
                        n->time = req->time;
                        n->requestor = req->requestor;
                        n->selection = req->selection;
                        n->target = req->target;
                        n->property = property;
                        // With an empty event mask the event goes to the client that created the
                        // requestor's window.
                        xcb_send_event(conn_, 0, req->requestor, 0, buf);
                    }
                } else if (type == XCB_PROPERTY_NOTIFY) {
                    auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                        // Our own writes raise PropertyNotify as well, with the state for a new
                        // value. Only a deletion means that the last step has been read.
                        if (e->state != XCB_PROPERTY_DELETE || it->window != e->window ||
                            it->property != e->atom)
                            continue;
                        // With a step of 4096, content of 10'000 bytes goes out as 4096, 4096,
                        // 1808 and then 0 bytes.
                        const size_t n = std::min(step_, it->data->size() - it->offset);
                        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->window, it->property,
                                            it->type, 8, uint32_t(n),
                                            it->data->data() + it->offset);
                        it->offset += n;
                        // The empty property just written is the end mark of INCR, so the transfer
                        // is dropped only after it. The loop is left next, as the iterator is no
                        // longer valid.
                        if (n == 0) transfers.erase(it);
                        break;
                    }
                }
                free(ev);
            }
            // Sends the queued answers before poll blocks again; otherwise the requestor could
            // wait for an answer still sitting in our buffer.
            xcb_flush(conn_);
        }
    }

    std::map<std::string, Bytes> content_;
    size_t step_;
    bool silent_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0;
    std::map<xcb_atom_t, std::string> atoms_;
    int stop_ = -1;
    std::thread thread_;
    // Guards requested_, which the thread fills while the test may read it.
    std::mutex lock_;
    std::vector<std::string> requested_;
};

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// A PNG by its signature alone: noise follows, so it cannot be decoded. The fixed seed gives the
// same bytes on every run, and noise makes a lost or swapped piece visible.
Bytes randomPng(size_t size) {
    Bytes b(VXClipboardItem::pngMagic.begin(), VXClipboardItem::pngMagic.end());
    std::mt19937 gen(3);
    while (b.size() < size)
        b.push_back(uint8_t(gen()));
    return b;
}

class X11ClipboardTest : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can use pb_
    // and clipboard_ without checking them.
    void SetUp() override {
        if (!test::haveProgram("xclip")) GTEST_SKIP() << "xclip missing";
        ASSERT_TRUE(server_.ok());
        clipboard_ = X11Clipboard::open(server_.display());
        ASSERT_TRUE(clipboard_);
        pb_ = std::make_unique<X11Pasteboard>(clipboard_);
    }
    /// xclip takes the selection with `input` as `target` and serves it in the background. It
    /// may take the selection only after the command returns, so the copy is done once xclip
    /// pastes it back.
    void copy(const std::string& input, const std::string& target = "UTF8_STRING") {
        // The output is redirected because the xclip that stays in the background would otherwise
        // hold the command's output open.
        ASSERT_EQ(test::run(server_.env() + "xclip -selection clipboard -t " + shellQuote(target) +
                                " -i >/dev/null 2>&1",
                            input)
                      .status,
                  0);
        ASSERT_TRUE(test::waitUntil([&] { return paste(target) == bytesOf(input); }));
    }
    void copyFile(const std::filesystem::path& file, const std::string& target) {
        ASSERT_EQ(test::run(server_.env() + "xclip -selection clipboard -t " + shellQuote(target) +
                            " -i " + shellQuote(file.string()) + " >/dev/null 2>&1")
                      .status,
                  0);
        // Compared with the file's own bytes, as the content may be binary.
        const Bytes bytes = test::readFile(file);
        ASSERT_TRUE(test::waitUntil([&] { return paste(target) == bytes; }));
    }
    /// What xclip pastes as `target`.
    Bytes paste(const std::string& target) {
        test::TempDir temp;
        auto r =
            test::run(server_.env() + "xclip -selection clipboard -o -t " + shellQuote(target) +
                      " > " + shellQuote((temp / "out").string()) + " 2>/dev/null");
        if (r.status != 0) return {};
        return test::readFile(temp / "out");
    }
    /// Polls until the bridge hands out an item or skips a change.
    std::optional<VXClipboardItem> pollUntilSomething(ClipboardBridge& bridge) {
        std::optional<VXClipboardItem> item;
        auto skips = [&] {
            int64_t n = 0;
            for (auto& [k, v] : bridge.skipped())
                n += v;
            return n;
        };
        const int64_t before = skips();
        test::waitUntil([&] {
            item = bridge.poll();
            return item.has_value() || skips() != before;
        });
        return item;
    }

    // Declared first and so destroyed last: the pasteboard and the clipboard go while their server
    // is still there.
    test::XvfbServer server_{64, 48};
    std::shared_ptr<X11Clipboard> clipboard_;
    std::unique_ptr<X11Pasteboard> pb_;
};

TEST_F(X11ClipboardTest, OnlyACopyMadeAfterTheBridgeIsSent) {
    copy("early");
    // Created after the first copy on purpose, since what is already on the clipboard at this
    // point must not be sent.
    ClipboardBridge bridge(*pb_);
    EXPECT_FALSE(bridge.poll());
    copy("later ✓");
    auto item = pollUntilSomething(bridge);
    ASSERT_TRUE(item);
    // Numbered 1, so the early copy used up no number.
    EXPECT_EQ(*item, VXClipboardItem::text("later ✓", 1));
    EXPECT_FALSE(bridge.poll());
}

TEST_F(X11ClipboardTest, AppliedItemsPasteInOtherProgramsAndAreNotSentBack) {
    ClipboardBridge bridge(*pb_);
    ASSERT_TRUE(bridge.apply(VXClipboardItem::text("do aparelho", 1)));
    EXPECT_FALSE(bridge.poll());
    EXPECT_EQ(paste("UTF8_STRING"), bytesOf("do aparelho"));
    EXPECT_EQ(paste("text/plain;charset=utf-8"), bytesOf("do aparelho"));

    // The line end is gone from what is pasted, and the address is also offered as plain text.
    ASSERT_TRUE(
        bridge.apply(VXClipboardItem("text/uri-list", bytesOf("https://example.org/x\r\n"), 2)));
    EXPECT_FALSE(bridge.poll());
    EXPECT_EQ(paste("text/uri-list"), bytesOf("https://example.org/x"));
    EXPECT_EQ(paste("UTF8_STRING"), bytesOf("https://example.org/x"));

    // Far above the INCR threshold: read back byte for byte.
    const Bytes png = randomPng(960'000);
    ASSERT_TRUE(bridge.apply(VXClipboardItem("image/png", png, 3)));
    EXPECT_FALSE(bridge.poll());
    EXPECT_EQ(paste("image/png"), png);
    const std::string targets =
        test::run(server_.env() + "xclip -selection clipboard -o -t TARGETS").out;
    EXPECT_NE(targets.find("TARGETS"), std::string::npos);
    EXPECT_NE(targets.find("TIMESTAMP"), std::string::npos);
    EXPECT_NE(targets.find("image/png"), std::string::npos);
    // The text offered with the previous item must not linger beside the image.
    EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos);
    EXPECT_TRUE(clipboard_->owning());

    // Our own writes never come back: the next item is the next copy elsewhere, numbered 1.
    copy("elsewhere");
    auto item = pollUntilSomething(bridge);
    ASSERT_TRUE(item);
    // The numbers 1 to 3 of the applied items have no effect on the bridge's own count.
    EXPECT_EQ(*item, VXClipboardItem::text("elsewhere", 1));
    EXPECT_FALSE(clipboard_->owning());
    EXPECT_EQ(bridge.applied(), 3);
}

TEST_F(X11ClipboardTest, AnItemOutlivesTheBridgeThatWroteIt) {
    {
        ClipboardBridge bridge(*pb_);
        ASSERT_TRUE(bridge.apply(VXClipboardItem::text("still here", 1)));
    }
    // The clipboard object, held by the fixture, goes on serving the item after the bridge is
    // gone.
    EXPECT_EQ(paste("UTF8_STRING"), bytesOf("still here"));
}

TEST_F(X11ClipboardTest, AnOwnerThatAlwaysUsesIncrIsReadInFull) {
    ClipboardBridge bridge(*pb_);
    std::string text;
    // Running numbers make a missing or repeated step show up in the comparison. At 4096 bytes a
    // step the text takes 49 steps and the empty one that ends it.
    for (int i = 0; text.size() < 200'000; ++i)
        text += std::to_string(i) + " ";
    IncrOwner owner(server_.display(), {{"UTF8_STRING", bytesOf(text)}}, 4096);
    auto item = pollUntilSomething(bridge);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, bytesOf(text));

    const Bytes png = randomPng(900'000);
    // Takes the selection while the first owner is still running, which the bridge must see as a
    // new change.
    IncrOwner second(server_.display(), {{"image/png", png}}, 65'536);
    item = pollUntilSomething(bridge);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, png);
}

TEST_F(X11ClipboardTest, ContentBeyondTheLimitIsTooLargeAndTheNextReadStillWorks) {
    ClipboardBridge bridge(*pb_);
    {
        // The 200'000 bytes of text in the previous test pass and 300'000 do not, although a PNG
        // of 900'000 does: text has a lower limit than images.
        IncrOwner owner(server_.display(), {{"UTF8_STRING", Bytes(300'000, 'a')}}, 8192);
        EXPECT_FALSE(pollUntilSomething(bridge));
        EXPECT_EQ(bridge.skipped().at(Skip::tooLarge), 1);
    }
    copy("small");
    auto item = pollUntilSomething(bridge);
    ASSERT_TRUE(item);
    // Still numbered 1, since a skipped change takes no number.
    EXPECT_EQ(*item, VXClipboardItem::text("small", 1));
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersCostsABoundedWait) {
    ClipboardBridge bridge(*pb_);
    // The silent owner holds the selection but leaves even the request for TARGETS unanswered, so
    // the bridge has to give up by itself.
    IncrOwner owner(server_.display(), {{"UTF8_STRING", bytesOf("x")}}, 1, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pollUntilSomething(bridge));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Tells a counted skip from a wait that merely ran out, as both leave the item empty.
    EXPECT_EQ(bridge.skipped().at(Skip::unsupported), 1);
}

TEST_F(X11ClipboardTest, APasswordManagersCopyIsNeverAskedFor) {
    ClipboardBridge bridge(*pb_);
    // The hint is listed as a target next to the text, so the list alone is enough to recognise
    // the copy.
    IncrOwner owner(
        server_.display(),
        {{"UTF8_STRING", bytesOf("hunter2")}, {"x-kde-passwordManagerHint", bytesOf("secret")}},
        4096);
    EXPECT_FALSE(pollUntilSomething(bridge));
    EXPECT_EQ(bridge.skipped(), (std::map<Skip, int64_t>{{Skip::concealed, 1}}));
    // The owner's record shows that neither the text nor the hint's value was requested.
    EXPECT_EQ(owner.requested(), std::vector<std::string>{"TARGETS"});
}

TEST_F(X11ClipboardTest, ATiffCopyArrivesAsPngWithItsPixels) {
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    test::TempDir temp;
    const auto tiff = temp / "in.tiff";
    ASSERT_EQ(test::run("ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 "
                        "-pix_fmt rgb24 " +
                        shellQuote(tiff.string()))
                  .status,
              0);
    ClipboardBridge bridge(*pb_);
    copyFile(tiff, "image/tiff");
    auto item = pollUntilSomething(bridge);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->mime, "image/png");
    test::writeFile(temp / "out.png", item->data);
    // Both files are decoded to raw RGB, because the two formats store the same pixels as
    // different bytes.
    auto decode = [&](const std::string& in, const std::string& out) {
        return test::run("ffmpeg -v error -i " + shellQuote((temp / in).string()) +
                         " -f rawvideo -pix_fmt rgb24 " + shellQuote((temp / out).string()))
            .status;
    };
    ASSERT_EQ(decode("in.tiff", "a.rgb"), 0);
    ASSERT_EQ(decode("out.png", "b.rgb"), 0);
    const Bytes a = test::readFile(temp / "a.rgb");
    // 96 * 64 pixels of 3 bytes are 18'432. Without this check, two empty outputs would compare as
    // equal.
    EXPECT_EQ(a.size(), 96u * 64 * 3);
    EXPECT_EQ(a, test::readFile(temp / "b.rgb"));
}

// Uses no fixture, so it runs without xclip or a server.
TEST(X11ClipboardNoDisplay, NothingToOpen) {
    EXPECT_FALSE(X11Clipboard::open(""));
    EXPECT_FALSE(X11Pasteboard::forDisplay(""));
}

} // namespace
} // namespace vx
