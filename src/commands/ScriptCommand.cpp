// Plug-in commands. The script gets nothing of the daemon's environment or
// descriptors: only the three folders it may need.

#include "commands/ScriptCommand.h"

#include <unistd.h>

#include <cstring>

#include <json/json.h>

#include "common.h"
#include "log.h"
#include "scripts.h"
#include "settings.h"

namespace {
// The caller (an HTTP request, MQTT, a playlist) waits for the script; one
// that never ends must not hold it, nor the daemon's stop, for good.
constexpr std::chrono::seconds SCRIPT_LIMIT(30);
}

ScriptCommand::ScriptCommand(const std::string& commandName, const std::string& commandsFolder,
                             const std::string& scriptName, const Json::Value& commandDescription)
    : Command(commandName), folder(commandsFolder), script(scriptName), description(commandDescription) {
}

// Nothing is added to args in this class, so the plug-in's own JSON is what tells callers about
// the arguments.
Json::Value ScriptCommand::getDescription() {
    return description;
}

std::unique_ptr<Command::Result> ScriptCommand::run(const std::vector<std::string>& args) {
    // The folder already ends with a slash, so "/p/commands/" and "go.sh" give
    // "/p/commands//go.sh", which the system resolves like a single slash. Each argument stays one
    // word, spaces included.
    std::vector<std::string> command = { folder + "/" + script };
    command.insert(command.end(), args.begin(), args.end());
    SpawnOptions options;
    options.program = command[0];
    options.environment = std::vector<std::string>{ "MEDIADIR=" + getNRPMediaDir(), "NRPDIR=" + getNRPDDir(),
                                                    "SCRIPTDIR=" + folder };
    // The script writes to the daemon's own output and error streams; none of its text reaches the
    // result.
    options.outputFd = STDOUT_FILENO;
    options.errorFd = STDERR_FILENO;
    // Ending a script that overstays ends what it started too.
    options.ownGroup = true;
    LogDebug(LOG_PLUGIN, "Child process, calling %s for command: %s\n", script.c_str(), name.c_str());
    int error = 0;
    int child = startProgram(command, options, error);
    // A process that could not be made is answered with an error. Other start failures are only
    // logged, word by word, and go on to the "complete" answer.
    if (child < 0 && processNotMade(error)) {
        LogErr(LOG_PLUGIN, "Failed to fork\n");
        return std::make_unique<ErrorResult>("Could not start the script of " + name);
    }
    if (child < 0) {
        LogErr(LOG_PLUGIN, "We failed to exec our command callback:  %s\n", strerror(error));
        for (const std::string& word : command)
            LogErr(LOG_PLUGIN, "  %s\n", word.c_str());
    } else {
        LogExcess(LOG_PLUGIN, "Command parent process, resuming work.\n");
        // The deadline is a fixed point in time taken once the script has started. A false answer
        // means the limit was passed, and the caller gets an error instead of "complete".
        if (!WaitForScript(child, folder + script, ScriptClock::now() + SCRIPT_LIMIT))
            return std::make_unique<ErrorResult>(name + " did not finish and was ended");
    }
    return std::make_unique<Result>(name + " complete", "text/plain");
}

// Reading through a const reference yields a null value for a missing key and adds nothing to the
// entry, so missing and non-text members both give "". The entry must be an object.
static std::string textMember(const Json::Value& entry, const char* key) {
    const Json::Value& value = entry[key];
    return value.isString() ? value.asString() : "";
}

void LoadPluginCommands(const std::string& pluginName) {
    std::string folder = getNRPMediaDir("/plugins/" + pluginName + "/commands/");
    std::string path = folder + "/descriptions.json";
    // A plug-in need not offer commands, so a missing list is passed over without a log line.
    if (!FileExists(path))
        return;
    Json::Value entries;
    if (!LoadJsonFromFile(path, entries))
        return;
    if (!entries.isArray()) {
        LogErr(LOG_PLUGIN, "%s does not hold a list of commands\n", path.c_str());
        return;
    }
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const Json::Value& entry = entries[i];
        // Has to come before the lookups by name, which JsonCpp does not allow on a number, a text
        // or an array. One bad entry is skipped and the rest still load.
        if (!entry.isObject()) {
            LogErr(LOG_PLUGIN, "%s: entry %u is not a command object\n", path.c_str(), i);
            continue;
        }
        if (!entry["name"].isString()) {
            LogErr(LOG_PLUGIN, "%s: entry %u has no command name\n", path.c_str(), i);
            continue;
        }
        std::string script = textMember(entry, "script");
        // A copy, as the entry is const; the script's file name is left out of what getDescription
        // hands to callers.
        Json::Value description = entry;
        description.removeMember("script");
        // A command whose script is not there could never run.
        if (FileExists(folder + "/" + script)) {
            CommandManager::INSTANCE.addCommand(
                new ScriptCommand(entry["name"].asString(), folder, script, description));
        }
    }
}
