#include <gtest/gtest.h>

#include "mediaoutput/mediaoutput.h"

TEST(MediaOutputTest, VolumeIsClampedToPercent) {
    struct Case {
        int requested;
        int stored;
    };
    for (Case c : { Case{ 130, 100 }, Case{ -5, 0 }, Case{ 0, 0 }, Case{ 100, 100 }, Case{ 55, 55 } }) {
        setVolume(c.requested);
        EXPECT_EQ(getVolume(), c.stored) << "requested " << c.requested;
    }
    setVolume(70);
}
