// Tests of the overlay commands, run through the command registry as every
// command source runs them: their answers, that a list with one unknown model
// changes none, and the arguments they hand to the effects.

#include <gtest/gtest.h>

#include <json/json.h>

#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/PixelOverlayCommands.h"
#include "overlays/RecordingEffect.h"

namespace {

using namespace overlaytest;

// Pairs the error flag with the text so that one EXPECT_EQ checks both: a refusal whose wording is
// right but which isn't flagged as an error still fails.
struct Answer {
    bool error;
    std::string text;

    bool operator==(const Answer& other) const { return error == other.error && text == other.text; }
};

// Lets gtest print an Answer in a failed comparison, as error 'text' or 'text', instead of its raw
// bytes. It has to stay in the namespace of Answer, where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << (answer.error ? "error '" : "'") << answer.text << "'";
}

// Goes through the registry, so the commands must be registered first; the fixture's SetUp sees to
// that by adding the models a and b. The result has to be finished on return, because get() is
// read straight away, and refusals have to be plain text just like successes. The checks are
// EXPECT, as ASSERT can't be used in a function that returns a value.
Answer RunCommand(const std::string& command, const std::vector<std::string>& args) {
    std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(command, args);
    EXPECT_TRUE(result->isDone());
    EXPECT_EQ(result->contentType(), "text/plain");
    return { result->isError(), result->get() };
}

Answer Done(const std::string& text) {
    return { false, text };
}

Answer Error(const std::string& text) {
    return { true, text };
}

class PixelOverlayCommandsTest : public TwoModelFixture {
protected:
    // A model list as the commands take it: names joined by commas in a single argument. A and B
    // are members of the base class, so they are already constructed when this is built.
    const std::string AB = A + "," + B;
};

TEST_F(PixelOverlayCommandsTest, StateSetsEveryListedModelOrNone) {
    EXPECT_EQ(RunCommand("Overlay Model State", { AB, "Transparent RGB" }), Done("Model State Set"));
    EXPECT_EQ(a->getState(), PixelOverlayState::TransparentRGB);
    EXPECT_EQ(b->getState(), PixelOverlayState::TransparentRGB);

    // The known model comes first on purpose. A command that set each model as it found the name
    // would have left a Enabled before it met Nope.
    EXPECT_EQ(RunCommand("Overlay Model State", { A + ",Nope", "Enabled" }), Error("No model found: Nope"));
    EXPECT_EQ(a->getState(), PixelOverlayState::TransparentRGB);
    // A text that names no state disables.
    EXPECT_EQ(RunCommand("Overlay Model State", { B, "enabled" }), Done("Model State Set"));
    // The first command left b at TransparentRGB, so this is a real change and not the starting
    // state. The lower-case "enabled" isn't taken for Enabled, so matching is case-sensitive.
    EXPECT_EQ(b->getState(), PixelOverlayState::Disabled);

    // One argument too few and one too many. The second list starts with a valid model and state,
    // so the check after the loop also shows that a surplus argument stops the command before it
    // sets Enabled.
    for (const std::vector<std::string>& args :
         { std::vector<std::string>{ A }, std::vector<std::string>{ A, "Enabled", "x" } }) {
        EXPECT_EQ(RunCommand("Overlay Model State", args),
                  Error("Command needs 2 arguments, found " + std::to_string(args.size())));
    }
    EXPECT_EQ(a->getState(), PixelOverlayState::TransparentRGB);
}

TEST_F(PixelOverlayCommandsTest, FillSetsTheStateOnlyWhenGivenOne) {
    // A state other than the initial Disabled, so that a fill that reset or enabled the model
    // would show.
    a->setState(PixelOverlayState::Transparent);
    EXPECT_EQ(RunCommand("Overlay Model Fill", { A, "#00FF00" }), Done("Models Filled"));
    // Two pixels of three channels each: #00FF00 gives 0, 255, 0 twice, six bytes in all.
    EXPECT_EQ(values(a), std::vector<uint8_t>({ 0, 255, 0, 0, 255, 0 }));
    EXPECT_EQ(a->getState(), PixelOverlayState::Transparent);
    // Filled through the overlay buffer, which is mapped for it.
    EXPECT_TRUE(FileExists(bufferObject(A)));

    // With three arguments the state sits between the models and the colour; with two, the second
    // argument is the colour. Colours may be names as well as hex values.
    EXPECT_EQ(RunCommand("Overlay Model Fill", { AB, "Enabled", "blue" }), Done("Models Filled"));
    EXPECT_EQ(values(a), std::vector<uint8_t>({ 0, 0, 255, 0, 0, 255 }));
    EXPECT_EQ(values(b), std::vector<uint8_t>({ 0, 0, 255, 0, 0, 255 }));
    EXPECT_EQ(a->getState(), PixelOverlayState::Enabled);
    EXPECT_EQ(b->getState(), PixelOverlayState::Enabled);

    // "Don't Set" fills the same way but leaves the state alone, so b keeps the Enabled it got
    // from the command before.
    EXPECT_EQ(RunCommand("Overlay Model Fill", { B, "Don't Set", "#123456" }), Done("Models Filled"));
    EXPECT_EQ(values(b), std::vector<uint8_t>({ 0x12, 0x34, 0x56, 0x12, 0x34, 0x56 }));
    EXPECT_EQ(b->getState(), PixelOverlayState::Enabled);

    // B is valid and listed first, yet it gets neither the red nor the Disabled: the whole list is
    // looked up before the first change.
    EXPECT_EQ(RunCommand("Overlay Model Fill", { B + ",Nope", "Disabled", "red" }), Error("No model found: Nope"));
    EXPECT_EQ(values(b), std::vector<uint8_t>({ 0x12, 0x34, 0x56, 0x12, 0x34, 0x56 }));
    EXPECT_EQ(b->getState(), PixelOverlayState::Enabled);
    // The counts just outside the accepted 2 and 3. The parentheses make a vector of count copies
    // of A; what the copies say doesn't matter, since the count is refused first.
    for (size_t count : { 1, 4 }) {
        EXPECT_EQ(RunCommand("Overlay Model Fill", std::vector<std::string>(count, A)),
                  Error("Command needs 2 or 3 arguments, found " + std::to_string(count)));
    }
}

TEST_F(PixelOverlayCommandsTest, ClearEmptiesTheModels) {
    // Non-zero data, so that both a wrongly cleared model and one that was missed can be told
    // apart.
    a->fillData(9, 9, 9);
    b->fillData(9, 9, 9);
    EXPECT_EQ(RunCommand("Overlay Model Clear", { B + ",Nope" }), Error("No model found: Nope"));
    EXPECT_EQ(values(b), std::vector<uint8_t>(6, 9));
    EXPECT_EQ(RunCommand("Overlay Model Clear", { AB }), Done("Models Cleared"));
    EXPECT_EQ(values(a), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(values(b), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(RunCommand("Overlay Model Clear", {}), Error("Command needs 1 argument, found 0"));
    // Two models have to come as one comma-separated argument; as two arguments they are refused.
    EXPECT_EQ(RunCommand("Overlay Model Clear", { A, B }), Error("Command needs 1 argument, found 2"));
}

TEST_F(PixelOverlayCommandsTest, EffectStartsOnEachModelUntilOneRefuses) {
    // Records the starts it is asked for and refuses the model B, which makes a failure in the
    // middle of a list possible.
    RecordingEffect effect("Recorder", B);
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "Enabled", "Recorder" }), Done("Model Effect Started"));
    ASSERT_EQ(effect.starts.size(), 1u);
    EXPECT_EQ(effect.starts[0].autoEnable, "Enabled");
    EXPECT_TRUE(effect.starts[0].args.empty());

    effect.starts.clear();
    // A is listed again after B to show where the command stops: A starts, B refuses, and the
    // second A is not reached. That leaves two recorded starts, not three, with the refused one
    // among them.
    EXPECT_EQ(RunCommand("Overlay Model Effect", { AB + "," + A, "Transparent", "Recorder", "x", "y" }),
              Error("Could not start effect: Recorder"));
    ASSERT_EQ(effect.starts.size(), 2u);
    EXPECT_EQ(effect.starts[0].model, A);
    EXPECT_EQ(effect.starts[0].args, std::vector<std::string>({ "x", "y" }));
    EXPECT_EQ(effect.starts[1].model, B);

    effect.starts.clear();
    EXPECT_EQ(RunCommand("Overlay Model Effect", { "Nope," + A, "Enabled", "Recorder" }),
              Error("No model found: Nope"));
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "Enabled", "No Such Effect" }),
              Error("Could not start effect: No Such Effect"));
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "Enabled" }),
              Error("Command needs at least 3 arguments, found 2"));
    // Empty since the clear above, so neither the unknown model, the unknown effect nor the short
    // argument list reached the recorder.
    EXPECT_TRUE(effect.starts.empty());

    // A built-in effect that takes no arguments.
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "Enabled", "Stop Effects" }), Done("Model Effect Started"));
}

TEST_F(PixelOverlayCommandsTest, EffectArgumentsOutsideTheirDeclaredRangesAreRefusedBeforeAnyModelChanges) {
    struct Case {
        std::string effect;
        std::vector<std::string> args;
        std::string error;
    };
    // The expected text names the effect, the argument, the refused value and its range. Some
    // values miss by one, such as 201 against 0 to 200, and 99999999999 doesn't fit in 32 bits, so
    // it must not wrap into range. Lists may stop early, as Breathe does after two arguments;
    // those present are still checked.
    const Case cases[] = {
        // Drew for 20 s and held gigabytes, and a peer could send it in one datagram.
        { "Text", { "#FF0000", "", "10000", "false", "Center", "10", "0", "Hi" },
          "Text: FontSize '10000' is not a whole number from 4 to 100" },
        { "Text", { "#FF0000", "", "18", "false", "R2L", "201", "0", "Hi" },
          "Text: Speed '201' is not a whole number from 0 to 200" },
        { "Text", { "#FF0000", "", "18", "false", "Center", "10", "2001", "Hi" },
          "Text: Duration '2001' is not a whole number from -1 to 2000" },
        { "Text", { "#FF0000", "", "18", "false", "Center", "10", "0", std::string(4097, 'I') },
          "Text: a text of 4097 characters is longer than the 4096 drawn" },
        { "Color Fade", { "#FF0000", "0", "10001" }, "Color Fade: fadeOut '10001' is not a whole number from 0 to 10000" },
        { "Bars", { "Up", "0", "1", "1", "3" }, "Bars: time '0' is not a whole number from 1 to 60000" },
        { "Bars", { "Up", "2000", "1", "99999999999", "3" },
          "Bars: colorRep '99999999999' is not a whole number from 1 to 5" },
        { "Blink", { "100", "5001" }, "Blink: Speed '5001' is not a whole number from 1 to 5000" },
        { "WLED - Breathe", { "Horizontal", "300" }, "WLED - Breathe: Brightness '300' is not a whole number from 0 to 255" },
        { "WLED - Breathe", { "Horizontal", "128", "128", "-1" },
          "WLED - Breathe: Intensity '-1' is not a whole number from 0 to 255" },
    };
    a->fillData(1, 2, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The command's own three arguments come first, then the effect's arguments, unchanged and
        // in order.
        std::vector<std::string> args{ AB, "Enabled", c.effect };
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(RunCommand("Overlay Model Effect", args), Error(c.error));
        for (PixelOverlayModel* model : { a, b }) {
            // The command asked for Enabled on both models, so a state still Disabled shows that
            // the refusal came before either was touched.
            EXPECT_EQ(model->getState(), PixelOverlayState::Disabled);
            EXPECT_FALSE(model->isEffectRunning());
        }
        EXPECT_EQ(values(a), std::vector<uint8_t>({ 1, 2, 3, 1, 2, 3 }));
        // Applied directly, as plug-ins do, the effect refuses them as well.
        EXPECT_FALSE(a->applyEffect("Enabled", c.effect, c.args));
        EXPECT_FALSE(a->isEffectRunning());
    }

    // The ends of the ranges are taken.
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "False", "Bars", "Up", "60000", "30", "5", "5" }),
              Done("Model Effect Started"));
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "False", "Color Fade", "#FF0000", "0", "10000" }),
              Done("Model Effect Started"));
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "False", "WLED - Breathe", "Horizontal", "255", "0", "255" }),
              Done("Model Effect Started"));
    // The accepted commands above started real effects on the model, so they are ended here.
    EXPECT_EQ(RunCommand("Overlay Model Effect", { A, "False", "Stop Effects" }), Done("Model Effect Started"));
}

TEST_F(PixelOverlayCommandsTest, TextStartsTheTextEffectWithItsArgumentsInOrder) {
    // Takes the name of the built-in effect, so the starts made by the text command are recorded
    // here instead of drawing.
    RecordingEffect text("Text", B);
    const std::vector<std::string> style = { "#FFFFFF", "DejaVuSans", "20", "true", "Left to Right", "25" };
    std::vector<std::string> nine = { A };
    nine.insert(nine.end(), style.begin(), style.end());
    nine.push_back("Transparent");
    nine.push_back("Hello");
    EXPECT_EQ(RunCommand("Overlay Model Text", nine), Done("Model Effect Started"));

    // Without the auto-enable choice the eighth argument is the text.
    std::vector<std::string> eight(nine.begin(), nine.begin() + 7);
    // The first seven of the nine are the model and the six style arguments. Swapping in both
    // models and adding the text makes eight, with no auto-enable choice.
    eight[0] = AB;
    eight.push_back("Bye");
    EXPECT_EQ(RunCommand("Overlay Model Text", eight), Error("Could not start effect: Text"));

    std::vector<std::string> effectArgs = style;
    // The command puts a "0" between the style and the text, in the place where the Text effect
    // takes its Duration.
    effectArgs.push_back("0");
    // One start from the nine-argument call and two from the eight-argument call, where A accepts
    // and B refuses.
    ASSERT_EQ(text.starts.size(), 3u);
    EXPECT_EQ(text.starts[0].model, A);
    EXPECT_EQ(text.starts[0].autoEnable, "Transparent");
    effectArgs.push_back("Hello");
    EXPECT_EQ(text.starts[0].args, effectArgs);
    EXPECT_EQ(text.starts[1].model, A);
    // What the effect is handed as auto-enable when the caller gives none.
    EXPECT_EQ(text.starts[1].autoEnable, "true");
    effectArgs.back() = "Bye";
    EXPECT_EQ(text.starts[1].args, effectArgs);
    EXPECT_EQ(text.starts[2].model, B);

    EXPECT_EQ(RunCommand("Overlay Model Text", std::vector<std::string>(7, A)),
              Error("Command needs 9 arguments, found 7"));
    EXPECT_EQ(text.starts.size(), 3u);
}

TEST_F(PixelOverlayCommandsTest, DescriptionsNameTheirArguments) {
    Json::Value descriptions = CommandManager::INSTANCE.getDescriptions();
    std::map<std::string, Json::Value> listed;
    for (const Json::Value& description : descriptions)
        listed[description["name"].asString()] = description;
    for (const char* name :
         { "Overlay Model State", "Overlay Model Fill", "Overlay Model Clear", "Overlay Model Effect" })
        EXPECT_EQ(listed.count(name), 1u) << name;
    // Kept for older callers, not offered to users.
    EXPECT_EQ(listed.count("Overlay Model Text"), 0u);

    // Joins each name with its type, so one comparison covers the number, order and types of the
    // arguments.
    auto argNames = [](const Json::Value& description) {
        std::vector<std::string> names;
        for (const Json::Value& arg : description["args"])
            names.push_back(arg["name"].asString() + ":" + arg["type"].asString());
        return names;
    };
    EXPECT_EQ(argNames(listed["Overlay Model Fill"]),
              std::vector<std::string>({ "Model:multistring", "State:string", "Color:color" }));
    EXPECT_EQ(argNames(listed["Overlay Model Effect"]),
              std::vector<std::string>({ "Models:multistring", "AutoEnable:string", "Effect:subcommand" }));
    EXPECT_EQ(listed["Overlay Model Fill"]["args"][1]["contents"][0], "Don't Set");
    EXPECT_EQ(listed["Overlay Model Effect"]["args"][1]["default"], "Enabled");
    EXPECT_EQ(listed["Overlay Model Effect"]["args"][2]["contentListUrl"], "api/overlays/effects/");

    // Built directly, because the registry's descriptions leave this command out.
    TextOverlayCommand text(&manager());
    Json::Value args = text.getDescription()["args"];
    ASSERT_EQ(args.size(), 9u);
    // Index 3 is the font size, since the model comes first. The limits match the 4 to 100 that
    // the Text effect enforces, so change both together.
    EXPECT_EQ(args[3]["min"], 4);
    EXPECT_EQ(args[3]["max"], 100);
    EXPECT_EQ(args[3]["default"], "18");
    EXPECT_EQ(args[8]["name"], "Text");
    EXPECT_EQ(args[8]["adjustable"], true);
}

} // namespace
