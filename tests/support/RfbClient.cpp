/*
 * Speaks the viewer's side of RFB 3.8 and keeps a copy of the server's framebuffer. RfbSession
 * does no I/O: feed() buffers bytes and calls step() until a message is incomplete, while replies
 * collect in out_ for takeOutput(). RfbConnection owns a loopback TCP socket and a thread that
 * receives, feeds the session under sessionLock_ and sends the replies. Each finished update
 * queues the request for the next one, which keeps the exchange going. A protocol error is final
 * for the session.
 */
#include "support/RfbClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/MonoClock.h"

namespace vx::test {

namespace {

// Protocol integers are big-endian: the bytes 0x02 0x80 read as 640.
uint16_t u16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
uint32_t u32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, uint16_t(v >> 16));
    put16(out, uint16_t(v));
}
// A compressed pixel of the format asked for: the three low bytes of 0x00RRGGBB, least
// significant first.
uint32_t cpixel(const uint8_t* p) {
    // The bytes 0x33 0x22 0x11 give 0x00112233. Only three bytes are read, so this also serves raw
    // pixels, whose fourth byte is padding.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

constexpr int kTile = 64;

} // namespace

RfbSession::RfbSession(Limits limits) : limits_(limits), zlib_(std::make_unique<z_stream_s>()) {}

RfbSession::~RfbSession() {
    // inflateEnd is due only after a successful inflateInit, which waits for the first ZRLE
    // rectangle.
    if (zlibStarted_) inflateEnd(zlib_.get());
}

std::vector<uint8_t> RfbSession::takeOutput() {
    std::vector<uint8_t> out;
    // The swap empties out_, so each reply byte is handed out once.
    out.swap(out_);
    return out;
}

std::expected<void, std::string> RfbSession::fail(std::string why) {
    state_ = State::dead;
    in_.clear();
    at_ = 0;
    return std::unexpected(std::move(why));
}

std::expected<void, std::string> RfbSession::feed(std::span<const uint8_t> bytes) {
    if (state_ == State::dead) return std::unexpected(std::string("the session already failed"));
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    // step() returns true after making progress, false when it needs more bytes, and an error that
    // ends the session.
    for (;;) {
        auto more = step();
        if (!more) return fail(more.error());
        if (!*more) break;
    }
    // Keep only what is still to be read.
    if (at_ > 0) {
        // Consumed bytes are erased once per feed, not once per message, so the rest of the buffer
        // is moved at most once.
        in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(at_));
        at_ = 0;
    }
    return {};
}

// Asks for the whole framebuffer. An incremental request at 640x480 is the ten bytes 3, 1, 0, 0,
// 0, 0, 2, 128, 1, 224.
void RfbSession::requestUpdate(bool incremental) {
    out_.push_back(3);
    out_.push_back(incremental ? 1 : 0);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, uint16_t(width_));
    put16(out_, uint16_t(height_));
}

// Runs once, when ServerInit is complete. The pixel format must go out before the first update
// request, because the decoders read only that layout.
void RfbSession::sendInitialRequests() {
    // SetPixelFormat: 32 bits a pixel, depth 24, little-endian true colour, 0x00RRGGBB.
    out_.insert(out_.end(), {0, 0, 0, 0, 32, 24, 0, 1});
    put16(out_, 255);
    put16(out_, 255);
    put16(out_, 255);
    // The shifts for red, green and blue, then three bytes of padding.
    out_.insert(out_.end(), {16, 8, 0, 0, 0, 0});
    // SetEncodings, the most compact first.
    out_.insert(out_.end(), {2, 0});
    const int32_t encodings[] = {encodingZRLE, encodingCopyRect, encodingRaw};
    put16(out_, uint16_t(std::size(encodings)));
    for (int32_t e : encodings)
        put32(out_, uint32_t(e));
    // The first request is not incremental: the local framebuffer is still all zero and needs the
    // full picture.
    requestUpdate(false);
}

// Handles one piece of the stream, starting at at_. Each case checks that enough bytes are there
// before it reads them and moves at_ only past what it has used, so a piece that is cut off is
// parsed again from its start on the next feed.
std::expected<bool, std::string> RfbSession::step() {
    const size_t have = in_.size() - at_;
    const uint8_t* p = in_.data() + at_;
    switch (state_) {
    case State::version: {
        if (have < 12) return false;
        int major = 0, minor = 0;
        // The copy gives sscanf a terminated string, which the input buffer is not.
        const std::string text(reinterpret_cast<const char*>(p), 12);
        if (text.compare(0, 4, "RFB ") != 0 || text[7] != '.' || text[11] != '\n' ||
            std::sscanf(text.c_str() + 4, "%3d.%3d", &major, &minor) != 2)
            return std::unexpected(std::string("not an RFB server"));
        // 3.7 is refused, while 3.8 and anything newer, such as 4.0, get the same 3.8 reply.
        if (major < 3 || (major == 3 && minor < 8))
            return std::unexpected("the server speaks RFB " + std::to_string(major) + "." +
                                   std::to_string(minor) + ", older than 3.8");
        const char reply[] = "RFB 003.008\n";
        // Twelve bytes, leaving out the literal's terminating zero.
        out_.insert(out_.end(), reply, reply + 12);
        at_ += 12;
        state_ = State::securityTypes;
        return true;
    }
    case State::securityTypes: {
        if (have < 1) return false;
        const size_t count = p[0];
        // No types at all means the server refuses. Its reason follows in the same form as after a
        // failed security result, so both share one state.
        if (count == 0) {
            at_ += 1;
            state_ = State::securityFailure;
            return true;
        }
        if (have < 1 + count) return false;
        // Type 1 is None, the one type this client can answer.
        if (std::find(p + 1, p + 1 + count, uint8_t(1)) == p + 1 + count)
            return std::unexpected(std::string("the server does not offer security type None"));
        out_.push_back(1);
        at_ += 1 + count;
        state_ = State::securityResult;
        return true;
    }
    case State::securityResult: {
        if (have < 4) return false;
        const uint32_t result = u32(p);
        at_ += 4;
        if (result != 0) {
            state_ = State::securityFailure;
            return true;
        }
        out_.push_back(1); // ClientInit: share the desktop with other viewers
        state_ = State::serverInit;
        return true;
    }
    case State::securityFailure: {
        if (have < 4) return false;
        const uint32_t length = u32(p);
        // The length is checked before waiting for the text, so a bogus value cannot make the
        // session buffer without limit.
        if (length > limits_.maxBlock)
            return std::unexpected(std::string("the server refused, with an oversized reason"));
        if (have < 4 + size_t(length)) return false;
        return std::unexpected("the server refused: " +
                               std::string(reinterpret_cast<const char*>(p + 4), length));
    }
    case State::serverInit: {
        // The fixed part is width, height, 16 bytes of pixel format and the name length at offset
        // 20. The server's format is skipped because sendInitialRequests() replaces it.
        if (have < 24) return false;
        const int w = u16(p), h = u16(p + 2);
        const uint32_t length = u32(p + 20);
        if (w < 1 || h < 1 || w > limits_.maxWidth || h > limits_.maxHeight)
            return std::unexpected("unusable framebuffer size " + std::to_string(w) + "x" +
                                   std::to_string(h));
        if (length > limits_.maxBlock)
            return std::unexpected(std::string("oversized desktop name"));
        if (have < 24 + size_t(length)) return false;
        width_ = w;
        height_ = h;
        name_.assign(reinterpret_cast<const char*>(p + 24), length);
        // Rectangles are checked against width_ and height_ before they are written, so the buffer
        // has to match these two exactly.
        fb_.assign(size_t(w) * size_t(h), 0);
        at_ += 24 + length;
        state_ = State::normal;
        sendInitialRequests();
        return true;
    }
    case State::normal: {
        if (have < 1) return false;
        switch (p[0]) {
        case 0: // FramebufferUpdate
            if (have < 4) return false;
            rectsLeft_ = u16(p + 2);
            at_ += 4;
            if (onUpdateBegin) onUpdateBegin();
            // An empty update still counts and asks for the next one; without a new request the
            // server would have nothing to answer.
            if (rectsLeft_ == 0) {
                ++updates_;
                requestUpdate(true);
                if (onUpdateEnd) onUpdateEnd();
            } else {
                state_ = State::rect;
            }
            return true;
        case 2: // Bell
            at_ += 1;
            return true;
        case 3: // ServerCutText
            if (have < 8) return false;
            cutTextLeft_ = u32(p + 4);
            at_ += 8;
            state_ = State::cutText;
            return true;
        default:
            return std::unexpected("unexpected server message type " + std::to_string(p[0]));
        }
    }
    // Clipboard text is thrown away as it arrives, so it needs no size limit: with 10000 bytes
    // announced and 4096 at hand, 5904 stay to be skipped.
    case State::cutText: {
        if (cutTextLeft_ == 0) {
            state_ = State::normal;
            return true;
        }
        if (have == 0) return false;
        const size_t skip = size_t(std::min<uint64_t>(have, cutTextLeft_));
        at_ += skip;
        cutTextLeft_ -= skip;
        return true;
    }
    case State::rect: {
        if (have < 12) return false;
        const int x = u16(p), y = u16(p + 2), w = u16(p + 4), h = u16(p + 6);
        const int32_t encoding = int32_t(u32(p + 8));
        // The four values are 16-bit, so the sums cannot overflow an int.
        if (x + w > width_ || y + h > height_)
            return std::unexpected("rectangle " + std::to_string(w) + "x" + std::to_string(h) +
                                   "+" + std::to_string(x) + "+" + std::to_string(y) +
                                   " outside the framebuffer");
        size_t used = 12;
        if (encoding == encodingRaw) {
            const size_t size = size_t(w) * size_t(h) * 4;
            // A raw rectangle is decoded only when it is complete; one of 1920x1080 waits for
            // 8294400 bytes of pixels.
            if (have < 12 + size) return false;
            const uint8_t* src = p + 12;
            for (int row = 0; row < h; ++row) {
                uint32_t* dst = &fb_[size_t(y + row) * size_t(width_) + size_t(x)];
                for (int col = 0; col < w; ++col, src += 4)
                    dst[col] = cpixel(src);
            }
            used += size;
        } else if (encoding == encodingCopyRect) {
            if (have < 16) return false;
            const int sx = u16(p + 12), sy = u16(p + 14);
            if (sx + w > width_ || sy + h > height_)
                return std::unexpected(std::string("copy source outside the framebuffer"));
            // Rows in the order that reads each source row before it is overwritten.
            const bool down = sy < y;
            // Moving three rows from y 0 to y 1 copies rows 2, 1, 0; going upwards starts at row
            // 0. With equal y the overlap lies within a row, which memmove handles.
            for (int i = 0; i < h; ++i) {
                const int row = down ? h - 1 - i : i;
                std::memmove(&fb_[size_t(y + row) * size_t(width_) + size_t(x)],
                             &fb_[size_t(sy + row) * size_t(width_) + size_t(sx)],
                             size_t(w) * sizeof(uint32_t));
            }
            used += 4;
        } else if (encoding == encodingZRLE) {
            if (have < 16) return false;
            const uint32_t length = u32(p + 12);
            if (length > limits_.maxBlock)
                return std::unexpected(std::string("oversized ZRLE rectangle"));
            if (have < 16 + size_t(length)) return false;
            if (auto ok = decodeZRLE(x, y, w, h, p + 16, length); !ok)
                return std::unexpected(ok.error());
            used += 4 + length;
        } else {
            return std::unexpected("unexpected encoding " + std::to_string(encoding));
        }
        at_ += used;
        // The state, the counter and the next request are all settled before onUpdateEnd runs, so
        // the callback sees a finished update.
        if (--rectsLeft_ == 0) {
            state_ = State::normal;
            ++updates_;
            requestUpdate(true);
            if (onUpdateEnd) onUpdateEnd();
        }
        return true;
    }
    case State::dead:
        return false;
    }
    return false;
}

// All ZRLE rectangles of a session form one zlib stream, and later ones may refer back to earlier
// data. The inflater is therefore started once and never reset between rectangles, and none may be
// skipped.
std::expected<void, std::string> RfbSession::decodeZRLE(int x, int y, int w, int h,
                                                        const uint8_t* data, size_t size) {
    if (!zlibStarted_) {
        *zlib_ = {};
        if (inflateInit(zlib_.get()) != Z_OK) return std::unexpected(std::string("zlib failed"));
        zlibStarted_ = true;
    }
    // No tile takes more than four bytes a pixel plus its palette.
    const size_t tiles = size_t((w + kTile - 1) / kTile) * size_t((h + kTile - 1) / kTile);
    // The subencoding byte and up to 127 palette entries are added per tile. For 100x70 there are
    // 2 x 2 tiles, so the bound is 28000 + 4 x 382 + 1 = 29529. The last byte is spare: valid data
    // never reaches it, so a full buffer means too much data.
    const size_t bound = size_t(w) * size_t(h) * 4 + tiles * (1 + 127 * 3) + 1;
    if (inflated_.size() < bound) inflated_.resize(bound);
    z_stream_s& z = *zlib_;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = inflated_.data();
    z.avail_out = uInt(bound);
    while (z.avail_in > 0 && z.avail_out > 0) {
        const int r = inflate(&z, Z_SYNC_FLUSH);
        // No progress was possible; the check after the loop decides whether that is an error.
        if (r == Z_BUF_ERROR) break;
        // Z_STREAM_END is refused too, since the stream has to go on into the next rectangle.
        if (r != Z_OK) return std::unexpected(std::string("ZRLE data does not inflate"));
    }
    if (z.avail_in > 0 || z.avail_out == 0)
        return std::unexpected(std::string("ZRLE rectangle inflates past its size"));
    return decodeTiles(x, y, w, h, bound - z.avail_out);
}

// Walks the tiles left to right and top to bottom, each starting with a byte that selects its
// coding: 0 raw, 1 one colour, 2 to 16 packed palette indexes, 128 plain runs, 130 to 255 runs
// with a palette. pos never passes end, so end - pos cannot wrap and each read is checked against
// it first.
std::expected<void, std::string> RfbSession::decodeTiles(int x0, int y0, int w, int h, size_t end) {
    const uint8_t* d = inflated_.data();
    size_t pos = 0;
    auto shortData = [] { return std::unexpected(std::string("ZRLE data ends inside a tile")); };
    // Shared by all tiles; entries left from an earlier tile stay out of reach because indexes are
    // checked against the current colour count.
    std::array<uint32_t, 128> palette{};
    for (int ty = 0; ty < h; ty += kTile) {
        for (int tx = 0; tx < w; tx += kTile) {
            // Tiles at the right and bottom edges are cut: a width of 100 gives 64 and then 36.
            const int tw = std::min(kTile, w - tx), th = std::min(kTile, h - ty);
            const size_t pixels = size_t(tw) * size_t(th);
            uint32_t* origin = &fb_[size_t(y0 + ty) * size_t(width_) + size_t(x0 + tx)];
            // Turns a position counted within the tile into a framebuffer pixel. In a tile 36
            // wide, position 40 is row 1, column 4.
            auto at = [&](size_t i) -> uint32_t& {
                return origin[(i / size_t(tw)) * size_t(width_) + i % size_t(tw)];
            };
            if (pos >= end) return shortData();
            const int sub = d[pos++];
            if (sub == 0) {
                if (end - pos < pixels * 3) return shortData();
                for (size_t i = 0; i < pixels; ++i, pos += 3)
                    at(i) = cpixel(d + pos);
            } else if (sub == 1) {
                if (end - pos < 3) return shortData();
                const uint32_t c = cpixel(d + pos);
                pos += 3;
                for (int row = 0; row < th; ++row)
                    std::fill_n(origin + size_t(row) * size_t(width_), tw, c);
            } else if (sub <= 16) {
                const size_t colours = size_t(sub);
                if (end - pos < colours * 3) return shortData();
                for (size_t i = 0; i < colours; ++i, pos += 3)
                    palette[i] = cpixel(d + pos);
                const int bits = colours == 2 ? 1 : colours <= 4 ? 2 : 4;
                // Each row is padded to a whole byte: 35 pixels of 2 bits are 70 bits, stored in 9
                // bytes.
                const size_t rowBytes = (size_t(tw) * size_t(bits) + 7) / 8;
                if (end - pos < rowBytes * size_t(th)) return shortData();
                for (int row = 0; row < th; ++row) {
                    const uint8_t* r = d + pos + size_t(row) * rowBytes;
                    for (int col = 0; col < tw; ++col) {
                        const size_t bit = size_t(col) * size_t(bits);
                        // The leftmost pixel sits in the highest bits. With 2 bits a pixel, column
                        // 1 starts at bit 2 and is shifted down by 8 - 2 - 2 = 4.
                        const size_t index =
                            (r[bit / 8] >> (8 - bits - int(bit % 8))) & ((1u << bits) - 1);
                        // Possible because the bit width is rounded up: 3 colours use 2 bits,
                        // which can also hold index 3.
                        if (index >= colours)
                            return std::unexpected(std::string("ZRLE palette index out of range"));
                        origin[size_t(row) * size_t(width_) + size_t(col)] = palette[index];
                    }
                }
                pos += rowBytes * size_t(th);
            } else if (sub == 128 || sub >= 130) {
                const size_t colours = sub == 128 ? 0 : size_t(sub - 128);
                if (end - pos < colours * 3) return shortData();
                for (size_t i = 0; i < colours; ++i, pos += 3)
                    palette[i] = cpixel(d + pos);
                size_t i = 0;
                while (i < pixels) {
                    uint32_t c = 0;
                    bool run = true;
                    if (sub == 128) {
                        if (end - pos < 3) return shortData();
                        c = cpixel(d + pos);
                        pos += 3;
                    } else {
                        if (pos >= end) return shortData();
                        // The top bit announces a run length and the other seven are the index:
                        // 0x83 is a run of colour 3, 0x03 a single pixel of it.
                        const size_t index = d[pos] & 127u;
                        run = (d[pos] & 128) != 0;
                        ++pos;
                        if (index >= colours)
                            return std::unexpected(std::string("ZRLE palette index out of range"));
                        c = palette[index];
                    }
                    // The length is one more than the sum of its bytes, and a byte of 255 means
                    // another follows: 255, 10 gives 1 + 255 + 10 = 266.
                    size_t length = 1;
                    if (run) {
                        for (;;) {
                            if (pos >= end) return shortData();
                            const uint8_t b = d[pos++];
                            length += b;
                            if (b != 255) break;
                            // Stops a long chain of 255s as soon as it exceeds the tile.
                            if (length > pixels)
                                return std::unexpected(std::string("ZRLE run past its tile"));
                        }
                    }
                    // A run may continue from one row into the next, but not into the next tile.
                    if (length > pixels - i)
                        return std::unexpected(std::string("ZRLE run past its tile"));
                    for (size_t k = 0; k < length; ++k)
                        at(i + k) = c;
                    i += length;
                }
            } else {
                return std::unexpected("unknown ZRLE subencoding " + std::to_string(sub));
            }
        }
    }
    // Leftover bytes mean that the data and the tile sizes disagree, so the picture cannot be
    // relied on.
    if (pos != end) return std::unexpected(std::string("ZRLE data longer than its tiles"));
    return {};
}

// ---------------------------------------------------------------------------------------------

RfbConnection::~RfbConnection() {
    stop();
}

// Returns once the first update is decoded, or on failure or timeout. After an error, the
// descriptors and a running reader stay until stop(), which the destructor also calls. onUpdate
// has to be set before this, as the reader may call it at once.
std::expected<void, std::string> RfbConnection::start(uint16_t port, int timeoutMs) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
        return std::unexpected(std::string("no socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return std::unexpected(std::string("connect: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reader_ = std::thread([this] { read(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ready_ && !failed_ && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Failure is tested first, so a connection that breaks right after its first update is still
    // reported as an error.
    if (failed_) return std::unexpected(error_);
    if (!ready_) return std::unexpected(std::string("no first update in time"));
    return {};
}

// The byte in the pipe wakes the reader from poll. It is joined before the descriptors are closed,
// so it cannot use a closed or reused one, and the -1 makes a second call harmless.
void RfbConnection::stop() {
    if (reader_.joinable()) {
        const char b = 0;
        (void)!::write(wake_[1], &b, 1);
        reader_.join();
    }
    for (int* fd : {&fd_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

// The kernel's own count, which includes bytes the reader has not fetched yet; 0 without a usable
// socket.
uint64_t RfbConnection::bytesReceived() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return 0;
    return info.tcpi_bytes_received;
}

// The lock keeps the copy from overlapping a feed, but an update spread over several feeds may be
// only partly drawn in it.
std::vector<uint32_t> RfbConnection::framebufferCopy() const {
    std::lock_guard hold(sessionLock_);
    return session_.framebuffer();
}

std::string RfbConnection::error() const {
    return failed_ ? error_ : std::string();
}

void RfbConnection::read() {
    std::vector<uint8_t> buffer(256 * 1024);
    Update update;
    uint64_t chunkUs = 0;
    // Stamped with the arrival of the chunk that completed the update's header; an update that
    // fits in one chunk gets the same first and last time.
    session_.onUpdateBegin = [&] { update.firstByteUs = chunkUs; };
    session_.onUpdateEnd = [&] {
        update.lastByteUs = chunkUs;
        update.decodedUs = MonoClock::nowUs();
        ready_ = true;
        // This runs inside feed() with sessionLock_ held, so the callback should read the session
        // it is given and not call framebufferCopy(), which takes the same lock.
        if (onUpdate) onUpdate(session_, update);
    };
    auto end = [&](std::string why) {
        // The text is stored before the flag is raised, because other threads read error_ once
        // they see failed_.
        error_ = std::move(why);
        failed_ = true;
    };
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return end(std::string("poll: ") + std::strerror(errno));
        }
        // A stop request wins over waiting data and ends the thread without an error.
        if (fds[1].revents) return;
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n == 0) return end("the server closed the connection");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return end(std::string("recv: ") + std::strerror(errno));
        }
        // Taken before the lock, so time spent waiting for a framebuffer copy does not count as
        // arrival time.
        chunkUs = MonoClock::nowUs();
        std::unique_lock hold(sessionLock_);
        if (auto ok = session_.feed({buffer.data(), size_t(n)}); !ok) return end(ok.error());
        const std::vector<uint8_t> out = session_.takeOutput();
        // Released before sending, so a slow server does not hold up framebufferCopy().
        hold.unlock();
        size_t sent = 0;
        // send may accept only part of the replies, so the loop goes on from where it stopped.
        while (sent < out.size()) {
            const ssize_t s = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (s < 0 && errno == EINTR) continue;
            if (s <= 0) return end(std::string("send: ") + std::strerror(errno));
            sent += size_t(s);
        }
    }
}

} // namespace vx::test
