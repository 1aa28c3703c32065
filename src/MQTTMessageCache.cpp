// The bounded last-payload-per-topic store behind the MQTT branch test.

#include "MQTTMessageCache.h"

#include <iterator>

// Stores each payload as the newest node of a list kept in order of update, with a map from topic
// to node for lookup. Set() first drops the topic's old entry, then erases from the front until
// count and bytes fit, so an update also renews the topic's age.
void MQTTMessageCache::Set(const std::string& topic, const std::string& payload) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_index.find(topic);
    if (found != m_index.end())
        Erase(found->second);

    size_t bytes = topic.size() + payload.size();
    if (m_maxTopics == 0 || bytes > m_maxBytes)
        return;
    while (m_entries.size() >= m_maxTopics || m_bytes + bytes > m_maxBytes)
        Erase(m_entries.begin());

    m_entries.push_back({ topic, payload });
    m_index.emplace(m_entries.back().topic, std::prev(m_entries.end()));
    m_bytes += bytes;
}

std::string MQTTMessageCache::Get(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_index.find(topic);
    return found == m_index.end() ? std::string() : found->second->payload;
}

bool MQTTMessageCache::Check(const std::string& topic, const std::string& payload) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_index.find(topic);
    return found != m_index.end() && found->second->payload == payload;
}

void MQTTMessageCache::Erase(Entries::iterator entry) {
    m_bytes -= entry->topic.size() + entry->payload.size();
    // The map entry goes before the list node, because its key is a view into that node's topic.
    m_index.erase(entry->topic);
    m_entries.erase(entry);
}
