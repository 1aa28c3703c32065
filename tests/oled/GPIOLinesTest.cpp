// The line seam: the scripted chips behave as libgpiod's do for the front
// panel's uses, and libgpiod itself reports a missing chip as an error.

#include <poll.h>

#include <gtest/gtest.h>

#include "oled/GPIOLines.h"
#include "support/FakeGPIOLines.h"

namespace {

// A timeout of 0 makes poll() return at once, so the helper can also show that nothing is waiting.
// With one descriptor passed, a result of 1 means it has something to report.
bool readable(int fd) {
    pollfd poller = { fd, POLLIN, 0 };
    return poll(&poller, 1, 0) == 1;
}

TEST(GPIOLinesTest, ChipsAreFoundByNumberNameLabelOrPath) {
    FakeGPIOLines fake;
    fake.addChip("gpiochip0", "gpio-0-31", 32);
    fake.addChip("gpiochip1", "pcf8574", 8);
    // The chip looked for is the second one and has 8 lines, not 32, so a lookup that simply took
    // the first chip would fail here.
    for (const char* name : { "pcf8574", "gpiochip1", "1", "/dev/gpiochip1" }) {
        auto chip = GPIOLines::provider().openByLookup(name);
        EXPECT_EQ(chip->label(), "pcf8574") << name;
        EXPECT_EQ(chip->lineCount(), 8u) << name;
    }
    EXPECT_EQ(GPIOLines::provider().openByNumber(0)->name(), "gpiochip0");
    EXPECT_THROW(GPIOLines::provider().openByNumber(2), std::system_error);
    EXPECT_THROW(GPIOLines::provider().openByLookup("mcp23017"), std::system_error);
}

TEST(GPIOLinesTest, EventsArriveThroughTheDescriptorInOrder) {
    FakeGPIOLines fake;
    auto& state = fake.addChip("gpiochip0", "buttons", 4);
    // The chip handle is not kept; the line has to go on working without it.
    auto line = GPIOLines::provider().openByNumber(0)->line(2);
    line->requestEvents("NRPOLED", GPIOLines::Edge::Both);
    EXPECT_EQ(state.lines[2].consumer, "NRPOLED");
    EXPECT_FALSE(readable(line->eventDescriptor()));
    // Both events are queued before the first read. Each readEvent() takes one, oldest first, and
    // the descriptor turns quiet once both are taken. getValue() then gives the level of the last
    // event.
    fake.pushEvent(state, 2, 0);
    fake.pushEvent(state, 2, 1);
    ASSERT_TRUE(readable(line->eventDescriptor()));
    EXPECT_EQ(line->readEvent(), 0);
    EXPECT_EQ(line->readEvent(), 1);
    EXPECT_FALSE(readable(line->eventDescriptor()));
    EXPECT_EQ(line->getValue(), 1);
    line->release();
    EXPECT_EQ(state.lines[2].request, FakeGPIOLines::Request::None);
}

TEST(GPIOLinesTest, RefusedRequestsThrowAndLeaveLinesFree) {
    FakeGPIOLines fake;
    auto& state = fake.addChip("gpiochip0", "pcf8574", 8);
    auto chip = GPIOLines::provider().openByNumber(0);
    state.lines[5].failRequest = true;
    EXPECT_THROW(chip->line(5)->requestInput("NRPOLED"), std::system_error);
    EXPECT_THROW(chip->requestOutputs({ 0, 5 }, "NRPOLED", { 0, 0 }), std::system_error);
    EXPECT_EQ(state.lines[0].request, FakeGPIOLines::Request::None);
    // Eight lines are numbered 0 to 7, so 8 is the first one past the end.
    EXPECT_THROW(chip->line(8), std::exception);
    // An unrequested line cannot be read.
    EXPECT_THROW(chip->line(1)->getValue(), std::system_error);
}

TEST(GPIOLinesTest, GroupWritesAreRecordedAsOneStep) {
    FakeGPIOLines fake;
    auto& state = fake.addChip("gpiochip0", "pcf8574", 8);
    {
        // The initial levels belong to the request and are not recorded as a write. The list of
        // one value for three lines is rejected before anything is written, which leaves a single
        // entry. Leaving the block releases the lines but keeps their last levels.
        auto outputs = GPIOLines::provider().openByNumber(0)->requestOutputs({ 0, 2, 4 }, "NRPOLED", { 1, 0, 1 });
        outputs->setValues({ 0, 1, 1 });
        EXPECT_THROW(outputs->setValues({ 1 }), std::invalid_argument);
    }
    ASSERT_EQ(state.writes.size(), 1u);
    EXPECT_EQ(state.writes[0], (std::map<unsigned, int>{ { 0, 0 }, { 2, 1 }, { 4, 1 } }));
    EXPECT_EQ(state.lines[2].value, 1);
    EXPECT_EQ(state.lines[2].request, FakeGPIOLines::Request::None);
}

// No FakeGPIOLines is created here, so the provider is the real one.
TEST(GPIOLinesTest, LibgpiodReportsAMissingChipAsAnError) {
    // No gpio chip by this name exists on any machine.
    EXPECT_THROW(GPIOLines::provider().openByLookup("nrp-no-such-chip"), std::exception);
    EXPECT_THROW(GPIOLines::provider().openByNumber(4000), std::exception);
}

} // namespace
