// The MQTT client on libmosquitto: connection, subscriptions, first-match
// dispatch of received messages, the message cache, status and warnings out,
// and the built-in control topics (commands, playlists, daemon and OS).

#include "mqtt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <vector>

#include <json/json.h>
#include <mosquitto.h>
#include <pthread.h>

#include "Player.h"
#include "Warnings.h"
#include "commands/Commands.h"
#include "commands/MQTTCommand.h"
#include "common.h"
#include "effects.h"
#include "log.h"
#include "playlist/Playlist.h"
#include "settings.h"

// Turns broker traffic into calls on the player, command manager and effects, and publishes player
// state back. The constructor fills the handler map, Init starts the library's network thread, and
// SetReady opens the gate: until then a connection is only noted and messages are dropped. A
// received message passes from the C callback to MessageCallback, which caches it, looks for a
// handler in the map and falls back to the effect topics. The atomics m_ready and m_connected are
// shared by the library's thread, the two helper threads and the callers, and decide whether
// subscribing and publishing go ahead. HandleConnect makes the subscriptions anew on each
// connection, and the destructor ends the helper threads before the library's own.
MosquittoClient* mqtt = nullptr;

namespace {
const std::string DISCONNECTED_WARNING = "MQTT Disconnected";

// The library reports system failures as MOSQ_ERR_ERRNO with the cause in errno.
std::string errorText(int code) {
    return code == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(code);
}

// The destructor stops the library's thread by cancelling it. A cancel taking
// effect inside a handler (at its first log write) would abandon the handler
// half-way and leak the message the library was delivering, so handlers run
// with cancelling held off until they are back in the library.
class CancelHeldOff {
public:
    // Keeps the earlier state rather than assuming it was enabled, so a nested use would not
    // switch cancelling back on too early. A cancel requested meanwhile stays pending and takes
    // effect at a later cancellation point.
    CancelHeldOff() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &m_previous); }
    ~CancelHeldOff() { pthread_setcancelstate(m_previous, nullptr); }
    CancelHeldOff(const CancelHeldOff&) = delete;
    CancelHeldOff& operator=(const CancelHeldOff&) = delete;

private:
    int m_previous = PTHREAD_CANCEL_ENABLE;
};

void mosq_connect_callback(mosquitto*, void* client, int code) {
    CancelHeldOff held;
    if (client)
        static_cast<MosquittoClient*>(client)->HandleConnect(code);
}

void mosq_disc_callback(mosquitto*, void* client, int) {
    CancelHeldOff held;
    if (client)
        static_cast<MosquittoClient*>(client)->HandleDisconnect();
}

void mosq_msg_callback(mosquitto*, void* client, const mosquitto_message* message) {
    CancelHeldOff held;
    if (!client || !message || !message->topic)
        return;
    // An empty message can arrive with a null payload, hence the test before strnlen, which also
    // stops at payloadlen because the data need not end in a zero byte.
    const char* data = static_cast<const char*>(message->payload);
    // The payload is text up to its first zero byte.
    std::string payload = data ? std::string(data, strnlen(data, message->payloadlen)) : std::string();
    static_cast<MosquittoClient*>(client)->MessageCallback(message->topic, payload);
}

void mosq_log_callback(mosquitto*, void* client, int level, const char* text) {
    CancelHeldOff held;
    if (client)
        static_cast<MosquittoClient*>(client)->LogCallback(level, text);
}

// Splits at each slash and keeps empty levels, since they count in MQTT: "/set/a" gives "", "set"
// and "a". The result has at least one level, a single empty one for an empty topic.
std::vector<std::string> topicLevels(const std::string& topic) {
    std::vector<std::string> levels;
    size_t start = 0;
    while (true) {
        size_t slash = topic.find('/', start);
        levels.push_back(topic.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            return levels;
        start = slash + 1;
    }
}

// "/set/command" with a JSON command object, or "/set/command/<name>[/<arg>...]".
void commandCallback(const std::string& topic, const std::string& payload) {
    // "/set/command" has 12 characters and 13 with a closing slash, so anything up to 13 names no
    // command and the payload must carry it. From 14 on, substr(13) starts at the command name.
    if (topic.size() <= 13) {
        Json::Value command;
        if (LoadJsonFromString(payload, command) && command.isObject()) {
            CommandManager::INSTANCE.run(command);
        } else {
            LogWarn(LOG_COMMAND, "Invalid JSON Payload: %s\n", payload.c_str());
        }
        return;
    }
    // With the topic "/set/command/Foo/a/b" the pieces are Foo, a and b: the first is the command,
    // the others its arguments in order.
    std::vector<std::string> pieces = splitWithQuotes(topic.substr(13), '/');
    if (pieces.empty())
        return;
    std::string name = pieces.front();
    std::vector<std::string> args(pieces.begin() + 1, pieces.end());
    bool replaced = false;
    for (auto& arg : args) {
        // Only an argument that is exactly {Payload} is replaced, in each place it occurs. Without
        // such a placeholder a non-empty payload becomes the last argument, so
        // "/set/command/Foo/a" with payload "5" runs Foo with a and 5.
        if (arg == "{Payload}") {
            arg = payload;
            replaced = true;
        }
    }
    if (!replaced && !payload.empty())
        args.push_back(payload);
    CommandManager::INSTANCE.run(name, args);
}

// Leading decimal digits, 0 when there are none; large values are capped
// rather than overflowing.
int leadingNumber(const std::string& text) {
    long value = 0;
    // Stops at the first character that is no digit, so "12abc" gives 12, while "-5" and an empty
    // text give 0.
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        value = std::min<long>(value * 10 + (c - '0'), 1000000000L);
    }
    return static_cast<int>(value);
}

// "/set/playlist/<name>/start" starts a playlist; other actions go to the current one.
void playlistCallback(const std::string& topic, const std::string& payload) {
    // The prefix "/set/playlist/" is 14 characters long. "/set/playlist/Foo/start" leaves
    // "Foo/start", which splits into the name "Foo" and the action "/start"; the action keeps its
    // slash.
    std::string rest = topic.size() > 14 ? topic.substr(14) : "";
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        LogWarn(LOG_PLAYLIST, "Ignoring Invalid playlist topic: playlist/%s\n", rest.c_str());
        return;
    }
    std::string name = rest.substr(0, slash);
    std::string action = rest.substr(slash);
    // The comparison is exact, so "/start/x" is not a start. The payload's leading number is
    // passed on as the third argument, 0 when the payload is empty.
    if (action == "/start") {
        LogDebug(LOG_CONTROL, "Starting Playlist '%s' with message '%s'\n", name.c_str(), payload.c_str());
        Player::INSTANCE.StartPlaylist(name, -1, leadingNumber(payload), -1, 1);
        LogDebug(LOG_CONTROL, "Call to Player::INSTANCE.StartPlaylist complete\n");
    } else {
        // The current playlist gets the whole rest, name included, and not just the action.
        Playlist::HandleCurrentMQTTMessage(rest, payload);
    }
    LogDebug(LOG_CONTROL, "exit playlist_callback (MQTT)\n");
}

// Tells the two requests apart by the end of the topic alone, because the registered filter
// "/system/nrpd/#" lets through anything below that level. The payload plays no part.
void nrpdCallback(const std::string& topic, const std::string&) {
    LogDebug(LOG_CONTROL, "MQTT System Callback for %s\n", topic.c_str());
    if (endsWith(topic, "/stop")) {
        LogInfo(LOG_CONTROL, "Stopping NRP for MQTT request:   %s\n", topic.c_str());
        ShutdownNRPD(false);
    } else if (endsWith(topic, "/restart")) {
        LogInfo(LOG_CONTROL, "Restarting NRP for MQTT request:   %s\n", topic.c_str());
        ShutdownNRPD(true);
    } else {
        LogWarn(LOG_CONTROL, "Invalid MQTT requst in mqtt_nrpd_callback  %s\n", topic.c_str());
    }
}

// The web user interface on this machine owns shutting the system down.
void systemCallback(const std::string& topic, const std::string&) {
    LogDebug(LOG_CONTROL, "MQTT System Callback for %s\n", topic.c_str());
    std::string path;
    if (endsWith(topic, "/shutdown")) {
        LogInfo(LOG_CONTROL, "Shutting down OS for MQTT request:   %s\n", topic.c_str());
        path = "/api/system/shutdown";
    } else if (endsWith(topic, "/restart")) {
        LogInfo(LOG_CONTROL, "Restarting NRP for MQTT request:   %s\n", topic.c_str());
        path = "/api/system/reboot";
    } else {
        // Leaves before the request below, so an unknown ending cannot call the local web server
        // with an empty path.
        LogWarn(LOG_CONTROL, "Invalid MQTT requst in mqtt_system_callback  %s\n", topic.c_str());
        return;
    }
    std::string answer;
    urlGet("http://127.0.0.1" + path, answer);
}
}

MosquittoClient::MosquittoClient(const std::string& host, int port, const std::string& topicPrefix)
    : m_host(host), m_port(port), m_topicPrefix(topicPrefix) {
    // The slash is added only to a prefix that exists, so the base topic does not begin with an
    // empty level. Prefix "home" and host name "den" give "home/tarvel/player/den"; with both
    // empty it is "tarvel/player/NRP".
    if (!m_topicPrefix.empty()) {
        m_topicPrefix += "/";
    }
    std::string hostName = getSetting("HostName");
    m_baseTopic = m_topicPrefix + "tarvel/player/" + (hostName.empty() ? "NRP" : hostName);

    // Paired with the cleanup in the destructor, whether or not Init runs.
    mosquitto_lib_init();

    // Stands until the first connection, so an unreachable broker shows.
    WarningHolder::AddWarning(DISCONNECTED_WARNING);

    // m_ready is still false here, so these calls only fill the map. Subscribing for "/system/..."
    // waits for HandleConnect, and the "/set/" filters are covered by its wildcard subscription.
    AddCallback("/set/command", commandCallback);
    AddCallback("/set/command/#", commandCallback);
    AddCallback("/set/playlist/#", playlistCallback);
    AddCallback("/system/nrpd/#", nrpdCallback);
    AddCallback("/system/shutdown", systemCallback);
    AddCallback("/system/restart", systemCallback);

    LogDebug(LOG_CONTROL, "MosquittoClient::MosquittoClient('%s', %d, '%s')\n", host.c_str(), port,
             topicPrefix.c_str());
}

MosquittoClient::~MosquittoClient() {
    // Comes first so that a change of warnings no longer reaches an object that is being taken
    // apart.
    WarningHolder::RemoveWarningListener(this);
    {
        // Set under the lock that WaitForStop holds while testing it. Otherwise a thread could
        // test the flag, miss the notification and sleep on for its full interval.
        std::lock_guard<std::mutex> lock(m_stopLock);
        m_stopping = true;
    }
    m_stopCV.notify_all();
    // Both threads use m_client, so they have to be finished before it is destroyed. Either one
    // may not have been started, in which case it is not joinable.
    for (std::thread* thread : { &m_publishThread, &m_connectThread }) {
        if (thread->joinable())
            thread->join();
    }

    if (m_client) {
        // When Init failed after creating the handle there is a client but no library thread, and
        // only the destroy below applies. Otherwise the forced stop cancels and joins that thread,
        // so no callback can run on this object afterwards.
        if (m_loopStarted) {
            mosquitto_disconnect(m_client);
            mosquitto_loop_stop(m_client, true);
        }
        mosquitto_destroy(m_client);
        m_client = nullptr;
    }
    mosquitto_lib_cleanup();
    // Cleared only when it points to this object, so destroying another instance leaves the global
    // alone.
    if (mqtt == this) {
        mqtt = nullptr;
    }
}

bool MosquittoClient::Init(const std::string& username, const std::string& password, const std::string& caFile) {
    std::string clientId = getSetting("MQTTClientId");
    if (clientId.empty()) {
        std::string hostName = getSetting("HostName");
        clientId = (hostName.empty() ? "NRP" : hostName) + "_";
        // Appends four random digits, as in "den_4071". A broker drops the older of two clients
        // that share an id, so the digits make a clash between equal host names less likely.
        for (int i = 0; i < 4; i++)
            clientId += static_cast<char>('0' + rand() % 10);
    }
    LogInfo(LOG_CONTROL, "Using MQTT client id of %s \n", clientId.c_str());

    // True asks for a clean session: the broker keeps no subscriptions from an earlier connection,
    // which is why HandleConnect makes them each time. Passing this makes it the client argument
    // of the callbacks above.
    m_client = mosquitto_new(clientId.c_str(), true, this);
    if (!m_client) {
        LogErr(LOG_CONTROL, "Error, unable to create new Mosquitto instance.\n");
        return false;
    }
    // The callbacks are in place before the connection is begun and the library's thread starts,
    // so no early event is missed.
    mosquitto_log_callback_set(m_client, mosq_log_callback);
    mosquitto_disconnect_callback_set(m_client, mosq_disc_callback);
    mosquitto_connect_callback_set(m_client, mosq_connect_callback);
    mosquitto_message_callback_set(m_client, mosq_msg_callback);

    if (!username.empty()) {
        mosquitto_username_pw_set(m_client, username.c_str(), password.c_str());
        if (caFile.empty())
            LogWarn(LOG_CONTROL, "MQTT user name and password are sent in clear text: no CA file is set for TLS\n");
    }

    if (!caFile.empty()) {
        LogInfo(LOG_CONTROL, "Using CA File: %s for MQTT\n", caFile.c_str());
        // Has to come before connecting, as TLS settings do not apply to a connection already
        // begun. A failure ends Init here instead of going on without encryption.
        int rc = mosquitto_tls_set(m_client, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            LogErr(LOG_CONTROL, "Error, unable to set MQTT_Ca_file. RC=  %d\n", rc);
            LogErr(LOG_CONTROL, "MQTT Error: %s\n", errorText(rc).c_str());
            return false;
        }
        // The broker's certificate must name the host we asked for.
        mosquitto_tls_insecure_set(m_client, false);
    } else {
        LogInfo(LOG_CONTROL, "No CA File specified for MQTT\n");
    }

    // Equal minimum and maximum with no exponential growth give a steady interval for the
    // library's own reconnects, the same one RetryFirstConnect waits.
    mosquitto_reconnect_delay_set(m_client, RECONNECT_DELAY_SECONDS, RECONNECT_DELAY_SECONDS, false);
    LogDebug(LOG_CONTROL, "About to call MQTT Connect (%s, %d, %d)\n", m_host.c_str(), m_port, m_keepAlive);
    int rc = mosquitto_connect_async(m_client, m_host.c_str(), m_port, m_keepAlive);
    // A broker that is down or a host name that does not resolve yet may
    // well be there later; any other failure will not mend itself.
    bool retryConnect = rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI;
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(LOG_CONTROL, "Error, unable to connect to Mosquitto Broker at %s: %d\n", m_host.c_str(), rc);
        LogErr(LOG_CONTROL, "MQTT Error: %s\n", errorText(rc).c_str());
        if (!retryConnect)
            return false;
        LogWarn(LOG_CONTROL, "Trying the MQTT broker at %s:%d again every %d s\n", m_host.c_str(), m_port,
                RECONNECT_DELAY_SECONDS);
    }

    // Also started when the first attempt failed with a cause worth retrying, so that the thread
    // is there to serve the connection RetryFirstConnect gets under way.
    rc = mosquitto_loop_start(m_client);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(LOG_CONTROL, "Error, unable to start Mosquitto loop: %d\n", rc);
        LogErr(LOG_CONTROL, "MQTT Error: %s\n", errorText(rc).c_str());
        return false;
    }
    // Tells the destructor that there is a thread to stop; it stays false on each failing path
    // above.
    m_loopStarted = true;
    if (retryConnect)
        m_connectThread = std::thread([this] { RetryFirstConnect(); });

    // Reached only when Init succeeds, so a client that failed to set up does not register the
    // command. The pointer is handed over and not kept here.
    CommandManager::INSTANCE.addCommand(new MQTTCommand());
    return true;
}

void MosquittoClient::SetReady() {
    LogInfo(LOG_CONTROL, "Mosquitto SetReady()\n");
    // The exchange returns the old value, so a repeated call while ready starts no second thread.
    // Assigning to a std::thread that is still joinable would end the program.
    if (!m_ready.exchange(true) && getSettingInt("MQTTFrequency", 0) > 0) {
        m_publishThread = std::thread([this] { RunPublishThread(); });
    }
    // Listening first: the connect handling below clears "MQTT Disconnected",
    // and that change is what publishes the warnings for the first time.
    WarningHolder::AddWarningListener(this);
    // A connection made before this point was only noted in m_connected. Running the connect
    // handling again, now with m_ready set, makes the subscriptions that were skipped then.
    if (m_connected)
        HandleConnect(0);
}

void MosquittoClient::PrepareForShutdown() {
    WarningHolder::RemoveWarningListener(this);
    // Takes one key at a time, because RemoveCallback locks m_callbackLock itself and would
    // deadlock if called with it held. The key is copied since the map entry is gone once it is
    // removed.
    while (true) {
        std::string key;
        {
            std::lock_guard<std::mutex> lock(m_callbackLock);
            if (m_callbacks.empty())
                break;
            key = m_callbacks.begin()->first;
        }
        RemoveCallback(key);
    }
    // These wildcards were subscribed by HandleConnect and belong to no entry in the map, so the
    // loop above does not drop them.
    if (m_ready && m_connected && m_client) {
        mosquitto_unsubscribe(m_client, nullptr, (m_baseTopic + "/set/#").c_str());
        mosquitto_unsubscribe(m_client, nullptr, (m_baseTopic + "/effect/#").c_str());
    }
    // Cleared last: RemoveCallback and the block above unsubscribe only while m_ready is set. From
    // here on MessageCallback ignores what still arrives.
    m_ready = false;
}

bool MosquittoClient::Publish(const std::string& topic, const std::string& message, bool retain, int qos) {
    // The topic comes without a leading slash, unlike the filters given to AddCallback: "warnings"
    // becomes "<base>/warnings".
    return PublishRaw(m_baseTopic + "/" + topic, message, retain, qos);
}

bool MosquittoClient::Publish(const std::string& topic, int value, bool retain, int qos) {
    return Publish(topic, std::to_string(value), retain, qos);
}

bool MosquittoClient::PublishRaw(const std::string& topic, const std::string& message, bool retain, int qos) {
    LogDebug(LOG_CONTROL, "Publishing message '%s' on topic '%s'\n", message.c_str(), topic.c_str());
    // Preset to an error so that a missing client takes the same failure path as a refused
    // publish.
    int rc = MOSQ_ERR_INVAL;
    if (m_client) {
        std::lock_guard<std::mutex> lock(m_publishLock);
        // The length is passed along, so zero bytes inside the message are sent too. Success means
        // that the library accepted the message, not that the broker has received it.
        rc = mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(message.size()), message.data(),
                               qos, retain);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(LOG_CONTROL, "Error running mosquitto_publish: %d\n", rc);
        LogDebug(LOG_CONTROL, "MQTT Error: %s\n", errorText(rc).c_str());
        return false;
    }
    return true;
}

void MosquittoClient::AddCallback(const std::string& topic, const Callback& callback) {
    LogDebug(LOG_CONTROL, "MQTT: In AddCallback with %s\n", topic.c_str());
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        // Stored before subscribing, so a retained message the broker sends in answer already
        // finds its handler.
        m_callbacks[topic] = callback;
    }
    // Filters under "/set/" need no subscription of their own because "<base>/set/#" covers them.
    // While the client is not ready or not connected nothing is sent, and HandleConnect later
    // subscribes from the map.
    if (m_ready && m_connected && !startsWith(topic, "/set/"))
        Subscribe(m_baseTopic + topic);
}

void MosquittoClient::RemoveCallback(const std::string& topic) {
    // The reverse order of AddCallback: the broker is told to stop first, then the handler goes.
    // Filters under "/set/" are skipped here, since the shared wildcard still serves the others.
    if (m_ready && m_connected && !startsWith(topic, "/set/"))
        Unsubscribe(m_baseTopic + topic);
    std::lock_guard<std::mutex> lock(m_callbackLock);
    m_callbacks.erase(topic);
}

void MosquittoClient::Subscribe(const std::string& topic) {
    if (!m_client)
        return;
    LogDebug(LOG_CONTROL, "MQTT: Preparing to Subscribe to %s\n", topic.c_str());
    // Asks for QoS 0, so messages on these topics arrive at most once. A failure is logged and not
    // reported to the caller.
    int rc = mosquitto_subscribe(m_client, nullptr, topic.c_str(), 0);
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(LOG_CONTROL, "Error, unable to subscribe to %s: %d\n", topic.c_str(), rc);
        LogErr(LOG_CONTROL, "MQTT Error: %s\n", errorText(rc).c_str());
    }
}

void MosquittoClient::Unsubscribe(const std::string& topic) {
    if (!m_client)
        return;
    LogDebug(LOG_CONTROL, "MQTT: Preparing to Unsubscribe to %s\n", topic.c_str());
    int rc = mosquitto_unsubscribe(m_client, nullptr, topic.c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
        LogErr(LOG_CONTROL, "Error, unable to Unsubscribe to %s: %d\n", topic.c_str(), rc);
        LogErr(LOG_CONTROL, "MQTT Error: %s\n", errorText(rc).c_str());
    }
}

void MosquittoClient::CacheSetMessage(const std::string& topic, const std::string& message) {
    LogDebug(LOG_CONTROL, "MosquittoClient::CacheSetMessage('%s', '%s')\n", topic.c_str(), message.c_str());
    m_messageCache.Set(topic, message);
}

std::string MosquittoClient::CacheGetMessage(const std::string& topic) {
    return m_messageCache.Get(topic);
}

bool MosquittoClient::CacheCheckMessage(const std::string& topic, const std::string& message) {
    return m_messageCache.Check(topic, message);
}

bool MosquittoClient::FirstTimeUnmatched(const std::string& topic) {
    // The set stops growing at the limit, so a sender inventing new topics can fill neither memory
    // nor the log.
    if (m_loggedUnmatched.size() >= MAX_LOGGED_UNMATCHED_TOPICS)
        return false;
    // insert reports false for a hash already present. Two topics with the same hash count as one,
    // and the second is then not logged.
    if (!m_loggedUnmatched.insert(std::hash<std::string>{}(topic)).second)
        return false;
    // Holds just once, when the 1024th topic goes in; that topic is still logged by the caller,
    // and later ones are not.
    if (m_loggedUnmatched.size() == MAX_LOGGED_UNMATCHED_TOPICS)
        LogWarn(LOG_CONTROL, "Only the first %d unmatched MQTT topics are logged\n",
                static_cast<int>(MAX_LOGGED_UNMATCHED_TOPICS));
    return true;
}

void MosquittoClient::HandleConnect(int code) {
    if (code != 0) {
        // A refused connection is no connection: the warning stays and the
        // library tries again.
        LogErr(LOG_CONTROL, "MQTT broker at %s:%d refused the connection: %s\n", m_host.c_str(), m_port,
               mosquitto_connack_string(code));
        m_connected = false;
        WarningHolder::AddWarning(DISCONNECTED_WARNING);
        return;
    }
    // Set before the readiness test, because SetReady looks at this flag to find out whether it
    // has to catch up.
    m_connected = true;
    if (!m_ready) {
        LogWarn(LOG_CONTROL, "HandleConnect() called before can process messages.  Won't Register topics yet.\n");
        return;
    }
    LogInfo(LOG_CONTROL, "Mosquitto Connected.... Will Subscribe to Topics\n");

    // Topics are gathered first and subscribed after the lock is released, so m_callbackLock is
    // not held during calls into the library.
    std::vector<std::string> topics = { m_baseTopic + "/set/#", m_baseTopic + "/effect/#" };
    {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        // Taken as a full filter without the base topic, so it can bring in messages from anywhere
        // on the broker. MessageCallback uses the stored copy to tell whether such topics are
        // expected.
        m_extraSubscription = getSetting("MQTTSubscribe");
        if (!m_extraSubscription.empty()) {
            LogDebug(LOG_CONTROL, "MQTT Subscribing to topic: '%s'\n", m_extraSubscription.c_str());
            topics.push_back(m_extraSubscription);
        }
        for (const auto& [key, callback] : m_callbacks) {
            if (!startsWith(key, "/set/"))
                topics.push_back(m_baseTopic + key);
        }
    }
    for (const auto& topic : topics)
        Subscribe(topic);

    // Both flags are set by now, which handleWarnings requires; with either one missing, the list
    // this change triggers would be dropped.
    WarningHolder::RemoveWarning(DISCONNECTED_WARNING);
    LogInfo(LOG_CONTROL, "MQTT HandleConnect Complete\n");
}

void MosquittoClient::HandleDisconnect() {
    LogWarn(LOG_CONTROL, "Mosquitto Disconnected. Will try reconnect\n");
    // Cleared before the warning is added, so that handleWarnings leaves early instead of
    // publishing over a lost connection.
    m_connected = false;
    WarningHolder::AddWarning(DISCONNECTED_WARNING);
}

bool MosquittoClient::TopicMatches(const std::string& filter, const std::string& topic) {
    std::vector<std::string> filterLevels = topicLevels(filter);
    std::vector<std::string> levels = topicLevels(topic);
    for (size_t i = 0; i < filterLevels.size(); i++) {
        // Tested before the length check below, which lets "a/#" match "a" itself: level 0 agrees,
        // and at level 1 the filter has "#" while the topic has run out.
        if (filterLevels[i] == "#")
            return true;
        if (i >= levels.size())
            return false;
        if (filterLevels[i] != "+" && filterLevels[i] != levels[i])
            return false;
    }
    // All filter levels matched, but the topic may go deeper: "a" against "a/b" compares 1 with 2
    // levels and fails, while "a/+" matches it.
    return filterLevels.size() == levels.size();
}

MosquittoClient::Callback MosquittoClient::FindCallback(const std::string& topic) {
    std::lock_guard<std::mutex> lock(m_callbackLock);
    // The map is sorted by key and the first match wins, so overlapping filters are decided by
    // text order and not by precision. "/light/#" comes before "/light/on", as "#" sorts ahead of
    // letters, and takes its messages.
    for (const auto& [key, callback] : m_callbacks) {
        LogDebug(LOG_CONTROL, "Testing Callback '%s'\n", (m_baseTopic + key).c_str());
        if (TopicMatches(m_baseTopic + key, topic))
            return callback;
    }
    return nullptr;
}

void MosquittoClient::MessageCallback(const std::string& topic, const std::string& payload) {
    if (!m_ready)
        return;
    LogDebug(LOG_CONTROL, "Received Mosquitto message: '%s' on topic '%s'\n", payload.c_str(), topic.c_str());
    // Stored under the full topic before any dispatch, so messages from the extra subscription,
    // which reach no handler, can still be read through CacheGetMessage.
    CacheSetMessage(topic, payload);

    // Topics outside the base end here. With an extra subscription they are expected and pass
    // silently; without one, each is logged once within the limit.
    if (!startsWith(topic, m_baseTopic)) {
        std::lock_guard<std::mutex> lock(m_callbackLock);
        if (m_extraSubscription.empty() && FirstTimeUnmatched(topic))
            LogWarn(LOG_CONTROL, "Topic '%s' doesn't match base. How is that possible?\n", topic.c_str());
        return;
    }

    // Whatever a handler reaches may throw; nothing may escape into the library's thread.
    try {
        Callback callback = FindCallback(topic);
        if (callback) {
            // Handlers get the topic with its leading slash: base "tarvel/player/den" and topic
            // "tarvel/player/den/set/command" give "/set/command".
            callback(topic.substr(m_baseTopic.size()), payload);
            LogDebug(LOG_CONTROL, "Found and Completed Callback for '%s'\n", topic.c_str());
            return;
        }
        HandleEffectTopic(topic, payload);
    } catch (const std::exception& error) {
        LogErr(LOG_CONTROL, "Error handling MQTT message on '%s': %s\n", topic.c_str(), error.what());
    } catch (...) {
        LogErr(LOG_CONTROL, "Error handling MQTT message on '%s'\n", topic.c_str());
    }
}

void MosquittoClient::HandleEffectTopic(const std::string& topic, const std::string& payload) {
    std::string effectTopic;
    // Both branches reduce the topic to the form "effect/...": the first skips the 5 characters of
    // "/set/", the second the single slash. Only topics that no registered handler took get this
    // far.
    if (TopicMatches(m_baseTopic + "/set/effect/#", topic)) {
        effectTopic = topic.substr(m_baseTopic.size() + 5);
    } else if (TopicMatches(m_baseTopic + "/effect/#", topic)) {
        effectTopic = topic.substr(m_baseTopic.size() + 1);
        LogDebug(LOG_CONTROL, "Received deprecated MQTT Topic: '%s' \n", topic.c_str());
    } else {
        if (FirstTimeUnmatched(topic))
            LogWarn(LOG_CONTROL, "No match found for Mosquitto topic '%s'\n", topic.c_str());
        return;
    }
    // The payload is the effect's argument here, while for a stop an empty payload means all
    // effects. Other topics under effect are ignored without a log entry.
    if (effectTopic == "effect/start") {
        StartEffect(payload, 0);
    } else if (effectTopic == "effect/stop") {
        if (payload.empty())
            StopAllEffects();
        else
            StopEffect(payload);
    }
}

void MosquittoClient::LogCallback(int level, const char* text) {
    // Passes on only the library's warnings and errors, and at debug level.
    if (level == MOSQ_LOG_WARNING || level == MOSQ_LOG_ERR)
        LogDebug(LOG_CONTROL, "Mosquitto Log: %d:%s\n", level, text ? text : "");
}

void MosquittoClient::handleWarnings(std::list<std::string>& warnings) {
    LogDebug(LOG_CONTROL, "in handleWarnings with %d warnings\n", static_cast<int>(warnings.size()));
    // The list is dropped, not queued. After a reconnect, HandleConnect removes the disconnect
    // warning, and that change brings a fresh call.
    if (!m_connected || !m_ready) {
        LogWarn(LOG_CONTROL, "Exiting handleWarnings as not ready\n");
        return;
    }
    Json::Value list(Json::arrayValue);
    for (const auto& warning : warnings)
        list.append(warning);
    std::string text = SaveJsonToString(list, "");
    LogDebug(LOG_CONTROL, "Sending warning message: %s\n", text.c_str());
    // Retained, so a subscriber that joins later gets the latest list at once. The status in
    // PublishStatus is not retained, being repeated on a timer.
    Publish("warnings", text, true, 1);
}

void MosquittoClient::PublishStatus() {
    if (!m_connected)
        return;
    std::ostringstream out;
    out << Player::INSTANCE.GetMqttStatusJSON() << "\n";
    Publish("playlist_details", out.str(), false, 1);
}

bool MosquittoClient::WaitForStop(std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lock(m_stopLock);
    // Returns the flag's value: true at once when a stop was already asked for, false when the
    // time ran out. The predicate also absorbs spurious wake-ups.
    return m_stopCV.wait_for(lock, wait, [this] { return m_stopping; });
}

void MosquittoClient::RunPublishThread() {
    if (WaitForStop(std::chrono::seconds(3)))
        return;
    // Read once, so a changed setting does not alter a running thread. Negative values become 0,
    // and the test below must catch 0, because a wait of zero seconds would turn the loop into a
    // busy one.
    int frequency = std::max(0, getSettingInt("MQTTFrequency", 0));
    LogInfo(LOG_CONTROL, "Starting Publish Thread with Frequency: %d\n", frequency);
    if (frequency == 0) {
        LogInfo(LOG_CONTROL, "Stopping MQWTT Publish Thread as frequency is zero.\n");
        return;
    }
    // The wait comes before each publish: with a frequency of 10 the first status goes out about
    // 13 seconds after SetReady, counting the 3 seconds above.
    while (!WaitForStop(std::chrono::seconds(frequency)))
        PublishStatus();
}

// The library's thread takes over reconnecting only once a connect attempt
// has got under way; until then the attempts are made here.
void MosquittoClient::RetryFirstConnect() {
    while (!WaitForStop(std::chrono::seconds(RECONNECT_DELAY_SECONDS))) {
        // Uses the host and port already given to mosquitto_connect_async in Init. Success only
        // means an attempt is under way; HandleConnect learns whether the broker accepts it. A
        // failure leads to another try after the delay.
        int rc = mosquitto_reconnect_async(m_client);
        if (rc == MOSQ_ERR_SUCCESS)
            return;
        LogDebug(LOG_CONTROL, "MQTT broker at %s:%d still unreachable: %s\n", m_host.c_str(), m_port,
                 errorText(rc).c_str());
    }
}
