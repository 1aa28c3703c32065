#pragma once
// The daemon's one MQTT client: control topics in, status and warnings out,
// all under the base topic [prefix/]tarvel/player/<HostName>.

#include <functional>
#include <string>

class MosquittoClient {
public:
    // Builds the base topic; connects nothing.
    MosquittoClient(const std::string& host, int port, const std::string& topicPrefix);
    ~MosquittoClient();

    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // Starts an asynchronous connection (TLS when `caFile` is given); false
    // when the client cannot be set up, leaving it unconnected.
    bool Init(const std::string& username, const std::string& password, const std::string& caFile);
    // From now on messages are handled and the status is published.
    void SetReady();
    // Stops handling messages and drops the subscriptions before the daemon stops.
    void PrepareForShutdown();

    // `topic` is relative to the base topic; false when the message was not handed over.
    bool Publish(const std::string& topic, const std::string& message, bool retain, int qos);
    bool Publish(const std::string& topic, int value, bool retain, int qos);

    // Called on the MQTT library's thread with the topic (without the base
    // topic) and the payload.
    using Callback = std::function<void(const std::string& topic, const std::string& payload)>;
    // `topic` is relative to the base topic; replaces a handler registered
    // earlier for the same topic.
    void AddCallback(const std::string& topic, const Callback& callback);
    // True when the last message received on `topic` is exactly `message`.
    bool CacheCheckMessage(const std::string& topic, const std::string& message);

private:
    std::string m_host;
    int m_port;
    std::string m_topicPrefix;
    std::string m_baseTopic;
};

// Null when no broker is configured; present but unconnected when Init failed.
extern MosquittoClient* mqtt;
