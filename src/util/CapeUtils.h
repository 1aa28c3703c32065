#pragma once
// The attached cape: its image found on the EEPROM or in an image file, its
// files unpacked, and (at boot) its settings, boot configuration, modules and
// default files applied. Every other program asks it for the cape's files.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

class CapeInfo;

class CapeUtils {
public:
    static CapeUtils INSTANCE;

    CapeUtils();
    ~CapeUtils();
    CapeUtils(const CapeUtils&) = delete;
    CapeUtils& operator=(const CapeUtils&) = delete;

    // Detects the cape on the first call, applying it unless `readOnly`;
    // later calls reuse that detection. 0 when there is no cape. Throws
    // std::runtime_error("popen() failed!") when no probe could be started.
    int initCape(bool readOnly);
    // How many files the detection could not write (each reported on
    // standard output as it failed); 0 before it ran.
    int failedWrites() const;
    // Whether the cape's image held that file ("/tmp/cape-info.json").
    bool hasFile(const std::string& name);
    // The bytes of that file of the cape, or none.
    std::vector<uint8_t> getFile(const std::string& name);
    // The pixel-string layout of that name, from the cape or the installed
    // capes folder; false when there is none, it does not parse or it is no
    // JSON object.
    bool getStringConfig(const std::string& name, Json::Value& layout);

private:
    CapeInfo& initCapeInfo(bool readOnly);
    // The detection, or null when it failed.
    CapeInfo* readOnlyInfo();

    std::unique_ptr<CapeInfo> info;
    bool failed = false;
};

// Old pixel-string configurations ("type:subType") and the installed virtual
// cape image that replaces each.
extern std::map<std::string, std::string> CONFIG_EEPROM_UPGRADE_MAP;

// Switches off the enabled channel outputs that each entry ({"file", "type",
// "subType"}) names in its file of the media directory. Entries and outputs
// of the wrong type are skipped with a line. False when a changed file could
// not be written (reported on standard output; the old file stays).
bool disableOutputs(const Json::Value& entries);
