#pragma once
// Commands that user plug-ins describe in their commands/descriptions.json:
// running one executes the plug-in's script for it.

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "commands/Commands.h"

class ScriptCommand : public Command {
public:
    // `folder` is the plug-in's commands folder, ending with a slash;
    // `description` the command's entry without its "script".
    ScriptCommand(const std::string& name, const std::string& folder, const std::string& script,
                  const Json::Value& description);

    Json::Value getDescription() override;
    // Executes the script directly (no shell, no search path) with the
    // arguments after its path and an environment of only MEDIADIR, NRPDIR
    // and SCRIPTDIR, and waits for it. The answer is "<name> complete"
    // whatever the script's exit status; an error only when no process could
    // be made.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;

private:
    std::string folder;
    std::string script;
    Json::Value description;
};

// Registers the commands of the plug-in directory `pluginName` whose scripts
// exist. Entries that are not objects or have no "name" text are skipped
// with a log line; a "script" that is not text reads as empty.
void LoadPluginCommands(const std::string& pluginName);
