/*
 * Pins the numeric value of a release event id, so it cannot shift.
 */
#include <gtest/gtest.h>
#include "core/EventIds.h"
TEST(Smoke, IdsKeepNumbers) { EXPECT_EQ(ID_RELEASE_PORT, 112); }
