#pragma once
// The locale document chosen by the "Locale" setting: local conventions, above
// all the holidays that schedule entries may name. Read once, on first use.

#include <mutex>
#include <string>

namespace Json {
class Value;
}

class LocaleHolder {
public:
    // A copy of the locale document, read first when none is cached yet; a
    // null value when no locale file could be read.
    static Json::Value GetLocale();
    // Forgets the cached document, so the next GetLocale reads the files again.
    static void ClearCache();

    // Folder of the locale files, ending in "/".
    static std::string localeDirectory;

private:
    static Json::Value locale;
    static std::mutex localeLock;
};
