#pragma once
// The virtual display on a pixel overlay model: the background once, then
// every frame the lights' pixels, so the player's screen (a frame-buffer
// model) or any other model shows the show where each light stands.

#include <string>

#include "channeloutput/VirtualDisplayBase.h"

class PixelOverlayModel;

class VirtualDisplayOutput : public VirtualDisplayBaseOutput {
public:
    VirtualDisplayOutput(unsigned int startChannel, unsigned int channelCount);
    ~VirtualDisplayOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    int SendData(unsigned char* channelData) override;

    PixelOverlayModel* model() const { return m_model; }

private:
    std::string m_modelName;
    PixelOverlayModel* m_model = nullptr;
};
