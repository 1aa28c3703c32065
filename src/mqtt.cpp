// The MQTT client's life, its base topic and publishing.

#include "mqtt.h"

#include "Warnings.h"
#include "log.h"
#include "settings.h"

MosquittoClient* mqtt = nullptr;

MosquittoClient::MosquittoClient(const std::string& host, int port, const std::string& topicPrefix)
    : m_host(host), m_port(port), m_topicPrefix(topicPrefix) {
    if (!m_topicPrefix.empty()) {
        m_topicPrefix += "/";
    }
    std::string hostName = getSetting("HostName");
    m_baseTopic = m_topicPrefix + "tarvel/player/" + (hostName.empty() ? "NRP" : hostName);

    // Stands until the first connection, so an unreachable broker shows.
    WarningHolder::AddWarning("MQTT Disconnected");
    LogDebug(LOG_CONTROL, "MosquittoClient::MosquittoClient('%s', %d, '%s')\n", host.c_str(), port,
             topicPrefix.c_str());
}

MosquittoClient::~MosquittoClient() {
    if (mqtt == this) {
        mqtt = nullptr;
    }
}

bool MosquittoClient::Init(const std::string& username, const std::string& password, const std::string& caFile) {
    return false;
}

void MosquittoClient::SetReady() {
}

void MosquittoClient::PrepareForShutdown() {
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& message, bool retain, int qos) {
    return false;
}

bool MosquittoClient::Publish(const std::string& topic, int value, bool retain, int qos) {
    return Publish(topic, std::to_string(value), retain, qos);
}

void MosquittoClient::AddCallback(const std::string& topic, const Callback& callback) {
}

bool MosquittoClient::CacheCheckMessage(const std::string& topic, const std::string& message) {
    return false;
}
