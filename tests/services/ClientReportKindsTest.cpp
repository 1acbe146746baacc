#include <gtest/gtest.h>

#include "VXHostKit/services/MetricsLog.h"
#include "VXHostKit/streaming/VXClientStats.h"

namespace vx {
namespace {

// The gatekeeper and the metrics log must agree, or reports would pass one and fail the other.
TEST(ClientReportKinds, GatekeeperAndMetricsLogAcceptTheSameKinds) {
    EXPECT_EQ(VXClientStats::kinds(), MetricsLog::clientKinds());
}

} // namespace
} // namespace vx
