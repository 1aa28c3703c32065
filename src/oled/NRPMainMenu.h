#pragma once
// The front panel's main menu, opened from the status page: playlists, the
// daemon's mode, tethering, test patterns, bridge statistics, the wired
// network, the version, reboot and shutdown. Also the blocking HTTP requests
// the pages make to the daemon and to the local web server.

#include <memory>
#include <string>
#include <vector>

#include "oled/OLEDPages.h"

namespace Json {
class Value;
}
class NRPStatusOLEDPage;

// The daemon's HTTP API and the local web server (outside this system).
extern const char* const DAEMON_URL;
extern const char* const WEB_SERVER_URL;

// One request with a fresh handle, bounded by `timeoutMs` in all: a GET, or a
// POST of the JSON text `postBody`. Redirects are followed, to HTTP and HTTPS
// only. `body` receives what arrived; true when the transfer completed.
bool pageRequest(const std::string& url, long timeoutMs, std::string& body, const std::string* postBody = nullptr);
// A GET's body, whatever the outcome (empty when nothing arrived).
std::string doCurlGet(const std::string& url, long timeoutMs);
// A member of a JSON answer; null when the answer is no object or lacks it.
const Json::Value& answerMember(const Json::Value& answer, const char* key);
// A member as text; empty when it is missing or no text, number or boolean.
std::string answerText(const Json::Value& answer, const char* key);

class NRPMainMenu : public MenuOLEDPage {
public:
    explicit NRPMainMenu(NRPStatusOLEDPage* statusPage);
    ~NRPMainMenu() override;

    void displaying() override;
    void itemSelected(const std::string& item) override;

private:
    void showSubmenu(const std::string& title, const std::vector<std::string>& items, Callback callback);
    void showPlaylists();
    void showModes();
    void showTests();
    void showTethering();

    std::unique_ptr<ListOLEDPage> aboutPage;
    NRPStatusOLEDPage* statusPage;
};
