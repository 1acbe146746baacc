/*
 * Runs outside programs through the shell and collects their exit status and output by way of
 * files in a TempDir, which disappears when the call returns. The other helpers build on that:
 * readQRCode() writes a picture out and lets run() start zbarimg on it, and shellQuote() guards
 * the paths put into command lines. The rest make or pick apart test data: seeded bytes,
 * hexadecimal literals, repeated text and GoogleTest output.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "base/Hex.h"

namespace vx::test {

CommandResult run(const std::string& command, std::string_view input) {
    CommandResult result;
    TempDir dir;
    auto inPath = dir / "stdin";
    auto outPath = dir / "stdout";
    // Input and output go through files, not pipes, so a command that writes much before it reads
    // cannot block against this process.
    writeFile(inPath, ByteSpan(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    // The parentheses make the redirections cover the whole command; without them they would bind
    // only to the last part of a pipeline or list. A redirection inside the command still takes
    // precedence.
    std::string full =
        "(" + command + ") <" + shellQuote(inPath.string()) + " >" + shellQuote(outPath.string());
    int rc = std::system(full.c_str());
    if (rc == -1) return result;
    // Death by a signal is reported as the shell does it: signal 9 gives 137.
    result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    Bytes out = readFile(outPath);
    result.out.assign(out.begin(), out.end());
    return result;
}

std::vector<CommandResult> runAll(const std::vector<Command>& commands) {
    std::vector<CommandResult> results(commands.size());
    TempDir dir;
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string n = std::to_string(i);
        const Command& c = commands[i];
        writeFile(dir / ("in." + n),
                  ByteSpan(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size()));
        // Each command runs in a subshell, so an `exit` or `cd` in it does not affect the ones
        // after it. Its status goes to a file of its own, because the script's own exit status
        // could tell only about the last line.
        script += "(" + c.command + ") <" + shellQuote((dir / ("in." + n)).string()) + " >" +
                  shellQuote((dir / ("out." + n)).string()) + "; echo $? >" +
                  shellQuote((dir / ("status." + n)).string()) + "\n";
    }
    writeFile(dir / "script", bytesOf(script));
    if (std::system(("/bin/sh " + shellQuote((dir / "script").string())).c_str()) == -1)
        return results;
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string n = std::to_string(i);
        Bytes status = readFile(dir / ("status." + n));
        // No status file means the script never got past this command; the result keeps its status
        // of -1.
        if (status.empty()) continue;
        // The file holds a number and a line feed, such as "127\n"; stoi stops at the line feed.
        results[i].status = std::stoi(std::string(status.begin(), status.end()));
        Bytes out = readFile(dir / ("out." + n));
        results[i].out.assign(out.begin(), out.end());
    }
    return results;
}

bool haveProgram(const std::string& name) {
    return std::system(("command -v " + shellQuote(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string readQRCode(const std::filesystem::path& picture) {
    // QR symbols only: zbar also hunts for 1D barcodes and now and then finds one among a QR
    // code's modules, printing a second line.
    std::string text = run("zbarimg --raw -q --nodbus -Sdisable -Sqrcode.enable " +
                           shellQuote(picture.string()) + " 2>/dev/null")
                           .out;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string readQRCode(const GrayImage& picture) {
    TempDir dir;
    // Binary PGM: a 2 by 2 picture gets the header "P5\n2 2\n255\n" and then 4 bytes. The pixels
    // must therefore be packed rows, one byte each, with width * height of them.
    const std::string header =
        "P5\n" + std::to_string(picture.width) + ' ' + std::to_string(picture.height) + "\n255\n";
    Bytes pgm(header.begin(), header.end());
    pgm.insert(pgm.end(), picture.pixels.begin(), picture.pixels.end());
    writeFile(dir / "qr.pgm", pgm);
    return readQRCode(dir / "qr.pgm");
}

Bytes seededBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (uint8_t& v : b)
        v = uint8_t(random());
    return b;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vxtest-XXXXXX").string();
    // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Bytes hexBytes(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (c != ' ' && c != '\n') compact.push_back(c);
    // Only spaces and line feeds were dropped, so a tab reaches parseHex as part of the text.
    auto b = parseHex(compact);
    if (!b) {
        ADD_FAILURE() << "bad hex literal: " << text;
        return {};
    }
    return *b;
}

void writeFile(const std::filesystem::path& path, ByteSpan bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as empty, which runAll() relies on for a missing status.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the text, adds an escaped
        // quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out += "'";
    return out;
}

std::string gtestResults(std::string_view output) {
    std::string out;
    while (!output.empty()) {
        const size_t end = output.find('\n');
        // On a last line without a line feed, end is npos and substr takes all that is left; the
        // break below then ends the loop.
        const std::string_view line = output.substr(0, end);
        for (std::string_view mark : {"[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] "})
            // Only a case's own line: the summary's lines name no case with a time.
            if (line.starts_with(mark) && line.find('.') != std::string_view::npos &&
                line.ends_with(" ms)")) {
                out += line;
                out += '\n';
            }
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return out;
}

std::string repeat(std::string_view piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace vx::test
