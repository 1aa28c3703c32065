// nrpmm: lists an overlay model, sets its state, fills it, copies a raw data
// file into its shared-memory overlay buffer, or sets and deletes fixed-value
// channel ranges, through the daemon on this machine.

#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common.h"
#include "log.h"
#include "version.h"

namespace {

// Turns one command line into one action on an overlay model or a channel range. The arguments are
// gathered into an Options first, and nothing is done until all of them are read; main then picks
// a single action from what was set. Listing, state, fill and range changes are HTTP requests to
// the daemon at this address. A file copy asks the daemon only for the model's size and then
// writes the pixels straight into the shared memory the daemon made, ending with a flag bit that
// announces them.
const std::string DAEMON = "http://127.0.0.1:32322";
// The model name is appended as it was given. The leading slash is part of the name form that
// shm_open expects.
const char* const OVERLAY_BUFFER_PREFIX = "/NRP-Model-Overlay-Buffer-";
// Width, height and flags before the pixels of an overlay buffer.
constexpr size_t BUFFER_HEADER = 12;
// Bit 0 of the flags word: new pixels wait for the daemon.
constexpr uint32_t NEW_PIXELS = 1;

// An empty optional or a -1 stands for an option that was not given. Otherwise isActive holds 0 to
// 3, the state number sent to the daemon. A repeated -m, -f or -c replaces the earlier value.
struct Options {
    std::optional<std::string> blockName;
    int isActive = -1;
    std::optional<std::string> inputFilename;
    std::optional<std::string> channels;
    int channelData = -1;
};

void usage(const char* name) {
    printf("Usage: %s [OPTIONS]\n"
           "\n"
           "  Options:\n"
           "   -V                     - Print version information\n"
           "   -c CHANNEL -s VALUE    - Set channel number CHANNEL to VALUE\n"
           "                            VALUE of -1 will delete the range\n"
           "   -m MODEL               - List info about Pixel Overlay MODEL\n"
           "   -m MODEL -o MODE       - Set Pixel Overlay mode, Mode is one of:\n"
           "                            off, on, transparent, transparentrgb\n"
           "   -m MODEL -f FILENAME   - Copy raw FILENAME data to MODEL\n"
           "   -m MODEL -s VALUE      - Fill MODEL with VALUE for all channels\n"
           "   -h                     - This help output\n",
           name);
}

// A member of the model information; what an absent or mistyped one reads as.
std::string textOf(const Json::Value& info, const char* key) {
    // The test for an object comes first because jsoncpp throws when a string or an array is
    // indexed by a member name. The shared null value keeps the reference valid and then reads as
    // an empty text.
    const Json::Value& value = info.isObject() ? info[key] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : "";
}

// Gives 0 for an absent member and for one that JsonWholeNumber refuses, so callers cannot tell a
// missing number from a real 0.
int numberOf(const Json::Value& info, const char* key) {
    long long number = 0;
    if (!info.isObject() || !JsonWholeNumber(info[key], number))
        return 0;
    // Clamps instead of cutting off bits: 3000000000 becomes 2147483647, not a negative number.
    return int(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, number)));
}

// Only a JSON true counts; the number 1 or the text "true" reads as false.
bool flagOf(const Json::Value& info, const char* key) {
    return info.isObject() && info[key].isBool() && info[key].asBool();
}

// The model information from the daemon; false, with the error printed,
// when the daemon did not answer.
bool modelInfo(const std::string& model, Json::Value& info) {
    std::string answer;
    if (!urlGet(DAEMON + "/overlays/model/" + model, answer)) {
        printf("ERROR: Could not find model %s\n", model.c_str());
        return false;
    }
    // A body that is no JSON reads as an empty object.
    if (!LoadJsonFromString(answer, info))
        info = Json::Value(Json::objectValue);
    // Also reached with the empty object. The readers above then give 0 and empty texts, which the
    // listing prints and the file copy refuses because the width is 0.
    return true;
}

// Sends one change and prints the daemon's answer as it came; that line is all the user sees of
// the outcome.
void put(const std::string& path, const std::string& body) {
    std::string answer;
    urlPut(DAEMON + path, body, answer);
    printf("Response: %s\n", answer.c_str());
}

void DumpMappedBlockInfo(const std::string& model) {
    Json::Value info;
    if (!modelInfo(model, info))
        return;
    int start = numberOf(info, "StartChannel");
    int count = numberOf(info, "ChannelCount");
    printf("Block Name: %s\n", textOf(info, "Name").c_str());
    // The last channel is start + count - 1: start 1 with 300 channels prints 1-300. The sum is
    // made in long long because both numbers may be as large as an int allows.
    printf("Channels  : %d-%lld (%d channels)\n", start, (long long)start + count - 1, count);
    printf("String Cnt: %d\n", numberOf(info, "StringCount"));
    printf("Strand Cnt: %d\n", numberOf(info, "StrandsPerString"));
    printf("Layout    : %dx%d\n", numberOf(info, "width"), numberOf(info, "height"));
    printf("Status    : ");
    const char* const STATES[] = { "Idle\n", "Active\n", "Active (Transparent)\n", "Active (Transparent RGB)\n" };
    int state = numberOf(info, "isActive");
    // The number comes from the daemon, so it is checked before it indexes the four texts.
    if (state >= 0 && state < 4)
        printf("%s", STATES[state]);
    printf("Effect running : ");
    if (flagOf(info, "effectRunning"))
        printf("Yes - %s\n", textOf(info, "effectName").c_str());
    else
        printf("No\n");
}

// The state uses the same numbers as the listing's STATES: 0 is idle, 1 active, 2 transparent and
// 3 transparent RGB.
void SetBlockActive(const std::string& model, int state) {
    put("/overlays/model/" + model + "/state", "{\"State\": " + std::to_string(state) + "}");
}

void FillMappedBlock(const std::string& model, int value) {
    put("/overlays/model/" + model + "/fill", "{ \"Value\": " + std::to_string(value) + " }");
}

// A negative value is a command and not a level: -1 deletes the given range, while anything lower,
// such as -2, deletes all ranges and ignores `channels`. From 0 up the value is set on the range.
void SetChannelMemoryMap(const std::string& channels, int value) {
    if (value == -1)
        put("/overlays/range/" + channels, "{\"delete\": true}");
    else if (value < -1)
        put("/overlays/range", "{\"deleteAll\": true}");
    else
        put("/overlays/range/" + channels, "{\"Value\": " + std::to_string(value) + "}");
}

// The model's overlay buffer as the daemon made it, mapped for `bytes`
// bytes; null, with the error printed, when there is none that large: the
// tool never makes the buffer, so it never writes where the daemon cannot see.
uint8_t* mapOverlayBuffer(const std::string& model, size_t bytes) {
    std::string name = OVERLAY_BUFFER_PREFIX + model;
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    if (fd < 0) {
        printf("ERROR: Model %s has no overlay buffer: %s\n", model.c_str(), strerror(errno));
        return nullptr;
    }
    struct stat info {};
    // Stays MAP_FAILED when the size test fails, so the return below covers that case and a failed
    // mmap alike.
    void* memory = MAP_FAILED;
    // Pages beyond the end of the object can be mapped but raise SIGBUS when touched, so the size
    // is compared first. A model of 500 channels needs 12 + 500 = 512 bytes.
    if (fstat(fd, &info) != 0 || size_t(info.st_size) < bytes)
        printf("ERROR: The overlay buffer of model %s holds less than %zu bytes\n", model.c_str(), bytes);
    else if ((memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED)
        printf("ERROR: Could not map the overlay buffer of model %s: %s\n", model.c_str(), strerror(errno));
    // The mapping outlives the descriptor, so it is closed on every path here.
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
}

// Works from checks to effect: model size, input file, a complete read into memory, and only then
// the overlay buffer. A failure on the way leaves the daemon's pixels as they were.
void CopyFileToMappedBlock(const std::string& model, const std::string& path) {
    Json::Value info;
    if (!modelInfo(model, info))
        return;
    if (!FileExists(path)) {
        printf("ERROR: Input file %s does not exist!\n", path.c_str());
        return;
    }
    // Only a regular file: a FIFO or a device would have no end to read to.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat fileInfo {};
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; this test
    // on the open descriptor then turns it away.
    if (fd >= 0 && (fstat(fd, &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode))) {
        close(fd);
        fd = -1;
        // A file of the wrong kind sets no errno itself, and the message below prints one.
        errno = EINVAL;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it. When it fails the
    // descriptor is still ours, hence the separate close.
    FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        printf("ERROR: Unable to open input file %s: %s", path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }

    int size = numberOf(info, "ChannelCount");
    int width = numberOf(info, "width");
    int height = numberOf(info, "height");
    // A pixel has at most three channels: a 10x5 model may have up to 150, and one with fewer
    // passes too.
    if (width <= 0 || height <= 0 || size < 0 || int64_t(size) > int64_t(width) * height * 3) {
        printf("ERROR: Model %s is %dx%d pixels with %d channels: nothing copied\n", model.c_str(), width, height,
               size);
        fclose(file);
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    size_t count = fread(data.data(), 1, data.size(), file);
    fclose(file);
    // A file that is too short copies nothing. From a longer one just the first `size` bytes are
    // used.
    if (count < data.size()) {
        printf("WARNING: Expected %d bytes of data but only read %zu.\n", size, count);
        return;
    }

    uint8_t* buffer = mapOverlayBuffer(model, BUFFER_HEADER + data.size());
    if (!buffer)
        return;
    // Width and height in the first eight bytes are left alone. The flags word follows at offset
    // 8; the atomic OR keeps its other bits, and its release order makes these pixels visible
    // before the bit.
    memcpy(buffer + BUFFER_HEADER, data.data(), data.size());
    // The daemon takes the pixels once it sees the bit, so it is set last.
    __atomic_fetch_or(reinterpret_cast<uint32_t*>(buffer + 8), NEW_PIXELS, __ATOMIC_RELEASE);
    munmap(buffer, BUFFER_HEADER + data.size());
    printf("Data imported\n");
}

// 0 to go on; otherwise 1 + the exit status.
int parseArguments(int argc, char** argv, Options& options) {
    static const option LONG_OPTIONS[] = {
        { "displayvers", no_argument, nullptr, 'V' },  { "mapname", required_argument, nullptr, 'm' },
        { "overlaymode", required_argument, nullptr, 'o' }, { "filename", required_argument, nullptr, 'f' },
        { "channel", required_argument, nullptr, 'c' }, { "setvalue", required_argument, nullptr, 's' },
        { "help", no_argument, nullptr, 'h' },          { nullptr, 0, nullptr, 0 },
    };
    int c;
    while ((c = getopt_long(argc, argv, "m:o:f:t:c:s:hV", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'm':
            options.blockName = optarg;
            break;
        case 'o':
            if (strcmp(optarg, "off") == 0)
                options.isActive = 0;
            else if (strcmp(optarg, "on") == 0)
                options.isActive = 1;
            else if (strcmp(optarg, "transparent") == 0)
                options.isActive = 2;
            else if (strcmp(optarg, "transparentrgb") == 0)
                options.isActive = 3;
            break;
        case 'f':
            options.inputFilename = optarg;
            break;
        case 'c':
            options.channels = optarg;
            break;
        case 's':
            options.channelData = DecimalInt(optarg);
            break;
        case 'V':
            printVersionInfo();
            return 1;
        case 'h':
            usage(argv[0]);
            return 1;
        default:
            usage(argv[0]);
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    SetLogFile("stderr");
    Options options;
    // The status is shifted by one so that 0 can mean "go on": help and version return 1 and exit
    // with 0, an unknown option returns 2 and exits with 1.
    if (int stop = parseArguments(argc, argv, options))
        return stop - 1;

    // One action per run, in this order: state, file, fill, listing. With both -o on and -f given,
    // only the state is set. A model also takes precedence over -c.
    if (options.blockName) {
        const std::string& model = *options.blockName;
        if (options.isActive >= 0)
            SetBlockActive(model, options.isActive);
        else if (options.inputFilename)
            CopyFileToMappedBlock(model, *options.inputFilename);
        else if (options.channelData < 0)
            DumpMappedBlockInfo(model);
        else
            FillMappedBlock(model, options.channelData);
        return 0;
    }
    if (options.channels) {
        // Only the upper end is capped: 300 is sent as 255, while negative values pass through
        // because they mean deletion.
        SetChannelMemoryMap(*options.channels, std::min(options.channelData, 255));
        return 0;
    }
    usage(argv[0]);
    return 1;
}
