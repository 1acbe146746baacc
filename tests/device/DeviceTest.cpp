// vx-device against the host's own libraries in this process: a test X server drawn on, its
// screen captured and encoded with the host's encoder, served by the QUIC media server and the lab
// TCP server behind the host link; the device's picture is compared with what was drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/stat.h>

#include "VXHostKit/streaming/H264Encoder.h"
#include "VXHostKit/streaming/HostLink.h"
#include "VXHostKit/streaming/LabServer.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/media/AnnexB.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "base/Hex.h"
#include "base/MonoClock.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/FocusReceiver.h"
#include "device/PictureDump.h"
#include "device/VideoDecoder.h"
#include "platform/capture/PixelConvert.h"
#include "platform/capture/X11ScreenGrabber.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/XPainter.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using device::Device;
using device::DeviceOptions;

// The X server, the window, the encoder, the NV12 conversion and the expected picture all take
// this size, so captured and expected pixels line up one to one. Both dimensions must stay even,
// because NV12 keeps one chroma pair for two by two pixels.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

/// Luma PSNR between two RGB pictures of the same size, with the BT.709 weights.
double lumaPSNR(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    // The shorter picture sets how many pixels are compared, so a size mismatch does not show in
    // the result; expectScreen() checks width and height first. With no pixels at all the result
    // is NaN, which fails a greater-or-equal check.
    const size_t n = std::min(a.size(), b.size()) / 3;
    for (size_t i = 0; i < n; ++i) {
        auto luma = [](const uint8_t* p) { return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]; };
        const double d = luma(&a[i * 3]) - luma(&b[i * 3]);
        sum += d * d;
    }
    const double mse = sum / double(n);
    // Identical pictures have an error of zero, which would divide by zero here, so 99 stands for
    // a perfect match.
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

/// A host made of the streaming libraries: the screen of a test X server captured at 30 fps,
/// encoded, and sent over whichever transport the device reached; on request a refresh against
/// a reference the device acknowledged, else a keyframe; critical input acknowledged as applied
/// and recorded.
class Host {
public:
    // The order matters: callbacks are set before the link starts, the encoder's output callback
    // before anything is encoded, and the capture thread comes last because it uses both the
    // encoder and the grabber. The link's handlers use encoder_, which is still null when the link
    // starts; the fixture runs a device after this constructor has returned, when the encoder
    // exists.
    explicit Host(const std::string& display) : display_(display) {
        QuicMediaServer::Settings media;
        media.fps = 30;
        media.rateControl = false;
        // Port 0 lets the system pick a free port, so tests do not collide with one another or
        // with a real host. The chosen numbers are read back through quicPort() and tcpPort().
        // Both servers expect the same token, which options() hands to the device.
        auto quic = QuicMediaServer::create(0, "tok", std::nullopt, std::nullopt, media, true);
        EXPECT_TRUE(quic) << quic.error().description();
        auto lab = LabServer::create(0, "tok");
        EXPECT_TRUE(lab) << lab.error();
        quic_ = *quic;
        lab_ = *lab;
        link_ = HostLink::make(lab_, quic_);
        link_->onFrame = [this](VXFrame f) { frame(std::move(f)); };
        quic_->onLtrAck = [this](const std::vector<uint32_t>& ids) { ltrAck(ids); };
        // The start of a stall is only stamped; its length is folded into the maximum when it
        // ends. longestSilenceMs() uses the stamp to measure a stall that is still going on.
        quic_->onStall = [this](bool stalled) {
            std::lock_guard l(m_);
            if (stalled) {
                stalledSinceUs_ = MonoClock::nowUs();
                return;
            }
            stalledSinceUs_.reset();
            longestSilenceMs_ = std::max(longestSilenceMs_, quic_->lastStallMs());
        };
        quic_->onStage = [this](const std::string& stage, uint64_t us) {
            std::lock_guard l(m_);
            if (stage == "datagram_in_stack") longestInStackUs_ = std::max(longestInStackUs_, us);
        };
        link_->start();
        // The bound port becomes known some time after the start, and quicPort() dereferences it,
        // so the constructor waits up to five seconds for it.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!quic_->boundPort() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        H264Encoder::Config config(kWidth, kHeight);
        config.fps = 30;
        auto encoder = H264Encoder::create(config);
        EXPECT_TRUE(encoder);
        encoder_ = std::move(*encoder);
        encoder_->onOutput = [this](H264Encoder::Output o) { send(std::move(o)); };
        grabber_ = std::move(*X11ScreenGrabber::connect(display_));
        EXPECT_TRUE(grabber_->watch({0, 0, kWidth, kHeight}));
        // Started last: loop() touches the grabber and the encoder at once, and its output goes
        // through send() to the link.
        thread_ = std::thread([this] { loop(); });
    }

    // The capture thread is joined before the encoder is destroyed, since loop() calls encode()
    // without a lock. The encoder goes before the servers stop because its output callback sends
    // through the link. The join can take about one frame, as loop() looks at stop_ once per pass.
    ~Host() {
        stop_ = true;
        thread_.join();
        encoder_.reset();
        quic_->stop();
        lab_->stop();
    }

    uint16_t quicPort() const { return *quic_->boundPort(); }
    uint16_t tcpPort() const { return lab_->port(); }
    const Bytes& fingerprint() const { return quic_->fingerprint(); }

    // Returned as a copy taken under the lock, because frame() can still append while a test is
    // reading.
    std::vector<VXCriticalEvent> critical() {
        std::lock_guard l(m_);
        return critical_;
    }
    std::vector<VXPointerEvent> pointer() {
        std::lock_guard l(m_);
        return pointer_;
    }
    int64_t mediaFrames() const { return sent_.load(); }
    /// The next `n` pointer datagrams are lost on the way.
    void losePointer(int n) {
        // Sets the count rather than adding to it. frame() takes one off for each pointer datagram
        // that parses, repeats included, so 2 swallows an event and its first repeat.
        std::lock_guard l(m_);
        pointerUnanswered_ = n;
    }
    /// The device's acknowledgements, one list a datagram.
    std::vector<std::vector<uint32_t>> ltrAcks() {
        std::lock_guard l(m_);
        return ltrAcks_;
    }
    int64_t refreshes() const { return refreshes_.load(); }
    /// The longest the device went without a word to the host since it connected, as far as
    /// the host's stall watchdog saw: 0 while it never stalled.
    int64_t longestSilenceMs() {
        std::lock_guard l(m_);
        const int64_t ongoing =
            stalledSinceUs_ ? int64_t(MonoClock::nowUs() - *stalledSinceUs_) / 1000 : 0;
        return std::max(longestSilenceMs_, ongoing);
    }
    /// The longest a sampled media datagram waited inside the QUIC stack.
    uint64_t longestInStackUs() {
        std::lock_guard l(m_);
        return longestInStackUs_;
    }
    /// Requests answered with a keyframe: no acknowledged reference was within reach.
    int64_t fallbacks() const { return fallbacks_.load(); }

private:
    // Frames are encoded at a steady pace whether or not the picture changed, so a device that
    // connects to a still screen gets frames, and a requested keyframe or refresh has a next frame
    // to ride on. A failed assertion returns from this function and so ends the capture.
    void loop() {
        int64_t i = 0;
        while (!stop_) {
            auto changed = grabber_->update(false);
            ASSERT_TRUE(changed);
            // A new image for each pass: the encoder receives a shared pointer and may hold on to
            // the picture after encode() returns, so reusing one buffer could overwrite a frame in
            // use.
            auto picture = std::make_shared<NV12Image>(kWidth, kHeight);
            convertBGRXToNV12(grabber_->pixels(), grabber_->stride(), {0, 0, kWidth, kHeight},
                              *picture);
            // Frame i is stamped i/30 s, so frame 45 lies at 1.5 s. The sleep comes on top of the
            // capture and encode time, so the real rate is a little below 30 fps.
            encoder_->encode(picture, MediaTime{i++, 30, true}, MonoClock::nowUs());
            std::this_thread::sleep_for(33ms);
        }
    }

    // Turns one encoder output into one media message: the header followed directly by the Annex B
    // bytes. Runs as the encoder's output callback and takes m_, so the encoder must not be called
    // with m_ held.
    void send(H264Encoder::Output o) {
        VXMediaHeader h;
        h.flags = o.keyframe ? (VXMediaHeader::keyframe | VXMediaHeader::parameterSets) : 0;
        if (o.ltrToken) h.flags |= VXMediaHeader::ltr;
        if (o.recovery) h.flags |= VXMediaHeader::recovery;
        h.packetCount = 1;
        h.frameID = frameID_++;
        if (o.ltrToken) {
            std::lock_guard l(m_);
            // An IDR picture discards all earlier references in H.264, so tokens from before a
            // keyframe are dropped and a late acknowledgement of an old frame finds nothing. The
            // token is stored before the frame is sent, so the acknowledgement cannot overtake it.
            if (o.keyframe) tokens_.clear();
            tokens_[h.frameID] = *o.ltrToken;
        }
        h.captureTsUs = o.ptsUs ? o.ptsUs : MonoClock::nowUs();
        Bytes message = h.encode();
        message.insert(message.end(), o.annexB.begin(), o.annexB.end());
        // When too much media is in flight, a delta frame is dropped instead of queued, while a
        // keyframe still goes out because decoding restarts from it. The frame ID has already been
        // used up, so the device sees a gap in the numbering.
        if (link_->mediaInFlight() >= HostLink::maxMediaInFlight && !o.keyframe) return;
        link_->sendMedia(
            std::move(message), o.keyframe, [] {}, [this] { ++sent_; });
    }

    // Handles whatever the device sends, over either transport. An RPC is parsed when it carries
    // the protobuf flag; requests other than the two keyframe kinds match no branch and are
    // ignored.
    void frame(VXFrame f) {
        auto request = f.channel == VXChannel::rpc && (f.flags & VXFrameFlags::protobuf)
                           ? VXRpcRequest::parse(f.payload)
                           : std::nullopt;
        // An explicit IDR request is met with a keyframe directly and counts neither as a refresh
        // nor as a fallback.
        if (request && request->second.as<VXRpcRequest::RequestKeyframeIDR>()) {
            encoder_->requestKeyframe();
        } else if (request && request->second.as<VXRpcRequest::RequestKeyframe>()) {
            // A device that still holds its references is repaired against one it acknowledged.
            if (encoder_->requestLTRRefresh()) {
                ++refreshes_;
            } else {
                // The encoder had no acknowledged reference to code against, so a keyframe is the
                // remaining way to repair the picture. The count lets the repair test allow for
                // these cases.
                ++fallbacks_;
                encoder_->requestKeyframe();
            }
        } else if (f.channel == VXChannel::inputCritical) {
            auto event = VXCriticalEvent::decode(f.payload);
            // Two layers are checked: decoding may fail, or succeed without yielding an event.
            // Either way nothing is recorded or acknowledged.
            if (!event || !*event) return;
            VXInputAck ack;
            ack.events.push_back(
                {(*event)->clientEventID, VXInputAckStatus::applied, MonoClock::nowUs()});
            ack.tHostUs = MonoClock::nowUs();
            {
                // Recorded before the acknowledgement is sent: the device may end its run on that
                // acknowledgement, and the test then reads critical() at once. The lock is
                // released before the send.
                std::lock_guard l(m_);
                critical_.push_back(**event);
            }
            link_->send(VXChannel::inputCritical, ack.encode(), VXFrameFlags::protobuf);
        } else if (f.channel == VXChannel::inputRealtime) {
            auto p = VXPointerEvent::parse(f.payload);
            if (!p) return;
            {
                std::lock_guard l(m_);
                // The datagram is dropped before it is recorded or acknowledged, which to the
                // device looks the same as a loss on the network.
                if (pointerUnanswered_ > 0) {
                    --pointerUnanswered_;
                    return;
                }
                // A repeat of the newest is applied once.
                if (pointer_.empty() || pointer_.back().seq != p->seq) pointer_.push_back(*p);
            }
            // As the host does, the newest pointer event applied rides on an acknowledgement.
            VXInputAck ack;
            // A repeat is acknowledged again although it is not recorded again, because the
            // acknowledgement of the first copy may be the one that was lost.
            ack.pointerSeq = p->seq;
            ack.tHostUs = MonoClock::nowUs();
            link_->send(VXChannel::inputCritical, ack.encode(), VXFrameFlags::protobuf);
        }
    }

    // Keeps the device's list as it came, for the tests, and translates frame IDs into the
    // encoder's own tokens. IDs without a token, such as those from before the latest keyframe,
    // are left out of the translation.
    void ltrAck(const std::vector<uint32_t>& ids) {
        std::vector<int64_t> tokens;
        {
            std::lock_guard l(m_);
            ltrAcks_.push_back(ids);
            for (uint32_t id : ids)
                if (auto it = tokens_.find(id); it != tokens_.end()) tokens.push_back(it->second);
        }
        // Called after the lock is released, because the encoder's output callback send() takes
        // the same non-recursive mutex.
        encoder_->acknowledgeLTR(tokens);
    }

    std::string display_;
    std::shared_ptr<QuicMediaServer> quic_;
    std::shared_ptr<LabServer> lab_;
    std::shared_ptr<HostLink> link_;
    std::unique_ptr<H264Encoder> encoder_;
    std::unique_ptr<X11ScreenGrabber> grabber_;
    std::atomic<uint32_t> frameID_{0};
    std::atomic<int64_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards the recorded input, the loss counter, the tokens, the acknowledgement lists and the
    // stall and stack timings, which are written from callbacks and read by the test. The plain
    // counters are atomics and need no lock.
    std::mutex m_;
    std::vector<VXCriticalEvent> critical_;
    std::vector<VXPointerEvent> pointer_;
    /// Pointer datagrams still to be taken for lost.
    int pointerUnanswered_ = 0;
    // Maps the ID of a frame sent since the latest keyframe to the token with which the encoder
    // knows it as a long-term reference.
    std::map<uint32_t, int64_t> tokens_;
    std::vector<std::vector<uint32_t>> ltrAcks_;
    std::atomic<int64_t> refreshes_{0};
    std::atomic<int64_t> fallbacks_{0};
    int64_t longestSilenceMs_ = 0;
    // Set while a stall is going on, empty otherwise.
    std::optional<uint64_t> stalledSinceUs_;
    uint64_t longestInStackUs_ = 0;
};

// Gives each test its own X server, one window covering the whole screen, and a Host capturing it.
// A test draws a pattern, adjusts the result of options(), passes it to run() and checks the
// outcome, the counters, the files written and what the host recorded.
class DeviceTest : public ::testing::Test {
protected:
    // A skip or failed assertion here keeps the test body from running, but GoogleTest still calls
    // TearDown(), where resetting a null pointer does nothing.
    void SetUp() override {
        if (!test::haveProgram("Xvfb")) GTEST_SKIP() << "no Xvfb";
        x_ = std::make_unique<test::XvfbServer>(kWidth, kHeight);
        ASSERT_TRUE(x_->ok());
        painter_ = std::make_unique<test::XPainter>(x_->display());
        ASSERT_TRUE(painter_->ok());
        window_ = painter_->window({0, 0, kWidth, kHeight}, 0x808080);
        // Drawn before the host exists, so the first captured frame already shows a pattern and
        // not the plain grey window.
        draw(1);
        host_ = std::make_unique<Host>(x_->display());
    }

    // Reverse order of creation: the host's grabber and the painter are clients of the X server,
    // so the server goes last.
    void TearDown() override {
        host_.reset();
        painter_.reset();
        x_.reset();
    }

    /// Puts test pattern `seed` on the screen; returns it as RGB.
    std::vector<uint8_t> draw(uint32_t seed) {
        auto bgrx = test::testPattern(kWidth, kHeight, seed);
        painter_->put(window_, {0, 0, kWidth, kHeight}, bgrx);
        painter_->sync();
        std::vector<uint8_t> rgb(size_t(kWidth) * kHeight * 3);
        // Swaps the channel order and drops the fourth byte. For pixel 1, held in bytes 4 to 7 of
        // the source, rgb[3], rgb[4] and rgb[5] come from bytes 6, 5 and 4.
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            rgb[i * 3] = bgrx[i * 4 + 2];
            rgb[i * 3 + 1] = bgrx[i * 4 + 1];
            rgb[i * 3 + 2] = bgrx[i * 4];
        }
        // Remembered as the picture expectScreen() compares with, so the latest draw() decides
        // what is expected.
        pattern_ = rgb;
        return rgb;
    }

    // Settings for a run that should succeed; tests then change what they need. The struct is
    // filled directly, not through parseDeviceOptions(), which refuses a host key together with
    // tcp. The state folder belongs to the test's temporary folder, so several runs in one test
    // share it.
    DeviceOptions options(DeviceOptions::Transport transport = DeviceOptions::Transport::quic) {
        DeviceOptions o;
        o.host = "127.0.0.1";
        o.transport = transport;
        o.port = transport == DeviceOptions::Transport::quic ? host_->quicPort() : host_->tcpPort();
        o.token = "tok";
        o.hostKey = VXSelfSignedIdentity::shortForm(host_->fingerprint());
        o.stateDir = dir_ / "state";
        o.png = dir_ / "screen.png";
        // A few frames: the newest has settled after the keyframe's first pass.
        o.frames = 10;
        o.timeoutSeconds = 20;
        return o;
    }

    struct Run {
        Device::Outcome outcome;
        Device::Counters counters;
        std::vector<std::string> lines;
    };

    Run run(DeviceOptions o) {
        Run r;
        std::mutex m;
        // One function takes both kinds of output. It locks because the device may write lines
        // from more than one thread.
        auto line = [&](const std::string& s) {
            std::lock_guard l(m);
            r.lines.push_back(s);
        };
        // Declared after the result and the mutex, so it is destroyed first and a line written
        // during its shutdown still finds both.
        Device device(std::move(o), line, line);
        r.outcome = device.run();
        r.counters = device.counters();
        return r;
    }

    // An assertion that fails in here returns from this helper alone; the calling test carries on.
    void expectScreen(const std::filesystem::path& png) {
        int w = 0, h = 0;
        auto rgb = device::readPNG(png, w, h);
        ASSERT_TRUE(rgb) << rgb.error();
        ASSERT_EQ(w, kWidth);
        ASSERT_EQ(h, kHeight);
        // Lossy coding and chroma conversion rule out an exact match. 35 dB means a mean squared
        // error of about 65025 / 10^3.5 = 20.6, or roughly 4.5 luma steps out of 255, while a
        // different pattern should fall far below.
        EXPECT_GE(lumaPSNR(*rgb, pattern_), 35.0);
    }

    test::TempDir dir_;
    std::unique_ptr<test::XvfbServer> x_;
    std::unique_ptr<test::XPainter> painter_;
    uint32_t window_ = 0;
    std::vector<uint8_t> pattern_;
    std::unique_ptr<Host> host_;
};

TEST_F(DeviceTest, QuicWithTheTokenSavesTheScreenAndAgainAfterItChanged) {
    // The host keeps running between the two runs, so the second device joins in the middle of a
    // stream. Both runs use the same file names, and the ffmpeg checks after the loop read the
    // dump as the second run left it.
    for (uint32_t seed : {1u, 2u}) {
        draw(seed);
        auto o = options();
        o.annexB = dir_ / "stream.h264";
        o.timing = true;
        auto r = run(o);
        ASSERT_TRUE(r.outcome.ok) << r.outcome.reason;
        expectScreen(*o.png);
        EXPECT_GE(r.counters.framesDecoded, 10);
        // A device joining a running stream has no reference to decode against, so it must have
        // asked for a keyframe at least once.
        EXPECT_GE(r.counters.keyframeRequests, 1);
        EXPECT_GE(r.counters.reports, 0);
        const auto timing = std::count_if(r.lines.begin(), r.lines.end(), [](const auto& l) {
            return l.starts_with("frame ") && l.find("decoded_us=") != std::string::npos;
        });
        EXPECT_GE(timing, 10);

        // The dump starts with an IDR behind its parameter sets, and decodes on its own.
        std::ifstream in(*o.annexB, std::ios::binary);
        Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto units = AnnexB::split(stream);
        // Sequence parameter set, picture parameter set and one picture are the least a decodable
        // stream needs: NAL types 7, 8 and 5. The check also protects the search below, which
        // starts at the third unit.
        ASSERT_GE(units.size(), 3u);
        EXPECT_EQ(AnnexB::h264Type(units[0]), 7);
        EXPECT_EQ(AnnexB::h264Type(units[1]), 8);
        // x264 puts an SEI of its own before its very first picture.
        const auto picture = std::find_if(units.begin() + 2, units.end(),
                                          [](const auto& u) { return AnnexB::h264Type(u) != 6; });
        ASSERT_NE(picture, units.end());
        EXPECT_EQ(AnnexB::h264Type(*picture), 5);
    }
    const std::string dump = test::shellQuote((dir_ / "stream.h264").string());
    if (test::haveProgram("ffmpeg")) {
        // With -xerror ffmpeg stops with a failing status on a decoding error, and its messages
        // are joined to the output so that a failure prints them.
        auto r = test::run("ffmpeg -v error -xerror -i " + dump + " -f null - 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
    }
    if (test::haveProgram("ffprobe")) {
        auto r = test::run("ffprobe -v error -select_streams v:0 -show_entries "
                           "stream=color_range,color_space,color_primaries -of default=nw=1 " +
                           dump);
        // The stream itself must say limited range and BT.709; without these tags a player has to
        // guess and may show wrong colours.
        EXPECT_EQ(r.out, "color_range=tv\ncolor_space=bt709\ncolor_primaries=bt709\n");
    }
}

TEST_F(DeviceTest, LabTcpTransportSavesTheScreen) {
    draw(3);
    auto o = options(DeviceOptions::Transport::tcp);
    o.nv12 = dir_ / "screen.nv12";
    auto r = run(o);
    ASSERT_TRUE(r.outcome.ok) << r.outcome.reason;
    expectScreen(*o.png);
    // The raw dump is the same picture as the PNG: planes in their places, chroma interleaved.
    auto nv12 = device::readNV12(*o.nv12, kWidth, kHeight);
    ASSERT_TRUE(nv12) << nv12.error();
    int w = 0, h = 0;
    // Exact equality is possible here, because PNG is lossless and both files should come from the
    // same decoded frame.
    EXPECT_EQ(device::toRGB(*nv12), *device::readPNG(*o.png, w, h));
    // A size that does not fit the file must be refused: 640x480 takes 640 * 480 * 3 / 2 = 460800
    // bytes, 640x478 would take 458880.
    EXPECT_FALSE(device::readNV12(*o.nv12, kWidth, kHeight - 2));
    EXPECT_EQ(r.counters.nacks, 0);
    EXPECT_EQ(r.counters.reports, 0) << "the lab transport has nothing to repair";
}

TEST_F(DeviceTest, AWrongHostKeyIsRefusedBeforeAnyMedia) {
    auto o = options();
    Bytes other = host_->fingerprint();
    // One changed byte is enough to make the pin belong to another host, while the token stays
    // right, so a refusal can come from the key alone.
    other[0] ^= 0xFF;
    o.hostKey = VXSelfSignedIdentity::shortForm(other);
    auto r = run(o);
    EXPECT_FALSE(r.outcome.ok);
    // Looks for part of the device's Portuguese message, so rewording that message breaks this
    // test.
    EXPECT_NE(r.outcome.reason.find("não é a fixada"), std::string::npos) << r.outcome.reason;
    EXPECT_TRUE(r.counters.hostKeyRefused);
    EXPECT_FALSE(r.counters.mediaSeen);
    // The temporary folder is new for each test, so a file here could only come from this run.
    EXPECT_FALSE(std::filesystem::exists(*o.png));
}

TEST_F(DeviceTest, AWrongTokenEndsDenied) {
    // The rest of options() stays valid, so the token is what gets the device denied on both
    // transports.
    for (auto transport : {DeviceOptions::Transport::quic, DeviceOptions::Transport::tcp}) {
        auto o = options(transport);
        o.token = "wrong";
        auto r = run(o);
        EXPECT_FALSE(r.outcome.ok);
        EXPECT_TRUE(r.counters.denied) << r.outcome.reason;
        EXPECT_FALSE(r.counters.mediaSeen);
    }
}

TEST_F(DeviceTest, ScriptedInputReachesTheHostAndEndsWhenAcknowledged) {
    auto o = options();
    // One frame and no picture file, so what remains to wait for is the scripted input.
    o.frames = 1;
    o.png.reset();
    o.commands = {"move 0.5 0.25", "tap 1 0", "key shift+a", "text olá", "move-by -3 40"};
    auto r = run(o);
    ASSERT_TRUE(r.outcome.ok) << r.outcome.reason;
    // Pointer events are not part of this count; they are acknowledged by sequence number instead.
    EXPECT_EQ(r.counters.inputApplied, 5); // button down, up, key down, up, text

    // The run ended once the host had the last pointer event too.
    auto pointer = host_->pointer();
    ASSERT_EQ(pointer.size(), 3u);
    // Fractions of the screen map to 0..65535: 0.5 gives 32767.5, rounded up to 32768, and 0.25
    // gives 16383.75, rounded to 16384. The tap at x = 1 below reaches the end of the range,
    // 65535.
    EXPECT_EQ(pointer[0].x, 32768);
    EXPECT_EQ(pointer[0].y, 16384);
    // The relative move after the critical events, with the next pointer sequence number: one
    // for the move, one for the tap's, then this one.
    EXPECT_EQ(pointer[2].kind, VXPointerEvent::Kind::moveRel);
    EXPECT_EQ(pointer[2].dx, -3);
    EXPECT_EQ(pointer[2].dy, 40);
    EXPECT_EQ(pointer[2].seq, 3u);
    auto critical = host_->critical();
    ASSERT_EQ(critical.size(), 5u);
    auto* button = critical[0].input.as<VXCriticalInput::Button>();
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->down);
    EXPECT_EQ(button->x, 65535u);
    auto* key = critical[2].input.as<VXCriticalInput::Key>();
    ASSERT_TRUE(key);
    // HID usage 0x04 is the letter A. Shift travels as a modifier bit on that key and not as a key
    // event of its own, which is why the events are two for the button, two for the key and one
    // for the text.
    EXPECT_EQ(key->hidUsage, 0x04u);
    EXPECT_EQ(key->modifiers, VXModifiers::shiftBit);
    auto* text = critical[4].input.as<VXCriticalInput::Text>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "olá");
}

TEST_F(DeviceTest, APointerMoveLostOnTheWayIsSentAgainBeforeTheRunEnds) {
    auto o = options();
    o.png.reset();
    o.frames = 1;
    o.commands = {"move-by 5 -5"};
    // Set before the run, so the first two datagrams carrying the move vanish and the device has
    // to send it a third time.
    host_->losePointer(2);
    auto r = run(o);
    ASSERT_TRUE(r.outcome.ok) << r.outcome.reason;
    const auto pointer = host_->pointer();
    // One recorded event shows both that the move arrived and that further repeats kept its
    // sequence number. A relative move counted twice would shift the pointer twice.
    ASSERT_EQ(pointer.size(), 1u);
    EXPECT_EQ(pointer[0].kind, VXPointerEvent::Kind::moveRel);
    EXPECT_EQ(pointer[0].dx, 5);
    EXPECT_EQ(pointer[0].dy, -5);
}

TEST_F(DeviceTest, DecodedReferencesAreAcknowledgedAndAGivenUpFrameIsRepairedWithoutAKeyframe) {
    auto o = options();
    // At 30 fps this takes at least 2.5 s. Giving up a frame every 0.4 s makes about six losses,
    // so the bound of three below leaves room for a slow machine, and the pattern drawn at 0.9 s
    // has time to settle.
    o.frames = 75;
    o.giveUpEverySeconds = 0.4;
    // The picture changes while frames are being given up and repaired.
    std::thread painter([this] {
        std::this_thread::sleep_for(900ms);
        draw(6);
    });
    auto r = run(o);
    // draw() writes pattern_ on the other thread, so the join must come before expectScreen()
    // reads it.
    painter.join();
    ASSERT_TRUE(r.outcome.ok) << r.outcome.reason;
    expectScreen(*o.png);
    const auto& c = r.counters;
    EXPECT_GE(c.framesGivenUp, 3);
    // Every frame given up (but perhaps the last) came back as a refresh against a reference the
    // device had acknowledged, unless the host found no acknowledged reference within reach: on
    // a loaded machine acknowledgements can come late, and the connect request itself may come
    // after the first keyframe was coded. (How many keyframes the session's start brings depends
    // on how late the opening requests come, so they are not counted here.)
    const int64_t keyframesOwed = host_->fallbacks() - 1;
    EXPECT_GE(c.recoveriesDecoded, 1);
    // One fallback is put down to the opening request, and the rest excuse one missing recovery
    // each. With 6 frames given up and 2 fallbacks, at least 6 - 1 - 1 = 4 recoveries are due;
    // with no fallback the allowance of -1 is raised to 0 and 5 are due.
    EXPECT_GE(c.recoveriesDecoded, c.framesGivenUp - 1 - std::max<int64_t>(keyframesOwed, 0));
    // A recovery frame exists only after the encoder granted a refresh, and some may be lost or
    // still under way when the run ends, so the host's count may be the higher one.
    EXPECT_GE(host_->refreshes(), c.recoveriesDecoded);

    // Every frame decoded was acknowledged once, in order, at most 32 to a datagram.
    const auto acks = host_->ltrAcks();
    EXPECT_EQ(int64_t(acks.size()), c.ltrAckDatagrams);
    std::vector<uint32_t> ids;
    for (const auto& list : acks) {
        EXPECT_GE(list.size(), 1u);
        EXPECT_LE(list.size(), VXLtrAck::maxFrames);
        ids.insert(ids.end(), list.begin(), list.end());
    }
    EXPECT_EQ(int64_t(ids.size()), c.ltrAcked);
    // The last frame may end the run before the tick that would acknowledge it.
    EXPECT_LE(c.ltrAcked, c.framesDecoded);
    EXPECT_GE(c.ltrAcked, c.framesDecoded - 1);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Sorted and without equal neighbours means strictly increasing, so no frame was acknowledged
    // twice, not even in two different datagrams.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST_F(DeviceTest, ASlowDecoderLeavesTheLinkAcknowledgingAndReporting) {
    // A busy machine took the decoder hundreds of milliseconds over a session's first keyframe.
    // Meanwhile the device must go on acknowledging the host's packets and sending its reports:
    // else the host takes it for gone (a stall, and a keyframe after it) and its media waits
    // inside the QUIC stack for acknowledgements that do not come.
    constexpr auto kSlow = 1500ms;
    auto o = options();
    // Delays the first decode, when the session has just begun and the host is already sending
    // media.
    o.slowFirstDecode = kSlow;
    auto r = run(o);
    ASSERT_TRUE(r.outcome.ok) << r.outcome.reason;
    expectScreen(*o.png);
    // Half the decoder's delay: a silence that long takes more than a busy machine's hiccup.
    const int64_t bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSlow).count() / 2;
    // The bound is 1500 / 2 = 750 ms. A device that did its network work on the decoding thread
    // would be silent for the full 1500 ms. A stall still open at the end of the run is counted
    // too.
    EXPECT_LT(host_->longestSilenceMs(), bound);
    EXPECT_LT(int64_t(host_->longestInStackUs() / 1000), bound);
}

// Without the host: the command line and the state folder.

TEST(DeviceOptionsTest, RefusesWhatCannotWork) {
    struct Case {
        std::vector<std::string> args;
        std::string error; // empty: accepted
    };
    // The short form needs four groups of four hex digits, so three groups are refused, while 64
    // digits pass as a whole fingerprint. Options that make sense with QUIC alone are refused with
    // tcp, and an option without its value is named in the error.
    const std::vector<Case> cases = {
        {{"--token", "t", "--host-key", "0123:4567:89ab:cdef"}, ""},
        {{"--host-key", "0123:4567:89ab"}, "--host-key"},
        {{"--host-key", std::string(64, 'a')}, ""},
        {{"--transport", "udp"}, "--transport deve ser quic ou tcp"},
        {{"--transport", "tcp"}, "--transport tcp precisa de --token"},
        {{"--transport", "tcp", "--token", "t", "--pair-code"}, "o pareamento precisa do QUIC"},
        {{"--transport", "tcp", "--token", "t", "--host-key", "0123:4567:89ab:cdef"},
         "--host-key não vale com --transport tcp"},
        {{"--rendezvous", "relay"}, ""},
        {{"--rendezvous", "sim"}, "--rendezvous deve ser auto, direct ou relay"},
        {{"--transport", "tcp", "--token", "t", "--rendezvous", "auto"},
         "--rendezvous precisa do QUIC"},
        {{"--port", "70000"}, "--port deve ser de 1 a 65535"},
        {{"--port", "0"}, "--port deve ser de 1 a 65535"},
        {{"--frames"}, "--frames precisa de um valor"},
        {{"--timeout", "0"}, "--timeout"},
        {{"--give-up-every", "3"}, ""},
        {{"--give-up-every", "0"}, "--give-up-every deve ser de 0.01 a 86400 segundos"},
        {{"--hide-stale", "200"}, ""},
        {{"--hide-stale", "0"}, "--hide-stale deve ser de 1 a 60000 ms"},
        {{"--trace", "rastros"}, ""},
        {{"--trace"}, "--trace precisa de um valor"},
        {{"--nv12", "tela.nv12"}, ""},
        {{"--nv12"}, "--nv12 precisa de um valor"},
        {{"--bogus"}, "argumento desconhecido: --bogus"},
    };
    for (const Case& c : cases) {
        auto o = device::parseDeviceOptions(c.args);
        if (c.error.empty()) {
            EXPECT_TRUE(o) << c.args[0] << ": " << o.error();
        } else {
            // An assertion and not an expectation, because the next line reads the error, which
            // exists only if parsing failed.
            ASSERT_FALSE(o) << c.args[0];
            // Matches a part of the message, so the table can hold just the option's name where
            // the full text does not matter.
            EXPECT_NE(o.error().find(c.error), std::string::npos) << o.error();
        }
    }
}

TEST(DeviceOptionsTest, HostKeysMatchByShortFormOrWholeFingerprint) {
    Bytes fingerprint(32);
    // The factor 17 is odd, so all 32 bytes differ even though the values wrap: i = 15 gives 256,
    // stored as 0. A byte read from the wrong place would therefore show.
    for (size_t i = 0; i < fingerprint.size(); ++i)
        fingerprint[i] = uint8_t(i * 17 + 1);
    const std::string shortForm = VXSelfSignedIdentity::shortForm(fingerprint);
    auto pin = device::parseHostKey(shortForm);
    ASSERT_TRUE(pin);
    EXPECT_TRUE(device::hostKeyMatches(*pin, fingerprint));
    EXPECT_TRUE(device::hostKeyMatches(*device::parseHostKey(hex(fingerprint)), fingerprint));
    Bytes other = fingerprint;
    // The short form has sixteen hex digits, eight bytes' worth. A single flipped bit in the
    // eighth byte must already break the match.
    other[7] ^= 1;
    EXPECT_FALSE(device::hostKeyMatches(*pin, other));
    // An empty pin must match nothing; otherwise a missing key would accept whichever host
    // answers.
    EXPECT_FALSE(device::hostKeyMatches({}, fingerprint));
}

TEST(DeviceOptionsTest, ScriptCommands) {
    using K = device::InputCommand::Kind;
    EXPECT_EQ(device::InputCommand::parse("tap 0.5 1")->kind, K::tap);
    EXPECT_EQ(device::InputCommand::parse("key ctrl+alt+enter")->hidUsage, 0x28u);
    EXPECT_EQ(device::InputCommand::parse("key ctrl+alt+enter")->modifiers,
              VXModifiers::controlBit | VXModifiers::optionBit);
    // One space separates the command from its text, and whatever follows is kept as typed, so the
    // second space belongs to the text.
    EXPECT_EQ(device::InputCommand::parse("text  two words")->text, " two words");
    EXPECT_EQ(device::InputCommand::parse("wait 20")->waitMs, 20u);
    EXPECT_EQ(device::InputCommand::parse("announce cursor.overlay.v1,files.v1")->capabilities,
              (std::vector<std::string>{"cursor.overlay.v1", "files.v1"}));
    EXPECT_TRUE(device::InputCommand::parse("announce")->capabilities.empty());
    EXPECT_EQ(device::InputCommand::parse(R"(report {"kind": "client_stats"})")->text,
              R"({"kind": "client_stats"})");
    EXPECT_EQ(device::InputCommand::parse("wake 00:11:22:aa:BB:ff")->mac,
              (Bytes{0x00, 0x11, 0x22, 0xaa, 0xbb, 0xff}));
    const auto hint = device::InputCommand::parse("hint touch 0.25 0.5 0.1 0.2");
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->kind, K::hint);
    EXPECT_EQ(hint->reason, VXFocusHint::Reason::touch);
    EXPECT_EQ(hint->h, 0.2);
    EXPECT_EQ(device::InputCommand::parse("hint clear")->reason, VXFocusHint::Reason::clear);
    // The ends of the signed 16-bit range, both accepted; the list below holds the first values
    // beyond them, 32768 and -32769.
    const auto by = device::InputCommand::parse("move-by -32768 32767");
    ASSERT_TRUE(by);
    EXPECT_EQ(by->kind, K::moveBy);
    EXPECT_EQ(by->dx, -32768);
    EXPECT_EQ(by->dy, 32767);
    const auto display = device::InputCommand::parse("display 4294967295");
    ASSERT_TRUE(display);
    EXPECT_EQ(display->kind, K::display);
    EXPECT_EQ(display->displayID, 4294967295u);
    // Mostly near misses: a coordinate above 1, a missing or surplus argument, a MAC address of
    // five bytes or with misplaced colons. The viewport starting at 0.5 with width 0.6 ends at
    // 1.1, past the right edge, and the touch hint has no width.
    for (const char* bad : {"tap 2 0",
                            "move 0.5",
                            "key hyper+a",
                            "key nope",
                            "wait",
                            "wait x",
                            "text",
                            "jump 1 2",
                            "",
                            "report",
                            "announce a b",
                            "wake",
                            "wake 00:11:22:33:44",
                            "wake 0011:22:33:44:55:6",
                            "wake zz:11:22:33:44:55",
                            "hint",
                            "hint viewport 0 0 1",
                            "hint viewport 0.5 0 0.6 1",
                            "hint touch 0 0 0 0.1",
                            "hint clear 0 0 1 1",
                            "hint zoom 0 0 1 1",
                            "move-by 1",
                            "move-by 1 x",
                            "move-by 0.5 0",
                            "move-by 32768 0",
                            "move-by 0 -32769",
                            "display",
                            "display -1",
                            "display x",
                            "display 1 2"})
        EXPECT_FALSE(device::InputCommand::parse(bad)) << bad;
}

TEST(DeviceOptionsTest, GestureAndSemanticCommands) {
    using K = device::InputCommand::Kind;
    // Goes through the whole list of gestures, so a gesture added there fails this test until its
    // name can be parsed back to the same value.
    for (VXSystemGesture g : vxSystemGestureAllCases) {
        const std::string name(device::gestureName(g));
        const auto c = device::InputCommand::parse("gesture " + name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(c->kind, K::gesture);
        EXPECT_EQ(c->gesture, g);
    }
    const auto press = device::InputCommand::parse("press 12");
    ASSERT_TRUE(press);
    EXPECT_EQ(press->kind, K::press);
    EXPECT_EQ(press->element, 12u);
    // The generation is optional: left out, it stays unset instead of becoming 0, which would be a
    // number like any other.
    EXPECT_FALSE(press->generation);
    const auto focus = device::InputCommand::parse("focus 3 4294967295");
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->kind, K::focus);
    EXPECT_EQ(focus->generation, 4294967295u);
    const auto at = device::InputCommand::parse("press-at 0.25 1");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->kind, K::pressAt);
    EXPECT_EQ(at->y, 1.0);
    // Here too the limits are tested one step beyond: the largest generation accepted above is
    // 4294967295, and 4294967296 no longer fits 32 bits.
    for (const char* bad :
         {"gesture", "gesture showdesktop", "gesture spaceLeft spaceRight", "press", "press -1",
          "press x", "press 1 2 3", "focus 1 4294967296", "press-at 0.5", "press-at 2 0"})
        EXPECT_FALSE(device::InputCommand::parse(bad)) << bad;
}

TEST(FocusReceiverTest, FramesGoOnceWholeWithoutAKeyframeAndNothingOlderAfterThem) {
    // Builds a payload and cuts it into datagrams, returning both. The bytes depend on the frame
    // ID and the position, so parts that are swapped or taken from another frame change the
    // result.
    auto cut = [](uint32_t frameID, size_t bytes, uint8_t stream = VXMediaHeader::focusStream) {
        Bytes payload(bytes);
        for (size_t i = 0; i < bytes; ++i)
            payload[i] = uint8_t(frameID * 31 + i);
        // The limit of 100 bytes covers the header as well, which is why 200 payload bytes need
        // three datagrams and not two.
        auto packets = VXMediaPacketizer::packetize(stream, frameID, 1000 + frameID,
                                                    VXMediaHeader::focus, payload, 100);
        std::vector<Bytes> out;
        for (size_t i = 0; i < packets->size(); ++i)
            out.emplace_back((*packets)[i].begin(), (*packets)[i].end());
        return std::pair{payload, out};
    };
    device::FocusReceiver r;
    const auto [one, oneParts] = cut(1, 200);    // 3 datagrams
    const auto [two, twoParts] = cut(2, 150);    // 2 datagrams
    const auto [three, threeParts] = cut(3, 70); // 1 datagram
    // Out of order, a datagram twice, and another stream between them.
    EXPECT_FALSE(r.push(oneParts[2]));
    // If a repeat counted as a new part, the third part counted would be oneParts[0] and the frame
    // would be reported complete with its middle missing.
    EXPECT_FALSE(r.push(oneParts[2]));
    // The same frame ID on the video stream must not mix with the focus frame being put together.
    EXPECT_FALSE(r.push(cut(1, 10, VXMediaHeader::videoStream).second[0]));
    EXPECT_FALSE(r.push(oneParts[0]));
    auto done = r.push(oneParts[1]);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frameID, 1u);
    EXPECT_EQ(done->captureTsUs, 1001u);
    EXPECT_EQ(done->payload, one);
    // Frame 2 is still missing a part when frame 3 completes: it is given up, and its last
    // datagram changes nothing afterwards.
    EXPECT_FALSE(r.push(twoParts[0]));
    done = r.push(threeParts[0]);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->payload, three);
    // Frame 1 was delivered and frame 3 completed, so frame 2 is the single loss.
    EXPECT_EQ(r.framesGivenUp(), 1);
    // Late datagrams of a delivered frame and of one given up are both ignored; accepting them
    // could bring an older picture back after a newer one.
    EXPECT_FALSE(r.push(oneParts[0]));
    EXPECT_FALSE(r.push(twoParts.back()));
}

TEST(DeviceStateTest, KeyIsKeptPrivateAndRefusedWhenOthersCanRead) {
    test::TempDir dir;
    device::DeviceState state(dir / "state");
    // The argument says whether a missing key may be created: false just looks, true makes one.
    EXPECT_FALSE(state.deviceKey(false)) << "no key before pairing";
    auto key = state.deviceKey(true);
    ASSERT_TRUE(key) << key.error();
    struct stat st {};
    ASSERT_EQ(stat((dir / "state").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode. The folder must be open to its owner
    // alone, and the key file below must also lack the execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir / "state" / "device.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto again = state.deviceKey(false);
    ASSERT_TRUE(again);
    // Asking again returns the stored key rather than a new one, so the device keeps its identity.
    EXPECT_EQ(again->publicKey, key->publicKey);

    // Nothing is paired until savePairedHost() is called, and holding a device key does not change
    // that.
    EXPECT_FALSE(state.pairedHost());
    Bytes fingerprint(32, 0xAB);
    ASSERT_TRUE(state.savePairedHost(fingerprint));
    EXPECT_EQ(state.pairedHost(), fingerprint);

    // Opens the key file for reading by group and others. The key must then be refused even though
    // its content is intact, and the error must name the command that puts the mode right.
    chmod((dir / "state" / "device.key").c_str(), 0644);
    auto refused = state.deviceKey(false);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("chmod 600"), std::string::npos);
}

} // namespace
} // namespace vx
