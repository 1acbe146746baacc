// The machine's description read from the texts the system keeps: a field found among others,
// quotes and padding taken off, and "?" whenever there is no usable value.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/SystemInfo.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

// One table drives four readers. Each case writes its text to a file and hands the reader that
// path, so the machine's own files play no part in the result.
TEST(SystemInfoTest, ReadsEachValueOrAQuestionMark) {
    using Reader = std::function<std::string(const fs::path&)>;
    const Reader cpu = [](const fs::path& p) { return SystemInfo::cpuBrand(p); };
    const Reader os = [](const fs::path& p) { return SystemInfo::osVersion(p); };
    const Reader model = [](const fs::path& p) { return SystemInfo::machineModel(p); };
    // Turns the yes or no into text so that this reader fits the same table. Its answer for a
    // missing file is false, not a question mark.
    const Reader lowPower = [](const fs::path& p) {
        return std::string(SystemInfo::lowPowerMode(p) ? "true" : "false");
    };
    struct Case {
        const char* name;
        Reader read;
        // Nothing: the file does not exist.
        std::optional<std::string> contents;
        std::string expected;
    };
    // The first case has a shorter key, model, before model name, and a second processor whose
    // name must not win. The zero-byte text passes its length, 3 + 1 + 4 + 1 = 9, because a string
    // built from the bare literal would end at Box and the case would test nothing.
    const Case cases[] = {
        {"first processor", cpu,
         "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
         "model name\t: Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz\n\nprocessor\t: 1\n"
         "model name\t: Other\n",
         "Intel(R) Xeon(R) Gold 6148 CPU @ 2.40GHz"},
        {"no model name (some ARM kernels)", cpu, "processor\t: 0\nBogoMIPS\t: 48.00\n", "?"},
        {"empty model name", cpu, "model name\t:   \n", "?"},
        {"no cpuinfo", cpu, std::nullopt, "?"},
        {"quoted pretty name", os,
         "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"bare pretty name", os, "PRETTY_NAME=Alpine\n", "Alpine"},
        {"a key that only ends alike", os, "X_PRETTY_NAME=\"no\"\n", "?"},
        {"no pretty name", os, "NAME=Debian\n", "?"},
        {"no os-release", os, std::nullopt, "?"},
        {"product name", model, "Standard PC (Q35 + ICH9, 2009)\n",
         "Standard PC (Q35 + ICH9, 2009)"},
        {"blank product name", model, "\n", "?"},
        {"text up to a zero byte", model, std::string("Box\0junk\n", 9), "Box"},
        {"low-power profile", lowPower, "low-power\n", "true"},
        {"balanced profile", lowPower, "balanced\n", "false"},
        {"no platform profile", lowPower, std::nullopt, "false"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "value";
        // The path is shared by the cases, so the previous text must go, or a case without
        // contents would read it. Removing a file that is not there is no error, which covers the
        // first round.
        fs::remove(path);
        if (c.contents) std::ofstream(path, std::ios::binary) << *c.contents;
        EXPECT_EQ(c.read(path), c.expected);
    }
}

} // namespace
} // namespace vx::test
