// Tests of the overlay manager: loading the model file and the legacy file,
// the active list and the per-frame merge, fixed-value ranges, the effect
// scheduler on a test clock, models replaced under their name, colours and
// fonts (run from a temporary installation root).

#include "overlays/PixelOverlay.h"

#include <Magick++.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayModelSub.h"
#include "support/TestTime.h"

namespace {

using namespace overlaytest;

// Atomic because the manager's threads read the clock while a test moves it. It is not set back
// between tests, so a test that needs times takes the current value as its start.
std::atomic<int64_t> testClockMS{ 1000000 };
int64_t testClock() {
    return testClockMS.load();
}

// An effect whose every update runs `step`.
class ScriptedEffect : public RunningEffect {
public:
    // `step` runs on whichever thread updates the effect, the scheduler's or the one composing a
    // frame. What it captures by reference must outlive the effect, and counters shared with the
    // test have to be atomic.
    ScriptedEffect(PixelOverlayModel* model, std::function<int32_t()> step)
        : RunningEffect(model), m_step(std::move(step)) {}
    // The answer steers the next call: a positive number is the period in milliseconds, 0 ends the
    // effect, and -1 asks for one more update on the next output frame.
    int32_t update() override { return m_step(); }
    const std::string& name() const override { return m_name; }

private:
    std::function<int32_t()> m_step;
    // A member because name() returns a reference, which has to stay valid as long as the effect.
    std::string m_name = "Scripted";
};

class PixelOverlayManagerTest : public OverlayFixture {
protected:
    void SetUp() override {
        OverlayFixture::SetUp();
        overlayEffectClockMS = testClock;
    }
    // The base cleans up first, so that leftover effects are still judged by the test clock; the
    // real clock comes back last.
    void TearDown() override {
        OverlayFixture::TearDown();
        overlayEffectClockMS = GetTimeMS;
    }

    // The temporary stream closes at the end of the statement, so the text is complete in the file
    // before a test loads it. Earlier content is replaced.
    static void writeModelFile(const std::string& text) {
        std::ofstream(getNRPMediaDir("/config/model-overlays.json")) << text;
    }

    static bool commandExists(const std::string& name) {
        for (const Json::Value& description : CommandManager::INSTANCE.getDescriptions())
            if (description["name"] == name)
                return true;
        return false;
    }

    // A 1-row model of `pixels` RGB pixels on channels first.. (1-based).
    PixelOverlayModel* addRow(const std::string& name, int first, int pixels) {
        // Three channels a pixel: two pixels from channel 1 take channels 1 to 6, which are bytes
        // 0 to 5 of the frame.
        return add(channelModel(name, first, pixels * 3));
    }

    // `first` counts from 0, unlike the channel numbers of the models: a model on channel 4 starts
    // at byte 3. The result is a copy and does not follow later frames.
    std::vector<uint8_t> frameBytes(size_t first, size_t count) const {
        return std::vector<uint8_t>(frame.begin() + first, frame.begin() + first + count);
    }
};

// The commands appear with the first model, so an empty list must not bring them. An absent
// "autoCreate" counts as true.
TEST_F(PixelOverlayManagerTest, ModelFileLoadsModelsUnderTheirNamesAndTheFirstRegistersTheCommands) {
    writeModelFile("{\"models\": []}");
    manager().loadModelMap();
    EXPECT_FALSE(commandExists("Overlay Model State"));
    EXPECT_TRUE(manager().isAutoCreate());

    Json::Value file;
    file["autoCreate"] = false;
    // The slash becomes an underscore in the registered name. The name is also part of a shared
    // memory name, where a slash inside is not portable.
    file["models"].append(channelModel("tree/top", 1, 30));
    Json::Value typeless = channelModel("plain", 31, 3);
    typeless.removeMember("Type");
    file["models"].append(typeless);
    file["models"].append(gridModel("unknown", "Hologram", 2, 2));
    // 30 channels from 8388607 on would end at 8388636, past the end of the channel buffer, so
    // this model is dropped with a log line while its neighbours load.
    file["models"].append(channelModel("outside", 8388607, 30));
    writeModelFile(SaveJsonToString(file, "\t"));
    manager().loadModelMap();

    EXPECT_FALSE(manager().isAutoCreate());
    ASSERT_NE(manager().getModel(uniqueName("tree_top")), nullptr);
    EXPECT_EQ(manager().getModel(uniqueName("tree/top")), nullptr);
    ASSERT_NE(manager().getModel(uniqueName("plain")), nullptr);
    Json::Value config;
    manager().getModel(uniqueName("plain"))->toJson(config);
    EXPECT_EQ(config["Type"], "Channel");
    std::vector<std::string> names;
    for (PixelOverlayModel* model : manager().getModels())
        names.push_back(model->getName());
    // The models are listed in the order of the file, and the two that were refused leave no gap.
    EXPECT_EQ(names, (std::vector<std::string>{ uniqueName("tree_top"), uniqueName("plain") }));
    EXPECT_EQ(manager().getModel(uniqueName("unknown")), nullptr);
    EXPECT_EQ(manager().getModel(uniqueName("outside")), nullptr);
    EXPECT_TRUE(logged("Overlay model " + uniqueName("outside") + " is not added"));
    for (const char* name : { "Overlay Model State", "Overlay Model Fill", "Overlay Model Clear", "Overlay Model Effect" })
        EXPECT_TRUE(commandExists(name)) << name;
}

// A broken file must not leave the manager unusable: a model can still be added right after it.
TEST_F(PixelOverlayManagerTest, UnparsableModelFileLoadsNothing) {
    writeModelFile("{\"models\": [");
    manager().loadModelMap();
    EXPECT_TRUE(logged("Error parsing model-overlays.json."));
    // The start is counted from 0 here but stored from 1, so 99 becomes StartChannel 100. 30
    // channels at 3 a node are 10 pixels, and 2 strings of them make rows of 5.
    manager().addAutoOverlayModel(uniqueName("panel"), 99, 30, 3, "horizontal", "TL", 2, 1);
    PixelOverlayModel* panel = manager().getModel(uniqueName("panel"));
    ASSERT_NE(panel, nullptr);
    Json::Value config;
    panel->toJson(config);
    EXPECT_EQ(config["StartChannel"].asUInt(), 100u);
    EXPECT_EQ(config["autoCreated"], true);
    EXPECT_EQ(panel->getWidth(), 5);
}

TEST_F(PixelOverlayManagerTest, LegacyFileBecomesTheModelFileAndIsDeleted) {
    std::string legacy = getNRPMediaDir("/channelmemorymaps");
    // The last line is 70 characters: its strand count "12" is cut to "1"
    // at the 63rd, and its comma-only tail never counts.
    std::string longName = uniqueName("Long");
    // Pads the name to exactly 40 characters, so that the cut falls between the digits of "12".
    // The name from uniqueName may not be longer than 40, because the unsigned subtraction would
    // wrap round to a huge length.
    longName += std::string(40 - longName.size(), 'L');
    std::string longLine = longName + ",1,30,horizontal,TL,1,12,,,,,,";
    // Guards the sums above: 40 characters of name and 30 of fields. If this fails, the cut no
    // longer falls where the test expects it.
    ASSERT_EQ(longLine.size(), 70u);
    // Two of these lines become models. The comment, the line with too few fields and the one with
    // start channel 0, where channels count from 1, are skipped.
    std::ofstream(legacy) << "# name,start,count,...\n"
                          << uniqueName("Tree") << ",1,300,vertical,BL,10,1\n"
                          << "Short,1,30\n"
                          << "Zero,0,30,horizontal,TL,1,1\n"
                          << longLine << "\n";
    manager().loadModelMap();
    EXPECT_FALSE(std::filesystem::exists(legacy));
    // Reads the file itself and not the manager, because the conversion has to be lasting: the old
    // file is gone by now.
    Json::Value stored = LoadJsonFromFile(getNRPMediaDir("/config/model-overlays.json"));
    ASSERT_EQ(stored["models"].size(), 2u);
    Json::Value tree = stored["models"][0];
    EXPECT_EQ(tree["Name"], uniqueName("Tree"));
    EXPECT_EQ(tree["StartChannel"], 1);
    EXPECT_EQ(tree["ChannelCount"], 300);
    EXPECT_EQ(tree["Orientation"], "vertical");
    EXPECT_EQ(tree["StartCorner"], "BL");
    EXPECT_EQ(tree["StringCount"], 10);
    EXPECT_EQ(tree["StrandsPerString"], 1);
    EXPECT_FALSE(tree.isMember("Type"));
    EXPECT_EQ(stored["models"][1]["StrandsPerString"], 1);
    ASSERT_NE(manager().getModel(uniqueName("Tree")), nullptr);
    // 300 channels are 100 pixels, and 10 vertical strings of one strand each give columns of 10.
    // The entry has no Type, which loads as a channel model.
    EXPECT_EQ(manager().getModel(uniqueName("Tree"))->getHeight(), 10);
}

// Without a usable line nothing may be written, or the models in the existing file would be lost
// to an empty list. The legacy file is deleted all the same.
TEST_F(PixelOverlayManagerTest, LegacyFileWithoutAModelLeavesTheModelFileAlone) {
    Json::Value file;
    file["models"].append(channelModel("kept", 1, 3));
    writeModelFile(SaveJsonToString(file, "\t"));
    std::ofstream(getNRPMediaDir("/channelmemorymaps")) << "# nothing but a comment\nBroken,0,0\n";
    manager().loadModelMap();
    EXPECT_FALSE(std::filesystem::exists(getNRPMediaDir("/channelmemorymaps")));
    EXPECT_NE(manager().getModel(uniqueName("kept")), nullptr);
}

// Two pixels, the first with one channel set and the second black, tell the modes apart. Enabled
// copies each channel, Transparent skips the channels that are 0, and TransparentRGB skips just
// the pixel that is black as a whole, so the zeros beside the 5 are copied.
TEST_F(PixelOverlayManagerTest, StatesDecideWhichChannelsReachTheFrame) {
    PixelOverlayModel* model = addRow("states", 1, 2);
    const uint8_t values[6] = { 5, 0, 0, 0, 0, 0 };
    // While this lives, something counts as lying beneath the overlays, and the transparent modes
    // really merge. The next test shows what happens without it.
    PluginLoaded beneath;
    struct {
        PixelOverlayState state;
        std::vector<uint8_t> expected;
    } cases[] = {
        { PixelOverlayState::Enabled, { 5, 0, 0, 0, 0, 0, 0xEE } },
        { PixelOverlayState::Transparent, { 5, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE } },
        { PixelOverlayState::TransparentRGB, { 5, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE } },
        { PixelOverlayState::Disabled, std::vector<uint8_t>(7, 0xEE) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.state));
        model->setState(c.state);
        memcpy(model->getData(), values, 6);
        // 0xEE is no value of the model, so a byte that still has it was not written. The seventh
        // byte lies just behind the model and would show a copy that runs too far.
        std::fill(frame.begin(), frame.begin() + 7, 0xEE);
        compose();
        EXPECT_EQ(frameBytes(0, 7), c.expected);
    }
}

// With nothing beneath, there is no picture to shine through: the new model's zeros replace the
// old bytes of the frame.
TEST_F(PixelOverlayManagerTest, TransparentModelWithNothingBeneathIsCopiedWhole) {
    PixelOverlayModel* model = addRow("alone", 1, 1);
    model->setState(PixelOverlayState::Transparent);
    std::fill(frame.begin(), frame.begin() + 3, 0xEE);
    compose();
    EXPECT_EQ(frameBytes(0, 3), std::vector<uint8_t>(3, 0));
    model->setState(PixelOverlayState::Disabled);
}

TEST_F(PixelOverlayManagerTest, LaterActivationWinsAndRangesLieOverEverything) {
    PixelOverlayModel* a = addRow("a", 1, 2);
    PixelOverlayModel* b = addRow("b", 1, 2);
    a->fillData(1, 1, 1);
    b->fillData(2, 2, 2);
    a->setState(PixelOverlayState::Enabled);
    b->setState(PixelOverlayState::Enabled);
    compose();
    EXPECT_EQ(frame[0], 2);
    // Disabling and enabling again puts `a` behind `b` in the active list, and the model merged
    // last wins where the channels are the same.
    a->setState(PixelOverlayState::Disabled);
    a->setState(PixelOverlayState::Enabled);
    compose();
    EXPECT_EQ(frame[0], 1);

    // Channels are counted from 1 with both ends included, so 2 to 3 are bytes 1 and 2. Of 0x180
    // just the low byte 0x80 is used. Refused are a start of 0, an end before the start and an end
    // past 8388608.
    EXPECT_TRUE(manager().setRange(2, 3, 0x180));
    EXPECT_FALSE(manager().setRange(0, 3, 1));
    EXPECT_FALSE(manager().setRange(5, 4, 1));
    EXPECT_FALSE(manager().setRange(1, 8388609, 1));
    compose();
    EXPECT_EQ(frameBytes(0, 5), (std::vector<uint8_t>{ 1, 0x80, 0x80, 1, 1 }));
    // Setting the same range again replaces its value instead of adding a second range.
    EXPECT_TRUE(manager().setRange(2, 3, 7));
    compose();
    EXPECT_EQ(frame[1], 7);
    // An empty value removes the range, so that with both models disabled nothing is active any
    // more.
    EXPECT_TRUE(manager().setRange(2, 3, std::nullopt));
    a->setState(PixelOverlayState::Disabled);
    b->setState(PixelOverlayState::Disabled);
    EXPECT_FALSE(manager().hasActiveOverlays());
}

TEST_F(PixelOverlayManagerTest, SubModelsDrawFirstAndADisabledParentShowsOnlyItsChildren) {
    PixelOverlayModel* parent = addRow("parent", 1, 4);
    Json::Value config = gridModel("child", "Sub", 2, 1);
    config["Parent"] = parent->getName();
    // The child covers pixels 1 and 2 of its parent, which are bytes 3 to 8 of the frame.
    config["XOffset"] = 1;
    PixelOverlayModel* child = add(config);
    ASSERT_NE(child, nullptr);
    parent->fillData(9, 9, 9);

    // The parent was activated first, yet its child's pixels reach this frame.
    parent->setState(PixelOverlayState::Enabled);
    child->setState(PixelOverlayState::Enabled);
    child->fill(4, 4, 4);
    compose();
    EXPECT_EQ(frameBytes(0, 12), (std::vector<uint8_t>{ 9, 9, 9, 4, 4, 4, 4, 4, 4, 9, 9, 9 }));

    parent->setState(PixelOverlayState::Disabled);
    // Filled anew because the frame still holds the earlier picture. The parent's 9s must not come
    // back: a disabled parent passes on its child's region and leaves the rest alone.
    std::fill(frame.begin(), frame.begin() + 12, 0xEE);
    child->fill(5, 5, 5);
    compose();
    EXPECT_EQ(frameBytes(0, 12), (std::vector<uint8_t>{ 0xEE, 0xEE, 0xEE, 5, 5, 5, 5, 5, 5, 0xEE, 0xEE, 0xEE }));

    child->setState(PixelOverlayState::Disabled);
    EXPECT_FALSE(manager().hasActiveOverlays());
}

// An enabled child already makes its parent take part in the frame. Enabling the parent as well
// must not list it twice, for the second entry would stay after both are disabled and
// hasActiveOverlays would remain true.
TEST_F(PixelOverlayManagerTest, ParentWithAChildIsActiveOnceWhateverTheOrderOfChanges) {
    PixelOverlayModel* parent = addRow("p", 1, 4);
    Json::Value config = gridModel("c", "Sub", 1, 1);
    config["Parent"] = parent->getName();
    PixelOverlayModel* child = add(config);
    ASSERT_NE(child, nullptr);
    using S = PixelOverlayState;
    // Each sequence enables the child, then the parent, then disables them.
    for (bool childFirst : { true, false }) {
        SCOPED_TRACE(childFirst ? "child disabled first" : "parent disabled first");
        child->setState(S::Enabled);
        parent->setState(S::Enabled);
        if (childFirst) {
            child->setState(S::Disabled);
            parent->setState(S::Disabled);
        } else {
            parent->setState(S::Disabled);
            // The parent still carries its child's region.
            child->fill(3, 3, 3);
            std::fill(frame.begin(), frame.begin() + 3, 0xEE);
            compose();
            EXPECT_EQ(frameBytes(0, 3), std::vector<uint8_t>(3, 3));
            child->setState(S::Disabled);
        }
        // Checked after each sequence, so the second pass also starts from an empty active list.
        EXPECT_FALSE(manager().hasActiveOverlays());
    }
}

// The test plays another process that draws into the shared buffer. Flags lie at byte 8 and pixels
// start at byte 12; for two pixels the whole object has 2 × 3 + 16 = 22 bytes.
TEST_F(PixelOverlayManagerTest, WriterPixelsReachTheModelThroughTheOverlayBuffer) {
    PixelOverlayModel* model = addRow("writer", 1, 2);
    model->setState(PixelOverlayState::Enabled);
    // Called so that the object is there: shm_open below does not ask for it to be created.
    model->getOverlayBuffer();
    std::string name = "/NRP-Model-Overlay-Buffer-" + model->getName();
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    size_t size = 2 * 3 + 16;
    auto* shared = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(shared, MAP_FAILED);
    const uint8_t pixels[6] = { 10, 20, 30, 40, 50, 60 };
    // Pixels first, flag last: once the flag is set a frame may take the pixels, so they have to
    // be complete by then.
    memcpy(shared + 12, pixels, 6);
    uint32_t flags = 1;
    memcpy(shared + 8, &flags, 4);
    EXPECT_TRUE(model->needRefresh());

    compose();
    // Composing copies the pixels through the model into the frame and clears the flag, which
    // tells the writer that its picture was taken.
    EXPECT_EQ(frameBytes(0, 6), std::vector<uint8_t>(pixels, pixels + 6));
    memcpy(&flags, shared + 8, 4);
    EXPECT_EQ(flags, 0u);
    munmap(shared, size);

    // Reloading deletes the models and unlinks their objects.
    std::string modelName = model->getName();
    manager().loadModelMap();
    EXPECT_FALSE(std::filesystem::exists(dataObject(modelName)));
    EXPECT_FALSE(std::filesystem::exists(bufferObject(modelName)));
    EXPECT_FALSE(manager().hasActiveOverlays());
}

// The clock is at 50 after the first update, due at 40 and 10 ms long. Counted from the due time
// the next one comes at 80; counted from the end it would come at 90, and the wait at 80 would run
// out.
TEST_F(PixelOverlayManagerTest, EffectPeriodCountsFromTheDueTimeNotFromTheEndOfTheUpdate) {
    PixelOverlayModel* model = addRow("periodic", 1, 1);
    std::vector<int64_t> seen;
    std::atomic<int> updates{ 0 };
    int64_t start = testClockMS;
    model->setRunningEffect(new ScriptedEffect(model, [&] {
        seen.push_back(testClockMS - start);
        testClockMS += 10; // the update takes 10 ms
        // The counter goes up after the clock has moved. The test sets the clock once it sees the
        // new count, so the 10 ms of this update cannot be added to the later time.
        return ++updates < 3 ? 40 : 0;
    }), 40);
    for (int step = 1; step <= 3; step++) {
        testClockMS = start + 40 * step;
        ASSERT_TRUE(eventually([&] { return updates >= step; })) << "update " << step;
    }
    EXPECT_TRUE(eventually([&] { return !model->isEffectRunning(); }));
    // The vector has no lock; it is read here after the effect has ended and no update can write
    // to it.
    EXPECT_EQ(seen, (std::vector<int64_t>{ 40, 80, 120 }));
}

TEST_F(PixelOverlayManagerTest, NextFrameUpdateRunsEvenWithNothingActive) {
    // As "Stop Effects" does on a disabled model: one update from the
    // scheduler, then one more on the next output frame.
    PixelOverlayModel* model = addRow("stop", 1, 1);
    std::atomic<int> updates{ 0 };
    model->setRunningEffect(new ScriptedEffect(model, [&] { return ++updates == 1 ? -1 : 0; }), 25);
    testClockMS += 25;
    ASSERT_TRUE(eventually([&] { return updates == 1; }));
    // A pending update counts as active, though the model is disabled. Otherwise there would be no
    // reason to make a frame, and the effect would not end.
    EXPECT_TRUE(manager().hasActiveOverlays());
    // A frame may come while the scheduler still finishes its pass; the
    // update then waits for the next frame.
    EXPECT_TRUE(eventually([&] {
        compose();
        return updates == 2;
    }));
    EXPECT_FALSE(model->isEffectRunning());
    EXPECT_FALSE(manager().hasActiveOverlays());
}

// The effect runs on the output thread and disables its own model while the overlay buffer is
// dirty. Waiting there for the buffer to be flushed would be waiting for the very thread that does
// the waiting.
TEST_F(PixelOverlayManagerTest, DisablingFromTheOutputThreadDoesNotWait) {
    PixelOverlayModel* model = addRow("fromframe", 1, 1);
    model->setState(PixelOverlayState::Enabled);
    // -1 means that the update has not run yet, as a measured time cannot be negative.
    std::atomic<int64_t> disableMicros{ -1 };
    model->setRunningEffect(new ScriptedEffect(model, [&] {
        model->setOverlayBufferDirty(true);
        auto start = std::chrono::steady_clock::now();
        model->setState(PixelOverlayState::Disabled);
        disableMicros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                            .count();
        return 0;
    }), -1);
    // The output thread itself composes the next frame.
    frameClock.unlock();
    bool ran = eventually([&] { return disableMicros >= 0; });
    frameClock.lock();
    ASSERT_TRUE(ran);
    // Waiting for the flush would take at least 10 sleeps of 10 ms.
    EXPECT_LT(disableMicros, 100000);
}

// The third effect serves as a marker: once it has run, the pass is past the second model's place,
// and a wrong call of the replacement would have been counted.
TEST_F(PixelOverlayManagerTest, ReplacedEffectIsNotUpdatedByTheOldEffectsPendingUpdate) {
    PixelOverlayModel* first = addRow("e1", 1, 1);
    PixelOverlayModel* second = addRow("e2", 4, 1);
    PixelOverlayModel* third = addRow("e3", 7, 1);
    std::atomic<int> replacementUpdates{ 0 };
    std::atomic<int> thirdUpdates{ 0 };
    // All three are due together; the first replaces the second's effect
    // while the second's update is already taken out for this pass.
    first->setRunningEffect(new ScriptedEffect(first, [&] {
        // Set while the clock is at start + 40, so with a delay of 40 its first update is due at
        // start + 80.
        second->setRunningEffect(new ScriptedEffect(second, [&] {
            ++replacementUpdates;
            return 40;
        }), 40);
        return 0;
    }), 40);
    second->setRunningEffect(new ScriptedEffect(second, [] { return 40; }), 40);
    third->setRunningEffect(new ScriptedEffect(third, [&] {
        ++thirdUpdates;
        return 0;
    }), 40);
    int64_t start = testClockMS;
    testClockMS = start + 40;
    ASSERT_TRUE(eventually([&] { return thirdUpdates == 1; }));
    EXPECT_EQ(replacementUpdates, 0) << "the replacement's first update is due 40 ms after it was set";
    testClockMS = start + 80;
    ASSERT_TRUE(eventually([&] { return replacementUpdates >= 1; }));
    // Removes the effect before the counters it refers to go out of scope. The clock has stood at
    // start + 80 since its first update and the next was due at start + 120, so the count is
    // exactly 1.
    second->setRunningEffect(nullptr, 0);
    EXPECT_EQ(replacementUpdates, 1);
}

TEST_F(PixelOverlayManagerTest, ModelAddedUnderARegisteredNameReplacesTheOldOne) {
    PixelOverlayModel* old = addRow("same", 1, 2);
    Json::Value config = gridModel("part", "Sub", 1, 1);
    config["Parent"] = old->getName();
    PixelOverlayModel* child = add(config);
    child->setState(PixelOverlayState::Enabled);
    old->setState(PixelOverlayState::Enabled);
    std::atomic<int> oldUpdates{ 0 };
    // Waits for the next output frame, so its update is still pending when the model is replaced.
    // If that update survived, it would run on a model that is no longer registered.
    old->setRunningEffect(new ScriptedEffect(old, [&] { return ++oldUpdates, -1; }), -1);
    old->fillData(1, 1, 1);

    PixelOverlayModel* replacement = addRow("same", 4, 2);
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(manager().getModel(uniqueName("same")), replacement);
    // The new model takes the place of the old one in the list, ahead of the child, instead of
    // going to the end.
    EXPECT_EQ(manager().getModels(), (std::vector<PixelOverlayModel*>{ replacement, child }));
    child->fill(6, 6, 6);
    std::fill(frame.begin(), frame.begin() + 9, 0xEE);
    compose();
    EXPECT_EQ(oldUpdates, 0);
    // Only the child is active; the new parent is disabled and carries no
    // region until the child's state is set again.
    EXPECT_EQ(frameBytes(0, 9), std::vector<uint8_t>(9, 0xEE));
    // Setting the state again connects the child with the new parent. That parent starts at
    // channel 4, so the child's pixel now lands in bytes 3 to 5.
    child->setState(PixelOverlayState::Disabled);
    child->setState(PixelOverlayState::Enabled);
    compose();
    EXPECT_EQ(frameBytes(3, 3), std::vector<uint8_t>(3, 6));
    child->setState(PixelOverlayState::Disabled);
    EXPECT_FALSE(manager().hasActiveOverlays());
}

TEST_F(PixelOverlayManagerTest, ModelFileOverTheTotalBoundLoadsTheModelsThatFitAndNamesTheOthers) {
    // One node a channel: as many nodes as all models together may hold.
    Json::Value whole = channelModel("whole", 1, int(PixelOverlayManager::MAX_TOTAL_NODES));
    // With one channel a node this model alone uses up the whole bound. After "first" with its
    // single node it is one node too many.
    whole["ChannelCountPerNode"] = 1;
    Json::Value file;
    file["models"].append(channelModel("first", 1, 3));
    file["models"].append(whole);
    file["models"].append(channelModel("second", 4, 3));
    // Replacing "second" by a model that passes the bound keeps the first
    // "second"; counted once, it leaves room for "third".
    Json::Value wholeSecond = whole;
    wholeSecond["Name"] = uniqueName("second");
    file["models"].append(wholeSecond);
    // Six channels are two nodes. They fit because the refused models take up nothing of the
    // bound.
    file["models"].append(channelModel("third", 7, 6));
    writeModelFile(SaveJsonToString(file, "\t"));
    manager().loadModelMap();

    std::vector<std::string> names;
    for (PixelOverlayModel* model : manager().getModels())
        names.push_back(model->getName());
    EXPECT_EQ(names, (std::vector<std::string>{ uniqueName("first"), uniqueName("second"), uniqueName("third") }));
    EXPECT_EQ(manager().getModel(uniqueName("second"))->getChannelCount(), 3);
    // The refusal comes before the model is built, so no shared object of that size is left
    // behind.
    EXPECT_FALSE(FileExists(dataObject(uniqueName("whole"))));
    // The log gives the number of refused models and their names in the order of the file.
    EXPECT_TRUE(logged("2 overlay models of "));
    EXPECT_TRUE(logged(": " + uniqueName("whole") + ", " + uniqueName("second") + "\n"));

    // The whole bound in one model is taken.
    Json::Value alone(Json::arrayValue);
    alone.append(whole);
    // FitModels gives back what does not fit, so an empty result means that the model is accepted:
    // reaching the bound exactly is allowed.
    EXPECT_TRUE(PixelOverlayManager::FitModels(alone).empty());
    // Sixty models of the whole channel buffer each: three fit the channels.
    Json::Value many(Json::arrayValue);
    for (int i = 0; i < 60; i++)
        many.append(channelModel("m" + std::to_string(i), 1, int(PixelOverlayModel::CHANNEL_BUFFER_SIZE)));
    EXPECT_EQ(PixelOverlayManager::FitModels(many).size(), 57u);
}

// Old and new model share the names of their shared memory objects. Removing the old one must
// neither unlink the new objects nor leave the new model with the old, smaller block of 3 bytes
// instead of 6.
TEST_F(PixelOverlayManagerTest, AModelReplacedByNameLeavesItsSharedObjectsToTheNewModel) {
    PixelOverlayModel* old = addRow("D", 1, 1);
    ASSERT_NE(old, nullptr);
    old->fillData(1, 1, 1);
    old->getOverlayBuffer();
    PixelOverlayModel* replacement = addRow("D", 1, 2);
    ASSERT_NE(replacement, nullptr);
    replacement->fillData(9, 8, 7);
    const std::string name = uniqueName("D");
    // What other processes read under the name is the new model's block.
    EXPECT_EQ(fileBytes(dataObject(name)), (std::vector<uint8_t>{ 9, 8, 7, 9, 8, 7 }));
    // Pixel 1 starts 3 bytes into the pixels, which start at byte 12 of the buffer; hence the
    // check of byte 15.
    replacement->setOverlayPixelValue(1, 0, 5, 5, 5);
    std::vector<uint8_t> buffer = fileBytes(bufferObject(name));
    ASSERT_EQ(buffer.size(), 2u * 3 + 16);
    EXPECT_EQ(buffer[0], 2) << "the new model's width";
    EXPECT_EQ(buffer[12 + 3], 5);

    // A configuration that makes no model leaves the model of its name as it is.
    Json::Value broken = channelModel("D", 8388607, 30);
    // The new configuration has to prove usable before the old model goes, or a bad one would cost
    // the working model and its data.
    manager().addModel(broken);
    EXPECT_EQ(manager().getModel(name), replacement);
    EXPECT_EQ(fileBytes(dataObject(name)), (std::vector<uint8_t>{ 9, 8, 7, 9, 8, 7 }));
}

// 65280 is 255 × 256, the same green as 0x00FF00. Names are matched in lower case, so "Green" is
// unknown. Unknown or broken text gives 0, which a caller cannot tell from black.
TEST(PixelOverlayColours, NamesHexAndNumbersMapToRGB) {
    const std::pair<const char*, uint32_t> cases[] = {
        { "#00ff00", 0x00FF00 }, { "green", 0x00FF00 }, { "65280", 0x00FF00 }, { "0x00FF00", 0x00FF00 },
        { "#FF8000", 0xFF8000 }, { "grey", 0x808080 },  { "Green", 0 },         { "junk", 0 },
        { "#", 0 },              { "", 0 },             { "#zz", 0 },
    };
    for (const auto& [text, colour] : cases)
        EXPECT_EQ(PixelOverlayManager::mapColor(text), colour) << text;
    // Too large for the integer types; the value is left open, and the call just has to return
    // without throwing.
    PixelOverlayManager::mapColor("99999999999999999999999");
}

TEST(PixelOverlayFonts, FontFilesAreFoundInSubFoldersUnderTheirNames) {
    // ImageMagick has to be set up before the fonts are loaded.
    Magick::InitializeMagick(nullptr);
    PixelOverlayManager::INSTANCE.loadFonts();
    // Needs the DejaVu fonts installed at this path. A font is looked up by its name without
    // folder or extension, and an unknown name comes back unchanged.
    EXPECT_EQ(PixelOverlayManager::INSTANCE.mapFont("DejaVuSans"), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::string unknown = "No Such Font";
    EXPECT_EQ(PixelOverlayManager::INSTANCE.mapFont(unknown), unknown);
}

} // namespace
