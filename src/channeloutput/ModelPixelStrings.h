#pragma once
// The model pixel-strings output: shows pixel-string ports on an overlay
// model instead of on hardware, one port a row, each row filled with the
// port's pixels exactly as a pixel controller would send them.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channeloutput/PixelString.h"
#include "channeloutput/ThreadedChannelOutput.h"

class PixelOverlayModel;

class ModelPixelStringsOutput : public ThreadedChannelOutput {
public:
    ModelPixelStringsOutput(unsigned int startChannel, unsigned int channelCount);
    ~ModelPixelStringsOutput() override;

    // 0 without a model of the "modelName", or when a port is invalid.
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    // One range over every channel a port reads.
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void DumpConfig() override;
    // Hands the newest picture to the model.
    int RawSendData(unsigned char* channelData) override;

    // The model's rows in use, one a port.
    const std::vector<std::unique_ptr<PixelString>>& strings() const { return m_strings; }

private:
    std::string m_modelName;
    // Owned by the overlay manager.
    PixelOverlayModel* m_model = nullptr;
    std::vector<std::unique_ptr<PixelString>> m_strings;
    // Two pictures of width × height × 3 bytes: PrepData fills one while the
    // sender thread may still be copying the other into the model.
    std::array<std::vector<uint8_t>, 2> m_pictures;
    // Guards the swap of the pictures against the copy into the model.
    std::mutex m_pictureLock;
    int m_filling = 0;
};
