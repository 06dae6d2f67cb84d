// SPDX-License-Identifier: MIT
// The pseudo-terminal build's port directory rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "options.h"

namespace vorn::sim {
namespace {

// Sets VORN_PORT_DIR before each parse of --port 9: "/tmp/ports/" gives /tmp/ports/COM9 with no
// doubled slash, and an empty value gives /dev/COM9. The variable is process-wide, so it is unset
// at the end.
TEST(SimOptions, PortDirectoryAndNameAreJoinedWithOneSlash) {
    for (const auto& [dir, path] : std::vector<std::pair<const char*, const char*>>{
             {"/", "/COM9"}, {"/tmp/ports/", "/tmp/ports/COM9"}, {"", "/dev/COM9"}}) {
        ::setenv("VORN_PORT_DIR", dir, 1);
        EXPECT_EQ(Parse({"--port", "9"}).options.linkPath, path) << dir;
    }
    ::unsetenv("VORN_PORT_DIR");
}

}  // namespace
}  // namespace vorn::sim
