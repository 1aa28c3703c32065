/*
 * Builds the main menu and its submenus and turns each choice into a page switch, a program run or
 * a blocking HTTP request to the daemon or web server. Submenus, prompts and the statistics page
 * are heap objects marked autoDelete, so a page switch frees them; the about page is owned by the
 * menu and reused. Callbacks therefore finish their work with the text they were given before they
 * switch pages. Requests run on the caller's thread, so their timeouts bound how long the panel
 * stops responding.
 */
#include "oled/NRPMainMenu.h"

#include <curl/curl.h>
#include <jsoncpp/json/json.h>
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common.h"
#include "oled/NRPStatusOLEDPage.h"
#include "oled/NetworkOLEDPage.h"
#include "settings.h"
#include "version.h"

const char* const DAEMON_URL = "http://127.0.0.1:32322";
const char* const WEB_SERVER_URL = "http://127.0.0.1";

// Clears `body` first, so a failed request cannot leave an earlier answer in it. An HTTP error
// status still counts as completed, because libcurl is not told to fail on one.
bool pageRequest(const std::string& url, long timeoutMs, std::string& body, const std::string* postBody) {
    body.clear();
    CURL* curl = curl_easy_init();
    if (!curl)
        return false;
    curl_slist* headers = nullptr;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps libcurl from using signals for its timeouts, which could disturb the rest of the
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, urlWriteData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (postBody) {
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying, so `postBody` must live until the transfer
        // ends. The explicit size lets the text contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    }
    // The protocol limit has to be in place before the transfer starts; if it cannot be set,
    // nothing is sent.
    bool completed = limitToWebProtocols(curl) && curl_easy_perform(curl) == CURLE_OK;
    // The header list is in use during the transfer and may be freed only after it. Freeing null
    // is allowed, which covers a GET.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return completed;
}

// Drops the outcome, so callers judge the text itself; after a timeout it may be only part of an
// answer.
std::string doCurlGet(const std::string& url, long timeoutMs) {
    std::string body;
    pageRequest(url, timeoutMs, body);
    return body;
}

// The reference points into `answer`, which must outlive it, or to a static null. Unlike
// operator[] on a non-const value, the lookup does not insert a missing key.
const Json::Value& answerMember(const Json::Value& answer, const char* key) {
    static const Json::Value NONE;
    if (!answer.isObject())
        return NONE;
    const Json::Value* member = answer.find(key, key + strlen(key));
    return member ? *member : NONE;
}

// A number such as 512 comes back as "512"; a null, an array or an object gives an empty text.
std::string answerText(const Json::Value& answer, const char* key) {
    const Json::Value& member = answerMember(answer, key);
    return member.isConvertibleTo(Json::stringValue) ? member.asString() : "";
}

// "OK" switches the machine off or restarts it; "Cancel" goes back.
class PowerPromptPage : public PromptOLEDPage {
public:
    PowerPromptPage(const std::string& title, const std::string& textLine1, const std::string& textLine2,
                    OLEDPage* returnPage, std::string notice, std::vector<std::string> command)
        : PromptOLEDPage(title, textLine1, textLine2, { "OK", "Cancel" }), returnPage(returnPage),
          notice(std::move(notice)), command(std::move(command)) {
        // The prompt is created with new and kept by no one, so the page switch has to free it.
        autoDelete = true;
    }

    void ItemSelected(const std::string& button) override {
        if (button == "Cancel") {
            SetCurrentPage(returnPage);
            return;
        }
        // The switch deletes this prompt.
        std::string shown = notice;
        // Copied for the same reason as the notice: the members are gone after the switch, and the
        // program is started last.
        std::vector<std::string> run = command;
        // With no current page, nothing redraws over the notice while the machine goes down.
        SetCurrentPage(nullptr);
        clearDisplay();
        printString(4, 17, shown);
        flushDisplay();
        // Writes cached file data out before the machine is told to stop.
        sync();
        runProgram(run);
    }

private:
    OLEDPage* returnPage;
    std::string notice;
    std::vector<std::string> command;
};

// The default texts serve the menu's own Reboot item; showTethering passes its own to explain why
// a reboot is needed.
static PowerPromptPage* rebootPrompt(OLEDPage* returnPage, const std::string& textLine1 = "Reboot NRPD?",
                                     const std::string& textLine2 = "") {
    return new PowerPromptPage("Reboot?", textLine1, textLine2, returnPage, "Rebooting...", { "/sbin/reboot" });
}

static PowerPromptPage* shutdownPrompt(OLEDPage* returnPage) {
    return new PowerPromptPage("Shutdown?", "Shutdown NRPD?", "", returnPage, "Shutdown...",
                               { "/sbin/shutdown", "-h", "now" });
}

// The daemon's bridge counters, one line a universe, fetched again at every
// iteration of the page.
class BridgeStatsPage : public ListOLEDPage {
public:
    explicit BridgeStatsPage(OLEDPage* parent) : ListOLEDPage("Bridge Stats", {}, parent) { autoDelete = true; }

    // Fetches at once, so the page does not open empty and wait for the next iteration.
    void displaying() override {
        bool on = true;
        doIteration(on);
    }

    // Returns false in both cases, so refreshing does not count as user activity and the panel can
    // still blank. When the answer cannot be parsed, the previous lines stay.
    bool doIteration(bool& displayOn) override {
        Json::Value stats;
        if (!ParseJsonQuietly(doCurlGet(std::string(DAEMON_URL) + "/nrpd/e131stats", 10000), stats))
            return false;
        lines = { "Univ    Pckts  Err" };
        const Json::Value& universes = answerMember(stats, "universes");
        for (Json::ArrayIndex i = 0; universes.isArray() && i < universes.size(); i++) {
            std::string line = answerText(universes[i], "id") + ":";
            // Pads to fixed columns: packets start at 8 and errors at 15. Universe 1 with 1234
            // packets gives "1:", six spaces, "1234", three spaces, then the errors. The max keeps
            // a longer value whole and lets it push the next column right.
            line.resize(std::max<size_t>(line.size(), 8), ' ');
            line += answerText(universes[i], "packetsReceived");
            line.resize(std::max<size_t>(line.size(), 15), ' ');
            line += answerText(universes[i], "errors");
            lines.push_back(line);
        }
        display();
        return false;
    }
};

static bool hasInterfaceNamed(const std::string& name) {
    struct if_nameindex* names = if_nameindex();
    bool found = false;
    // The list ends with an entry whose name is null; a failed call gives no list at all and
    // counts as not found.
    for (struct if_nameindex* entry = names; entry && entry->if_name; entry++)
        found = found || name == entry->if_name;
    if (names)
        if_freenameindex(names);
    return found;
}

// These items only fill the menu until displaying() rebuilds them for the current mode.
NRPMainMenu::NRPMainMenu(NRPStatusOLEDPage* statusPage)
    : MenuOLEDPage("Main Menu", { "NRP Mode", "Tethering", "Testing", "Reboot", "Shutdown", "About", "Back" },
                   statusPage),
      statusPage(statusPage) {}

// The about page is destroyed with this menu, so the current page must not go on pointing to it.
NRPMainMenu::~NRPMainMenu() {
    if (currentPage == aboutPage.get())
        currentPage = nullptr;
}

// Rebuilds the items each time the menu is shown, because the mode or the network interfaces may
// have changed. Remote mode gets neither the playlist nor the statistics item.
void NRPMainMenu::displaying() {
    const std::string& mode = statusPage->getModeName();
    lines.clear();
    if (mode == "Bridge")
        lines.push_back("Bridge Stats");
    else if (mode != "Remote")
        lines.push_back("Start Playlist");
    lines.push_back("NRP Mode");
    // The network page is offered only when Up, Down, Back and Enter are all configured and the
    // wired interface exists.
    if (has4DirectionControls && hasInterfaceNamed("eth0"))
        lines.push_back("Network");
    lines.insert(lines.end(), { "Tethering", "Testing", "Reboot", "Shutdown", "About", "Back" });
    // Comes last, so the base class works with the finished list.
    MenuOLEDPage::displaying();
}

void NRPMainMenu::itemSelected(const std::string& item) {
    if (item == "Back") {
        SetCurrentPage(statusPage);
    } else if (item == "About") {
        // Built on first use and kept, since the version and branch do not change while the
        // program runs.
        if (!aboutPage) {
            std::string version = std::string("Version: ") + getNRPMajorVersion() + "." + getNRPMinorVersion();
            aboutPage = std::make_unique<ListOLEDPage>(
                "About NRP", std::vector<std::string>{ version, std::string("Branch: ") + getNRPBranch() }, this);
        }
        SetCurrentPage(aboutPage.get());
    } else if (item == "Reboot") {
        SetCurrentPage(rebootPrompt(this));
    } else if (item == "Shutdown") {
        SetCurrentPage(shutdownPrompt(this));
    } else if (item == "Network") {
        // It deletes itself when it is left with Back.
        SetCurrentPage(new NRPNetworkOLEDPage(this));
    } else if (item == "Testing") {
        showTests();
    } else if (item == "Tethering") {
        showTethering();
    } else if (item == "NRP Mode") {
        showModes();
    } else if (item == "Bridge Stats") {
        SetCurrentPage(new BridgeStatsPage(this));
    } else if (item == "Start Playlist") {
        showPlaylists();
    }
}

// Callbacks end with the page switch: it deletes the submenu that called
// them, with the text they were given.
void NRPMainMenu::showSubmenu(const std::string& title, const std::vector<std::string>& items, Callback callback) {
    // The callbacks passed in capture this menu, so it has to outlive the submenu.
    auto* menu = new MenuOLEDPage(title, items, std::move(callback), this);
    menu->autoDelete = true;
    SetCurrentPage(menu);
}

void NRPMainMenu::showPlaylists() {
    Json::Value playlists;
    // Without a readable answer no submenu opens and the main menu stays.
    if (!LoadJsonFromString(doCurlGet(std::string(WEB_SERVER_URL) + "/api/playlists/playable", 10000), playlists))
        return;
    std::vector<std::string> items = { "-Stop Now-", "-Stop Gracefully-" };
    for (Json::ArrayIndex i = 0; playlists.isArray() && i < playlists.size(); i++) {
        // A null converts to an empty string in JsonCpp, so it is excluded separately; otherwise
        // it would give a blank item.
        if (!playlists[i].isNull() && playlists[i].isConvertibleTo(Json::stringValue))
            items.push_back(playlists[i].asString());
    }
    items.push_back("Back");
    showSubmenu("Playlist", items, [this](const std::string& text) {
        std::string web = WEB_SERVER_URL;
        if (text == "-Stop Now-") {
            doCurlGet(web + "/api/playlists/stop", 1000);
        } else if (text == "-Stop Gracefully-") {
            doCurlGet(web + "/api/playlists/stopgracefully", 1000);
        } else if (text != "Back") {
            // A name may hold spaces or slashes that would break the path: "My Show" becomes
            // "My%20Show". The result is allocated by libcurl and is freed with curl_free.
            char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
            if (escaped) {
                doCurlGet(web + "/api/playlist/" + escaped + "/start", 1000);
                curl_free(escaped);
            }
        }
        // Each choice, Back included, ends at the status page.
        SetCurrentPage(statusPage);
    });
}

void NRPMainMenu::showModes() {
    bool remote = statusPage->getModeName() == "Remote";
    // The first character is the mark, '*' for the current mode and a space otherwise; the
    // callback strips it, so "*Remote" and " Remote" act alike.
    showSubmenu("NRPD Mode", { remote ? " Player" : "*Player", remote ? "*Remote" : " Remote", " Back" },
                [this](const std::string& text) {
                    if (text == " Back") {
                        SetCurrentPage(this);
                        return;
                    }
                    std::string web = WEB_SERVER_URL;
                    std::string mode = text.substr(1) == "Remote" ? "8" : "2";
                    // The mode is stored before the restart. Neither answer is checked, so the
                    // page changes even when a request fails.
                    doCurlGet(web + "/nrpxml.php?command=setNRPDmode&mode=" + mode, 250);
                    doCurlGet(web + "/api/system/nrpd/restart", 10000);
                    SetCurrentPage(statusPage);
                });
}

void NRPMainMenu::showTests() {
    showSubmenu("Test",
                { "Off", "White", "Red", "Green", "Blue", "R-G-B Cycle", "R-G-B-W Cycle", "R-G-B-W-N Cycle",
                  "R-G-B Chase", "R-G-B-W Chase", "R-G-B-W-N Chase", "Back" },
                [this](const std::string& text) {
                    if (text == "Back") {
                        SetCurrentPage(this);
                        return;
                    }
                    // Runs before any page switch, since `text` belongs to the submenu.
                    statusPage->runTest(text);
                    // Other patterns keep the submenu, to step through them.
                    if (text == "Off")
                        SetCurrentPage(this);
                });
}

void NRPMainMenu::showTethering() {
    // The order matters: EnableTethering 0 to 2 marks items 0 to 2, and TetherTechnology 0 or 1
    // marks items 3 or 4. Being static, the table still exists when the callback uses it.
    static const struct {
        const char* choice;
        const char* setting;
        const char* value;
    } CHOICES[] = {
        { "Automatic", "EnableTethering", "0" }, { "On", "EnableTethering", "1" },
        { "Off", "EnableTethering", "2" },       { "HostApd", "TetherTechnology", "0" },
        { "ConnMan", "TetherTechnology", "1" },
    };
    std::vector<std::string> items;
    for (const auto& choice : CHOICES)
        items.push_back(std::string(" ") + choice.choice);
    items.push_back(" Back");
    // The settings come from a file users edit: a value out of range marks nothing.
    int enable = getSettingInt("EnableTethering", 0);
    int technology = getSettingInt("TetherTechnology", 0);
    // With EnableTethering 1 and TetherTechnology 0, "On" and "HostApd" are both starred.
    if (enable >= 0 && enable <= 2)
        items[enable][0] = '*';
    if (technology >= 0 && technology <= 1)
        items[3 + technology][0] = '*';
    showSubmenu("Tethering", items, [this](const std::string& text) {
        if (text == " Back") {
            SetCurrentPage(this);
            return;
        }
        std::string web = WEB_SERVER_URL;
        std::string answer;
        // The choices differ, so one entry at most matches: " Off" stores EnableTethering as "2"
        // and leaves TetherTechnology as it was.
        for (const auto& choice : CHOICES) {
            if (text.substr(1) == choice.choice)
                urlPut(web + "/api/settings/" + choice.setting, choice.value, answer);
        }
        // Marks a reboot as pending, so the need for it is recorded even if the prompt is
        // cancelled.
        urlPut(web + "/api/settings/rebootFlag", "1", answer);
        SetCurrentPage(rebootPrompt(this, "Reboot Required", "Reboot NRPD?"));
    });
}
