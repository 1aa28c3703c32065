// Loads and caches the locale document (holidays and other local conventions)
// from the installation's locale folder.

#include "NRPLocale.h"

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "settings.h"

std::string LocaleHolder::localeDirectory = "/opt/nrp/etc/locale/";
Json::Value LocaleHolder::locale;
std::mutex LocaleHolder::localeLock;

// The setting becomes part of a path, so only a plain file name is accepted:
// anything that could leave the locale folder is refused.
static bool IsPlainLocaleName(const std::string& name) {
    for (char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                     c == '-';
        if (!plain) {
            return false;
        }
    }
    return true;
}

Json::Value LocaleHolder::GetLocale() {
    std::lock_guard<std::mutex> lock(localeLock);
    // An empty document counts as not loaded, so it is read again next time.
    if (locale.size() > 0) {
        return locale;
    }

    std::string name = getSetting("Locale", "");
    if (name.empty()) {
        name = "Global";
    } else if (!IsPlainLocaleName(name)) {
        LogWarn(LOG_GENERAL, "Locale setting '%s' is not a plain name, using the global locale\n", name.c_str());
        name = "Global";
    }

    std::string path = localeDirectory + name + ".json";
    if (!FileExists(path)) {
        path = localeDirectory + "Global.json";
    }
    if (!LoadJsonFromFile(path, locale)) {
        locale = Json::Value();
    }
    return locale;
}

void LocaleHolder::ClearCache() {
    std::lock_guard<std::mutex> lock(localeLock);
    locale = Json::Value();
}
