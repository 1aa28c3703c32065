#pragma once
// Named commands, the results they answer with, and the one registry through
// which the HTTP API, MQTT, MultiSync, playlists, the scheduler, presets and
// plug-ins run them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Json {
class Value;
}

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

    std::string name;
    std::vector<CommandArg> args;
    std::string description;
};

class CommandManager {
public:
    static CommandManager INSTANCE;

    virtual ~CommandManager();

    void Init();
    // Deletes every registered command except "GPIO", which the GPIO input
    // manager owns, and leaves the registry empty.
    void Cleanup();

    // Takes ownership. A later command of the same name replaces the earlier
    // one in the registry; the replaced object is not deleted.
    void addCommand(Command* command);

    // Never null: an unknown name answers an error result.
    virtual std::unique_ptr<Command::Result> run(const std::string& command, const std::vector<std::string>& args);
    // `args` is a JSON array whose elements are passed as texts.
    virtual std::unique_ptr<Command::Result> run(const std::string& command, const Json::Value& args);
    // A command object: "command", "args", and "multisyncCommand" with
    // "multisyncHosts" to send it through MultiSync instead of running it here.
    virtual std::unique_ptr<Command::Result> run(const Json::Value& command);

    // True when a preset of that name ran.
    bool TriggerPreset(const std::string& name);
    bool TriggerPreset(const std::string& name, const std::map<std::string, std::string>& keywords);
    // Runs every preset entry of that slot; true whether or not any matched.
    bool TriggerPreset(int slot);

private:
    CommandManager() = default;

    std::unique_ptr<Command::Result> noCommand(const std::string& command);

    std::map<std::string, Command*> commands;
};
