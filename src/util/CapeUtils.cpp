// The cape image is the one piece of outside input the boot runs as root:
// every file it carries is unpacked into a private scratch tree that no link
// can leave, and what is copied on into the media directory (which the web
// user can write) is written without following links.

#include "util/CapeUtils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/I2CUtils.h"
#include "util/SafeFiles.h"
#include "util/SystemRoot.h"

std::map<std::string, std::string> CONFIG_EEPROM_UPGRADE_MAP;

CapeUtils CapeUtils::INSTANCE;

static constexpr char PLATFORM_DIR_BBB[] = "bbb";
static constexpr char PLATFORM_DIR_PB[] = "pb";
static constexpr long MAX_FILE_RECORD = 32768;
// A real EEPROM holds 32 KB; an image file standing in for one gets room to
// spare, and nothing past this is read.
static constexpr long MAX_IMAGE_SIZE = 128 * 1024;
// What the image's files and archives may unpack to in all: enough for any
// cape's descriptions, layouts and pictures many times over, small enough
// that the scratch tree and the files kept in memory stay small.
static constexpr size_t MAX_EXTRACTED_BYTES = 8 * 1024 * 1024;
static constexpr size_t MAX_EXTRACTED_ENTRIES = 1024;
static constexpr char DESCRIPTION[] = "cape-info.json";
static constexpr char DESCRIPTION_NAME[] = "the cape description";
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

// Runs an archive tool in `directory` and counts what it prints on standard
// output (bytes, or lines when `lines`) without keeping any of it. The tool
// and its helpers are killed as soon as the count passes `limit`, so a bomb is
// never unpacked to learn its size. A tool that cannot be executed counts 0.
static size_t countOutput(const std::vector<std::string>& command, const std::string& directory, size_t limit,
                          bool lines) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("popen() failed!");
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    SpawnOptions options;
    options.directory = directory;
    options.outputFd = ends[1];
    options.errorFd = quiet;
    options.ownGroup = true;
    int error = 0;
    int child = startProgram(command, options, error);
    close(ends[1]);
    if (quiet >= 0)
        close(quiet);
    if (child < 0) {
        close(ends[0]);
        if (processNotMade(error))
            throw std::runtime_error("popen() failed!");
        return 0;
    }
    size_t count = 0;
    char block[16384];
    while (count <= limit) {
        ssize_t got = read(ends[0], block, sizeof(block));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        count += lines ? size_t(std::count(block, block + got, '\n')) : size_t(got);
    }
    if (count > limit)
        kill(-child, SIGKILL);
    close(ends[0]);
    waitProgram(child);
    return count;
}

// A value as a line about it shows it: compact and cut short.
static std::string shown(const Json::Value& value) {
    return ShortForLog(SaveJsonToString(value, ""));
}

// Members of the cape description and of the files it names are read with
// their types checked, one member at a time: a member of the wrong type is
// skipped with a line and the rest still applies.
static std::string memberText(const Json::Value& owner, const std::string& file, const std::string& ownerName,
                              const char* key) {
    return ConfigEntry(owner, file, ownerName, LOG_GENERAL).Text(key);
}

static const Json::Value& memberArray(const Json::Value& owner, const std::string& file,
                                      const std::string& ownerName, const char* key) {
    return ConfigEntry(owner, file, ownerName, LOG_GENERAL).Array(key);
}

static const Json::Value& memberObject(const Json::Value& owner, const std::string& ownerName, const char* key) {
    static const Json::Value none(Json::objectValue);
    const Json::Value* found = owner.isObject() ? owner.find(key, key + strlen(key)) : nullptr;
    if (!found || found->isNull())
        return none;
    if (!found->isObject()) {
        LogErr(LOG_GENERAL, "%s: %s \"%s\" is %s, not a JSON object; skipping it\n", DESCRIPTION, ownerName.c_str(),
               key, shown(*found).c_str());
        return none;
    }
    return *found;
}

// A text, number or boolean as text; false for anything else.
static bool scalarText(const Json::Value& value, std::string& text) {
    if (value.isNull() || value.isArray() || value.isObject())
        return false;
    text = value.asString();
    return true;
}

// The texts of an array member; an element that is no text is skipped with a line.
static std::vector<std::string> memberTexts(const Json::Value& owner, const std::string& ownerName,
                                            const char* key) {
    std::vector<std::string> texts;
    for (const Json::Value& element : memberArray(owner, DESCRIPTION, ownerName, key)) {
        std::string text;
        if (scalarText(element, text))
            texts.push_back(text);
        else
            LogErr(LOG_GENERAL, "%s: %s \"%s\" holds %s, not a text; skipping it\n", DESCRIPTION,
                   ownerName.c_str(), key, shown(element).c_str());
    }
    return texts;
}

// Whether a failed write is the disk's fault (full, failing, read-only)
// rather than a path in the image that leads nowhere.
static bool diskFailure(int error) {
    return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS || error == EFBIG;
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
// (one level) first; the copy gets mode 0664 and the system user. The bytes
// go a block at a time into a new file that then replaces the target, so a
// full disk or a power cut never leaves a target cut short. False only when
// the target could not be written (a source that cannot be read is reported
// and skipped).
static bool copyFile(const std::string& source, const std::string& directory, const std::string& relative) {
    int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        printf("Failed to open src %s - %s\n", source.c_str(), strerror(errno));
        return true;
    }
    std::string parent = parentOf("/" + relative);
    if (parent != "/")
        makeOwnedDirectory(directory, parent);
    bool written = replaceOwnedFileFrom(directory, relative, fd);
    int error = errno;
    close(fd);
    if (!written)
        printf("Failed to write target %s/%s - %s\n", directory.c_str(), relative.c_str(), strerror(error));
    return written;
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
    int failedWrites() const { return failures; }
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
    // Writes one file of the scratch tree anew; false, reported, when it cannot.
    bool rewriteScratchFile(const std::string& relative, const std::string& bytes);
    // Reports a file that could not be written, with errno's reason; the run goes on.
    void failedWrite(const std::string& path);
    // Removes the scratch tree now (it is empty afterwards).
    static void removeScratch(std::string& scratch);

    bool readOnly;
    int bus = 2;
    std::string imagePath;
    std::string scratch;
    // Removes the scratch tree however the construction ends, a throw included.
    struct ScratchRemover {
        std::string& path;
        ~ScratchRemover() { removeScratch(path); }
    } scratchRemover{ scratch };
    std::string capeName;
    std::string version;
    std::string serialNumber;
    std::map<std::string, std::vector<std::string>> records;
    std::map<std::string, std::vector<uint8_t>> files;
    size_t extractedBytes = 0;
    size_t extractedEntries = 0;
    int failures = 0;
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
    removeScratch(scratch);
}

CapeInfo::~CapeInfo() = default;

void CapeInfo::removeScratch(std::string& scratch) {
    std::error_code ignored;
    if (!scratch.empty())
        std::filesystem::remove_all(scratch, ignored);
    scratch.clear();
}

void CapeInfo::failedWrite(const std::string& path) {
    printf("Failed to write %s - %s\n", path.c_str(), strerror(errno));
    ++failures;
}

bool CapeInfo::rewriteScratchFile(const std::string& relative, const std::string& bytes) {
    if (replaceOwnedFile(scratch, relative, bytes))
        return true;
    failedWrite(scratch + "/" + relative);
    return false;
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
    const std::string file = "co-bbbStrings.json";
    if (!LoadCapeJson(getNRPMediaDir("/config/" + file), strings))
        return path;
    const Json::Value& outputs = memberArray(strings, file, "the file", "channelOutputs");
    if (outputs.empty())
        return path;
    ConfigEntry output(outputs[0], file, "the first channel output", LOG_GENERAL);
    bool enabled = output.Int("enabled") != 0;
    std::string key = output.Text("type") + ":" + output.Text("subType");
    std::string pinout = output.Text("pinoutVersion", "1.x");
    if (!output.valid() || !enabled)
        return path;
    auto row = CONFIG_EEPROM_UPGRADE_MAP.find(key);
    std::string image = row == CONFIG_EEPROM_UPGRADE_MAP.end() ? "" : row->second;
    if (pinout == "2.x")
        image += "v2";
    std::string candidate = capesDir + "/" + image + "-eeprom.bin";
    if (!FileExists(candidate))
        return path;
    printf("Installing new virtual eeprom based on prior string configuration: %s\n", image.c_str());
    if (!copyFile(candidate, getNRPMediaDir(), "config/cape-eeprom.bin"))
        ++failures;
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
        long end = ftell(image) + (type < 50 ? 64 : 0);
        if (length > MAX_IMAGE_SIZE || end + length > MAX_IMAGE_SIZE) {
            printf("Record at offset %ld ends past %ld bytes, the rest of the image is ignored\n", offset,
                   MAX_IMAGE_SIZE);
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
    if (extractedBytes + size_t(length) > MAX_EXTRACTED_BYTES || extractedEntries >= MAX_EXTRACTED_ENTRIES) {
        fseek(image, length, SEEK_CUR);
        printf("Skipping -%s-: the cape's files would pass %zu bytes or %zu files\n", fullPath.c_str(),
               MAX_EXTRACTED_BYTES, MAX_EXTRACTED_ENTRIES);
        return;
    }
    std::string bytes(size_t(length), '\0');
    bytes.resize(fread(bytes.data(), 1, bytes.size(), image));
    if (!replaceOwnedFile(scratch, path, bytes)) {
        if (diskFailure(errno))
            ++failures;
        printf("Skipping -%s-: %s\n", fullPath.c_str(), strerror(errno));
        return;
    }
    if (type == 0) {
        extractedBytes += bytes.size();
        ++extractedEntries;
    } else {
        // "./" keeps a name that starts with '-' from reading as an option.
        std::string name = "./" + nameOf(path);
        std::string directory = parentOf(fullPath);
        std::vector<std::string> lister, reader, extractor;
        if (type == 1) {
            lister = { "unzip", "-Z1", name };
            reader = { "unzip", "-p", name };
            extractor = { "unzip", "-o", "-q", name };
        } else {
            std::string compression = type == 2 ? "z" : "j";
            lister = { "tar", "-t" + compression + "f", name };
            reader = { "tar", "-x" + compression + "Of", name };
            extractor = { "tar", "--no-same-owner", "--no-same-permissions", "-x" + compression + "f", name };
        }
        // The archive is sized by unpacking it to a pipe first: only one
        // whose names and bytes fit what is left is unpacked to the disk.
        size_t entriesLeft = MAX_EXTRACTED_ENTRIES - extractedEntries;
        size_t bytesLeft = MAX_EXTRACTED_BYTES - extractedBytes;
        size_t entries = countOutput(lister, directory, entriesLeft, true);
        size_t unpacked = entries > entriesLeft ? 0 : countOutput(reader, directory, bytesLeft, false);
        if (entries > entriesLeft || unpacked > bytesLeft) {
            unlink(fullPath.c_str());
            printf("Skipping -%s-: the cape's files would pass %zu bytes or %zu files\n", fullPath.c_str(),
                   MAX_EXTRACTED_BYTES, MAX_EXTRACTED_ENTRIES);
            return;
        }
        extractedEntries += entries;
        extractedBytes += unpacked;
        extract(extractor, directory);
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
        described = LoadCapeJson(descriptionPath, description) &&
                    ConfigEntry(description, DESCRIPTION, DESCRIPTION_NAME, LOG_GENERAL).valid();
    if (described) {
        description["eepromLocation"] = imagePath;
        for (const auto& [key, values] : records) {
            if (values.size() == 1) {
                description[key] = values[0];
                continue;
            }
            Json::Value& list = description[key];
            if (!list.isNull() && !list.isArray()) {
                LogErr(LOG_GENERAL, "%s: %s \"%s\" is %s, not an array; the image's records replace it\n",
                       DESCRIPTION, DESCRIPTION_NAME, key.c_str(), shown(list).c_str());
                list = Json::Value(Json::arrayValue);
            }
            for (const std::string& value : values)
                list.append(value);
        }
        std::string id = memberText(description, DESCRIPTION, DESCRIPTION_NAME, "id");
        if (id != "Unsupported" && id != "Unknown")
            description["serialNumber"] = serialNumber;
        if (!readOnly)
            applySettings(description);
        rewriteScratchFile("tmp/cape-info.json", jsonText(description));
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
    std::vector<std::string> removeList = memberTexts(description, DESCRIPTION_NAME, "removeSettings");
    std::set<std::string> removals(removeList.begin(), removeList.end());
    for (const std::string& name : removals) {
        for (auto line = lines.begin(); line != lines.end(); ++line) {
            if (startsWith(*line, name)) {
                lines.erase(line);
                changed = true;
                break;
            }
        }
    }
    const Json::Value& defaults = memberObject(description, DESCRIPTION_NAME, "defaultSettings");
    for (const std::string& name : defaults.getMemberNames()) {
        std::string valueText;
        if (!scalarText(defaults[name], valueText)) {
            LogErr(LOG_GENERAL, "%s: default setting \"%s\" is %s, not a text; skipping it\n", DESCRIPTION,
                   ShortForLog(name).c_str(), shown(defaults[name]).c_str());
            continue;
        }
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
    const Json::Value& bootConfig = memberObject(description, DESCRIPTION_NAME, "bootConfig");
    if (description["bootConfig"].isObject())
        applyBootConfig(bootConfig);
    for (const std::string& name : memberTexts(description, DESCRIPTION_NAME, "modules")) {
        if (!isModuleName(name)) {
            printf("Refusing module name -%s-\n", name.c_str());
            continue;
        }
        SpawnOptions options;
        options.program = "/sbin/modprobe";
        runProgram({ "modprobe", name }, options);
    }
    const Json::Value& copies = memberObject(description, DESCRIPTION_NAME, "copyFiles");
    for (const std::string& source : copies.getMemberNames()) {
        std::string target;
        if (!scalarText(copies[source], target)) {
            LogErr(LOG_GENERAL, "%s: the copy of \"%s\" goes to %s, not a file name; skipping it\n", DESCRIPTION,
                   ShortForLog(source).c_str(), shown(copies[source]).c_str());
            continue;
        }
        bool absoluteSource = startsWith(source, "/");
        bool absoluteTarget = startsWith(target, "/");
        if ((!absoluteSource && hasDotDotComponent(source)) || (!absoluteTarget && hasDotDotComponent(target)) ||
            target.empty()) {
            printf("Refusing to copy %s to %s\n", source.c_str(), target.c_str());
            continue;
        }
        std::string from = absoluteSource ? source : scratch + "/" + source;
        bool copied;
        if (absoluteTarget) {
            // The given folder is the cape's to name; only its last two levels are created or written.
            std::string parent = parentOf(target);
            copied = copyFile(from, parentOf(parent), nameOf(parent) + "/" + nameOf(target));
        } else {
            copied = copyFile(from, media, target);
        }
        if (!copied)
            ++failures;
    }
    std::string adapter = systemPath("/sys/bus/i2c/devices/i2c-" + std::to_string(bus) + "/new_device");
    for (const std::string& device : memberTexts(description, DESCRIPTION_NAME, "i2cDevices"))
        writeToExisting(adapter, device);
    if (!disableOutputs(memberArray(description, DESCRIPTION, DESCRIPTION_NAME, "disableOutputs")))
        ++failures;
    if (changed) {
        std::string settings;
        for (const std::string& line : lines)
            settings += line + "\n";
        if (!replaceOwnedFile(media, "settings", settings))
            failedWrite(media + "/settings");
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
    const std::string owner = "\"bootConfig\"";
    std::string content = original;
    for (const std::string& text : memberTexts(bootConfig, owner, "remove")) {
        // Removing nothing would find it again for ever.
        if (text.empty())
            continue;
        for (size_t at = content.find(text); at != std::string::npos; at = content.find(text))
            content.erase(at, text.size());
    }
    for (const std::string& text : memberTexts(bootConfig, owner, "append")) {
        if (content.find(text) == std::string::npos) {
            printf("Adding config option: %s\n", text.c_str());
            content += "\n" + text + "\n";
        }
    }
    if (content == original) {
        unlink(marker.c_str());
        return;
    }
    // A boot configuration cut short could keep the board from starting:
    // the old one stays unless the whole new one is on the disk.
    if (!replaceOwnedFile(bootDir, "uEnv.txt", content)) {
        failedWrite(bootDir + "/uEnv.txt");
        printf("The boot configuration is unchanged; not restarting\n");
        return;
    }
    sync();
    if (!FileExists(marker)) {
        if (!replaceOwnedFile(parentOf(marker), nameOf(marker), " "))
            failedWrite(marker);
        removeScratch(scratch);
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
        struct stat info;
        int fd = openBeneath(media, name, O_RDONLY | O_NONBLOCK);
        bool empty = fd < 0 || (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == 0);
        if (fd >= 0)
            close(fd);
        if (empty && !copyFile(scratch + "/tmp/defaults" + name, media, name.substr(1)))
            ++failures;
        fd = openBeneath(media, name, O_RDONLY | O_NONBLOCK);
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
            !ParseJsonQuietly(text, layout) || !layout.isObject())
            continue;
        layout["supportsSmartReceivers"] = true;
        rewriteScratchFile("tmp/strings" + name, jsonText(layout));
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
            if (endsWith(name, "/")) {
                if (!makeOwnedDirectory(media, "tmp" + name))
                    failedWrite(media + "/tmp" + name);
            } else if (!copyFile(scratch + "/tmp" + name, media, "tmp" + name)) {
                ++failures;
            }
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

bool disableOutputs(const Json::Value& entries) {
    std::string media = getNRPMediaDir();
    bool allWritten = true;
    for (const Json::Value& entry : entries) {
        ConfigEntry reader(entry, DESCRIPTION, "a \"disableOutputs\" entry", LOG_GENERAL);
        std::string file = reader.Text("file");
        std::string type = reader.Text("type");
        bool anySubType = !reader.has("subType");
        std::string subType = reader.Text("subType");
        if (!reader.valid())
            continue;
        std::string text;
        Json::Value document;
        if (!readBeneath(media, file, text) || !ParseJsonQuietly(text, document) || !document.isObject())
            continue;
        const Json::Value& outputs = memberArray(document, file, "the file", "channelOutputs");
        if (outputs.empty())
            continue;
        bool changed = false;
        for (Json::ArrayIndex i = 0; i < outputs.size(); ++i) {
            const Json::Value& output = outputs[i];
            if (!output.isObject())
                continue;
            ConfigEntry described(output, file, "a channel output", LOG_GENERAL);
            std::string outputType = described.Text("type");
            std::string outputSubType = described.Text("subType");
            const Json::Value& enabled = output["enabled"];
            if (described.valid() && outputType == type && (anySubType || (described.has("subType") &&
                                                                            outputSubType == subType)) &&
                enabled.isConvertibleTo(Json::intValue) && enabled.asInt() == 1) {
                document["channelOutputs"][i]["enabled"] = 0;
                changed = true;
            }
        }
        if (changed && !replaceOwnedFile(media, file, jsonText(document))) {
            printf("Failed to write %s/%s - %s\n", media.c_str(), file.c_str(), strerror(errno));
            allWritten = false;
        }
    }
    return allWritten;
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

int CapeUtils::failedWrites() const {
    return info ? info->failedWrites() : 0;
}

CapeInfo* CapeUtils::readOnlyInfo() {
    if (!info && !failed) {
        try {
            initCapeInfo(true);
        } catch (const std::exception& error) {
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
        if (!ParseJsonQuietly(std::string(bytes.begin(), bytes.end()), layout) || !layout.isObject())
            return false;
        layout["supportsSmartReceivers"] = true;
        return true;
    }
    std::string path = getNRPDDir("/capes/") + getPlatformCapeDir() + "/strings/" + name + ".json";
    std::string text;
    // Callers index the layout as an object.
    return FileExists(path) && ReadFileContents(path, text) && ParseJsonQuietly(text, layout) && layout.isObject();
}
