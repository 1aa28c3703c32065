#pragma once
// The last payload received on each MQTT topic, for playlist branches to
// test. A broker can send any number of topics of any size, so what is kept
// is bounded by topic count and bytes, the topic updated longest ago going first.

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class MQTTMessageCache {
public:
    MQTTMessageCache(size_t maxTopics, size_t maxBytes) : m_maxTopics(maxTopics), m_maxBytes(maxBytes) {}

    MQTTMessageCache(const MQTTMessageCache&) = delete;
    MQTTMessageCache& operator=(const MQTTMessageCache&) = delete;

    // A topic and payload larger than the byte bound are not kept, and the
    // topic's earlier payload is forgotten: it is no longer the last one.
    void Set(const std::string& topic, const std::string& payload);
    // Empty when nothing is kept for `topic`.
    std::string Get(const std::string& topic) const;
    // True when the payload kept for `topic` is exactly `payload`.
    bool Check(const std::string& topic, const std::string& payload) const;

private:
    struct Entry {
        std::string topic;
        std::string payload;
    };
    using Entries = std::list<Entry>;

    void Erase(Entries::iterator entry);

    const size_t m_maxTopics;
    const size_t m_maxBytes;

    mutable std::mutex m_lock;
    // Oldest update first.
    Entries m_entries;
    // Keys view the topics in m_entries, whose nodes never move.
    std::unordered_map<std::string_view, Entries::iterator> m_index;
    // Topic and payload bytes of all entries.
    size_t m_bytes = 0;
};
