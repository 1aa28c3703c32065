// The front-panel program: the player's status, menus and test patterns on
// the cape's small display, worked with its buttons.

#include <csignal>
#include <cstdio>
#include <memory>

#include "common.h"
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

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [-h|--help]\n"
            "\n"
            "Shows the player's status, menus and test patterns on the cape's small\n"
            "display and reads its buttons, until SIGINT or SIGTERM. The display type\n"
            "is the setting LEDDisplayType of the media directory's settings file; the\n"
            "inputs come from tmp/cape-inputs.json and config/gpio.json there.\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print this text and do nothing else\n"
            "\n"
            "Environment:\n"
            "  NRP_SYSTEM_ROOT  Root of a simulated board's system files (/sys, /dev,\n"
            "                   /proc/device-tree and the like); unset means \"/\"\n",
            program);
}

} // namespace

int main(int argc, char* argv[]) {
    // Nothing of the display or the pins is touched for a command line it does not know.
    if (std::optional<int> status = HelpOnlyCommandLine(argc, argv, "nrpoled", Usage))
        return *status;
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
