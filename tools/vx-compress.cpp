// vx-compress: the region codecs of delta frames on standard input and output.
//
//   vx-compress encode lz4|lzfse         compress standard input
//   vx-compress decode lz4|lzfse SIZE    decompress standard input to exactly SIZE bytes
//
// Exits with status 1 and a message on standard error when the arguments or the input are
// invalid; nothing is written to standard output then.

#include <charconv>
#include <cstdio>
#include <string_view>

#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"

namespace {

using vx::Bytes;

constexpr size_t kMaxSize = size_t(1) << 31;

int fail(const char* message) {
    std::fprintf(stderr, "vx-compress: %s\n", message);
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: vx-compress encode lz4|lzfse\n"
                         "       vx-compress decode lz4|lzfse SIZE\n");
    return 1;
}

bool readAll(Bytes& out) {
    uint8_t buf[65536];
    while (size_t n = std::fread(buf, 1, sizeof buf, stdin)) {
        if (out.size() + n > kMaxSize) return false;
        out.insert(out.end(), buf, buf + n);
    }
    return !std::ferror(stdin);
}

int writeAll(vx::ByteSpan bytes) {
    if ((!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) ||
        std::fflush(stdout) != 0)
        return fail("cannot write standard output");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string_view verb = argv[1], codec = argv[2];
    bool lz4 = codec == "lz4";
    if (!lz4 && codec != "lzfse") return usage();

    size_t size = 0;
    if (verb == "decode") {
        if (argc != 4) return usage();
        std::string_view text = argv[3];
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
        if (ec != std::errc() || end != text.data() + text.size() || size > kMaxSize)
            return fail("SIZE must be a byte count of at most 2147483648");
    } else if (verb != "encode" || argc != 3) {
        return usage();
    }

    Bytes in;
    if (!readAll(in)) return fail("cannot read standard input, or it is larger than 2 GiB");

    if (verb == "encode") {
        Bytes out(lz4 ? vx::lz4EncodeBound(in.size()) : vx::lzfseEncodeBound(in.size()));
        auto n = lz4 ? vx::lz4Encode(in, out) : vx::lzfseEncode(in, out);
        if (!n) return fail("input too large to compress");
        return writeAll(vx::ByteSpan(out).first(*n));
    }
    Bytes out(size);
    if (!(lz4 ? vx::lz4Decode(in, out) : vx::lzfseDecode(in, out)))
        return fail(lz4 ? "invalid LZ4 block, or it does not inflate to SIZE bytes"
                        : "invalid LZFSE stream, or it does not inflate to SIZE bytes");
    return writeAll(out);
}
