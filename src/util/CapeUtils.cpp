// The cape image is the one piece of outside input the boot runs as root:
// every file it carries is unpacked into a private scratch tree that no link
// can leave, and what is copied on into the media directory (which the web
// user can write) is written without following links.

#include "util/CapeUtils.h"

#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <json/json.h>

#include "common.h"
#include "settings.h"
#include "util/I2CUtils.h"
#include "util/SafeFiles.h"
#include "util/SystemRoot.h"

std::map<std::string, std::string> CONFIG_EEPROM_UPGRADE_MAP;

CapeUtils CapeUtils::INSTANCE;

static constexpr char PLATFORM_DIR_BBB[] = "bbb";
static constexpr char PLATFORM_DIR_PB[] = "pb";
static constexpr long MAX_FILE_RECORD = 32768;
static constexpr size_t KEY_LENGTH = 12;
// An extractor's chatter is read only to be dropped.
static constexpr size_t MAX_PROGRAM_OUTPUT = 64 * 1024;

// ---- Small helpers ----

// Trailing whitespace and NUL bytes off, then leading whitespace.
static std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\0' || isspace(static_cast<unsigned char>(text.back()))))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && isspace(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// A fixed-width text field, trimmed; shorter at the end of the image.
static std::string read_string(FILE* file, size_t width) {
    std::string field(width, '\0');
    field.resize(fread(field.data(), 1, width, file));
    return trim(field);
}

// A decimal number field, which may be negative; false for anything else.
static bool readNumber(FILE* file, size_t width, long& value) {
    std::string text = read_string(file, width);
    size_t digits = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    value = strtol(text.c_str(), nullptr, 10);
    return true;
}

static void sleepMilliseconds(long milliseconds) {
    timespec wait{ milliseconds / 1000, (milliseconds % 1000) * 1000000 };
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// Runs an archive tool (never through a shell) in `directory`; what it says
// is dropped.
static void extract(const std::vector<std::string>& command, const std::string& directory) {
    SpawnOptions options;
    options.directory = directory;
    std::string output;
    int error = 0;
    // A tool that cannot be executed just unpacks nothing.
    if (!readProgramOutput(command, options, output, MAX_PROGRAM_OUTPUT, error) && processNotMade(error))
        throw std::runtime_error("popen() failed!");
}

// Whether the model file names a PocketBeagle from its eleventh byte on.
static bool isPocketBeagle() {
    FILE* file = fopen(systemPath("/proc/device-tree/model").c_str(), "re");
    if (!file)
        return false;
    char model[256] = {};
    size_t count = fread(model, 1, 255, file);
    fclose(file);
    std::string text(model, strnlen(model, count));
    return text.size() > 10 && text.substr(10) == "PocketBeagle";
}

static std::string getPlatformCapeDir() {
    return isPocketBeagle() ? PLATFORM_DIR_PB : PLATFORM_DIR_BBB;
}

static void ConfigurePin(const std::string& pin, const std::string& mode) {
    FILE* state = fopen(systemPath("/sys/devices/platform/ocp/ocp:" + pin + "_pinmux/state").c_str(), "we");
    if (!state)
        return;
    fprintf(state, "%s\n", mode.c_str());
    fclose(state);
}

static void ConfigureI2C1BusPins(bool enable) {
    const char* mode = enable ? "i2c" : "default";
    bool pocket = isPocketBeagle();
    ConfigurePin(pocket ? "P2_09" : "P9_17", mode);
    ConfigurePin(pocket ? "P2_11" : "P9_18", mode);
}

// Writes `text` to an existing (sysfs) file; false when it cannot be opened.
// Appending, which sysfs ignores, keeps every line a simulated tree is sent.
static bool writeToExisting(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return written;
}

static std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

static std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies `source` to `relative` below `directory`, making its parent folder
// (one level) first; the copy gets mode 0664 and the system user.
static void copyFile(const std::string& source, const std::string& directory, const std::string& relative) {
    std::string bytes;
    if (!ReadFileContents(source, bytes)) {
        printf("Failed to open src %s - %s\n", source.c_str(), strerror(errno ? errno : EINVAL));
        return;
    }
    std::string parent = parentOf("/" + relative);
    if (parent != "/")
        makeOwnedDirectory(directory, parent);
    if (!writeOwnedFile(directory, relative, bytes))
        printf("Failed to open target %s/%s - %s\n", directory.c_str(), relative.c_str(), strerror(errno));
}

// Appends the names below `directory`, folders with a trailing '/', without
// following links.
static void getFileList(const std::string& directory, const std::string& prefix, std::vector<std::string>& list) {
    struct stat info;
    if (lstat(directory.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        list.push_back(prefix);
        return;
    }
    list.push_back(prefix + "/");
    std::error_code ignored;
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored))
        names.push_back(entry.path().filename().string());
    for (const std::string& name : names)
        getFileList(directory + "/" + name, prefix + "/" + name, list);
}

static bool LoadCapeJson(const std::string& path, Json::Value& root) {
    std::string text;
    if (!FileExists(path) || !ReadFileContents(path, text))
        return false;
    std::string errors;
    if (!ParseJsonQuietly(text, root, &errors)) {
        printf("Failed to parse %s: %s\n", path.c_str(), errors.c_str());
        return false;
    }
    return true;
}

static std::string jsonText(const Json::Value& root) {
    return SaveJsonToString(root, "\t");
}

static bool isModuleName(const std::string& name) {
    return !name.empty() && name[0] != '-' &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
               std::string::npos;
}

[[noreturn]] static void restartMachine() {
    fflush(stdout);
    sync();
    (void)!setuid(0);
    reboot(RB_AUTOBOOT);
    exit(0);
}

// The image for reading; null (errno set) when it cannot be opened or is no
// regular file: a FIFO planted in the media directory would hold the boot.
static FILE* openImage(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* image = fdopen(fd, "r");
    if (!image)
        close(fd);
    return image;
}

// ---- The detection ----

class CapeInfo {
public:
    explicit CapeInfo(bool readOnly);
    ~CapeInfo();
    CapeInfo(const CapeInfo&) = delete;
    CapeInfo& operator=(const CapeInfo&) = delete;

    bool found() const { return !imagePath.empty(); }
    const std::map<std::string, std::vector<uint8_t>>& extractedFiles() const { return files; }

private:
    void findCapeEEPROM();
    void parseEEPROM();
    void processEEPROM();
    void loadFiles();
    std::string mapV5Config(const std::string& path);
    bool HasI2CDevice(int address, int bus);
    // One file record of `length` bytes whose path field was `path`.
    void extractFile(FILE* image, long type, long length, const std::string& path);
    void applySettings(const Json::Value& description);
    // Restarts the machine (ending the process) after a first change.
    void applyBootConfig(const Json::Value& bootConfig);
    void applyDefaults();
    void markLayouts();

    bool readOnly;
    int bus = 2;
    std::string imagePath;
    std::string scratch;
    std::string capeName;
    std::string version;
    std::string serialNumber;
    std::map<std::string, std::vector<std::string>> records;
    std::map<std::string, std::vector<uint8_t>> files;
};

CapeInfo::CapeInfo(bool readOnlyMode) : readOnly(readOnlyMode) {
    char pattern[] = "/tmp/nrpcuXXXXXX";
    if (mkdtemp(pattern)) {
        scratch = pattern;
        mkdir((scratch + "/tmp").c_str(), 0700);
    }
    findCapeEEPROM();
    if (!imagePath.empty() && !scratch.empty()) {
        parseEEPROM();
        processEEPROM();
    }
    loadFiles();
}

CapeInfo::~CapeInfo() {
    std::error_code ignored;
    if (!scratch.empty())
        std::filesystem::remove_all(scratch, ignored);
}

bool CapeInfo::HasI2CDevice(int address, int busNumber) {
    return I2CDeviceAnswers(busNumber, address);
}

void CapeInfo::findCapeEEPROM() {
    std::string adapter = systemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
    bool busZero = FileExists(systemPath("/sys/bus/i2c/devices/i2c-0/new_device"));
    for (int tries = 0; tries < 1500; ++tries) {
        if (FileExists(adapter) || (busZero && tries > 100))
            break;
        sleepMilliseconds(10);
    }
    if (bus == 2 && !HasI2CDevice(0x50, 2)) {
        printf("Did not find 0x50 on i2c2, trying i2c1.\n");
        ConfigureI2C1BusPins(true);
        if (HasI2CDevice(0x50, 1))
            bus = 1;
        else
            ConfigureI2C1BusPins(false);
    }
    adapter = systemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
    if (HasI2CDevice(0x50, bus)) {
        imagePath = systemPath("/sys/bus/i2c/devices/" + std::to_string(bus) + "-0050/eeprom");
        for (int attempt = 0; attempt < 2 && !FileExists(imagePath); ++attempt) {
            writeToExisting(adapter, "24c256 0x50");
            for (int look = 0; look < 50 && !FileExists(imagePath); ++look)
                sleepMilliseconds(10);
        }
    } else {
        printf("Did not find eeprom on i2c.\n");
    }
    if (!FileExists(imagePath)) {
        printf("EEPROM file doesn't exist %s.\n", imagePath.c_str());
        imagePath = systemPath("/opt/nrp-vendor/cape-eeprom.bin");
    }
    if (!FileExists(imagePath))
        imagePath = getNRPMediaDir("/config/cape-eeprom.bin");
    if (!FileExists(imagePath))
        imagePath = mapV5Config(imagePath);
    if (!FileExists(imagePath)) {
        printf("Could not detect any cape\n");
        imagePath.clear();
        return;
    }
    printf("Using %s\n", imagePath.c_str());
    char header[6] = {};
    if (FILE* image = openImage(imagePath)) {
        if (fread(header, 1, sizeof(header), image) != sizeof(header))
            header[0] = '\0';
        fclose(image);
    }
    if (memcmp(header, "NRP02", 5) != 0) {
        printf("EEPROM header miss-match\n");
        imagePath = getNRPMediaDir("/config/cape-eeprom.bin");
        if (!FileExists(imagePath))
            imagePath.clear();
        else
            printf("Using %s\n", imagePath.c_str());
    }
}

std::string CapeInfo::mapV5Config(const std::string& path) {
    std::string capesDir = getNRPDDir("/capes/") + getPlatformCapeDir();
    Json::Value strings;
    if (!LoadCapeJson(getNRPMediaDir("/config/co-bbbStrings.json"), strings))
        return path;
    const Json::Value& output = strings["channelOutputs"][0];
    const Json::Value& enabled = output["enabled"];
    if (!enabled.isConvertibleTo(Json::intValue) || enabled.asInt() == 0)
        return path;
    std::string key = output["type"].asString() + ":" + output["subType"].asString();
    std::string pinout = output.isMember("pinoutVersion") ? output["pinoutVersion"].asString() : "1.x";
    auto row = CONFIG_EEPROM_UPGRADE_MAP.find(key);
    std::string image = row == CONFIG_EEPROM_UPGRADE_MAP.end() ? "" : row->second;
    if (pinout == "2.x")
        image += "v2";
    std::string candidate = capesDir + "/" + image + "-eeprom.bin";
    if (!FileExists(candidate))
        return path;
    printf("Installing new virtual eeprom based on prior string configuration: %s\n", image.c_str());
    copyFile(candidate, getNRPMediaDir(), "config/cape-eeprom.bin");
    // The configuration it replaces was in use: the cape must be applied.
    readOnly = false;
    return getNRPMediaDir("/config/cape-eeprom.bin");
}

void CapeInfo::parseEEPROM() {
    FILE* image = openImage(imagePath);
    if (!image) {
        printf("Failed to open eeprom: %s\n", imagePath.c_str());
        printf("   error: %s\n", strerror(errno));
        return;
    }
    char header[6];
    if (fread(header, 1, sizeof(header), image) == sizeof(header) && memcmp(header, "NRP02", 5) == 0) {
        capeName = read_string(image, 26);
        version = read_string(image, 10);
        serialNumber = read_string(image, 16);
        printf("Found cape %s, Version %s, Serial Number: %s\n", capeName.c_str(), version.c_str(),
               serialNumber.c_str());
    }
    long length = 0;
    long type = 0;
    while (true) {
        long offset = ftell(image);
        if (!readNumber(image, 6, length) || length < 0) {
            printf("Bad record length at offset %ld, the rest of the image is ignored\n", offset);
            break;
        }
        if (length == 0)
            break;
        if (!readNumber(image, 2, type)) {
            printf("Bad record type at offset %ld, the rest of the image is ignored\n", offset);
            break;
        }
        if (type < 50) {
            std::string path = read_string(image, 64);
            if (length > MAX_FILE_RECORD) {
                printf("File record -%s- of %ld bytes is too long, the rest of the image is ignored\n", path.c_str(),
                       length);
                break;
            }
            extractFile(image, type, length, path);
        } else if (type == 97) {
            if (length < long(KEY_LENGTH)) {
                printf("Key record of %ld bytes is too short, the rest of the image is ignored\n", length);
                break;
            }
            std::string key = read_string(image, KEY_LENGTH);
            records[key].push_back(read_string(image, size_t(length) - KEY_LENGTH));
        } else {
            fseek(image, length, SEEK_CUR);
            printf("Don't know how to handle -%s- with type %ld and length %ld\n", "", type, length);
        }
    }
    fclose(image);
}

void CapeInfo::extractFile(FILE* image, long type, long length, const std::string& path) {
    std::string fullPath = scratch + "/" + path;
    if (hasDotDotComponent(path)) {
        fseek(image, length, SEEK_CUR);
        return;
    }
    if (type < 0 || type > 3) {
        fseek(image, length, SEEK_CUR);
        printf("Don't know how to handle -%s- with type %ld and length %ld\n", fullPath.c_str(), type, length);
        return;
    }
    std::string bytes(size_t(length), '\0');
    bytes.resize(fread(bytes.data(), 1, bytes.size(), image));
    if (!writeOwnedFile(scratch, path, bytes)) {
        printf("Skipping -%s-: %s\n", fullPath.c_str(), strerror(errno));
        return;
    }
    if (type != 0) {
        std::string name = nameOf(path);
        std::vector<std::string> extractor;
        if (type == 1)
            extractor = { "unzip", "-o", "-q", name };
        else
            extractor = { "tar", "--no-same-owner", "--no-same-permissions", type == 2 ? "-xzf" : "-xjf", name };
        extract(extractor, parentOf(fullPath));
        unlink(fullPath.c_str());
        // Nothing an archive brought may lead out of the scratch tree or block on open.
        removeSpecialFilesBelow(scratch);
    }
    printf("- extracted file: %s\n", fullPath.c_str());
}

void CapeInfo::processEEPROM() {
    std::string descriptionPath = scratch + "/tmp/cape-info.json";
    Json::Value description;
    bool described = FileExists(descriptionPath);
    if (!described)
        printf("Did not find cape-info.json\n");
    else
        described = LoadCapeJson(descriptionPath, description);
    if (described) {
        description["eepromLocation"] = imagePath;
        for (const auto& [key, values] : records) {
            if (values.size() == 1) {
                description[key] = values[0];
            } else {
                for (const std::string& value : values)
                    description[key].append(value);
            }
        }
        std::string id = description["id"].asString();
        if (id != "Unsupported" && id != "Unknown")
            description["serialNumber"] = serialNumber;
        if (!readOnly)
            applySettings(description);
        writeOwnedFile(scratch, "tmp/cape-info.json", jsonText(description));
    }
    if (!readOnly)
        applyDefaults();
    markLayouts();
}

void CapeInfo::applySettings(const Json::Value& description) {
    std::string media = getNRPMediaDir();
    std::string text;
    readBeneath(media, "settings", text);
    std::vector<std::string> lines;
    for (const std::string& line : split(text, '\n')) {
        if (!line.empty())
            lines.push_back(line);
    }
    bool changed = false;
    std::set<std::string> removals;
    for (const Json::Value& name : description["removeSettings"])
        removals.insert(name.asString());
    for (const std::string& name : removals) {
        for (auto line = lines.begin(); line != lines.end(); ++line) {
            if (startsWith(*line, name)) {
                lines.erase(line);
                changed = true;
                break;
            }
        }
    }
    const Json::Value& defaults = description["defaultSettings"];
    for (const std::string& name : defaults.getMemberNames()) {
        const Json::Value& value = defaults[name];
        std::string valueText = value.isConvertibleTo(Json::stringValue) ? value.asString() : "";
        // A quote or line break would let one setting write others.
        if (name.empty() || name.find_first_of("=\"\r\n") != std::string::npos ||
            valueText.find_first_of("\"\r\n") != std::string::npos) {
            printf("Refusing default setting -%s-: its name or value would break the settings file\n", name.c_str());
            continue;
        }
        bool present = false;
        for (const std::string& line : lines)
            present = present || startsWith(line, name);
        if (!present) {
            lines.push_back(name + " = \"" + valueText + "\"");
            changed = true;
        }
    }
    if (description.isMember("bootConfig"))
        applyBootConfig(description["bootConfig"]);
    for (const Json::Value& module : description["modules"]) {
        std::string name = module.asString();
        if (!isModuleName(name)) {
            printf("Refusing module name -%s-\n", name.c_str());
            continue;
        }
        SpawnOptions options;
        options.program = "/sbin/modprobe";
        runProgram({ "modprobe", name }, options);
    }
    const Json::Value& copies = description["copyFiles"];
    for (const std::string& source : copies.getMemberNames()) {
        std::string target = copies[source].asString();
        bool absoluteSource = startsWith(source, "/");
        bool absoluteTarget = startsWith(target, "/");
        if ((!absoluteSource && hasDotDotComponent(source)) || (!absoluteTarget && hasDotDotComponent(target)) ||
            target.empty()) {
            printf("Refusing to copy %s to %s\n", source.c_str(), target.c_str());
            continue;
        }
        std::string from = absoluteSource ? source : scratch + "/" + source;
        if (absoluteTarget) {
            // The given folder is the cape's to name; only its last two levels are created or written.
            std::string parent = parentOf(target);
            copyFile(from, parentOf(parent), nameOf(parent) + "/" + nameOf(target));
        } else {
            copyFile(from, media, target);
        }
    }
    std::string adapter = systemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
    for (const Json::Value& device : description["i2cDevices"])
        writeToExisting(adapter, device.asString());
    disableOutputs(description["disableOutputs"]);
    if (changed) {
        std::string settings;
        for (const std::string& line : lines)
            settings += line + "\n";
        writeOwnedFile(media, "settings", settings);
    }
}

void CapeInfo::applyBootConfig(const Json::Value& bootConfig) {
    std::string bootDir = systemPath("/boot");
    std::string marker = systemPath("/.nrpcapereboot");
    std::string original;
    ReadFileContents(bootDir + "/uEnv.txt", original);
    if (original.empty()) {
        unlink(marker.c_str());
        return;
    }
    std::string content = original;
    for (const Json::Value& removal : bootConfig["remove"]) {
        std::string text = removal.asString();
        // Removing nothing would find it again for ever.
        if (text.empty())
            continue;
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text))
            content.erase(at, text.size());
    }
    for (const Json::Value& addition : bootConfig["append"]) {
        std::string text = addition.asString();
        if (content.find(text) == std::string::npos) {
            printf("Adding config option: %s\n", text.c_str());
            content += "\n" + text + "\n";
        }
    }
    if (content == original) {
        unlink(marker.c_str());
        return;
    }
    writeOwnedFile(bootDir, "uEnv.txt", content);
    sync();
    if (!FileExists(marker)) {
        writeOwnedFile(parentOf(marker), nameOf(marker), " ");
        restartMachine();
    }
}

void CapeInfo::applyDefaults() {
    std::string media = getNRPMediaDir();
    std::vector<std::string> names;
    getFileList(scratch + "/tmp/defaults", "", names);
    for (const std::string& name : names) {
        if (name == "/")
            continue;
        if (endsWith(name, "/")) {
            makeOwnedDirectory(media, name);
            continue;
        }
        std::string existing;
        readBeneath(media, name, existing);
        if (existing.empty())
            copyFile(scratch + "/tmp/defaults" + name, media, name.substr(1));
        int fd = openBeneath(media, name, O_RDONLY | O_NONBLOCK);
        if (fd >= 0) {
            giveToNrpUser(fd);
            close(fd);
        }
    }
}

void CapeInfo::markLayouts() {
    std::vector<std::string> names;
    getFileList(scratch + "/tmp/strings", "", names);
    for (const std::string& name : names) {
        std::string text;
        Json::Value layout;
        if (endsWith(name, "/") || !readBeneath(scratch, "tmp/strings" + name, text) ||
            !ParseJsonQuietly(text, layout))
            continue;
        layout["supportsSmartReceivers"] = true;
        writeOwnedFile(scratch, "tmp/strings" + name, jsonText(layout));
    }
}

void CapeInfo::loadFiles() {
    if (scratch.empty())
        return;
    if (!readOnly) {
        std::string media = getNRPMediaDir();
        std::vector<std::string> names;
        getFileList(scratch + "/tmp", "", names);
        for (const std::string& name : names) {
            if (endsWith(name, "/"))
                makeOwnedDirectory(media, "tmp" + name);
            else
                copyFile(scratch + "/tmp" + name, media, "tmp" + name);
        }
    }
    std::vector<std::string> names;
    getFileList(scratch, "", names);
    for (const std::string& name : names) {
        if (endsWith(name, "/"))
            continue;
        std::string bytes;
        readBeneath(scratch, name, bytes);
        files[name] = std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
}

// ---- Switching outputs off ----

void disableOutputs(const Json::Value& entries) {
    std::string media = getNRPMediaDir();
    for (const Json::Value& entry : entries) {
        std::string file = entry["file"].asString();
        std::string type = entry["type"].asString();
        bool anySubType = !entry.isMember("subType");
        std::string subType = entry["subType"].asString();
        std::string text;
        Json::Value document;
        if (!readBeneath(media, file, text) || !ParseJsonQuietly(text, document) ||
            !document.isMember("channelOutputs"))
            continue;
        bool changed = false;
        for (Json::Value& output : document["channelOutputs"]) {
            const Json::Value& enabled = output["enabled"];
            if (output["type"].asString() == type &&
                (anySubType || (output.isMember("subType") && output["subType"].asString() == subType)) &&
                enabled.isConvertibleTo(Json::intValue) && enabled.asInt() == 1) {
                output["enabled"] = 0;
                changed = true;
            }
        }
        if (changed)
            writeOwnedFile(media, file, jsonText(document));
    }
}

// ---- The facade ----

CapeUtils::CapeUtils() = default;
CapeUtils::~CapeUtils() = default;

CapeInfo& CapeUtils::initCapeInfo(bool readOnly) {
    if (!info)
        info = std::make_unique<CapeInfo>(readOnly);
    return *info;
}

int CapeUtils::initCape(bool readOnly) {
    return initCapeInfo(readOnly).found() ? 1 : 0;
}

CapeInfo* CapeUtils::readOnlyInfo() {
    if (!info && !failed) {
        try {
            initCapeInfo(true);
        } catch (const std::runtime_error& error) {
            // Detection could not run: callers see a cape without files.
            printf("%s\n", error.what());
            failed = true;
        }
    }
    return info.get();
}

bool CapeUtils::hasFile(const std::string& name) {
    CapeInfo* cape = readOnlyInfo();
    return cape && cape->extractedFiles().count(name) > 0;
}

std::vector<uint8_t> CapeUtils::getFile(const std::string& name) {
    CapeInfo* cape = readOnlyInfo();
    if (!cape)
        return {};
    auto file = cape->extractedFiles().find(name);
    return file == cape->extractedFiles().end() ? std::vector<uint8_t>() : file->second;
}

bool CapeUtils::getStringConfig(const std::string& name, Json::Value& layout) {
    std::string capeName = "/tmp/strings/" + name + ".json";
    if (hasFile(capeName)) {
        std::vector<uint8_t> bytes = getFile(capeName);
        if (!ParseJsonQuietly(std::string(bytes.begin(), bytes.end()), layout))
            return false;
        layout["supportsSmartReceivers"] = true;
        return true;
    }
    std::string path = getNRPDDir("/capes/") + getPlatformCapeDir() + "/strings/" + name + ".json";
    std::string text;
    return FileExists(path) && ReadFileContents(path, text) && ParseJsonQuietly(text, layout);
}
