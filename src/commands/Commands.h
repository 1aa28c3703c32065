#pragma once
// Named commands, the results they answer with, and the one registry through
// which the HTTP API, MQTT, MultiSync, playlists, the scheduler, presets and
// plug-ins run them.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/http_resource.h"

namespace Json {
class Value;
}
class PresetWorker;

class Command {
public:
    // Describes one positional argument to user interfaces; `run` does not
    // enforce any of it.
    class CommandArg {
    public:
        CommandArg(const std::string& argName, const std::string& argType, const std::string& argDescription,
                   bool isOptional = false)
            : name(argName), type(argType), description(argDescription), optional(isOptional) {}

        std::string name;
        std::string type;
        std::string description;
        bool optional = false;
        // Where a user interface fetches the allowed values; wins over `contents`.
        std::string contentListUrl;
        std::vector<std::string> contents;
        bool allowBlanks = false;
        // Equal bounds mean the argument has no range.
        int32_t min = -1;
        int32_t max = -1;
        std::string defaultValue;
        std::string adjustableGetValueURL;
        bool adjustable = false;
    };

    // A command's answer. Subclasses that complete later override `isDone`,
    // which then advances their work on each call.
    class Result {
    public:
        explicit Result(const std::string& result, const std::string& contentType = "text/plain")
            : m_result(result), m_contentType(contentType) {}
        virtual ~Result() = default;

        virtual bool isDone() { return true; }
        virtual bool isError() { return false; }
        virtual const std::string& get() { return m_result; }
        virtual const std::string& contentType() { return m_contentType; }

    protected:
        std::string m_result;
        std::string m_contentType;
    };

    class ErrorResult : public Result {
    public:
        using Result::Result;
        bool isError() override { return true; }
    };

    explicit Command(const std::string& commandName) : name(commandName) {}
    Command(const std::string& commandName, const std::string& commandDescription)
        : name(commandName), description(commandDescription) {}
    virtual ~Command() = default;

    // {"name", "description" when set, "args" when there are any}.
    virtual Json::Value getDescription();
    // A hidden command is left out of the command list but can still be run.
    virtual bool hidden() { return false; }
    // Arguments arrive as texts in the order of `args`.
    virtual std::unique_ptr<Result> run(const std::vector<std::string>& args) = 0;

    // How the built-in commands read their text arguments, so every command
    // takes the same texts the same way.
    // Only "true" and "1" are true; "True", "yes" and "2" are not.
    static bool IsTrue(const std::string& text) { return text == "true" || text == "1"; }
    static bool IsTrueArg(const std::vector<std::string>& args, size_t index) {
        return args.size() > index && IsTrue(args[index]);
    }
    // As strtol reads base 10 (leading blanks and a sign, up to the first
    // other character, 0 without digits); `fallback` when absent. Empty when
    // the number lies outside min..max, so no command computes with a number
    // that did not fit; answer that with BadIntArg.
    static std::optional<int> IntArg(const std::vector<std::string>& args, size_t index, int fallback = 0,
                                     int min = INT_MIN, int max = INT_MAX);
    // As IntArg, for an argument that must hold a number: also empty when
    // the argument is absent or its text does not start with a number.
    static std::optional<int> NumberArg(const std::vector<std::string>& args, size_t index, int min = INT_MIN,
                                        int max = INT_MAX);
    // The error answer for the argument at `index` that IntArg refused.
    std::unique_ptr<Result> BadIntArg(const std::vector<std::string>& args, size_t index, int min = INT_MIN,
                                      int max = INT_MAX) const;
    // The answer to an argument naming nothing the command can act on.
    static std::unique_ptr<Result> NotFound();

    // An argument description; `contentListUrl` and `defaultValue` are left
    // out of it when empty.
    static CommandArg Arg(const std::string& argName, const std::string& argType, const std::string& argDescription,
                          const std::string& contentListUrl = "", const std::string& defaultValue = "");
    // A number argument that user interfaces keep within min..max.
    static CommandArg RangeArg(const std::string& argName, const std::string& argType,
                               const std::string& argDescription, const std::string& defaultValue, int32_t min,
                               int32_t max);
    // A flag that may be left off, when it is false.
    static CommandArg OptionalBoolArg(const std::string& argName, const std::string& argDescription);

    std::string name;
    std::vector<CommandArg> args;
    std::string description;
};

// The registry is filled on the main thread while the daemon starts and only
// read afterwards, from any thread, without a lock. It is also the HTTP
// resource for /command, /commands and /commandPresets.
class CommandManager : public httpserver::http_resource {
public:
    static CommandManager INSTANCE;

    ~CommandManager() override;

    void Init();
    // Deletes every registered command except one named "GPIO", and leaves
    // the registry empty. That name belongs to a GPIO input manager, which
    // keeps its command object; this system's registers none.
    void Cleanup();

    // Takes ownership. A later command of the same name replaces the earlier
    // one in the registry; the replaced object is not deleted.
    void addCommand(Command* command);
    // Forgets the command registered under this command's name; deletes nothing.
    void removeCommand(Command* command);
    // The descriptions of every command that is not hidden, in byte-wise name order.
    Json::Value getDescriptions();

    // GET lists and describes commands, lists presets and runs a command
    // named in the path; POST runs a command object or a named command.
    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;

    // Never null: an unknown name, a malformed argument and an exception out
    // of the command all answer an error result.
    virtual std::unique_ptr<Command::Result> run(const std::string& command, const std::vector<std::string>& args);
    // `args` is a JSON array of plain values, each passed as its text; null
    // gives no arguments.
    virtual std::unique_ptr<Command::Result> run(const std::string& command, const Json::Value& args);
    // A command object: "command", "args", and "multisyncCommand" with
    // "multisyncHosts" to send it through MultiSync instead of running it here.
    virtual std::unique_ptr<Command::Result> run(const Json::Value& command);
    // Runs the command on the player at `host` (a host name or an IP address)
    // through its HTTP API; the result completes when that player answers.
    virtual std::unique_ptr<Command::Result> runRemoteCommand(const std::string& host, const std::string& command,
                                                              const std::vector<std::string>& args);

    // Fills the preset store from "config/commandPresets.json" in the media
    // directory; without that file, converts the legacy "events/*.fevt" files
    // into it first. Entries of the wrong shape are skipped with a log line.
    void LoadPresets();
    // Runs every entry of the preset, in file order, with "%KEY%" in its
    // arguments replaced from `keywords`; results are not waited for. True
    // when a preset of that name exists.
    bool TriggerPreset(const std::string& name);
    bool TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);
    // Runs every preset entry whose "presetSlot" is `slot` (0 to 255; an
    // entry without one is slot 0); true whether or not any matched, false
    // for a slot out of that range.
    bool TriggerPreset(int slot);
    bool TriggerPreset(int slot, const std::map<std::string, std::string>& keywords);
    // For the channel-output thread: hands the slot to the preset worker and
    // returns at once, so no preset command can hold up a frame.
    void QueuePresetSlot(int slot);
    // The same for a preset by name, with its keywords.
    void QueuePreset(const std::string& name, const std::map<std::string, std::string>& keywords);
    // The command object with every argument turned into text and its
    // keywords replaced.
    Json::Value ReplaceCommandKeywords(Json::Value command, const std::map<std::string, std::string>& keywords);

private:
    CommandManager();

    Command* findCommand(const std::string& name) const;
    std::unique_ptr<Command::Result> noCommand(const std::string& command);
    // Runs a registered command; what escapes it becomes an error result.
    std::unique_ptr<Command::Result> runCommand(Command* command, const std::vector<std::string>& args);
    // The JSON text of getDescriptions(), made again only after the registry
    // changes: commands build their descriptions in their constructors, and
    // making the text is most of what answering /commands costs.
    std::string descriptionsText();
    void forgetDescriptionsText();

    // Stops the preset worker; presets it has not started on are dropped.
    void stopPresetWorker();
    // Null when queued, else why not ("not running", "busy").
    const char* queuePreset(std::function<void()> trigger);

    // Preset name to the array of its entries, filled on the main thread
    // while the daemon starts and only read afterwards.
    std::unique_ptr<Json::Value> presets;
    std::map<std::string, Command*> commands;
    // Guards the worker pointer, which the output thread reads while the
    // main thread may be replacing it.
    std::mutex presetWorkerLock;
    std::unique_ptr<PresetWorker> presetWorker;
    // Guards the text, which HTTP worker threads make and read.
    std::mutex descriptionsLock;
    std::string describedCommands;
};
