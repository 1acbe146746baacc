#pragma once
// How hard the machine itself is pressed, for the periodic statistics report: its thermal state
// and its page-in activity. Each reads the kernel's files under a root folder that tests replace
// with a fixture tree.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vx {

/// 0 nominal, 1 fair, 2 serious, 3 critical: the hottest thermal zone under `root` decides, by
/// the highest trip point its temperature has reached: a critical or hot trip 3, a passive
/// (throttling) trip 2, an active (fan) trip 1, none 0. No zones, or files that cannot be read,
/// give 0, as in virtual machines.
int readThermalState(const std::filesystem::path& root = "/sys/class/thermal");

/// Major page faults plus swap-ins since boot (pgmajfault + pswpin of `vmstat`, no pswpin
/// counting as 0); nothing when the file or a figure cannot be read.
std::optional<uint64_t> readPageins(const std::filesystem::path& vmstat = "/proc/vmstat");

/// Page-ins since the previous report: -1 when the total could not be read (`last` is left
/// alone), 0 at the first report (`last` is 0) and when the total went backwards, else the
/// difference; `last` then takes the total.
int64_t pageinsSinceLast(std::optional<uint64_t> total, uint64_t& last);

} // namespace vx
