/*
 * Feeds the readers of heat and memory pressure with small fake kernel files in temporary folders,
 * so the results do not depend on the machine. The thermal tests lay out zones with put and zone
 * and read them back as one state from 0 to 3. The paging tests write vmstat text for the counter
 * reader, then check the difference between reports, where the caller holds the previous count.
 */
#include "platform/process/HostPressure.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// reader opens the file. An existing file is replaced.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// One trip point; temp is in thousandths of a degree Celsius, as the kernel's thermal files have
// it.
struct Trip {
    std::string type;
    long temp;
};

// Lays out a zone as sysfs does: one temp file, and a numbered type and temp pair for each trip,
// all ending in a newline.
void zone(const fs::path& root, int n, long temp, const std::vector<Trip>& trips) {
    const fs::path z = root / ("thermal_zone" + std::to_string(n));
    put(z / "temp", std::to_string(temp) + "\n");
    for (size_t i = 0; i < trips.size(); ++i) {
        put(z / ("trip_point_" + std::to_string(i) + "_type"), trips[i].type + "\n");
        put(z / ("trip_point_" + std::to_string(i) + "_temp"),
            std::to_string(trips[i].temp) + "\n");
    }
}

const std::vector<Trip> laptop{
    {"active", 50000}, {"passive", 80000}, {"hot", 95000}, {"critical", 105000}};

TEST(HostPressure, ThermalStateIsTheHighestTripReached) {
    struct Case {
        const char* what;
        long temp;
        std::vector<Trip> trips;
        int state;
    };
    // A trip counts from its exact temperature on: 50000 reaches the active trip at 50000 and
    // gives 1. Passive gives 2, hot and critical both give 3. The invalid trip lies below absolute
    // zero, so a plain comparison would call it reached at 45000 and give 1.
    const Case cases[] = {
        {"below every trip", 45000, laptop, 0},
        {"fan running", 50000, laptop, 1},
        {"throttling", 85000, laptop, 2},
        {"hot", 96000, laptop, 3},
        {"critical", 110000, laptop, 3},
        {"critical only", 110000, {{"critical", 100000}}, 3},
        {"unknown trip type", 90000, {{"weird", 10000}}, 0},
        {"no trips", 90000, {}, 0},
        {"a trip the kernel marks invalid", 45000, {{"active", -274000}, {"passive", 80000}}, 0},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, or trip files left by a longer list would be read with the
        // next one.
        test::TempDir tmp;
        zone(tmp.path(), 0, c.temp, c.trips);
        EXPECT_EQ(readThermalState(tmp.path()), c.state) << c.what;
    }
}

TEST(HostPressure, TheHottestZoneWinsAndMissingFilesAreNominal) {
    test::TempDir tmp;
    EXPECT_EQ(readThermalState(tmp.path()), 0);
    EXPECT_EQ(readThermalState(tmp / "missing"), 0);
    zone(tmp.path(), 0, 40000, laptop);
    // 81000 passes the passive trip at 80000, so this zone gives 2 while zone 0 at 40000 gives 0;
    // the cooling device beside them must not count as a zone.
    zone(tmp.path(), 1, 81000, laptop);
    put(tmp / "cooling_device0" / "type", "Fan\n");
    EXPECT_EQ(readThermalState(tmp.path()), 2);
    // A zone whose temperature cannot be read counts as cool.
    zone(tmp.path(), 2, 0, laptop);
    put(tmp / "thermal_zone2" / "temp", "garbage\n");
    EXPECT_EQ(readThermalState(tmp.path()), 2);
}

TEST(HostPressure, PageinsAreMajorFaultsPlusSwapIns) {
    test::TempDir tmp;
    // The sum is 1200 + 34 = 1234; pages swapped out are left out.
    put(tmp / "vmstat", "nr_free_pages 1000\npgmajfault 1200\npswpin 34\npswpout 99\n");
    EXPECT_EQ(readPageins(tmp / "vmstat"), 1234u);
    put(tmp / "noswap", "pgmajfault 7\n");
    EXPECT_EQ(readPageins(tmp / "noswap"), 7u);
    // An unreadable fault count spoils the whole answer; it must not fall back to the 1 swap-in.
    put(tmp / "bad", "pgmajfault x\npswpin 1\n");
    EXPECT_EQ(readPageins(tmp / "bad"), std::nullopt);
    put(tmp / "none", "nr_free_pages 1\n");
    EXPECT_EQ(readPageins(tmp / "none"), std::nullopt);
    EXPECT_EQ(readPageins(tmp / "missing"), std::nullopt);
    EXPECT_TRUE(readPageins()); // this machine's own
}

// Each call returns the growth since last and moves last to the new count. A missing reading gives
// -1 and leaves last at 150. After the drop to 40 the count goes on from there, so 45 gives 5.
TEST(HostPressure, PageinsSinceTheLastReport) {
    uint64_t last = 0;
    EXPECT_EQ(pageinsSinceLast(100, last), 0); // first report
    EXPECT_EQ(last, 100u);
    EXPECT_EQ(pageinsSinceLast(150, last), 50);
    EXPECT_EQ(pageinsSinceLast(std::nullopt, last), -1);
    EXPECT_EQ(last, 150u);
    EXPECT_EQ(pageinsSinceLast(40, last), 0); // went backwards: never a wrapped number
    EXPECT_EQ(last, 40u);
    EXPECT_EQ(pageinsSinceLast(45, last), 5);
}

} // namespace
} // namespace vx
