#pragma once
// An overlay effect for the tests of what starts effects: registered under a
// name of the test's choosing while it lives, it notes every start and
// refuses it on one model. An effect registered under that name before comes
// back afterwards.

#include <string>
#include <vector>

#include "overlays/PixelOverlayEffects.h"

class RecordingEffect : public PixelOverlayEffect {
public:
    struct Start {
        std::string model;
        std::string autoEnable;
        std::vector<std::string> args;
    };

    explicit RecordingEffect(const std::string& name, const std::string& refuseOn = "")
        : PixelOverlayEffect(name), m_refuseOn(refuseOn), m_replaced(GetPixelOverlayEffect(name)),
          m_namesBefore(GetPixelOverlayEffects()) {
        if (m_replaced)
            RemovePixelOverlayEffect(m_replaced);
        AddPixelOverlayEffect(this);
    }
    ~RecordingEffect() override {
        RemovePixelOverlayEffect(this);
        if (!m_replaced)
            return;
        // The effect comes back in its place, so later tests find the
        // registry's order as it was: everything after it goes back behind it.
        std::vector<PixelOverlayEffect*> after;
        bool found = false;
        for (const std::string& name : m_namesBefore) {
            if (name == m_replaced->name) {
                found = true;
            } else if (found) {
                if (PixelOverlayEffect* effect = GetPixelOverlayEffect(name))
                    after.push_back(effect);
            }
        }
        for (PixelOverlayEffect* effect : after)
            RemovePixelOverlayEffect(effect);
        AddPixelOverlayEffect(m_replaced);
        for (PixelOverlayEffect* effect : after)
            AddPixelOverlayEffect(effect);
    }

    using PixelOverlayEffect::apply;
    bool apply(PixelOverlayModel* model, const std::string& autoEnable, const std::vector<std::string>& args) override {
        starts.push_back({ model->getName(), autoEnable, args });
        return model->getName() != m_refuseOn;
    }

    std::vector<Start> starts;

private:
    const std::string m_refuseOn;
    PixelOverlayEffect* const m_replaced;
    // The registry's names in order when this effect took the name.
    const std::vector<std::string> m_namesBefore;
};
