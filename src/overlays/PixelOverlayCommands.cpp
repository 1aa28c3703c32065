// The overlay commands. Each looks every named model up before it changes
// any, so a list with one wrong name leaves all of them as they were.

#include "overlays/PixelOverlayCommands.h"

#include <functional>

#include "common.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayModel.h"

namespace {

// Each constructor fills the inherited args list, which describes the arguments to callers, and
// the matching run reads its argument values by position, so the order of the push_back calls and
// the indices in run must change together. A run checks the argument count, turns the text into
// values, and passes RunOnModels a small action to carry out on each named model. The text command
// differs: it rearranges its arguments and runs the effect command through the command manager.
const char* const MODEL_LIST_URL = "api/models?simple=true";

using CommandResult = std::unique_ptr<Command::Result>;

CommandResult Error(const std::string& text) {
    return std::make_unique<Command::ErrorResult>(text);
}

CommandResult CountError(const std::string& needed, size_t found) {
    return Error("Command needs " + needed + ", found " + std::to_string(found));
}

// The empty fourth argument is where other arguments name a URL for their choices; here the
// choices are fixed in the code and go into contents instead.
Command::CommandArg ChoiceArg(const std::string& name, const std::string& description,
                              std::vector<std::string> choices, const std::string& defaultValue = "") {
    Command::CommandArg arg = Command::Arg(name, "string", description, "", defaultValue);
    arg.contents = std::move(choices);
    return arg;
}

// Under the models lock, so the routes and other commands see each run whole:
// looks up every model of the comma-separated list, then hands them to `act`
// in list order until it answers an error. `done` is the answer when none did.
CommandResult RunOnModels(PixelOverlayManager& manager, const std::string& names, const std::string& done,
                          const std::function<CommandResult(PixelOverlayModel&)>& act) {
    // Held until every action is done, because replacing a model takes this lock and would delete
    // what the collected pointers refer to. The mutex is not recursive, so an action must not take
    // it again.
    std::lock_guard<std::mutex> lock(manager.getModelsLock());
    std::vector<PixelOverlayModel*> models;
    for (const std::string& name : split(names, ',')) {
        PixelOverlayModel* model = manager.getModel(name);
        if (!model) {
            // Returns before the second loop starts, so the models already found are still
            // untouched.
            return Error("No model found: " + name);
        }
        models.push_back(model);
    }
    for (PixelOverlayModel* model : models) {
        // A null result means success, which is why the actions end with an empty CommandResult.
        // The first error ends the loop: with "A,B,C" and a failure on B, A keeps its change and C
        // is not reached.
        if (CommandResult failure = act(*model)) {
            return failure;
        }
    }
    return std::make_unique<Command::Result>(done);
}

} // namespace

EnableOverlayCommand::EnableOverlayCommand(PixelOverlayManager* manager)
    : OverlayCommand("Overlay Model State", manager) {
    args.push_back(Arg("Model", "multistring", "Model", MODEL_LIST_URL));
    args.push_back(ChoiceArg("State", "State", { "Disabled", "Enabled", "Transparent", "TransparentRGB" }));
}

std::unique_ptr<Command::Result> EnableOverlayCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return CountError("2 arguments", args.size());
    }
    // Converted once, ahead of the lock, so all the listed models get the same state.
    PixelOverlayState state = PixelOverlayStateFromText(args[1]);
    return RunOnModels(*m_manager, args[0], "Model State Set", [state](PixelOverlayModel& model) {
        model.setState(state);
        return CommandResult();
    });
}

FillOverlayCommand::FillOverlayCommand(PixelOverlayManager* manager)
    : OverlayCommand("Overlay Model Fill", manager) {
    args.push_back(Arg("Model", "multistring", "Model", MODEL_LIST_URL));
    // "Don't Set" is compared as text in run and is not a state itself, so the two spellings must
    // stay identical.
    args.push_back(ChoiceArg("State", "State", { "Don't Set", "Enabled", "Transparent", "TransparentRGB" }));
    args.push_back(Arg("Color", "color", "Color", "", "#FF0000"));
}

std::unique_ptr<Command::Result> FillOverlayCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 3) {
        return CountError("2 or 3 arguments", args.size());
    }
    // Two arguments are the models and the colour: the state stays as it is.
    const std::string stateText = args.size() == 3 ? args[1] : "Don't Set";
    // The colour is last in both forms: args[1] of two arguments, args[2] of three.
    uint32_t color = PixelOverlayManager::mapColor(args.back());
    // Splits 0xRRGGBB into its bytes: 0xFF8000 gives 255, 128 and 0.
    int r = (color >> 16) & 0xFF;
    int g = (color >> 8) & 0xFF;
    int b = color & 0xFF;
    // Capturing by reference works because RunOnModels calls the action only before it returns,
    // while these locals still exist.
    return RunOnModels(*m_manager, args[0], "Models Filled", [&](PixelOverlayModel& model) {
        if (stateText != "Don't Set") {
            model.setState(PixelOverlayStateFromText(stateText));
        }
        model.fillOverlayBuffer(r, g, b);
        model.flushOverlayBuffer();
        return CommandResult();
    });
}

ClearOverlayCommand::ClearOverlayCommand(PixelOverlayManager* manager)
    : OverlayCommand("Overlay Model Clear", manager) {
    args.push_back(Arg("Model", "multistring", "Model", MODEL_LIST_URL));
}

std::unique_ptr<Command::Result> ClearOverlayCommand::run(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return CountError("1 argument", args.size());
    }
    return RunOnModels(*m_manager, args[0], "Models Cleared", [](PixelOverlayModel& model) {
        model.clear();
        return CommandResult();
    });
}

ApplyEffectOverlayCommand::ApplyEffectOverlayCommand(PixelOverlayManager* manager)
    : OverlayCommand("Overlay Model Effect", manager) {
    args.push_back(Arg("Models", "multistring", "Models", MODEL_LIST_URL));
    args.push_back(ChoiceArg("AutoEnable", "Auto Enable/Disable",
                             { "False", "Enabled", "Transparent", "Transparent RGB" }, "Enabled"));
    args.push_back(Arg("Effect", "subcommand", "Effect", "api/overlays/effects/"));
}

std::unique_ptr<Command::Result> ApplyEffectOverlayCommand::run(const std::vector<std::string>& args) {
    // Three is enough for an effect without arguments of its own; the check also keeps begin() + 3
    // below within the list.
    if (args.size() < 3) {
        return CountError("at least 3 arguments", args.size());
    }
    const std::string& autoEnable = args[1];
    const std::string& effect = args[2];
    // Drops the models, the auto-enable choice and the effect name, so the effect counts from its
    // own first argument: args[3] here is effectArgs[0].
    const std::vector<std::string> effectArgs(args.begin() + 3, args.end());
    // Refused before any model is touched, with the reason.
    if (PixelOverlayEffect* found = PixelOverlayEffect::GetPixelOverlayEffect(effect)) {
        // An unknown effect name skips this check and is left to applyEffect, whose false answer
        // becomes the error below.
        std::string error = found->argumentError(effectArgs);
        if (!error.empty()) {
            return Error(error);
        }
    }
    // Effects started on the models before a failing one keep running.
    return RunOnModels(*m_manager, args[0], "Model Effect Started", [&](PixelOverlayModel& model) {
        if (!model.applyEffect(autoEnable, effect, effectArgs)) {
            return Error("Could not start effect: " + effect);
        }
        return CommandResult();
    });
}

TextOverlayCommand::TextOverlayCommand(PixelOverlayManager* manager)
    : OverlayCommand("Overlay Model Text", manager) {
    args.push_back(Arg("Model", "string", "Model", MODEL_LIST_URL));
    args.push_back(Arg("Color", "color", "Color", "", "#FF0000"));
    args.push_back(Arg("Font", "string", "Font", "api/overlays/fonts"));
    args.push_back(RangeArg("FontSize", "int", "FontSize", "18", 4, 100));
    args.push_back(Arg("FontAntiAlias", "bool", "Anti-Aliased", "", "false"));
    args.push_back(ChoiceArg("Position", "Position",
                             { "Center", "Right to Left", "Left to Right", "Bottom to Top", "Top to Bottom" }));
    args.push_back(RangeArg("Speed", "int", "Scroll Speed", "10", 0, 200));
    args.push_back(Arg("AutoEnable", "bool", "Auto Enable/Disable Model", "", "false"));
    Command::CommandArg text = Arg("Text", "string", "Text");
    text.adjustable = true;
    args.push_back(text);
}

std::unique_ptr<Command::Result> TextOverlayCommand::run(const std::vector<std::string>& args) {
    // Older callers leave the auto-enable choice out and give the text eighth.
    if (args.size() <= 7) {
        return CountError("9 arguments", args.size());
    }
    // With nine arguments, args[7] is the auto-enable choice and args[8] the text; with eight,
    // args[7] is the text and auto-enable becomes "true".
    const bool full = args.size() == 9;
    // Builds the layout ApplyEffectOverlayCommand expects: models, auto-enable choice, effect
    // name, then the effect's arguments.
    std::vector<std::string> effectArgs{ args[0], full ? args[7] : "true", "Text" };
    // Copies args[1] to args[6], colour to scroll speed, as the end iterator is exclusive. With
    // the fixed "0" and the text added after them, the effect gets eight arguments and finds the
    // text at index 7.
    effectArgs.insert(effectArgs.end(), args.begin() + 1, args.begin() + 7);
    effectArgs.push_back("0");
    effectArgs.push_back(full ? args[8] : args[7]);
    // Takes no lock itself: the effect command takes the models lock.
    return CommandManager::INSTANCE.run("Overlay Model Effect", effectArgs);
}
