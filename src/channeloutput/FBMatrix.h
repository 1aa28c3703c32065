#pragma once
// Shows a block of channels as a picture on a frame-buffer overlay model
// (an HDMI screen, for one): width × height RGB triples, row by row. Without
// a named model it makes one for the configured frame-buffer device.

#include <cstdint>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"

class PixelOverlayModel;

class FBMatrixOutput : public ChannelOutput {
public:
    // Bounds of a model the output makes: larger screens are not driven.
    static constexpr int MAX_SIDE = 16384;
    static constexpr int MAX_SCALING = 64;

    FBMatrixOutput(unsigned int startChannel, unsigned int channelCount);
    ~FBMatrixOutput() override;

    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;

    const std::string& modelName() const { return m_modelName; }

private:
    // The model named after the device, made from the configuration; false
    // with an error line when the configuration does not describe one.
    bool CreateModel(const Json::Value& config);

    std::string m_modelName;
    PixelOverlayModel* m_model = nullptr;
    // The frame as the model shows it, top row first.
    std::vector<uint8_t> m_picture;
    int m_width = 0;
    int m_height = 0;
    bool m_invert = false;
};
