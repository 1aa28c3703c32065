// The remap entry: adds a remap processor to the global processor list, which
// owns it from then on, or removes the first one with the same five numbers.

#include "PlaylistEntryRemap.h"

#include <climits>

#include <json/json.h>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/processors/RemapOutputProcessor.h"
#include "log.h"

namespace {

// The file counts channels from 1 and takes 0 as the first channel too.
// The lowest int stays as it is rather than wrap; the range check refuses it.
int ZeroBased(int channel) {
    return channel != 0 && channel != INT_MIN ? channel - 1 : channel;
}

} // namespace

PlaylistEntryRemap::PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryRemap::PlaylistEntryRemap()\n");
    m_type = "remap";
}

PlaylistEntryRemap::~PlaylistEntryRemap() {
}

int PlaylistEntryRemap::Init(Json::Value& config) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryRemap::Init()\n");
    for (const char* key : { "action", "source", "destination", "count", "loops" }) {
        if (!config.isMember(key)) {
            LogErr(LOG_PLAYLIST, "Missing %s entry\n", key);
            return 0;
        }
    }
    std::string action = ConfigText(config["action"]);
    int source = ZeroBased(ConfigInt(config["source"]));
    int destination = ZeroBased(ConfigInt(config["destination"]));
    int count = ConfigInt(config["count"]);
    int loops = ConfigInt(config["loops"]);
    int reverse = ConfigInt(config["reverse"]);

    // Refused here rather than when played: a remap outside the channel
    // buffer would write past it on every output frame.
    if (action == "add" && !RemapOutputProcessor(source, destination, count, loops, reverse).ChannelsInBuffer()) {
        LogErr(LOG_PLAYLIST,
               "Refusing remap of %d channel(s) %d time(s) from channel %d to channel %d (reverse %d): it lies "
               "outside the %d-channel buffer\n",
               count, loops, source + 1, destination + 1, reverse, NRPD_MAX_CHANNELS);
        return 0;
    }
    m_action = action;
    m_source = source;
    m_destination = destination;
    m_count = count;
    m_loops = loops;
    m_reverse = reverse;
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryRemap::StartPlaying() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryRemap::StartPlaying()\n");
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    PlaylistEntryBase::StartPlaying();

    if (m_action == "add") {
        outputProcessors.addProcessor(new RemapOutputProcessor(m_source, m_destination, m_count, m_loops, m_reverse));
    } else if (m_action == "remove") {
        OutputProcessor* match = outputProcessors.find([this](OutputProcessor* processor) {
            auto* remap = dynamic_cast<RemapOutputProcessor*>(processor);
            return remap && remap->getSourceChannel() == m_source && remap->getDestChannel() == m_destination &&
                   remap->getCount() == m_count && remap->getLoops() == m_loops && remap->getReverse() == m_reverse;
        });
        // A reload of the processor file may have deleted the match since it
        // was found; only the call that really unlinked it may delete it.
        if (match && outputProcessors.removeProcessor(match))
            delete match;
    }

    FinishPlay();
    return 1;
}

void PlaylistEntryRemap::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Source Channel     : %d\n", m_source);
    LogDebug(LOG_PLAYLIST, "Destination Channel: %d\n", m_destination);
    LogDebug(LOG_PLAYLIST, "Channel Count      : %d\n", m_count);
    LogDebug(LOG_PLAYLIST, "Loop Count         : %d\n", m_loops);
}

Json::Value PlaylistEntryRemap::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["source"] = m_source + 1;
    result["destination"] = m_destination + 1;
    result["count"] = m_count;
    result["loops"] = m_loops;
    return result;
}
