// The version: the header's macros, the library's answer at run time and
// the build's project version (read from the header) are one and the same.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shpio.h"

TEST(Version, HeaderLibraryAndBuildAgree) {
    const std::string sParts = std::to_string(SHPIO_VERSION_MAJOR) + "." + std::to_string(SHPIO_VERSION_MINOR) +
                               "." + std::to_string(SHPIO_VERSION_PATCH);
    EXPECT_EQ(SHPIO_VERSION_STRING, sParts);
    EXPECT_EQ(SHPIO_VERSION_NUMBER, SHPIO_VERSION_MAJOR * 10000 + SHPIO_VERSION_MINOR * 100 + SHPIO_VERSION_PATCH);
    EXPECT_EQ(SHPIOVersionNumber(), SHPIO_VERSION_NUMBER);
    EXPECT_STREQ(SHPIOVersionString(), SHPIO_VERSION_STRING);
    EXPECT_EQ(std::string(SHPIO_BUILD_VERSION), sParts); // CMake's PROJECT_VERSION
}
