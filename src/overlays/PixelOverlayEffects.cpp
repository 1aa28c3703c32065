// The overlay effect registry and the built-in effects "Color Fade", "Bars"
// and "Stop Effects"; the registry also holds the WLED effects.

#include "overlays/PixelOverlayEffects.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/TextEffect.h"
#include "overlays/WLEDEffects.h"

// Turns an effect name and a list of text arguments into an animation on a model. The registry
// finds the effect by name; its apply checks and parses the arguments, then hands the model a
// running effect and the delay before its first update. From then on each update draws one picture
// and answers when it wants the next: a positive number of milliseconds, -1 for the next output
// frame, or 0 when it is done. The timed effects work out their picture from the time elapsed on
// this clock, not from a count of steps, so a late update skips ahead instead of slowing the
// animation.
int64_t (*overlayEffectClockMS)() = GetTimeMS;

namespace {

// Fading and moving effects redraw 40 times a second, whatever the frame rate.
constexpr int32_t STEP_MS = 25;
// A new effect draws its first step almost at once.
constexpr int32_t FIRST_STEP_MS = 1;

// The integer argument at `index`; empty, with a log line naming the effect
// and the argument, when its text does not start with a number that fits 32
// bits.
std::optional<int> EffectIntArg(const PixelOverlayEffect& effect, const std::vector<std::string>& args,
                                size_t index) {
    // The index must be valid both in the given arguments and in the effect's own argument list,
    // since the log line reads both; the callers check the argument count first.
    std::optional<int> value = Command::NumberArg(args, index);
    if (!value) {
        LogInfo(LOG_CHANNELOUT, "%s: argument %s is not a whole number: '%s'\n", effect.name.c_str(),
                effect.args[index].name.c_str(), ShortForLog(args[index]).c_str());
    }
    return value;
}

// An animation timed from its start. When it switched its model on, its final
// picture gets one output frame before the model is switched off again.
class TimedRunningEffect : public RunningEffect {
protected:
    // Disabled as autoEnable means the model's state is left alone, at the start as well as at the
    // end. As a base constructor this runs before the derived class draws its first picture, so
    // the model is switched on first.
    TimedRunningEffect(PixelOverlayModel* model, PixelOverlayState autoEnable)
        : RunningEffect(model), m_autoEnabled(autoEnable != PixelOverlayState::Disabled) {
        if (m_autoEnabled) {
            model->setState(autoEnable);
        }
    }

    int64_t elapsedMS() const { return overlayEffectClockMS() - m_start; }

    // What update answers once the effect's time is up.
    int32_t finish() {
        // Reached on the second call, one output frame after the final picture was drawn.
        // Switching the model off in the first call would take it out of the output before that
        // picture was sent.
        if (m_autoEnabled && m_finishing) {
            model->setState(PixelOverlayState::Disabled);
            return 0;
        }
        drawFinalPicture();
        // Without auto-enable there is nothing to switch off, so the effect ends at once and its
        // final picture stays in the model.
        if (!m_autoEnabled) {
            return 0;
        }
        m_finishing = true;
        return -1;
    }

    virtual void drawFinalPicture() = 0;

private:
    // Decided once at the start, so finish only switches off a model that this effect was asked to
    // switch on.
    const bool m_autoEnabled;
    const int64_t m_start = overlayEffectClockMS();
    bool m_finishing = false;
};

class ColorFadeRunningEffect : public TimedRunningEffect {
public:
    ColorFadeRunningEffect(PixelOverlayModel* model, PixelOverlayState autoEnable, uint32_t color, int fadeIn,
                           int fadeOut)
        : TimedRunningEffect(model, autoEnable), m_color(color), m_fadeIn(fadeIn), m_fadeOut(fadeOut) {
        // Draws before the first update runs: black when there is a fade-in, otherwise the full
        // colour straight away.
        fillAtLevel(fadeIn != 0 ? 0.0f : 1.0f);
    }

    // With a fade-in of 1000 ms and a fade-out of 2000 ms, the level is 0.5 at 500 ms, 1 at 1000
    // ms, 0.5 again at 2000 ms and 0 at 3000 ms; any later update goes to finish.
    int32_t update() override {
        int64_t elapsed = elapsedMS();
        if (elapsed < m_fadeIn) {
            fillAtLevel(float(elapsed) / float(m_fadeIn));
            return STEP_MS;
        }
        // The sum is made in 64 bits, so two large fade times cannot overflow an int.
        if (elapsed <= int64_t(m_fadeIn) + m_fadeOut) {
            // Without a fade-out this line is still reached when elapsed equals the fade-in time
            // exactly, and the division would then be 0 by 0.
            fillAtLevel(m_fadeOut == 0 ? 1.0f : 1.0f - float(elapsed - m_fadeIn) / float(m_fadeOut));
            return STEP_MS;
        }
        return finish();
    }

    const std::string& name() const override {
        // Static because the method answers a reference, which has to stay valid after the call.
        static const std::string NAME = "Color Fade";
        return NAME;
    }

private:
    // Needed because the last timed step seldom falls exactly on the end: a fade-out must finish
    // at black, while a fade-in alone leaves the full colour standing.
    void drawFinalPicture() override { fillAtLevel(m_fadeOut != 0 ? 0.0f : 1.0f); }

    void fillAtLevel(float level) {
        // Only a clock that stepped back gives a level outside 0..1.
        level = std::clamp(level, 0.0f, 1.0f);
        // Scales each colour byte separately and cuts off the fraction: 255 at level 0.5 becomes
        // 127.
        model->fill(int(float((m_color >> 16) & 0xFF) * level), int(float((m_color >> 8) & 0xFF) * level),
                    int(float(m_color & 0xFF) * level));
    }

    const uint32_t m_color;
    const int m_fadeIn;
    const int m_fadeOut;
};

class ColorFadeEffect : public PixelOverlayEffect {
public:
    ColorFadeEffect() : PixelOverlayEffect("Color Fade") {
        args.push_back(Arg("Color", "color", "Color", "", "#FF0000"));
        args.push_back(RangeArg("fadeIn", "int", "Fade In MS", "", 0, 10000));
        args.push_back(RangeArg("fadeOut", "int", "Fade Out MS", "", 0, 10000));
    }

    using PixelOverlayEffect::apply;
    // The parameter args hides the member of the same name: here it holds the given values, not
    // their descriptions. Nothing on the model changes until all the checks have passed.
    bool apply(PixelOverlayModel* model, const std::string& autoEnable,
               const std::vector<std::string>& args) override {
        if (args.size() < 3) {
            LogInfo(LOG_CHANNELOUT, "ColorFadeEffect: not enough args\n");
            return false;
        }
        if (!argumentsFit(args)) {
            return false;
        }
        std::optional<int> fadeIn = EffectIntArg(*this, args, 1);
        std::optional<int> fadeOut = EffectIntArg(*this, args, 2);
        // Both values are parsed before either is tested, so two bad arguments give two log lines.
        if (!fadeIn || !fadeOut) {
            return false;
        }
        // The constructor runs before setRunningEffect is entered, so by then the model has
        // already been switched on, if asked, and the first picture drawn. No pointer to the new
        // object is kept here.
        model->setRunningEffect(new ColorFadeRunningEffect(model, PixelOverlayStateFromText(autoEnable),
                                                           PixelOverlayManager::mapColor(args[0]), *fadeIn,
                                                           *fadeOut),
                                FIRST_STEP_MS);
        return true;
    }
};

enum class BarsDirection { Up, Down, Left, Right };

// Bands of colour, rows for Up and Down and columns for Left and Right, that
// move in the named direction.
class BarsRunningEffect : public TimedRunningEffect {
public:
    // `colors` holds each colour once; the pattern repeats them `repeat`
    // times, so a large repeat costs no memory.
    BarsRunningEffect(PixelOverlayModel* model, PixelOverlayState autoEnable, BarsDirection direction, int totalTime,
                      int iterations, std::vector<uint32_t> colors, int repeat)
        : TimedRunningEffect(model, autoEnable), m_direction(direction), m_totalTime(totalTime),
          m_iterations(iterations), m_colors(std::move(colors)),
          m_entries(float(int64_t(repeat) * int64_t(m_colors.size()))) {
        drawPhase(0.0f);
    }

    int32_t update() override {
        int64_t elapsed = elapsedMS();
        // An update at exactly the total time still draws a moving step; only a later one
        // finishes.
        if (elapsed > m_totalTime) {
            return finish();
        }
        // A total time of 0 gets past the test above when elapsed is 0, hence the guard against
        // dividing by it. With 2 iterations over 2000 ms, 1500 ms gives 1.5, which the step below
        // brings to 0.5.
        float phase = m_totalTime == 0 ? 0.0f : float(m_iterations) * float(elapsed) / float(m_totalTime);
        if (phase > 1.0f) {
            // As taking 1 away while above 1, without looping over a phase
            // that a huge iteration count makes huge.
            phase -= std::ceil(phase) - 1.0f;
        }
        drawPhase(phase);
        return STEP_MS;
    }

    const std::string& name() const override {
        static const std::string NAME = "Bars";
        return NAME;
    }

private:
    void drawFinalPicture() override { drawPhase(0.0f); }

    // Draws the whole model with the pattern moved on by phase, where 1 is one full length of the
    // pattern. With colours A and B, a repeat of 2 and 8 bands, m_entries is 4 and phase 0 gives A
    // A B B A A B B; phase 0.25 gives B B A A B B A A. A growing phase therefore moves the colours
    // towards band 0, and the switch decides which edge band 0 lies on.
    void drawPhase(float phase) {
        // No colours are left when the call gave none; the code below reads m_colors[0] and takes
        // a remainder by the colour count, so it needs at least one.
        if (m_colors.empty()) {
            return;
        }
        int width = model->getWidth();
        int height = model->getHeight();
        bool rows = m_direction == BarsDirection::Up || m_direction == BarsDirection::Down;
        int bands = rows ? height : width;
        int length = rows ? width : height;
        for (int i = 0; i < bands; i++) {
            float offset = phase + float(i) / float(bands);
            // Phase is at most 1 and the band's share is below 1, so one subtraction is enough. An
            // offset of exactly 1 stays and is caught by the range test below.
            if (offset > 1.0f) {
                offset -= 1.0f;
            }
            float position = m_entries * offset;
            uint32_t color = m_colors[0];
            // Position equals m_entries when the offset is exactly 1, and the wrapped pattern
            // starts with the first colour again, so the default fits. A clock that stepped back
            // can make the position negative, which must not be cast to size_t.
            if (position >= 0.0f && position < m_entries) {
                color = m_colors[size_t(position) % m_colors.size()];
            }
            int r = (color >> 16) & 0xFF;
            int g = (color >> 8) & 0xFF;
            int b = color & 0xFF;
            for (int j = 0; j < length; j++) {
                switch (m_direction) {
                case BarsDirection::Up:
                    // The loops count bands in i and pixels along a band in j, so rows pass j as x
                    // and columns pass it as y. Down and Right count the bands from the far edge,
                    // which reverses the movement.
                    model->setPixelValue(j, i, r, g, b);
                    break;
                case BarsDirection::Down:
                    model->setPixelValue(j, height - 1 - i, r, g, b);
                    break;
                case BarsDirection::Left:
                    model->setPixelValue(i, j, r, g, b);
                    break;
                case BarsDirection::Right:
                    model->setPixelValue(width - 1 - i, j, r, g, b);
                    break;
                }
            }
        }
    }

    const BarsDirection m_direction;
    const int m_totalTime;
    const int m_iterations;
    // Must stay declared before m_entries: members are initialised in declaration order, and
    // m_entries takes its size from this vector after the constructor's parameter has been moved
    // into it.
    const std::vector<uint32_t> m_colors;
    // Entries in the repeated colour list.
    const float m_entries;
};

class BarsEffect : public PixelOverlayEffect {
public:
    // Index of the first colour, equal to the number of settings the constructor adds before the
    // colours. A setting added there moves this index along with the ones used in apply.
    static constexpr size_t FIRST_COLOR = 5;

    BarsEffect() : PixelOverlayEffect("Bars") {
        CommandArg direction = Arg("Direction", "string", "Direction");
        direction.contents = { "Up", "Down", "Left", "Right" };
        args.push_back(direction);
        args.push_back(RangeArg("time", "int", "Time (ms)", "2000", 1, 60000));
        args.push_back(RangeArg("iterations", "int", "Iterations", "1", 1, 30));
        args.push_back(RangeArg("colorRep", "int", "Color Rep.", "1", 1, 5));
        args.push_back(RangeArg("colors", "int", "Num Colors", "3", 1, 5));
        const char* defaults[] = { "#FF0000", "#00FF00", "#0000FF", "#FFFFFF", "#000000" };
        for (int i = 0; i < 5; i++) {
            std::string n = std::to_string(i + 1);
            args.push_back(Arg("Color" + n, "color", "Color " + n, "", defaults[i]));
        }
    }

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoEnable,
               const std::vector<std::string>& args) override {
        if (args.size() < FIRST_COLOR) {
            LogInfo(LOG_CHANNELOUT, "Bars Effect: not enough args\n");
            return false;
        }
        if (!argumentsFit(args)) {
            return false;
        }
        // Left is also what any text other than the four directions gets.
        BarsDirection direction = BarsDirection::Left;
        if (args[0] == "Up") {
            direction = BarsDirection::Up;
        } else if (args[0] == "Down") {
            direction = BarsDirection::Down;
        } else if (args[0] == "Right") {
            direction = BarsDirection::Right;
        }
        std::optional<int> totalTime = EffectIntArg(*this, args, 1);
        std::optional<int> iterations = EffectIntArg(*this, args, 2);
        std::optional<int> repeat = EffectIntArg(*this, args, 3);
        std::optional<int> count = EffectIntArg(*this, args, 4);
        if (!totalTime || !iterations || !repeat || !count) {
            return false;
        }
        // A count past the colour arguments given uses the ones there are.
        std::vector<uint32_t> colors;
        // Stops at whichever runs out first: a count of 5 with eight arguments takes the three
        // colours at indices 5 to 7, and a count of 2 takes only the first two.
        for (size_t i = FIRST_COLOR; i < args.size() && int64_t(i - FIRST_COLOR) < *count; i++) {
            colors.push_back(PixelOverlayManager::mapColor(args[i]));
        }
        model->setRunningEffect(new BarsRunningEffect(model, PixelOverlayStateFromText(autoEnable), direction,
                                                      *totalTime, *iterations, std::move(colors),
                                                      std::max(*repeat, 1)),
                                FIRST_STEP_MS);
        return true;
    }
};

class StopEffect : public PixelOverlayEffect {
public:
    StopEffect() : PixelOverlayEffect("Stop Effects") {}

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoEnable,
               const std::vector<std::string>& args) override {
        // For this effect the auto-enable choice decides whether the model is switched off once it
        // has been cleared; the effect's arguments are not looked at.
        bool disable = PixelOverlayStateFromText(autoEnable) != PixelOverlayState::Disabled;
        model->setRunningEffect(new StopRunningEffect(model, "Stop Effects", disable), STEP_MS);
        return true;
    }
};

class PixelOverlayEffectHolder {
public:
    PixelOverlayEffectHolder() {
        m_builtIn.push_back(std::make_unique<ColorFadeEffect>());
        m_builtIn.push_back(std::make_unique<BarsEffect>());
        m_builtIn.push_back(std::make_unique<TextEffect>());
        m_builtIn.push_back(std::make_unique<StopEffect>());
        // Moves each WLED effect out of the container it came in, which makes the registry its
        // owner like the other built-in effects.
        for (std::unique_ptr<WLEDEffect>& effect : WLEDEffect::getWLEDEffects()) {
            m_builtIn.push_back(std::move(effect));
        }
        // Runs after m_builtIn is full, though its growth would do no harm: the map points at the
        // effects themselves, not at the vector's elements.
        for (const std::unique_ptr<PixelOverlayEffect>& effect : m_builtIn) {
            add(effect.get());
        }
        // Sorts the built-in names only; effects added later are appended after them in order of
        // addition.
        std::sort(names.begin(), names.end());
    }

    // Stores the bare pointer without taking ownership, so an effect from outside has to exist for
    // as long as it is registered.
    void add(PixelOverlayEffect* effect) {
        effects[effect->name] = effect;
        names.push_back(effect->name);
    }

    std::map<std::string, PixelOverlayEffect*> effects;
    std::vector<std::string> names;

private:
    // Effects that plug-ins add stay theirs: their code may be gone by the
    // time the registry is destroyed.
    std::vector<std::unique_ptr<PixelOverlayEffect>> m_builtIn;
};

// A local static is built on the first call, so code that runs during the static initialisation of
// another source file also finds a filled registry.
PixelOverlayEffectHolder& Registry() {
    static PixelOverlayEffectHolder registry;
    return registry;
}

// Complete before main, so the threads that look effects up only read it.
[[maybe_unused]] PixelOverlayEffectHolder& BUILT_AT_LOAD = Registry();

} // namespace

// Effects are commands only so that their arguments can be described in the same way; running one
// as a command changes nothing, as the work is done in apply.
std::unique_ptr<Command::Result> PixelOverlayEffect::run(const std::vector<std::string>& args) {
    return std::make_unique<Result>("Ignored", "text/plain");
}

// The end of the chain of defaults: an effect that overrides neither form of apply reports that it
// did not start.
bool PixelOverlayEffect::apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args) {
    return false;
}

// Lets an effect that only knows an on/off choice override the bool form: this default turns the
// text into that bool. Effects that need the exact state override this form instead.
bool PixelOverlayEffect::apply(PixelOverlayModel* model, const std::string& autoEnable,
                               const std::vector<std::string>& args) {
    return apply(model, autoEnable != "false", args);
}

// Answers the first problem only, or an empty text. It looks at the arguments that are both given
// and described, so missing ones are left to the count check in apply. For "Color Fade" a fadeIn
// of 20000 gives "Color Fade: fadeIn '20000' is not a whole number from 0 to 10000".
std::string PixelOverlayEffect::argumentError(const std::vector<std::string>& given) const {
    for (size_t i = 0; i < given.size() && i < args.size(); i++) {
        const CommandArg& arg = args[i];
        // Equal bounds mean that the argument has no range to check.
        if (arg.min == arg.max || (arg.type != "int" && arg.type != "range")) {
            continue;
        }
        if (!IntArg(given, i, 0, arg.min, arg.max)) {
            return name + ": " + arg.name + " '" + ShortForLog(given[i]) + "' is not a whole number from " +
                   std::to_string(arg.min) + " to " + std::to_string(arg.max);
        }
    }
    return "";
}

bool PixelOverlayEffect::argumentsFit(const std::vector<std::string>& given) const {
    std::string error = argumentError(given);
    if (error.empty()) {
        return true;
    }
    // Commands answer the error before any effect is applied, so only
    // direct callers (plug-ins) reach this line.
    LogWarn(LOG_CHANNELOUT, "%s; the effect is not started\n", error.c_str());
    return false;
}

// Answers the registry's own list, not a copy, so adding or removing an effect changes it under a
// caller that is still walking it.
const std::vector<std::string>& PixelOverlayEffect::GetPixelOverlayEffects() {
    return Registry().names;
}

PixelOverlayEffect* PixelOverlayEffect::GetPixelOverlayEffect(const std::string& name) {
    const std::map<std::string, PixelOverlayEffect*>& effects = Registry().effects;
    // Uses find because operator[] would insert a null entry for an unknown name and so write to a
    // map that other threads read.
    auto found = effects.find(name);
    return found == effects.end() ? nullptr : found->second;
}

// The caller keeps ownership and has to remove the effect before destroying it. The registry has
// no lock, so this should not overlap with lookups on other threads.
void PixelOverlayEffect::AddPixelOverlayEffect(PixelOverlayEffect* effect) {
    Registry().add(effect);
}

// Reads the effect's name, so the effect must still exist at this point. Removing one that is not
// registered by name does nothing.
void PixelOverlayEffect::RemovePixelOverlayEffect(PixelOverlayEffect* effect) {
    PixelOverlayEffectHolder& registry = Registry();
    registry.effects.erase(effect->name);
    auto name = std::find(registry.names.begin(), registry.names.end(), effect->name);
    if (name != registry.names.end()) {
        registry.names.erase(name);
    }
}

// Clears on both passes, so anything drawn into the model between them is wiped as well.
int32_t StopRunningEffect::update() {
    model->clearOverlayBuffer();
    model->flushOverlayBuffer();
    if (!m_finishing) {
        // The cleared picture reaches one output frame before the effect ends.
        m_finishing = true;
        return -1;
    }
    // Left to the second pass, because a model disabled in the first would no longer carry the
    // cleared picture to the output.
    if (m_disableWhenDone) {
        model->setState(PixelOverlayState::Disabled);
    }
    return 0;
}
