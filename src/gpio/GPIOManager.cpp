// The GPIO input manager. The same gpio.json drives the front-panel program,
// whose "OLED Navigation" commands are its own: a pin with only those is left
// to it, so the two programs never both claim the line.

#include "gpio/GPIOManager.h"

#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/GPIOUtils.h"

// Turns the entries of a JSON array into polled input pins and runs a stored command when a pin's
// level changes. Load checks each entry, configures its pin and records the starting level.
// CheckGPIOInputs compares later readings with that level and passes the command of the matching
// edge to CommandManager. Both work on the inputs list, so polling does nothing until a load has
// filled it.
GPIOManager GPIOManager::INSTANCE;

static const char* const FRONT_PANEL_COMMAND = "OLED Navigation";

GPIOManager::GPIOManager() {
}

GPIOManager::~GPIOManager() {
}

void GPIOManager::Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
    std::string path = getNRPMediaDir("/config/gpio.json");
    // A missing file is no error: no input is added and nothing is logged.
    if (FileExists(path))
        Load(path);
}

// The entry's command object for one edge, null when it has none for this
// program; false when the member is there but not a command object.
static bool edgeCommand(const Json::Value& entry, const char* edge, Json::Value& command) {
    command = Json::Value();
    if (!entry.isMember(edge) || entry[edge].isNull())
        return true;
    const Json::Value& value = entry[edge];
    if (!value.isObject() || !value["command"].isString())
        return false;
    // A front-panel or empty command leaves the result null but still returns true, so only that
    // edge is dropped. With "OLED Navigation" on rising and another command on falling, the entry
    // is kept for falling alone.
    if (value["command"].asString() != FRONT_PANEL_COMMAND && !value["command"].asString().empty())
        command = value;
    return true;
}

void GPIOManager::Load(const std::string& path) {
    // Cleared before the file is read, so a file that fails to load leaves no inputs rather than
    // the previous ones.
    inputs.clear();
    Json::Value entries;
    if (!LoadJsonFromFile(path, entries) || !entries.isArray()) {
        LogErr(LOG_GPIO, "%s holds no list of GPIO inputs\n", path.c_str());
        return;
    }
    for (Json::ArrayIndex i = 0; i < entries.size(); i++) {
        const Json::Value& entry = entries[i];
        std::string entryName = "input " + std::to_string(i);
        if (!entry.isObject()) {
            LogErr(LOG_GPIO, "%s: %s is not an object\n", path.c_str(), entryName.c_str());
            continue;
        }
        ConfigEntry reader(entry, path, entryName, LOG_GPIO);
        bool enabled = reader.Int("enabled", 0, 0, 1) != 0;
        std::string pinName = reader.Text("pin");
        std::string mode = reader.Text("mode", "gpio");
        if (!reader.valid() || !enabled)
            continue;
        if (mode.empty())
            mode = "gpio";
        Input input{ nullptr, Json::Value(), Json::Value(), false };
        if (!edgeCommand(entry, "rising", input.rising) || !edgeCommand(entry, "falling", input.falling)) {
            LogErr(LOG_GPIO, "%s: %s has a \"rising\" or \"falling\" that is not a command\n", path.c_str(),
                   entryName.c_str());
            continue;
        }
        // This must come before configPin: an entry with nothing to run here leaves its pin
        // untouched for the front-panel program.
        if (input.rising.isNull() && input.falling.isNull())
            continue;
        if (mode != "gpio" && mode != "gpio_pu" && mode != "gpio_pd") {
            LogErr(LOG_GPIO, "%s: %s has the mode '%s', which is no input mode\n", path.c_str(), entryName.c_str(),
                   mode.c_str());
            continue;
        }
        input.pin = PinCapabilities::getPinByName(pinName).ptr();
        if (!input.pin) {
            LogErr(LOG_GPIO, "%s: %s names the pin '%s', which this board lacks\n", path.c_str(), entryName.c_str(),
                   pinName.c_str());
            continue;
        }
        if (input.pin->configPin(mode, false) != 0) {
            LogErr(LOG_GPIO, "%s: %s: pin %s cannot be an input\n", path.c_str(), entryName.c_str(), pinName.c_str());
            continue;
        }
        // The level at load is the baseline, so a pin that is already high runs its rising command
        // only after going low and high again.
        input.level = input.pin->getValue();
        LogDebug(LOG_GPIO, "GPIO input %s as %s\n", pinName.c_str(), mode.c_str());
        inputs.push_back(std::move(input));
    }
}

void GPIOManager::CheckGPIOInputs() {
    for (Input& input : inputs) {
        // Only the level at each pass counts; a pulse that starts and ends between two passes goes
        // unnoticed.
        bool level = input.pin->getValue();
        if (level == input.level)
            continue;
        // Stored even when this edge has no command. With only a rising command, the fall must
        // still be recorded or the next rise would look like no change.
        input.level = level;
        const Json::Value& command = level ? input.rising : input.falling;
        if (command.isNull())
            continue;
        LogDebug(LOG_GPIO, "GPIO %s went %s\n", input.pin->name.c_str(), level ? "high" : "low");
        std::unique_ptr<Command::Result> result = CommandManager::INSTANCE.run(command);
        if (result->isError())
            LogWarn(LOG_GPIO, "The %s command of GPIO %s failed: %s\n", level ? "rising" : "falling",
                    input.pin->name.c_str(), result->get().c_str());
    }
}

void GPIOManager::Cleanup() {
    inputs.clear();
}

// The base class's GET, POST, PUT and DELETE methods forward here, so this one override answers
// them all.
std::shared_ptr<httpserver::http_response> GPIOManager::render(const httpserver::http_request& request) {
    return httpserver::not_found_response();
}
