#pragma once
// Overlay effects: named, parameterised animations drawn on one model. Every
// effect is a command whose arguments describe its parameters; applying it
// hands the model a RunningEffect that the overlay manager's scheduler
// advances until it reports that it has finished.

#include <map>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "overlays/PixelOverlayModel.h"

class PixelOverlayEffect : public Command {
public:
    PixelOverlayEffect(const std::string& name, const std::string& description = "")
        : Command(name, description) {}
    ~PixelOverlayEffect() override = default;

    // An effect does nothing when run as a plain command.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

    // True when a running effect was started.
    virtual bool apply(PixelOverlayModel* model, bool autoEnable, const std::vector<std::string>& args);
    // `autoEnable` is false only for exactly "false".
    virtual bool apply(PixelOverlayModel* model, const std::string& autoEnable, const std::vector<std::string>& args);

    // Empty when every argument given lies in the range its description
    // declares; otherwise the error naming the first that does not. Effects
    // refuse such arguments before they draw anything, as a size or time far
    // outside the range would hold a thread or memory for as long as it says.
    virtual std::string argumentError(const std::vector<std::string>& args) const;
    // False, with a log line, when argumentError finds one.
    bool argumentsFit(const std::vector<std::string>& args) const;

    // The registry is complete before main runs and only read afterwards;
    // plug-ins add or remove effects only while they start.
    static const std::vector<std::string>& GetPixelOverlayEffects();
    static PixelOverlayEffect* GetPixelOverlayEffect(const std::string& name);
    // Registers the effect under its name, listed after the others; the
    // caller keeps it.
    static void AddPixelOverlayEffect(PixelOverlayEffect* effect);
    // Forgets the effect; the caller keeps and deletes it.
    static void RemovePixelOverlayEffect(PixelOverlayEffect* effect);
};

// Handed to a model in place of its effect, which so ends: clears the model
// through its overlay buffer, lets that reach one output frame, then ends,
// disabling the model when asked to.
class StopRunningEffect : public RunningEffect {
public:
    StopRunningEffect(PixelOverlayModel* model, const std::string& name, bool disableWhenDone)
        : RunningEffect(model), m_name(name), m_disableWhenDone(disableWhenDone) {}

    int32_t update() override;
    const std::string& name() const override { return m_name; }

private:
    const std::string m_name;
    const bool m_disableWhenDone;
    bool m_finishing = false;
};

// Milliseconds on the clock effects time their steps by; tests replace it.
extern int64_t (*overlayEffectClockMS)();
