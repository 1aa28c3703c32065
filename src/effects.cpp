// Effects laid over the channel buffer: the table of running effects, the
// frame each one adds to every composed output frame, and the channels that
// stopped ones leave to be cleared.

#include "effects.h"

#include <fnmatch.h>
#include <json/json.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "fseq/FSEQFile.h"
#include "log.h"
#include "settings.h"

namespace {

struct Effect {
    std::string name;
    std::unique_ptr<FSEQFile> reader;
    int loop = 0;
    bool background = false;
    // The next frame to show.
    uint32_t frame = 0;
};

// Guards the table, the count and the clear list. Readers are deleted only
// after it is released: a compressed reader joins its read-ahead thread.
std::mutex effectsLock;
std::array<std::unique_ptr<Effect>, MAX_EFFECTS> effects;
int effectCount = 0;
std::vector<FSEQFile::Range> clearRanges;
// Read by the output thread on every composition.
std::atomic<int> pauseBackgroundEffects{ 0 };

bool sequenceRunning() {
    return sequence && sequence->IsSequenceRunning();
}

// Effect and sequence names are joined to a media folder; a "/" could reach
// any file outside it.
bool acceptableName(const std::string& name) {
    if (name.find('/') == std::string::npos)
        return true;
    LogErr(LOG_EFFECT, "Refusing effect name containing '/': %s\n", name.c_str());
    return false;
}

std::unique_ptr<FSEQFile> openEffectFile(const std::string& path) {
    std::unique_ptr<FSEQFile> reader = FSEQFile::openFSEQFile(path);
    if (!reader)
        LogErr(LOG_EFFECT, "Unable to open effect: %s\n", path.c_str());
    return reader;
}

// The caller holds effectsLock.
int nextFreeSlot() {
    for (int id = 0; id < MAX_EFFECTS; id++) {
        if (!effects[id])
            return id;
    }
    return -1;
}

// Zeroes the channels stopped effects covered; the caller holds effectsLock.
void clearStoppedChannels(uint8_t* buffer) {
    for (const FSEQFile::Range& range : clearRanges) {
        if (range.first < NRPD_MAX_CHANNELS)
            memset(buffer + range.first, 0, std::min<uint64_t>(range.second, NRPD_MAX_CHANNELS - range.first));
    }
    clearRanges.clear();
}

// Empties the slot and queues its channels for clearing; the caller holds
// effectsLock and lets the returned record go after releasing it.
std::unique_ptr<Effect> takeEffect(int id) {
    std::unique_ptr<Effect> effect = std::move(effects[id]);
    effectCount--;
    auto* v2 = dynamic_cast<V2FSEQFile*>(effect->reader.get());
    if (v2 && !v2->sparseRanges.empty()) {
        clearRanges.insert(clearRanges.end(), v2->sparseRanges.begin(), v2->sparseRanges.end());
        clearRanges.insert(clearRanges.end(), v2->rangesToRead.begin(), v2->rangesToRead.end());
    } else {
        clearRanges.emplace_back(0, effect->reader->seqChannelCount);
    }
    return effect;
}

// Copies the effect's next frame into the buffer, starting over when it
// loops; false once it has no frame left.
bool overlayFrame(Effect& effect, uint8_t* buffer) {
    std::unique_ptr<FSEQFile::FrameData> data = effect.reader->getFrame(effect.frame);
    if (!data && effect.loop) {
        effect.frame = 0;
        data = effect.reader->getFrame(0);
    }
    if (!data)
        return false;
    effect.frame++;
    data->readFrame(buffer, NRPD_MAX_CHANNELS);
    return true;
}

// Called without effectsLock: blanking composes and sends a frame, and
// composing overlays the effects again.
void blankWhenIdle() {
    if (!IsEffectRunning() && sequence && !sequence->IsSequenceRunning())
        sequence->SendBlankingData();
}

} // namespace

int StartEffect(const std::string& effectName, int startChannel, int loop, bool background) {
    LogInfo(LOG_EFFECT, "Starting effect %s at channel %d\n", effectName.c_str(), startChannel);
    if (!acceptableName(effectName))
        return -1;
    if (startChannel < 0) {
        LogErr(LOG_EFFECT, "Invalid start channel %d for effect %s\n", startChannel, effectName.c_str());
        return -1;
    }
    std::string path = getNRPMediaDir("/effects/" + effectName + ".eseq");
    std::unique_ptr<FSEQFile> reader = openEffectFile(path);
    if (!reader)
        return -1;
    auto* v2 = dynamic_cast<V2FSEQFile*>(reader.get());
    if (!v2) {
        LogErr(LOG_EFFECT, "Effect file not a correct eseq file: %s\n", path.c_str());
        return -1;
    }
    if (v2->sparseRanges.empty()) {
        LogErr(LOG_EFFECT, "eseq file must have at least one model range.\n");
        return -1;
    }
    // The first range places the model; the others follow the file.
    if (startChannel != 0)
        v2->sparseRanges[0].first = uint32_t(startChannel - 1);
    return StartEffect(std::move(reader), effectName, loop, background);
}

int StartFSEQAsEffect(const std::string& sequenceName, int loop, bool background) {
    LogInfo(LOG_EFFECT, "Starting FSEQ %s as effect\n", sequenceName.c_str());
    if (!acceptableName(sequenceName))
        return -1;
    std::unique_ptr<FSEQFile> reader = openEffectFile(getNRPMediaDir("/sequences/" + sequenceName + ".fseq"));
    if (!reader)
        return -1;
    return StartEffect(std::move(reader), sequenceName, loop, background);
}

int StartEffect(std::unique_ptr<FSEQFile> reader, const std::string& effectName, int loop, bool background) {
    if (!reader)
        return -1;
    // Prepared here on the caller's thread, so the output thread's first read
    // neither starts read-ahead nor waits for the first block.
    reader->prepareRead({ { 0, reader->getMaxChannel() } }, 0);
    int stepTime = reader->seqStepTime;

    int id = -1;
    bool firstEffect = false;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        id = nextFreeSlot();
        if (id < 0) {
            LogErr(LOG_EFFECT, "Unable to start effect %s, maximum number of effects already running\n",
                   effectName.c_str());
            return -1;
        }
        firstEffect = effectCount == 0;
        effects[id].reset(new Effect{ effectName, std::move(reader), loop, background, 0 });
        effectCount++;
    }

    StartChannelOutputThread();
    // Alone, the effect sets the frame clock; a sequence keeps its own rate.
    if (firstEffect && !sequenceRunning() && stepTime > 0)
        SetChannelOutputRefreshRate(float(1000 / stepTime));
    return id;
}

int StopEffect(int effectID) {
    LogDebug(LOG_EFFECT, "StopEffect(%d)\n", effectID);
    std::unique_ptr<Effect> stopped;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        if (effectID < 0 || effectID >= MAX_EFFECTS || !effects[effectID])
            return 0;
        stopped = takeEffect(effectID);
    }
    blankWhenIdle();
    return 1;
}

int StopEffect(const std::string& names) {
    LogDebug(LOG_EFFECT, "StopEffect(%s)\n", names.c_str());
    std::vector<std::string> patterns = split(names, ',');
    std::vector<std::unique_ptr<Effect>> stopped;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        for (int id = 0; id < MAX_EFFECTS; id++) {
            if (!effects[id])
                continue;
            const std::string& name = effects[id]->name;
            bool matches = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
                return pattern == name || fnmatch(pattern.c_str(), name.c_str(), FNM_PATHNAME) == 0;
            });
            if (matches)
                stopped.push_back(takeEffect(id));
        }
    }
    blankWhenIdle();
    return 1;
}

void StopAllEffects() {
    LogDebug(LOG_EFFECT, "Stopping all effects\n");
    std::vector<std::unique_ptr<Effect>> stopped;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        for (int id = 0; id < MAX_EFFECTS; id++) {
            if (effects[id])
                stopped.push_back(takeEffect(id));
        }
    }
    blankWhenIdle();
}

int IsEffectRunning() {
    std::lock_guard<std::mutex> lock(effectsLock);
    return effectCount + (clearRanges.empty() ? 0 : 1);
}

int OverlayEffects(char* channelData) {
    uint8_t* buffer = reinterpret_cast<uint8_t*>(channelData);
    std::vector<std::unique_ptr<Effect>> finished;
    bool placed = false;
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        clearStoppedChannels(buffer);
        if (effectCount == 0)
            return 0;
        // A paused background effect keeps its frame and leaves the sequence's channels alone.
        bool pauseBackground = pauseBackgroundEffects && sequenceRunning();
        for (int id = 0; id < MAX_EFFECTS; id++) {
            if (!effects[id] || (pauseBackground && effects[id]->background))
                continue;
            if (overlayFrame(*effects[id], buffer)) {
                placed = true;
                continue;
            }
            LogDebug(LOG_EFFECT, "Effect %s (%d) ended\n", effects[id]->name.c_str(), id);
            finished.push_back(takeEffect(id));
            clearStoppedChannels(buffer);
        }
    }
    if (!placed)
        blankWhenIdle();
    return 1;
}

int GetRunningEffects(const char* prefix, char** result) {
    std::string text = prefix ? prefix : "";
    {
        std::lock_guard<std::mutex> lock(effectsLock);
        for (int id = 0; id < MAX_EFFECTS; id++) {
            if (effects[id])
                text += ";" + std::to_string(id) + "," + effects[id]->name;
        }
    }
    text += "\n";
    *result = static_cast<char*>(malloc(text.size() + 1));
    if (!*result)
        return 0;
    memcpy(*result, text.c_str(), text.size() + 1);
    return int(text.size());
}

Json::Value GetRunningEffectsJson() {
    Json::Value running(Json::arrayValue);
    std::lock_guard<std::mutex> lock(effectsLock);
    for (int id = 0; id < MAX_EFFECTS; id++) {
        if (!effects[id])
            continue;
        Json::Value effect;
        effect["id"] = id;
        effect["name"] = effects[id]->name;
        running.append(effect);
    }
    return running;
}

int GetNextEffectID() {
    std::lock_guard<std::mutex> lock(effectsLock);
    return nextFreeSlot();
}

int InitEffects() {
    pauseBackgroundEffects = getSettingInt("pauseBackgroundEffects", 0);
    std::string path = getNRPMediaDir("/effects/background.eseq");
    // A remote player may have a background effect of its own ("background-<host>.eseq").
    std::string hostFile = path;
    if (getNRPmode() == REMOTE_MODE && CheckForHostSpecificFile(getSetting("HostName"), hostFile)) {
        std::string name = std::filesystem::path(hostFile).stem().string();
        LogInfo(LOG_EFFECT, "Automatically starting background effect sequence %s\n", name.c_str());
        StartEffect(name, 0, 1, true);
    } else if (FileExists(path)) {
        LogInfo(LOG_EFFECT, "Automatically starting background effect sequence background.eseq\n");
        StartEffect("background", 0, 1, true);
    }
    return 1;
}

void CloseEffects() {
}
