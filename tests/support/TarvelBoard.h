#pragma once
// A family board on a simulated SPI port 0 for the tests of the board code:
// its answers give the detection response, every frame it takes is read
// back, and the board's configuration files live in the installation's
// config folder (so users run from a temporary installation root).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings.h"
#include "support/DeviceRecords.h"
#include "support/TestFiles.h"
#include "tarvel.h"
#include "util/SPIUtils.h"

using Bytes = std::vector<uint8_t>;

inline const std::string SPI_PORT_0 = "/dev/spidev0.0";

inline std::string configPath(const std::string& name) {
    return getNRPMediaDir("/config/") + name;
}

inline void writeConfig(const std::string& name, const Bytes& bytes) {
    std::ofstream(configPath(name), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes readConfig(const std::string& name) {
    std::string text = readFile(configPath(name));
    return Bytes(text.begin(), text.end());
}

// A 1024-byte configuration whose bytes tell it apart: the control header,
// the board byte and `mark` after them.
inline Bytes configImage(uint8_t board, uint8_t mark) {
    Bytes image(TARVEL_CONFIG_SIZE, 0);
    for (int i = 0; i < 5; i++)
        image[i] = 0x55;
    image[5] = board;
    for (size_t i = 6; i < image.size(); i++)
        image[i] = uint8_t(mark + i);
    return image;
}

// A whole SPI frame: `start` followed by zeros.
inline Bytes frameOf(const Bytes& start) {
    Bytes frame(TARVEL_FRAME_SIZE, 0);
    std::copy(start.begin(), start.end(), frame.begin());
    return frame;
}

inline const Bytes ZERO_FRAME(TARVEL_FRAME_SIZE, 0);

class TarvelBoardTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        plugDevice(board, SPI_PORT_0);
        // The board's frames are longer than spidev's default buffer.
        setSPIBufferSize(board, TARVEL_FRAME_SIZE);
        std::filesystem::create_directories(getNRPMediaDir("/config"));
        for (const char* name : { "Tarvel.DXQ", "Tarvel.DXQV1", "Tarvel.Mainboard-alpha" })
            std::filesystem::remove(configPath(name));
        settingsLevel = LogLevel(LOG_SETTINGS.level.load());
        LOG_SETTINGS.level = LOG_LEVEL_DEBUG;
    }
    void TearDown() override {
        LOG_SETTINGS.level = settingsLevel;
        SetSetting("DXQEnabled", 0);
        delete tarvelSpi;
        tarvelSpi = nullptr;
        LoggedTest::TearDown();
    }

    // The board answers the next detection with `answer`.
    void boardAnswers(const Bytes& answer) { setDeviceAnswers(board, SPI_PORT_0, answer); }
    std::vector<DeviceEvent> transfers() const { return deviceEvents(board, SPI_PORT_0); }
    void forgetTransfers() const { board.write(SPI_PORT_0, ""); }

    bool logged(const std::string& message) const {
        for (const std::string& line : LogMessages()) {
            if (line == message)
                return true;
        }
        return false;
    }

    SimulatedBoard board;
    LogLevel settingsLevel = LOG_LEVEL_INFO;
};
