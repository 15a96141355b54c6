// Every program is linked with tcmalloc as its allocator, as a host build is.
#include "harness.h"

#include <gtest/gtest.h>

namespace {

// Runs ldd on each listed program and looks for libtcmalloc in its output, which names indirect
// dependencies too. A program is covered only once its name is in the list; sanitizer builds skip
// the check.
TEST(ProgramLinks, EveryProgramLoadsTcmalloc)
{
#ifdef TOV_SANITIZED
    GTEST_SKIP() << "sanitizer builds use the sanitizer's allocator";
#endif
    const char* programs[] = {"vhci-bridge", "tovcupsd", "cups-tov", "tovlpr", "tovsdcutil",
                              "usb-notify", "cdm-dump", "wcam-query", "popup-dialog", "tovmsdaemon"};
    for (const char* program : programs) {
        tovtest::RunOptions options;
        options.args = {tovtest::bin(program)};
        auto result = tovtest::run("/usr/bin/ldd", options);
        ASSERT_EQ(result.exit_code, 0) << program << ": " << result.err;
        EXPECT_NE(result.out.find("libtcmalloc"), std::string::npos) << program << "\n" << result.out;
    }
}

} // namespace
