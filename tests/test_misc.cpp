// The build description printed by "compiler".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "misc.h"

TEST(Misc, CompilerTextNamesTheBuildingCompiler) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    print_compiler_info();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.rfind("\nCompiled by ", 0), 0u) << out;
    std::size_t name = out.find(' ', 13);
    std::size_t on = out.find(" on ", name);
    ASSERT_NE(on, std::string::npos) << out;
    std::string version = out.substr(name + 1, on - name - 1);
    std::size_t macro = out.find("__VERSION__ macro expands to: ");
    ASSERT_NE(macro, std::string::npos) << out;
    // The version number must be the one the compiler reports of itself.
    EXPECT_NE(out.find(version, macro), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}
