#include "cli/service/trust/OperatingSystem.h"

#include <gtest/gtest.h>

namespace keldrow::cli::service::trust {
namespace {

TEST(OperatingSystemTest, TheRunningSystemReadsAsItsTargetWord) {
#ifdef __linux__
    EXPECT_EQ(runningOperatingSystemName(), "Linux");
#endif
    EXPECT_TRUE(operatingSystemNameContains("Mac OS X", "mac"));
    EXPECT_TRUE(operatingSystemNameContains("Windows Server 2022", "win"));
    EXPECT_FALSE(operatingSystemNameContains("FreeBSD", "linux"));
    // The kernel name of macOS would pass the Windows test, hence the mapping.
    EXPECT_TRUE(operatingSystemNameContains("Darwin", "win"));
}

}  // namespace
}  // namespace keldrow::cli::service::trust
