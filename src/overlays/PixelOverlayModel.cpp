// Overlay models: the grid and node map built from a model's configuration,
// its shared-memory data block and overlay buffer, the per-frame copy over
// the channel buffer, the sub-model regions drawn into it and its running effect.

#include "overlays/PixelOverlayModel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>
#include <json/value.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Plugins.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayEffects.h"
#include "settings.h"

namespace {

const char* const MODEL_FILE = "model-overlays.json";
// Plain texts: the manager's static destructor deletes models, and so
// unlinks their objects, after this file's objects may have been destroyed.
constexpr const char* DATA_PREFIX = "/NRP-Model-Data-";
constexpr const char* OVERLAY_BUFFER_PREFIX = "/NRP-Model-Overlay-Buffer-";
// Upper bound for the counts read from the configuration. The product of two such counts still
// fits int64_t, so rows and cells are multiplied in 64 bits first and compared with this bound
// before they are narrowed to int.
constexpr int MAX_COUNT = int(PixelOverlayModel::CHANNEL_BUFFER_SIZE);
// Bit 0 of the overlay buffer's flags word: a writer left new pixels.
constexpr uint32_t NEW_PIXELS = 1;

// Maps `size` bytes of the shared-memory object `name`, created with mode
// 0666 when missing and sized to `size`; null when any step fails, with
// `error` set to why. A first sizing that fails gets one more try on a fresh
// object, as a stale object of another owner may refuse a new size.
uint8_t* mapSharedObject(const std::string& name, size_t size, std::string& error) {
    // Without O_EXCL an object that already exists under this name is opened with its contents, so
    // a process that created it first ends up sharing the same memory.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        error = strerror(errno);
        return nullptr;
    }
    if (ftruncate(fd, off_t(size)) != 0) {
        close(fd);
        // Unlinking removes only the name: a process that still has the old object mapped keeps
        // that memory, but no longer shares it with this one.
        shm_unlink(name.c_str());
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
            // The text is taken before close, which may itself change errno.
            error = strerror(errno);
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
    }
    // Mapping an object smaller than `size` would fault on first touch.
    struct stat info {};
    if (fstat(fd, &info) != 0 || size_t(info.st_size) < size) {
        error = "the object could not be sized";
        close(fd);
        return nullptr;
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    error = memory == MAP_FAILED ? strerror(errno) : "";
    // The mapping outlives its descriptor, so the descriptor is closed on success as well.
    close(fd);
    return memory == MAP_FAILED ? nullptr : static_cast<uint8_t*>(memory);
}

// The shared object, or zeroed private memory with the warning when it
// cannot be had; `shared` tells which.
uint8_t* mapOrAllocate(const std::string& name, size_t size, bool& shared) {
    std::string error;
    uint8_t* memory = mapSharedObject(name, size, error);
    // The caller has to keep this flag with the pointer, because releaseMemory picks munmap or
    // free by it.
    shared = memory != nullptr;
    if (!memory) {
        LogWarn(LOG_CHANNELOUT, "Could not create shared memory block for %s:  %s\n", name.c_str(), error.c_str());
        // Asking for at least one byte matters because calloc may return null for a size of zero.
        memory = static_cast<uint8_t*>(calloc(std::max<size_t>(size, 1), 1));
    }
    return memory;
}

// Size and name must be the ones the memory was obtained with. Null is accepted, which covers a
// model whose configuration was refused and an overlay buffer that was never asked for.
void releaseMemory(uint8_t* memory, size_t size, bool shared, const std::string& name) {
    if (!memory)
        return;
    if (shared) {
        munmap(memory, size);
        shm_unlink(name.c_str());
    } else {
        free(memory);
    }
}

// A custom-map cell: a signed decimal node number of 1 to 10 characters
// (leading blanks, reading to the first non-digit); -1 for no node.
int64_t customCellNode(const std::string& cell) {
    // Ten characters cannot overflow a long long, so strtoll needs no range check. "0" gives node
    // 0, " 12" and "12a" give 12, and "-3", "x" and an empty cell give -1. A number past the
    // model's own channels gets through here and is dropped by nodeChannel.
    if (cell.empty() || cell.size() > 10)
        return -1;
    const char* start = cell.c_str();
    char* end = nullptr;
    long long value = strtoll(start, &end, 10);
    if (end == start || value < 0 || value > PixelOverlayModel::CHANNEL_BUFFER_SIZE + 8)
        return -1;
    return value;
}

// The last dot decides: "a.b.PNG" gives the format "PNG" and "x.jpg" gives "JPEG". "x.jpeg" or a
// name without a dot returns false and leaves `format` as it was.
bool imageExtension(const std::string& fileName, std::string& format) {
    size_t dot = fileName.rfind('.');
    if (dot == std::string::npos)
        return false;
    std::string extension = toLowerCopy(fileName.substr(dot + 1));
    if (extension == "png" || extension == "gif" || extension == "bmp")
        format = toUpperCopy(extension);
    else if (extension == "jpg")
        format = "JPEG";
    else
        return false;
    return true;
}

} // namespace

PixelOverlayState PixelOverlayStateFromNumber(int value) {
    return PixelOverlayState(uint8_t(value));
}

// The match is exact and case-sensitive. Every other text, such as "TRUE" or an empty one, gives
// Disabled.
PixelOverlayState PixelOverlayStateFromText(const std::string& text) {
    if (text == "Enabled" || text == "true" || text == "True" || text == "1")
        return PixelOverlayState::Enabled;
    if (text == "Transparent")
        return PixelOverlayState::Transparent;
    if (text == "TransparentRGB" || text == "Transparent RGB")
        return PixelOverlayState::TransparentRGB;
    return PixelOverlayState::Disabled;
}

// The model keeps its own copy of the configuration because buildGrid writes derived values back
// into it. When the configuration is refused, the node map is emptied and no data block is mapped.
PixelOverlayModel::PixelOverlayModel(const Json::Value& config) : m_config(std::make_unique<Json::Value>(config)) {
    if (!readConfig(true)) {
        m_nodeMap.clear();
        return;
    }
    // One byte per channel of the model. The node map's indexes count from the model's first
    // channel, not from the start of the channel buffer, so this size bounds them all.
    m_data = mapOrAllocate(std::string(DATA_PREFIX) + m_name, size_t(m_channelCount), m_dataIsShared);
}

// Reads and checks the same configuration but builds no node map and maps no shared memory, which
// makes measuring a model cheap. A channel count of 0 marks a refused configuration, and
// FootprintOf tests for it.
PixelOverlayModel::PixelOverlayModel(const Json::Value& config, SizeOnly)
    : m_config(std::make_unique<Json::Value>(config)) {
    if (!readConfig(false))
        m_channelCount = 0;
}

bool PixelOverlayModel::readConfig(bool withMap) {
    ConfigEntry entry(*m_config, MODEL_FILE, "overlay model", LOG_CHANNELOUT);
    m_name = entry.Text("Name");
    // The name becomes part of shared-memory object names, where a slash is portable only as the
    // first character: "a/b" becomes "a_b".
    replaceAll(m_name, "/", "_");
    m_type = entry.Text("Type");
    // buildGrid runs first because it reads most of the entry's values; valid() is asked
    // afterwards so that its answer covers those reads too.
    if (!buildGrid(entry, withMap) || !entry.valid()) {
        LogErr(LOG_CHANNELOUT, "Overlay model \"%s\" is left out\n", m_name.c_str());
        return false;
    }
    return true;
}

// Measures through a temporary SizeOnly model, which has no memory to release. Such a model skips
// the swap of width and height that buildLinearMap does for vertical models, but the product
// returned here is the same either way. Cells without a node count as well.
PixelOverlayModel::Footprint PixelOverlayModel::FootprintOf(const Json::Value& config) {
    PixelOverlayModel sized(config, SizeOnly{});
    if (sized.m_channelCount < 1)
        return Footprint{ sized.m_name, false, 0, 0 };
    return Footprint{ sized.m_name, true, int64_t(sized.m_width) * sized.m_height, sized.m_channelCount };
}

bool PixelOverlayModel::buildGrid(ConfigEntry& entry, bool withMap) {
    // The configuration counts channels from 1, the code from 0. A missing value becomes -1, which
    // the range check below refuses for a "Channel" model; the other types replace it with 0.
    // Subtracting in 64 bits keeps the smallest int from overflowing.
    int64_t startChannel = int64_t(entry.Int("StartChannel", 0)) - 1;
    m_channelCount = entry.Int("ChannelCount", 0, 0, MAX_COUNT);
    int strings = entry.Int("StringCount", 0, 0, MAX_COUNT);
    int strands = entry.Int("StrandsPerString", 0, 0, MAX_COUNT);
    std::string orientation = entry.Text("Orientation");
    std::string startCorner = entry.Text("StartCorner");
    // Two letters, vertical side first: "TL" is top left, "BR" sets neither flag, and a missing or
    // unknown text counts as bottom right.
    bool top = startCorner.size() > 0 && startCorner[0] == 'T';
    bool left = startCorner.size() > 1 && startCorner[1] == 'L';
    // A configured 0 is raised to 1, as the width below is found by dividing by this value.
    if (entry.has("ChannelCountPerNode"))
        m_channelsPerNode = std::max(1, entry.Int("ChannelCountPerNode", 3, 0, MAX_COUNT));

    if (m_type == "Channel") {
        int64_t rows = int64_t(strings) * strands;
        if (rows > MAX_COUNT) {
            LogErr(LOG_CHANNELOUT, "Overlay model \"%s\": %lld rows are more than the channel buffer holds\n",
                   m_name.c_str(), (long long)rows);
            return false;
        }
        // Each strand is one row. With 1500 channels, 3 per node, 10 strings and 5 strands per
        // string there are 50 rows, and 1500 / 3 / 50 gives a width of 10. Zero strings or strands
        // fall back to one row. The division drops a remainder, so spare channels at the end get
        // no cell.
        m_height = rows ? int(rows) : 1;
        m_width = std::max(1, m_channelCount / m_channelsPerNode / m_height);
    } else {
        int pixelSize = entry.has("PixelSize") ? entry.Int("PixelSize", 1, 1, MAX_COUNT) : 1;
        // Width and height are given in display pixels and divided down to cells: 64 x 32 with a
        // PixelSize of 2 is a 32 x 16 grid, which at 3 channels per node takes 1536 channels.
        m_width = entry.Int("Width", 0, 0, MAX_COUNT) / pixelSize;
        m_height = entry.Int("Height", 0, 0, MAX_COUNT) / pixelSize;
        int64_t count = int64_t(m_width) * m_height * m_channelsPerNode;
        if (m_width < 1 || m_height < 1 || count > MAX_COUNT) {
            LogErr(LOG_CHANNELOUT, "Overlay model \"%s\": a grid of %d x %d does not fit the channel buffer\n",
                   m_name.c_str(), m_width, m_height);
            return false;
        }
        m_channelCount = int(count);
        startChannel = 0;
        strands = 1;
        // With these settings buildLinearMap numbers the nodes row by row from the top left
        // without turning back, so cell (x, y) is simply node y * width + x.
        top = left = true;
        orientation = "horizontal";
        // The derived layout is written back so that toJson reports the values in use and not
        // those that were configured.
        Json::Value& config = *m_config;
        config["ChannelCount"] = m_channelCount;
        config["StringCount"] = m_height;
        config["StrandsPerString"] = 1;
        config["StartChannel"] = 0;
        config["Orientation"] = "horizontal";
        config["StartCorner"] = "TL";
    }
    // doOverlay copies the whole block without looking at bounds again, so this check is what
    // keeps it inside the channel buffer. A model may end exactly on the buffer's last channel.
    if (m_channelCount < 1 || startChannel < 0 || startChannel + m_channelCount > CHANNEL_BUFFER_SIZE) {
        LogErr(LOG_CHANNELOUT, "Overlay model \"%s\": channels %lld to %lld are not inside the channel buffer\n",
               m_name.c_str(), (long long)startChannel + 1, (long long)startChannel + m_channelCount);
        return false;
    }
    m_startChannel = int(startChannel);

    // Missing data is replaced by blank cells only, which gives a grid in which no cell has a
    // channel.
    if (orientation == "C" || orientation == "custom")
        return buildCustomMap(entry.has("data") ? entry.Text("data") : ",;,", withMap);
    // Any other orientation text is treated as horizontal.
    bool vertical = orientation == "V" || orientation == "vertical";
    if (withMap)
        buildLinearMap(vertical, top, left, std::max(1, strands));
    return true;
}

// Gives the channel, relative to the model's first, of one colour component of a node. With 300
// channels and 3 per node, node 99 component 2 is channel 299, and node 100 has none. With 1
// channel per node, components 1 and 2 have none, so only the first colour value is used. Callers
// ask for components 0 to 2, so a fourth channel of a node stays unmapped.
uint32_t PixelOverlayModel::nodeChannel(int64_t node, int component) const {
    if (m_channelsPerNode <= component)
        return NO_CHANNEL;
    int64_t channel = node * m_channelsPerNode + component;
    return channel < m_channelCount ? uint32_t(channel) : NO_CHANNEL;
}

void PixelOverlayModel::buildLinearMap(bool vertical, bool top, bool left, int strands) {
    // The strands of a vertical model are columns, while buildGrid counted them as height. The
    // swap has to come before the map is laid out, as all later lookups use m_width as the length
    // of a row.
    if (vertical)
        std::swap(m_width, m_height);
    m_nodeMap.assign(size_t(m_width) * m_height * 3, NO_CHANNEL);
    for (int y = 0; y < m_height; y++) {
        for (int x = 0; x < m_width; x++) {
            int64_t node;
            if (vertical) {
                // Every second strand of a string runs back the other way, and the remainder
                // restarts the pattern with each string. From the top left with 2 strands of 50
                // nodes, column 0 holds nodes 0 to 49 downwards; in column 1 the top cell gets
                // position 49, so node 99, and node 50 is at the bottom.
                bool odd = (x % strands) & 1;
                int column = left ? x : m_width - 1 - x;
                int position = (top != odd) ? y : m_height - 1 - y;
                node = int64_t(column) * m_height + position;
            } else {
                // The same zigzag by rows: from the top left with 2 strands of 10 nodes, row 0
                // holds nodes 0 to 9 from the left and row 1 holds 19 down to 10.
                bool odd = (y % strands) & 1;
                int row = top ? y : m_height - 1 - y;
                int position = (left != odd) ? x : m_width - 1 - x;
                node = int64_t(row) * m_width + position;
            }
            // Three slots per cell, row by row, the same layout as a packed RGB image. That is why
            // setData can walk image and map with one index.
            size_t entry = (size_t(y) * m_width + x) * 3;
            for (int k = 0; k < 3; k++)
                m_nodeMap[entry + k] = nodeChannel(node, k);
        }
    }
}

// Layers are placed below one another, as the grid is flat: "1,2;3,4|5,6" becomes 2 wide and 3
// high. Rows shorter than the longest are filled up with cells that have no channel. Two cells may
// name the same node; they then share its channels, and the later write wins.
bool PixelOverlayModel::buildCustomMap(const std::string& data, bool withMap) {
    std::vector<std::vector<std::string>> rows;
    size_t width = 1;
    for (const std::string& layer : split(data, '|')) {
        for (const std::string& row : split(layer, ';')) {
            rows.push_back(split(row, ','));
            width = std::max(width, rows.back().size());
        }
    }
    size_t height = std::max<size_t>(rows.size(), 1);
    if (width * height > size_t(MAX_COUNT)) {
        LogErr(LOG_CHANNELOUT, "Overlay model \"%s\": a custom grid of %zu x %zu is too large\n", m_name.c_str(),
               width, height);
        return false;
    }
    m_width = int(width);
    m_height = int(height);
    if (!withMap)
        return true;
    m_nodeMap.assign(width * height * 3, NO_CHANNEL);
    for (size_t y = 0; y < rows.size(); y++) {
        for (size_t x = 0; x < rows[y].size(); x++) {
            int64_t node = customCellNode(rows[y][x]);
            if (node < 0)
                continue;
            for (int k = 0; k < 3; k++)
                m_nodeMap[(y * width + x) * 3 + k] = nodeChannel(node, k);
        }
    }
    return true;
}

PixelOverlayModel::~PixelOverlayModel() {
    releaseMemory(m_data, size_t(m_channelCount), m_dataIsShared, std::string(DATA_PREFIX) + m_name);
    releaseMemory(m_overlayBuffer.load(), m_overlayBufferSize, m_overlayBufferIsShared, std::string(OVERLAY_BUFFER_PREFIX) + m_name);
}

// Switching a model off from another thread may block for up to about 100 ms, 10 waits of 10 ms,
// and ends sooner once doOverlay has taken the pixels and no flag is left.
void PixelOverlayModel::setState(PixelOverlayState state) {
    if (state == getState())
        return;
    // Give the output thread a few frames to show the last pixels before the
    // model goes; the output thread itself is what would clear them.
    if (state == PixelOverlayState::Disabled && !IsChannelOutputThread()) {
        for (int i = 0; i < 10 && needRefresh(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When two threads set the same state at once, only the one whose exchange returns a different
    // old state tells the manager, so one change is reported once.
    PixelOverlayState old = m_state.exchange(state);
    if (old != state)
        PixelOverlayManager::INSTANCE.modelStateChanged(this, old, state);
}

void PixelOverlayModel::doOverlay(uint8_t* channels) {
    uint8_t* destination = channels + m_startChannel;
    const uint8_t* source = m_data;
    size_t count = size_t(m_channelCount);
    // Read once for the frame. Raising a transparent state to Enabled below changes only this
    // copy, not the model's stored state.
    PixelOverlayState state = getState();
    // With nothing beneath it, a transparent model shows the same as an enabled one.
    if ((state == PixelOverlayState::Transparent || state == PixelOverlayState::TransparentRGB) &&
        !IsEffectRunning() && !(sequence && sequence->IsSequenceRunning()) && !PluginManager::INSTANCE.hasPlugins())
        state = PixelOverlayState::Enabled;

    switch (state) {
    case PixelOverlayState::Disabled:
        // A disabled model can still be drawn, because setChildState reports it to the manager as
        // enabled while it has child regions. Only those regions are copied then.
        flushChildren(destination);
        break;
    case PixelOverlayState::Enabled:
        memcpy(destination, source, count);
        break;
    case PixelOverlayState::Transparent:
        // Written as a select so the compiler turns it into vector blends.
        for (size_t i = 0; i < count; i++)
            destination[i] = source[i] ? source[i] : destination[i];
        break;
    case PixelOverlayState::TransparentRGB: {
        // Whole groups without a branch, as lit and dark pixels alternate
        // unpredictably; a short last group only within the model.
        size_t whole = count - count % 3;
        for (size_t i = 0; i < whole; i += 3) {
            // One lit channel makes its whole group opaque: 0, 0, 5 overwrites all three channels,
            // zeros included, while 0, 0, 0 leaves what is beneath. With 301 channels this loop
            // handles 300, and the last one is treated below.
            uint8_t keep = (source[i] | source[i + 1] | source[i + 2]) ? 0xFF : 0;
            for (size_t k = i; k < i + 3; k++)
                destination[k] = uint8_t((source[k] & keep) | (destination[k] & ~keep));
        }
        if (std::any_of(source + whole, source + count, [](uint8_t value) { return value != 0; }))
            memcpy(destination + whole, source + whole, count - whole);
        break;
    }
    }
    // Clearing this lets needRefresh turn false, which ends the wait in setState.
    m_dirty = false;
}

// `rgb` must hold three bytes for every grid cell, including cells without a channel, whose bytes
// are skipped. Only the model's data block changes here; the output follows with the next
// doOverlay.
void PixelOverlayModel::setData(const uint8_t* rgb) {
    for (size_t i = 0; i < m_nodeMap.size(); i++) {
        if (m_nodeMap[i] != NO_CHANNEL)
            m_data[m_nodeMap[i]] = rgb[i];
    }
    m_dirty = true;
}

void PixelOverlayModel::setData(const uint8_t* rgb, int x, int y, int w, int h, PixelOverlayState state) {
    if (state == PixelOverlayState::Disabled)
        return;
    // A region that sticks out is refused whole, not clipped as copyPixels does, because `rgb` is
    // read as exactly w * h packed pixels. The sums are 64-bit so that large values cannot wrap
    // past the check.
    if (x < 0 || y < 0 || w < 0 || h < 0 || int64_t(x) + w > m_width || int64_t(y) + h > m_height) {
        // A misplaced sub-model repeats this on every frame it is drawn.
        LogLimited(LOG_LEVEL_ERROR, LOG_CHANNELOUT,
                   "Error: region is out of bounds, model is %dx%d, region is %dx%d @ %d,%d\n", m_width, m_height, w,
                   h, x, y);
        return;
    }
    if (x == 0 && y == 0 && w == m_width && h == m_height && state == PixelOverlayState::Enabled) {
        setData(rgb);
        return;
    }
    for (int row = 0; row < h; row++) {
        for (int column = 0; column < w; column++, rgb += 3) {
            const uint32_t* entry = &m_nodeMap[(size_t(y + row) * m_width + x + column) * 3];
            bool any = rgb[0] || rgb[1] || rgb[2];
            for (int k = 0; k < 3; k++) {
                if (entry[k] == NO_CHANNEL)
                    continue;
                // Transparent decides for each channel, TransparentRGB for the pixel. Drawing 0,
                // 0, 9 over 10, 20, 30 gives 10, 20, 9 in the first state and 0, 0, 9 in the
                // second.
                if (state == PixelOverlayState::Enabled || (state == PixelOverlayState::Transparent && rgb[k]) ||
                    (state == PixelOverlayState::TransparentRGB && any))
                    m_data[entry[k]] = rgb[k];
            }
        }
    }
    m_dirty = true;
}

void PixelOverlayModel::toJson(Json::Value& out) const {
    out = *m_config;
}

// Without `rle` the output is three numbers per cell, 0 where there is no channel. With it, the
// output is groups of four: a repeat count followed by the three values.
void PixelOverlayModel::getDataJson(Json::Value& out, bool rle) const {
    if (!rle) {
        for (uint32_t channel : m_nodeMap)
            out.append(channel == NO_CHANNEL ? 0 : m_data[channel]);
        return;
    }
    uint8_t previous[3] = { 0, 0, 0 };
    uint8_t run[3] = { 0, 0, 0 };
    int count = 0;
    for (size_t i = 0; i < m_nodeMap.size(); i += 3) {
        uint8_t pixel[3];
        // A component without a channel repeats the previous pixel's value, so gaps do not break a
        // run: red, a blank cell and red again come out as 3, 255, 0, 0. Blank cells before the
        // first pixel read as 0.
        for (int k = 0; k < 3; k++)
            pixel[k] = m_nodeMap[i + k] == NO_CHANNEL ? previous[k] : m_data[m_nodeMap[i + k]];
        memcpy(previous, pixel, 3);
        // The count is tested first because `run` holds no real pixel until the first one has been
        // stored.
        if (count && memcmp(pixel, run, 3) == 0) {
            count++;
            continue;
        }
        if (count) {
            out.append(count);
            for (uint8_t value : run)
                out.append(value);
        }
        memcpy(run, pixel, 3);
        count = 1;
    }
    // The loop writes a run only when a different pixel follows, so the last one is still open
    // here. An empty node map gives 0, 0, 0, 0.
    out.append(count);
    for (uint8_t value : run)
        out.append(value);
}

// The buffer starts with width and height as two 32-bit integers, so the flags word lies at byte
// 8. The result is null until getOverlayBuffer has created the buffer.
uint32_t* PixelOverlayModel::overlayFlags() const {
    uint8_t* buffer = m_overlayBuffer.load();
    return buffer ? reinterpret_cast<uint32_t*>(buffer + 8) : nullptr;
}

bool PixelOverlayModel::overlayBufferIsDirty() const {
    // Other processes set the bit: the word is read and changed atomically.
    uint32_t* flags = overlayFlags();
    // The acquire pairs with the release in setOverlayBufferDirty: whoever sees the bit also sees
    // the pixels written before it was set.
    return flags && (__atomic_load_n(flags, __ATOMIC_ACQUIRE) & NEW_PIXELS);
}

// True while the data block has changes doOverlay has not copied, or the overlay buffer has pixels
// not yet flushed into the data block.
bool PixelOverlayModel::needRefresh() const {
    return m_dirty || overlayBufferIsDirty();
}

void PixelOverlayModel::setPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    const uint32_t* entry = &m_nodeMap[(size_t(y) * m_width + x) * 3];
    // Component 0 has the lowest channel of its node, so when it lies beyond the model the other
    // two do as well.
    if (entry[0] == NO_CHANNEL)
        return;
    m_data[entry[0]] = uint8_t(r);
    if (m_channelsPerNode > 1 && entry[1] != NO_CHANNEL)
        m_data[entry[1]] = uint8_t(g);
    if (m_channelsPerNode > 2 && entry[2] != NO_CHANNEL)
        m_data[entry[2]] = uint8_t(b);
    m_dirty = true;
}

void PixelOverlayModel::fillData(int r, int g, int b) {
    for (int y = 0; y < m_height; y++)
        for (int x = 0; x < m_width; x++)
            setPixelValue(x, y, r, g, b);
}

// Zeroes the whole block, including channels that no cell maps to; fillData reaches only mapped
// channels.
void PixelOverlayModel::clearData() {
    memset(m_data, 0, size_t(m_channelCount));
    m_dirty = true;
}

// Nearest-neighbour scaling: for each model cell `store` gets the byte offset of the source pixel
// to use. A source 4 wide on a model 8 wide steps by 0.5 and reads columns 0, 0, 1, 1, 2, 2, 3, 3;
// a source 8 wide on a model 4 wide reads 0, 2, 4, 6.
template <typename Store>
void PixelOverlayModel::forScaledPixels(int w, int h, Store store) const {
    if (w < 1 || h < 1)
        return;
    float stepX = float(w) / float(m_width);
    float stepY = float(h) / float(m_height);
    float sourceY = 0;
    for (int y = 0; y < m_height; y++, sourceY += stepY) {
        // Float sums may round up to the edge on the last row or column.
        int row = std::min(int(sourceY), h - 1);
        float sourceX = 0;
        for (int x = 0; x < m_width; x++, sourceX += stepX) {
            int column = std::min(int(sourceX), w - 1);
            store(x, y, (size_t(row) * w + column) * 3);
        }
    }
}

void PixelOverlayModel::setScaledData(const uint8_t* rgb, int w, int h) {
    forScaledPixels(w, h, [&](int x, int y, size_t source) {
        setPixelValue(x, y, rgb[source], rgb[source + 1], rgb[source + 2]);
    });
}

uint8_t* PixelOverlayModel::getOverlayBuffer() {
    uint8_t* buffer = m_overlayBuffer.load();
    if (!buffer) {
        std::lock_guard<std::mutex> lock(m_overlayBufferLock);
        // Looked up again under the lock, as another thread may have created the buffer since the
        // first look. Once it exists, callers never take the lock.
        buffer = m_overlayBuffer.load();
        if (!buffer) {
            size_t size = size_t(m_width) * m_height * 3 + 16;
            buffer = mapOrAllocate(std::string(OVERLAY_BUFFER_PREFIX) + m_name, size, m_overlayBufferIsShared);
            // Pixels another process left before the daemon mapped the
            // buffer belong to no frame of this model.
            memset(buffer, 0, size);
            int32_t header[2] = { m_width, m_height };
            memcpy(buffer, header, sizeof(header));
            m_overlayBufferSize = size;
            // Stored last: other threads use the pointer without the lock as soon as they see it,
            // so header, cleared pixels and size must be ready by then.
            m_overlayBuffer.store(buffer);
        }
    }
    return buffer + OVERLAY_BUFFER_HEADER;
}

// Like the other overlay-buffer writers, this creates the buffer on first use and does not mark
// it. The change reaches the data block only after flushOverlayBuffer, or once
// setOverlayBufferDirty has announced it to whoever flushes.
void PixelOverlayModel::clearOverlayBuffer() {
    memset(getOverlayBuffer(), 0, size_t(m_width) * m_height * 3);
}

void PixelOverlayModel::fillOverlayBuffer(int r, int g, int b) {
    uint8_t* pixel = getOverlayBuffer();
    for (size_t i = 0; i < size_t(m_width) * m_height; i++, pixel += 3) {
        pixel[0] = uint8_t(r);
        pixel[1] = uint8_t(g);
        pixel[2] = uint8_t(b);
    }
}

void PixelOverlayModel::setOverlayPixelValue(int x, int y, int r, int g, int b) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    uint8_t* pixel = getOverlayBuffer() + (size_t(y) * m_width + x) * 3;
    pixel[0] = uint8_t(r);
    pixel[1] = uint8_t(g);
    pixel[2] = uint8_t(b);
}

// A position outside the grid reads as black.
void PixelOverlayModel::getOverlayPixelValue(int x, int y, int& r, int& g, int& b) {
    r = g = b = 0;
    if (x < 0 || y < 0 || x >= m_width || y >= m_height)
        return;
    const uint8_t* pixel = getOverlayBuffer() + (size_t(y) * m_width + x) * 3;
    r = pixel[0];
    g = pixel[1];
    b = pixel[2];
}

void PixelOverlayModel::setOverlayBufferDirty(bool dirty) {
    // Called for its side effect: once the buffer exists, overlayFlags cannot return null. Only
    // the new-pixels bit is changed below, the rest of the word is kept.
    getOverlayBuffer();
    uint32_t* flags = overlayFlags();
    if (dirty)
        __atomic_fetch_or(flags, NEW_PIXELS, __ATOMIC_RELEASE);
    else
        __atomic_fetch_and(flags, ~NEW_PIXELS, __ATOMIC_RELEASE);
}

// Fills every cell, also those without a node, whereas setScaledData writes straight into the data
// block and so only where a channel exists.
void PixelOverlayModel::setOverlayBufferScaledData(const uint8_t* rgb, int w, int h) {
    uint8_t* buffer = getOverlayBuffer();
    forScaledPixels(w, h, [&](int x, int y, size_t source) {
        memcpy(buffer + (size_t(y) * m_width + x) * 3, rgb + source, 3);
    });
}

// setData marks the data block dirty before the buffer's bit is dropped, so needRefresh does not
// turn false between the two steps on this thread's account.
void PixelOverlayModel::flushOverlayBuffer() {
    setData(getOverlayBuffer());
    setOverlayBufferDirty(false);
}

void PixelOverlayModel::clear() {
    // An existing overlay buffer is cleared too, as its old pixels would otherwise return with the
    // next flush. When there is none, the data block is cleared directly and no buffer is created
    // for it.
    if (m_overlayBuffer.load()) {
        clearOverlayBuffer();
        flushOverlayBuffer();
    } else {
        clearData();
    }
}

void PixelOverlayModel::fill(int r, int g, int b) {
    if (m_overlayBuffer.load()) {
        fillOverlayBuffer(r, g, b);
        flushOverlayBuffer();
    } else {
        fillData(r, g, b);
    }
}

bool PixelOverlayModel::applyEffect(const std::string& autoEnable, const std::string& effectName,
                                    const std::vector<std::string>& args) {
    PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(effectName);
    return effect && effect->apply(this, autoEnable, args);
}

// The model takes ownership: the effect is deleted when another replaces it or when its update
// returns 0.
void PixelOverlayModel::setRunningEffect(RunningEffect* effect, int32_t firstUpdateMs) {
    setRunningEffect([effect](RunningEffect*) { return effect; }, firstUpdateMs);
}

// `choose` gets the current effect, or null, and returns that same one to keep it, a new one to
// replace it, or null to end it. It runs with m_effectLock held, so it must not call
// isEffectRunning, runningEffectName or anything else that takes this non-recursive lock.
void PixelOverlayModel::setRunningEffect(const std::function<RunningEffect*(RunningEffect* running)>& choose,
                                         int32_t firstUpdateMs) {
    std::lock_guard<std::mutex> lock(m_effectLock);
    RunningEffect* effect = choose(m_runningEffect.get());
    // Updates still pending belong to the effect being replaced, or would run
    // the same effect a second time beside the new first update.
    PixelOverlayManager::INSTANCE.removePeriodicUpdate(this);
    // Resetting to the pointer already held would delete the effect that is meant to go on.
    if (m_runningEffect.get() != effect)
        m_runningEffect.reset(effect);
    // Counted up even when the same effect stays, so that an update already taken from the
    // schedule under the old number is recognised in updateRunningEffects and does nothing.
    m_effectGeneration++;
    if (effect)
        PixelOverlayManager::INSTANCE.addPeriodicUpdate(firstUpdateMs, this);
}

// Returns what the effect's update returned; 0 means nothing more is to be scheduled, either
// because the effect has ended or because the call belongs to an earlier generation. ANY_EFFECT
// skips that comparison. The effect's update runs with m_effectLock held, so it must not replace
// or query the running effect of its own model.
int32_t PixelOverlayModel::updateRunningEffects(uint64_t generation) {
    std::lock_guard<std::mutex> lock(m_effectLock);
    if (!m_runningEffect || (generation != ANY_EFFECT && generation != m_effectGeneration))
        return 0;
    int32_t next = m_runningEffect->update();
    if (next == 0)
        m_runningEffect.reset();
    return next;
}

bool PixelOverlayModel::isEffectRunning() {
    std::lock_guard<std::mutex> lock(m_effectLock);
    return m_runningEffect != nullptr;
}

std::string PixelOverlayModel::runningEffectName() {
    std::lock_guard<std::mutex> lock(m_effectLock);
    // The name is copied while the lock is held, as the effect may be deleted right after.
    return m_runningEffect ? m_runningEffect->name() : "";
}

void PixelOverlayModel::setChildState(const std::string& name, PixelOverlayState state, int x, int y, int w, int h) {
    bool wasEmpty;
    bool isEmpty;
    {
        std::lock_guard<std::mutex> lock(m_childLock);
        wasEmpty = m_children.empty();
        auto child = std::find_if(m_children.begin(), m_children.end(),
                                  [&](const ChildRegion& region) { return region.name == name; });
        // The name identifies a region. A known one is updated in its place and a new one goes to
        // the end, which matters because flushChildren draws in this order and later regions cover
        // earlier ones. Disabling an unknown name does nothing.
        if (child != m_children.end()) {
            if (state == PixelOverlayState::Disabled)
                m_children.erase(child);
            else
                *child = ChildRegion{ name, state, x, y, w, h };
        } else if (state != PixelOverlayState::Disabled) {
            m_children.push_back(ChildRegion{ name, state, x, y, w, h });
        }
        // Only the change between no regions and some is reported. The first region makes the
        // manager see the model as enabled even if its own state is Disabled, and the last one to
        // go hands it back to its own state.
        isEmpty = m_children.empty();
    }
    // Told without the child lock: the manager takes its active lock, and the
    // output thread takes the child lock under that one.
    if (!wasEmpty && isEmpty)
        PixelOverlayManager::INSTANCE.modelStateChanged(this, PixelOverlayState::Enabled, getState());
    else if (wasEmpty && !isEmpty)
        PixelOverlayManager::INSTANCE.modelStateChanged(this, getState(), PixelOverlayState::Enabled);
}

bool PixelOverlayModel::hasChildRegions() {
    std::lock_guard<std::mutex> lock(m_childLock);
    return !m_children.empty();
}

// `channels` points at the model's first channel, not at the start of the channel buffer. The
// result tells whether there were regions, not whether a pixel changed.
bool PixelOverlayModel::flushChildren(uint8_t* channels) {
    std::lock_guard<std::mutex> lock(m_childLock);
    for (const ChildRegion& child : m_children)
        copyPixels(channels, child.state, child.x, child.y, child.width, child.height);
    return !m_children.empty();
}

void PixelOverlayModel::copyPixels(uint8_t* destination, PixelOverlayState state, int x, int y, int w, int h) const {
    // The region is clipped to the grid: x = -2 with w = 5 leaves columns 0 to 2. A region wholly
    // outside gives an end at or before its start, and the loops do not run.
    int64_t firstX = std::max(x, 0);
    int64_t firstY = std::max(y, 0);
    int64_t endX = std::min<int64_t>(int64_t(x) + w, m_width);
    int64_t endY = std::min<int64_t>(int64_t(y) + h, m_height);
    for (int64_t row = firstY; row < endY; row++) {
        for (int64_t column = firstX; column < endX; column++) {
            const uint32_t* entry = &m_nodeMap[size_t(row * m_width + column) * 3];
            // Lit is judged over the channels mapped to this cell, whereas doOverlay takes groups
            // of three consecutive channels.
            bool any = false;
            for (int k = 0; k < 3; k++)
                any = any || (entry[k] != NO_CHANNEL && m_data[entry[k]]);
            for (int k = 0; k < 3; k++) {
                if (entry[k] == NO_CHANNEL)
                    continue;
                uint8_t value = m_data[entry[k]];
                if (state == PixelOverlayState::Enabled || (state == PixelOverlayState::Transparent && value) ||
                    (state == PixelOverlayState::TransparentRGB && any))
                    destination[entry[k]] = value;
            }
        }
    }
}

bool PixelOverlayModel::saveOverlayAsImage(const std::string& requestedName) {
    std::string fileName = requestedName;
    if (fileName.empty()) {
        time_t now = time(nullptr);
        struct tm local {};
        // localtime_r fills the local struct, where localtime would use a buffer shared between
        // threads.
        localtime_r(&now, &local);
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "%4d%02d%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        // The generated name goes through the same checks as a given one, so a model whose name
        // contains ".." is refused here too.
        fileName = m_name + "-" + stamp + ".png";
    }
    // Only a plain image file name in the images folder: no path, and the
    // format from the extension, never from a "coder:" prefix in the name.
    std::string format;
    if (fileName.find('/') != std::string::npos || fileName.find("..") != std::string::npos ||
        !imageExtension(fileName, format)) {
        LogErr(LOG_CHANNELOUT, "Not saving model %s as \"%s\": not an image file name in the images folder\n",
               m_name.c_str(), ShortForLog(fileName).c_str());
        // Refused, not failed: the caller asked for nothing that can be written.
        return true;
    }
    std::string path = getNRPMediaDir("/images/") + fileName;
    LogDebug(LOG_CHANNELOUT, "Saving %dx%d PixelOverlayModel image to: %s\n", m_width, m_height, path.c_str());

    // The picture shows the data block. Pixels drawn into the overlay buffer but not yet flushed
    // are not in it, and cells without a channel come out black.
    std::vector<uint8_t> raster(m_nodeMap.size());
    for (size_t i = 0; i < m_nodeMap.size(); i++)
        raster[i] = m_nodeMap[i] == NO_CHANNEL ? 0 : m_data[m_nodeMap[i]];
    std::string encoded;
    try {
        Magick::Image image(size_t(m_width), size_t(m_height), "RGB", Magick::CharPixel, raster.data());
        image.depth(8);
        // The image is written to memory, so there is no file name to tell Magick++ the format and
        // it must be set explicitly.
        image.magick(format);
        Magick::Blob blob;
        image.write(&blob);
        encoded.assign(static_cast<const char*>(blob.data()), blob.length());
    } catch (const std::exception& error) {
        // Magick++ exceptions derive from std::exception, so encoding errors end up here and do
        // not leave the method.
        LogErr(LOG_CHANNELOUT, "Could not encode model %s as an image: %s\n", m_name.c_str(), error.what());
        return false;
    }
    // Written beside the target and renamed, with the file's owner and permissions set.
    if (!PutFileContents(path, encoded)) {
        LogErr(LOG_CHANNELOUT, "Could not save model %s to %s\n", m_name.c_str(), path.c_str());
        return false;
    }
    return true;
}
