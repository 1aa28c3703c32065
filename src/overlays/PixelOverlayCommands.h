#pragma once
// The overlay commands: set the state of models, fill, clear, start an
// effect on them, show a text. They exist once the first model is added.

#include "commands/Commands.h"

class PixelOverlayManager;

class OverlayCommand : public Command {
public:
    OverlayCommand(const std::string& name, PixelOverlayManager* manager) : Command(name), m_manager(manager) {}

protected:
    PixelOverlayManager* const m_manager;
};

class EnableOverlayCommand : public OverlayCommand {
public:
    explicit EnableOverlayCommand(PixelOverlayManager* manager);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class FillOverlayCommand : public OverlayCommand {
public:
    explicit FillOverlayCommand(PixelOverlayManager* manager);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class ClearOverlayCommand : public OverlayCommand {
public:
    explicit ClearOverlayCommand(PixelOverlayManager* manager);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

class ApplyEffectOverlayCommand : public OverlayCommand {
public:
    explicit ApplyEffectOverlayCommand(PixelOverlayManager* manager);
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};

// Hidden from command lists: the HTTP text route and older callers use it.
class TextOverlayCommand : public OverlayCommand {
public:
    explicit TextOverlayCommand(PixelOverlayManager* manager);
    bool hidden() override { return true; }
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
