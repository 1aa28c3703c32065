#pragma once
// The daemon's one MQTT client: control topics in, status and warnings out,
// all under the base topic [prefix/]tarvel/player/<HostName>.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "MQTTMessageCache.h"
#include "Warnings.h"

struct mosquitto;
struct mosquitto_message;

class MosquittoClient final : public WarningListener {
public:
    // Builds the base topic and registers the control-topic handlers; connects nothing.
    MosquittoClient(const std::string& host, int port, const std::string& topicPrefix);
    // Stops the status publisher and the library thread before the handle goes.
    ~MosquittoClient();

    MosquittoClient(const MosquittoClient&) = delete;
    MosquittoClient& operator=(const MosquittoClient&) = delete;

    // Starts an asynchronous connection (TLS when `caFile` is given), retried
    // until the broker answers; false when the client cannot be set up,
    // leaving it unconnected.
    bool Init(const std::string& username, const std::string& password, const std::string& caFile);
    // From now on messages are handled and the status is published.
    void SetReady();
    // Stops handling messages and drops the subscriptions before the daemon stops.
    void PrepareForShutdown();

    // `topic` is relative to the base topic; false when the message was not handed over.
    bool Publish(const std::string& topic, const std::string& message, bool retain, int qos);
    bool Publish(const std::string& topic, int value, bool retain, int qos);
    // `topic` is used unchanged.
    bool PublishRaw(const std::string& topic, const std::string& message, bool retain, int qos);

    bool IsConnected() const { return m_connected; }
    const std::string& GetBaseTopic() const { return m_baseTopic; }

    // Called on the MQTT library's thread with the topic (without the base
    // topic) and the payload.
    using Callback = std::function<void(const std::string& topic, const std::string& payload)>;
    // `topic` is a filter relative to the base topic, starting with "/";
    // replaces a handler registered earlier for the same filter.
    void AddCallback(const std::string& topic, const Callback& callback);
    void RemoveCallback(const std::string& topic);

    // What the message cache keeps at most.
    static constexpr size_t MAX_CACHED_TOPICS = 1024;
    static constexpr size_t MAX_CACHED_BYTES = 1024 * 1024;
    // How many distinct unmatched topics are logged; later ones are not.
    static constexpr size_t MAX_LOGGED_UNMATCHED_TOPICS = 1024;
    // Between connect attempts while the broker is unreachable.
    static constexpr int RECONNECT_DELAY_SECONDS = 1;

    // The last payload received per full topic, within the bounds above.
    void CacheSetMessage(const std::string& topic, const std::string& message);
    // Empty when nothing was received on `topic`.
    std::string CacheGetMessage(const std::string& topic);
    // True when the last message received on `topic` is exactly `message`.
    bool CacheCheckMessage(const std::string& topic, const std::string& message);

    void handleWarnings(std::list<std::string>& warnings) override;
    void PublishStatus();

    // Entry points for the library's callbacks.
    void HandleConnect(int code);
    void HandleDisconnect();
    void MessageCallback(const std::string& topic, const std::string& payload);
    void LogCallback(int level, const char* text);

    // MQTT filter matching: "+" one level, "#" the rest including the parent level.
    static bool TopicMatches(const std::string& filter, const std::string& topic);

private:
    void Subscribe(const std::string& topic);
    void Unsubscribe(const std::string& topic);
    // True when the destructor asked the client's threads to stop, waiting up to `wait` for that.
    bool WaitForStop(std::chrono::seconds wait);
    void RunPublishThread();
    void RetryFirstConnect();
    // True the first time `topic` is seen unmatched, while the bound allows.
    bool FirstTimeUnmatched(const std::string& topic);
    // The handler whose filter matches `topic` first in key order, if any.
    Callback FindCallback(const std::string& topic);
    void HandleEffectTopic(const std::string& topic, const std::string& payload);

    std::atomic<bool> m_ready{ false };
    std::atomic<bool> m_connected{ false };
    std::string m_host;
    int m_port;
    int m_keepAlive = 60;
    std::string m_topicPrefix;
    std::string m_baseTopic;
    // Re-read at every connect on the library thread; guarded by m_callbackLock.
    std::string m_extraSubscription;

    mosquitto* m_client = nullptr;
    bool m_loopStarted = false;
    std::mutex m_publishLock;

    std::thread m_publishThread;
    std::thread m_connectThread;
    std::mutex m_stopLock;
    std::condition_variable m_stopCV;
    bool m_stopping = false;

    // Guards the handler map and m_extraSubscription; never held while a handler runs.
    std::mutex m_callbackLock;
    std::map<std::string, Callback> m_callbacks;

    MQTTMessageCache m_messageCache{ MAX_CACHED_TOPICS, MAX_CACHED_BYTES };
    // Hashes of the unmatched topics logged so far, so that a long topic
    // costs no more to remember than a short one. Only the library thread
    // touches it.
    std::unordered_set<size_t> m_loggedUnmatched;
};

// Null when no broker is configured; present but unconnected when Init failed.
extern MosquittoClient* mqtt;
