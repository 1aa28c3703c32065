// The front-panel program: the player's status, menus and test patterns on
// the cape's small display, worked with its buttons.

#include <csignal>
#include <cstdio>
#include <memory>

#include "oled/NRPOLEDUtils.h"
#include "oled/OLEDPages.h"
#include "settings.h"
#include "util/BBBUtils.h"
#include "util/GPIOUtils.h"

namespace {

// Only the flag: the main loop cleans up, so nothing unsafe runs inside a
// signal handler.
void stopHandler(int signal) {
    NRPOLEDUtils::stopSignal = signal;
}

void installStopHandler(int signal) {
    struct sigaction action = {};
    action.sa_handler = stopHandler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

} // namespace

int main(int, char* argv[]) {
    PinCapabilities::InitGPIO("NRPOLED", new BBBPinProvider());
    printf("NRP OLED Status Display Driver\n");
    LoadSettings(argv[0]);
    int displayType = getSettingInt("LEDDisplayType", 0);
    printf("    Led Type: %d\n", displayType);
    fflush(stdout);
    if (!OLEDPage::InitializeDisplay(displayType))
        displayType = 0;
    installStopHandler(SIGINT);
    installStopHandler(SIGTERM);
    auto oled = std::make_unique<NRPOLEDUtils>(displayType);
    oled->run();
}
