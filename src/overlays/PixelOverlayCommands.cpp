// The overlay commands. Not built yet: each answers an error.
#include "overlays/PixelOverlayCommands.h"

EnableOverlayCommand::EnableOverlayCommand(PixelOverlayManager* manager) : OverlayCommand("Overlay Model State", manager) {
}

std::unique_ptr<Command::Result> EnableOverlayCommand::run(const std::vector<std::string>& args) {
    return std::make_unique<ErrorResult>("Not available");
}

FillOverlayCommand::FillOverlayCommand(PixelOverlayManager* manager) : OverlayCommand("Overlay Model Fill", manager) {
}

std::unique_ptr<Command::Result> FillOverlayCommand::run(const std::vector<std::string>& args) {
    return std::make_unique<ErrorResult>("Not available");
}

ClearOverlayCommand::ClearOverlayCommand(PixelOverlayManager* manager) : OverlayCommand("Overlay Model Clear", manager) {
}

std::unique_ptr<Command::Result> ClearOverlayCommand::run(const std::vector<std::string>& args) {
    return std::make_unique<ErrorResult>("Not available");
}

ApplyEffectOverlayCommand::ApplyEffectOverlayCommand(PixelOverlayManager* manager) : OverlayCommand("Overlay Model Effect", manager) {
}

std::unique_ptr<Command::Result> ApplyEffectOverlayCommand::run(const std::vector<std::string>& args) {
    return std::make_unique<ErrorResult>("Not available");
}

TextOverlayCommand::TextOverlayCommand(PixelOverlayManager* manager) : OverlayCommand("Overlay Model Text", manager) {
}

std::unique_ptr<Command::Result> TextOverlayCommand::run(const std::vector<std::string>& args) {
    return std::make_unique<ErrorResult>("Not available");
}
