// The bounded last-payload-per-topic store: which topics it keeps as the
// count and byte bounds push older ones out.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MQTTMessageCache.h"

namespace {

struct Step {
    std::string topic;
    std::string payload;
    // "topic=payload" for every topic kept afterwards.
    std::set<std::string> kept;
};

void Play(MQTTMessageCache& cache, const std::vector<Step>& steps) {
    std::set<std::string> topics;
    for (const auto& step : steps) {
        cache.Set(step.topic, step.payload);
        topics.insert(step.topic);
        std::set<std::string> kept;
        for (const auto& topic : topics) {
            std::string payload = cache.Get(topic);
            if (!payload.empty())
                kept.insert(topic + "=" + payload);
        }
        EXPECT_EQ(kept, step.kept) << "after " << step.topic << "=" << step.payload;
    }
}

TEST(MQTTMessageCacheTest, TheTopicUpdatedLongestAgoGoesFirst) {
    MQTTMessageCache cache(3, 1000);
    Play(cache, {
                    { "a", "1", { "a=1" } },
                    { "b", "1", { "a=1", "b=1" } },
                    { "c", "1", { "a=1", "b=1", "c=1" } },
                    // Updating a topic makes it the newest, and takes no second place.
                    { "a", "2", { "a=2", "b=1", "c=1" } },
                    { "d", "1", { "a=2", "c=1", "d=1" } },
                    { "e", "1", { "a=2", "d=1", "e=1" } },
                });
}

TEST(MQTTMessageCacheTest, TheByteBoundCountsTopicAndPayload) {
    MQTTMessageCache cache(100, 10);
    Play(cache, {
                    { "a", "1234", { "a=1234" } },
                    { "b", "1234", { "a=1234", "b=1234" } },
                    { "c", "1", { "b=1234", "c=1" } },
                    // A smaller payload frees its bytes for others.
                    { "b", "1", { "b=1", "c=1" } },
                    { "d", "12345", { "b=1", "c=1", "d=12345" } },
                    { "e", "1234567", { "e=1234567" } },
                    { "f", "1", { "e=1234567", "f=1" } },
                    // Too large to keep at all: the earlier payload is no longer
                    // the last one, so it goes too, and nothing else is pushed out.
                    { "f", "1234567890", { "e=1234567" } },
                });
}

TEST(MQTTMessageCacheTest, CheckComparesTheWholeLastPayload) {
    MQTTMessageCache cache(10, 1000);
    cache.Set("door/state", "open");
    cache.Set("door/state", "shut");
    EXPECT_TRUE(cache.Check("door/state", "shut"));
    EXPECT_FALSE(cache.Check("door/state", "open"));
    EXPECT_FALSE(cache.Check("door/state", "shu"));
    EXPECT_FALSE(cache.Check("never/seen", ""));
    // An empty payload is a payload.
    cache.Set("door/state", "");
    EXPECT_TRUE(cache.Check("door/state", ""));
}

TEST(MQTTMessageCacheTest, NoRoomKeepsNothing) {
    MQTTMessageCache cache(0, 1000);
    cache.Set("a", "1");
    EXPECT_FALSE(cache.Check("a", "1"));
}

}
