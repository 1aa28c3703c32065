// Shows the front panel's status page on a 128x64 panel that draws into
// memory, for the integration tests that run it beside a real daemon: it
// iterates the page until the panel shows a line starting with the expected
// text (or gives up), then prints the panel's texts, one a line.
// Usage: status_page_driver <expected text>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "common.h"
#include "oled/NRPStatusOLEDPage.h"
#include "support/PixelDisplayDriver.h"

static bool shows(const PixelDisplayDriver& panel, const std::string& expected) {
    for (const auto& text : panel.texts) {
        if (startsWith(text.text, expected))
            return true;
    }
    return false;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <expected text>\n", argv[0]);
        return 2;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    auto driver = std::make_unique<PixelDisplayDriver>(64);
    PixelDisplayDriver* panel = driver.get();
    OLEDPage::SetDisplayDriver(std::move(driver));
    OLEDPage::SetOLEDType(OLEDPage::OLEDType::NORMAL);
    bool found = false;
    {
        NRPStatusOLEDPage page;
        // The page gives the daemon 50 ms an answer: a daemon built with
        // sanitizers on a loaded machine misses some.
        for (int attempt = 0; attempt < 200 && !found; attempt++) {
            bool on = true;
            page.doIteration(on);
            found = shows(*panel, argv[1]);
            if (!found)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (const auto& text : panel->texts)
            printf("%d,%d,%s\n", text.x, text.y, text.text.c_str());
    }
    OLEDPage::SetDisplayDriver(nullptr);
    curl_global_cleanup();
    return found ? 0 : 1;
}
