#pragma once
// The front panel's home page: host name and addresses on top, the daemon's
// mode and player status (or sensor readings, or a boot message and the
// cape's picture) below. Its keys cycle channel test patterns through the
// local web server and open the main menu.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oled/OLEDPages.h"

namespace Json {
class Value;
}
class NRPMainMenu;

class NRPStatusOLEDPage : public OLEDPage {
public:
    NRPStatusOLEDPage();
    ~NRPStatusOLEDPage() override;

    void displaying() override;
    bool doIteration(bool& displayOn) override;
    bool doAction(const std::string& action) override;

    // Asks the local web server to run the named test pattern ("Off" stops it).
    void runTest(const std::string& name);
    void cycleTest();

    // The daemon's mode name as of the last status, first letter upper-cased.
    const std::string& getModeName() const { return modeName; }

protected:
    bool getCurrentStatus(Json::Value& status);
    bool checkIfStatusChanged(const Json::Value& status);
    void draw(bool statusFetched, const Json::Value& status);
    int outputTopPart(int y);
    void outputNetwork(int index, int y);
    int outputBottomPart(int y, bool statusFetched, const Json::Value& status);
    int getLinesPage0(std::vector<std::string>& lines, const Json::Value& status, bool keepEmpty);
    int getLinesPage1(std::vector<std::string>& lines, const Json::Value& status, bool keepEmpty);
    void fillInNetworks();
    int getSignalStrength(const std::string& interfaceName);
    void readImage();

    // Bounds the status and test-pattern requests, so that a silent daemon
    // or web server does not stall the panel's loop.
    long requestTimeoutMs = 50;

    std::vector<std::string> lastLines;
    std::vector<std::string> networks;
    std::vector<int> signalStrengths;
    int iteration = 0;
    int testIndex = 0;
    int testSpeed = 500;
    int showSensors = 0;
    int imageWidth = 0;
    int imageHeight = 0;
    std::vector<uint8_t> imageBits;
    // For the wireless link-quality queries.
    int sock = -1;
    bool hasSensors = false;
    std::string modeName;
    std::unique_ptr<NRPMainMenu> mainMenu;
};
