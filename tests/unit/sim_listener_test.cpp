// SPDX-License-Identifier: MIT
// The listener's policy, the same on every platform.
#include <gtest/gtest.h>

#include <cstdint>

#include "listener_policy.h"

namespace vorn::sim {
namespace {

TEST(ListenerPolicy, OneClientAtATimeAndTheOthersTurnedAway) {
    CAdmission admission;
    EXPECT_TRUE(admission.TakesTheLine(false, 0));
    EXPECT_FALSE(admission.TakesTheLine(true, 100000));
    EXPECT_TRUE(admission.TakesTheLine(false, 100000));
    EXPECT_EQ(admission.Clients(), 2u);
}

// A client that has sent nothing for the idle limit gives its line up to
// the next that comes; one that speaks keeps it.
TEST(ListenerPolicy, AnIdleClientYieldsToTheNext) {
    CAdmission admission;
    admission.SetIdleLimit(10000);
    EXPECT_TRUE(admission.TakesTheLine(false, 1000));
    EXPECT_FALSE(admission.TakesTheLine(true, 10999));
    admission.Heard(10000);
    EXPECT_FALSE(admission.TakesTheLine(true, 19999));
    EXPECT_TRUE(admission.TakesTheLine(true, 20000));
    EXPECT_EQ(admission.Clients(), 2u);
    EXPECT_FALSE(admission.TakesTheLine(true, 29999));  // the newcomer's time starts anew
}

// Out of descriptors, the listener rests rather than spins; other failures
// (a client gone before it was taken) cost nothing.
TEST(ListenerPolicy, RestsAfterAnAcceptThatFailedForWantOfResources) {
    CAdmission admission;
    admission.AcceptFailed(1000, false);
    EXPECT_TRUE(admission.Admitting(1000));
    admission.AcceptFailed(1000, true);
    EXPECT_FALSE(admission.Admitting(1099));
    EXPECT_EQ(admission.RestLeftMs(1040), 60);
    EXPECT_TRUE(admission.Admitting(1100));
    EXPECT_EQ(admission.RestLeftMs(1100), 0);
}

TEST(ListenerPolicy, LoopbackAddresses) {
    EXPECT_TRUE(IsLoopbackV4(0x7f000001u));
    EXPECT_TRUE(IsLoopbackV4(0x7f123456u));
    EXPECT_FALSE(IsLoopbackV4(0xc0a80001u));
    uint8_t v6[16] = {};
    v6[15] = 1;
    EXPECT_TRUE(IsLoopbackV6(v6));
    v6[0] = 0xfe;
    EXPECT_FALSE(IsLoopbackV6(v6));
    uint8_t any[16] = {};
    EXPECT_FALSE(IsLoopbackV6(any));
}

}  // namespace
}  // namespace vorn::sim
