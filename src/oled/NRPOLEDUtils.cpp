// The front panel's inputs and main loop.

#include "oled/NRPOLEDUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common.h"
#include "oled/NRPStatusOLEDPage.h"
#include "oled/OLEDPages.h"
#include "log.h"
#include "settings.h"
#include "util/GPIOUtils.h"
#include "util/SystemRoot.h"

namespace {

// Means "no action". It has to be a lasting object because the check functions return references.
const std::string EMPTY_STRING;
constexpr const char* CONSUMER = "NRPOLED";
// The chip slots numbered pins index; a higher chip number is refused.
constexpr int NUMBERED_CHIPS = 10;
// Shortest time between two firings of one action, in the unit of clock(). Analog keys repeat more
// slowly than buttons.
constexpr int64_t BUTTON_REPEAT = 100000;
constexpr int64_t KEYPAD_REPEAT = 250000;
// Presses closer together than this are contact bounce, not a second press.
constexpr int64_t DEBOUNCE = 70000;
constexpr int64_t ITERATION_INTERVAL = 1000000;
// 180 iteration intervals without activity before the panel goes dark.
constexpr int64_t BLANKING_DELAY = 180000000;

bool loadJson(const std::string& path, Json::Value& root) {
    return FileExists(path) && LoadJsonFromFile(path, root);
}

// Tells by the concrete type behind the record whether the pin has to be read on each pass instead
// of waited on.
bool isGPIODPin(const PinCapabilities& pin) {
    return dynamic_cast<const GPIODCapabilities*>(pin.ptr()) != nullptr;
}

} // namespace

// Read once per loop turn and again after the wait; a nonzero value ends run() and selects the
// exit code.
volatile int NRPOLEDUtils::stopSignal = 0;

NRPOLEDUtils::InputAction::Action::Action(const std::string& actionName, int32_t min, int32_t max,
                                          int64_t repeat)
    : name(actionName), minValue(min), maxValue(max), repeatInterval(repeat) {}

// Both ends of the range count as inside. After firing at time t with a repeat of 100000, the
// action stays silent through t + 100000 and can fire again from t + 100001. A value outside the
// range leaves that time untouched.
bool NRPOLEDUtils::InputAction::Action::checkAction(int value, int64_t now) {
    if (value < minValue || value > maxValue || now <= nextTime)
        return false;
    nextTime = now + repeatInterval;
    return true;
}

NRPOLEDUtils::InputAction::~InputAction() {
    // Expander actions hold lines of their own, so they are released before the line that signals
    // for them.
    actions.clear();
    if (line) {
        try {
            line->release();
        } catch (const std::exception&) {
            // Never requested or already given back: nothing holds it.
        }
    }
    // Only an analog input's descriptor was opened here. A gpio descriptor comes from its line,
    // and closing it as well would close it twice.
    if (fd >= 0 && mode == "ain")
        close(fd);
}

// The first action that accepts the value wins and later ones are not asked, so the order in the
// file decides when ranges overlap. The returned name lives as long as the action.
const std::string& NRPOLEDUtils::InputAction::checkAction(int value, int64_t now) {
    for (auto& action : actions)
        if (action->checkAction(value, now))
            return action->name;
    return EMPTY_STRING;
}

// The range 0 to 0 means the button acts while its expander line reads low.
NRPOLEDUtils::GPIODExtenderAction::GPIODExtenderAction(const std::string& actionName,
                                                       std::unique_ptr<GPIOLines::Line> expanderLine)
    : Action(actionName, 0, 0, BUTTON_REPEAT), line(std::move(expanderLine)) {}

NRPOLEDUtils::GPIODExtenderAction::~GPIODExtenderAction() {
    printf("Release %s\n", name.c_str());
    if (line) {
        try {
            line->release();
        } catch (const std::exception&) {
        }
    }
}

// Ignores the value passed in, which belongs to the shared interrupt line, and reads the button's
// own line. A failed read counts as not pressed.
bool NRPOLEDUtils::GPIODExtenderAction::checkAction(int, int64_t now) {
    int value;
    try {
        value = line->getValue();
    } catch (const std::exception&) {
        return false;
    }
    return Action::checkAction(value, now);
}

// Starting from the present level means a pin that is already active at start fires nothing until
// it changes.
NRPOLEDUtils::GPIOQueryPinAction::GPIOQueryPinAction(const PinCapabilities& pin)
    : lastValue(pin.getValue() ? 1 : 0), pinRecord(pin) {}

// Reads the pin itself, so the value the caller passes does not matter.
const std::string& NRPOLEDUtils::GPIOQueryPinAction::checkAction(int, int64_t now) {
    int value = pinRecord.getValue() ? 1 : 0;
    if (value == lastValue)
        return EMPTY_STRING;
    printf("Val %d     LastVal: %d\n", value, lastValue);
    const std::string& fired = InputAction::checkAction(value, now);
    // While the pin stays at the new value its action repeats; it settles
    // only once nothing fires for it.
    if (fired.empty())
        lastValue = value;
    return fired;
}

NRPOLEDUtils::NRPOLEDUtils(int type) : displayType(type) {
    clock = GetTime;
    chips.resize(NUMBERED_CHIPS);
    currentStatus = mapping.block();
    // The block is shared with the daemon. Without it a private one takes its place, so the code
    // below needs no null checks and no release request arrives.
    if (!currentStatus) {
        printf("Could not map the display bus block; the daemon cannot borrow the display\n");
        privateBlock = std::make_unique<DisplayBusBlock>();
        currentStatus = privateBlock.get();
    }
    currentStatus->i2cBus = OLEDPage::GetI2CBus();
    // Starts as the display's holder with no request pending, whatever the block held before.
    currentStatus->displayActive = 1;
    currentStatus->releaseRequest = 0;
    capeInfoFile = getNRPMediaDir("/tmp/cape-info.json");
    capeInputsFile = getNRPMediaDir("/tmp/cape-inputs.json");
    gpioInputsFile = getNRPMediaDir("/config/gpio.json");
}

NRPOLEDUtils::~NRPOLEDUtils() {
    // The page is a member and is destroyed with this object, so the current page must not keep
    // pointing to it.
    if (OLEDPage::GetCurrentPage() == statusPage.get())
        OLEDPage::SetCurrentPage(nullptr);
    cleanup();
}

void NRPOLEDUtils::cleanup() {
    // Inputs hold lines of these chips, so they go first. The slots are made again because
    // chipByNumber indexes them without checking the vector's size.
    inputActions.clear();
    chips.clear();
    chips.resize(NUMBERED_CHIPS);
}

// Does not return: the process exits with 1 after SIGINT and with 0 after other signals or when
// there is nothing to run.
void NRPOLEDUtils::run() {
    if (!start(std::make_unique<NRPStatusOLEDPage>()))
        exit(0);
    while (!stopSignal)
        runPass();
    cleanup();
    OLEDPage::displayOff();
    // Cleared after the panel has been switched off, so the block does not report the display idle
    // too early.
    currentStatus->displayActive = 0;
    exit(stopSignal == SIGINT ? 1 : 0);
}

bool NRPOLEDUtils::start(std::unique_ptr<OLEDPage> homePage) {
    // Comes before everything else because the pin may enable the bus that the display and
    // expanders use.
    setupControlPin(capeInfoFile);
    bool polledCape = parseInputActions(capeInputsFile);
    bool polledGPIO = parseInputActionFromGPIO(gpioInputsFile);
    // poll() cannot wake for an input that has to be read, so with such inputs the wait is cut to
    // 100 ms; otherwise it can last a second.
    waitMilliseconds = polledCape || polledGPIO ? 100 : 1000;
    // With neither a display nor an input there is no work for the loop.
    if (inputActions.empty() && displayType == 0)
        return false;
    // Bits 1, 2, 4 and 8 are Up, Down, Back and Enter; all four must be present. This is set
    // before the first page is shown because menus choose their items by it.
    OLEDPage::has4DirectionControls = (inputFlags & 15) == 15;
    statusPage = std::move(homePage);
    OLEDPage::SetCurrentPage(statusPage.get());
    now = clock();
    lastActionTime = now;
    // Zero makes the first pass run an iteration at once.
    lastIterationTime = 0;
    return true;
}

void NRPOLEDUtils::setupControlPin(const std::string& path) {
    Json::Value root;
    if (!loadJson(path, root))
        return;
    // Looking a key up in a value that is neither object nor null is an error in JsonCpp, so the
    // type is checked first.
    const Json::Value& controls = root.isObject() ? root["controls"] : Json::Value::nullSingleton();
    if (controls.isNull())
        return;
    ConfigEntry entry(controls, "cape-info.json", "\"controls\"", LOG_GENERAL);
    controlPin = entry.Text("I2CEnable");
    // A bad entry leaves the name empty, and the later code takes an empty name to mean there is
    // no pin to drive.
    if (!entry.valid())
        controlPin.clear();
    if (controlPin.empty())
        return;
    printf("Using control pin %s\n", controlPin.c_str());
    driveControlPin(true);
}

// Sets the pin up again on each call, so the result does not depend on what was done with it in
// between.
void NRPOLEDUtils::driveControlPin(bool high) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(controlPin);
    pin.configPin("gpio", true);
    pin.setValue(high);
}

// Returns whether an input must be read on each pass. A missing or malformed file gives no inputs
// and is not an error; a bad entry is skipped and the rest still load.
bool NRPOLEDUtils::parseInputActions(const std::string& path) {
    Json::Value root;
    bool polled = false;
    if (loadJson(path, root) && root.isObject() && root["inputs"].isArray()) {
        for (const Json::Value& entry : root["inputs"]) {
            std::unique_ptr<InputAction> input = parseCapeInput(entry, polled);
            if (!input)
                continue;
            // Records which keys exist, so start() can tell whether menus can be fully navigated.
            for (auto& action : input->actions)
                setInputFlag(action->name);
            inputActions.push_back(std::move(input));
        }
    }
    fflush(stdout);
    return polled;
}

// Builds one input in one of three forms: an analog channel with value ranges, a single button on
// a gpio line, or an interrupt line shared by expander buttons. Null means the entry is skipped.
std::unique_ptr<NRPOLEDUtils::InputAction> NRPOLEDUtils::parseCapeInput(const Json::Value& entry, bool& polled) {
    ConfigEntry config(entry, "cape-inputs.json", "an input", LOG_GENERAL);
    auto input = std::make_unique<InputAction>();
    input->mode = config.Text("mode");
    input->pin = config.Text("pin");
    int channel = config.Int("input", -1, 0, 255);
    bool falling = config.Text("edge") == "falling";
    std::string type = config.Text("type");
    std::string chipName = config.Text("chip");
    // All fields are read before valid() is asked, so one check covers them all.
    const Json::Value& actions = config.Array("actions");
    if (!config.valid())
        return nullptr;
    if (input->mode == "ain") {
        // -1 is the default for a missing channel; 0 to 255 are accepted.
        if (channel < 0)
            return nullptr;
        input->file = systemPath("/sys/bus/iio/devices/iio:device0/in_voltage" + std::to_string(channel) + "_raw");
        if (!FileExists(input->file))
            return nullptr;
        // Stays open for the whole run; readInput reads it again from offset 0. If opening fails,
        // the input is kept but gives no values.
        input->fd = open(input->file.c_str(), O_RDONLY | O_CLOEXEC);
        for (const Json::Value& action : actions) {
            ConfigEntry reader(action, "cape-inputs.json", "an analog input's action", LOG_GENERAL);
            std::string name = reader.Text("action");
            int minValue = reader.Int("minValue");
            int maxValue = reader.Int("maxValue");
            // One bad range drops that key only; the channel's other keys still work.
            if (!reader.valid())
                continue;
            printf("Configuring AIN input of type %s  with range %d-%d\n", name.c_str(), minValue, maxValue);
            input->actions.push_back(std::make_unique<InputAction::Action>(name, minValue, maxValue, KEYPAD_REPEAT));
        }
        polled = true;
        return input;
    }
    // Matches the word anywhere, so a mode such as "gpio_pu" is accepted too.
    if (input->mode.find("gpio") == std::string::npos)
        return nullptr;

    const PinCapabilities& pin = PinCapabilities::getPinByName(input->pin);
    if (!pin.ptr()) {
        printf("Unknown input pin %s\n", input->pin.c_str());
        return nullptr;
    }
    pin.configPin(input->mode, false);
    input->gpioChip = pin.gpioChip;
    input->gpioLine = pin.gpioLine;
    input->kernelGpio = pin.kernelGpio;
    // Must succeed before an action is added: without events the input would have nothing to
    // report.
    if (!requestLineEvents(*input, falling ? GPIOLines::Edge::Falling : GPIOLines::Edge::Rising, false))
        return nullptr;

    if (type != "gpiod") {
        printf("Configuring pin %s as input of type %s   (mode: %s, gpio: %d)\n", input->pin.c_str(), type.c_str(),
               input->mode.c_str(), input->kernelGpio);
        // The action matches the level after the edge: 0 for a falling edge, 1 for a rising one.
        int level = falling ? 0 : 1;
        input->actions.push_back(std::make_unique<InputAction::Action>(type, level, level, BUTTON_REPEAT));
        return input;
    }
    GPIOLines::Chip* chip = getChip(chipName);
    // The input is kept without actions, so its events are still read but lead to nothing.
    if (!chip) {
        printf("Could not find gpio chip for %s\n", chipName.c_str());
        return input;
    }
    // Each expander button becomes an action on this one input. When the interrupt line fires they
    // are asked in file order, and the first whose line reads 0 acts.
    for (const Json::Value& action : actions) {
        ConfigEntry reader(action, "cape-inputs.json", "an expander button", LOG_GENERAL);
        int offset = reader.Int("line", -1, 0);
        std::string name = reader.Text("action");
        // An offset beyond the chip's last line is skipped before the line is asked for.
        if (!reader.valid() || offset < 0 || static_cast<unsigned>(offset) >= chip->lineCount())
            continue;
        try {
            std::unique_ptr<GPIOLines::Line> line = chip->line(offset);
            line->requestInput(CONSUMER);
            printf("Configuring pin %s as input of type %s   (chip: %s, gpio: %d)\n", input->pin.c_str(),
                   name.c_str(), chipName.c_str(), offset);
            input->actions.push_back(std::make_unique<GPIODExtenderAction>(name, std::move(line)));
        } catch (const std::exception&) {
            printf("Could not config line as input\n");
        }
    }
    return input;
}

// Gives `input` its line and event descriptor, or leaves it without a line and returns false.
// `detailedMessages` changes only the text printed.
bool NRPOLEDUtils::requestLineEvents(InputAction& input, GPIOLines::Edge edge, bool detailedMessages) {
    GPIOLines::Chip* chip = chipByNumber(input.gpioChip);
    if (!chip) {
        printf("Could not open gpio chip %d for pin %s\n", input.gpioChip, input.pin.c_str());
        return false;
    }
    try {
        input.line = chip->line(input.gpioLine);
        // Claimed once as an input so the line is in input mode before its
        // events are asked for.
        input.line->requestInput(CONSUMER);
        // Given back at once, because a line that is already held cannot be requested again for
        // events.
        input.line->release();
    } catch (const std::exception&) {
        if (detailedMessages) {
            const PinCapabilities& pin = PinCapabilities::getPinByName(input.pin);
            printf("Could not config line as input.  Line %d    Offset: %d   Value:%d\n", input.gpioLine,
                   input.gpioLine, pin.getValue() ? 1 : 0);
        } else {
            printf("Could not config line as input\n");
        }
        input.line.reset();
        return false;
    }
    try {
        input.line->requestEvents(CONSUMER, edge);
        // Belongs to the line and is valid only while the line is held.
        input.fd = input.line->eventDescriptor();
    } catch (const std::exception&) {
        if (detailedMessages)
            printf("Could not config line edge for line %d\n", input.gpioLine);
        else
            printf("Could not config line edge\n");
        input.line.reset();
        return false;
    }
    return true;
}

// Reads the user's pin list. A pin counts only when it is enabled and at least one of its edges
// carries the navigation command; pins set up for other commands are left alone.
bool NRPOLEDUtils::parseInputActionFromGPIO(const std::string& path) {
    Json::Value root;
    bool polled = false;
    if (!loadJson(path, root) || !root.isArray())
        return false;
    for (const Json::Value& entry : root) {
        ConfigEntry config(entry, "gpio.json", "a pin", LOG_GENERAL);
        bool enabled = config.Int("enabled", 0, 0, 1) == 1;
        std::string mode = config.Text("mode", "gpio");
        std::string pin = config.Text("pin");
        if (!config.valid() || !enabled)
            continue;
        if (mode.empty())
            mode = "gpio";
        std::string edge, risingAction, fallingAction;
        // True means this edge must be watched. The action can still be empty, when the first
        // argument is missing or no text, and then no action is added for it.
        auto navigation = [&entry](const char* key, std::string& action) {
            const Json::Value& command = entry[key];
            if (!command.isObject())
                return false;
            ConfigEntry reader(command, "gpio.json", std::string("a pin's \"") + key + "\"", LOG_GENERAL);
            std::string name = reader.Text("command");
            const Json::Value& args = reader.Array("args");
            if (!reader.valid() || name != "OLED Navigation")
                return false;
            action = !args.empty() && args[0].isString() ? args[0].asString() : "";
            return true;
        };
        if (navigation("falling", fallingAction))
            edge = "falling";
        // With commands on both edges "falling" turns into "both"; with a rising command alone the
        // result is "rising".
        if (navigation("rising", risingAction))
            edge = edge == "falling" ? "both" : "rising";
        if (edge.empty())
            continue;
        std::unique_ptr<InputAction> input = configureGPIOPin(pin, mode, edge);
        if (!input)
            continue;
        // A rising edge leaves the pin at 1 and a falling one at 0, so the level alone tells the
        // two actions of one pin apart.
        auto addAction = [&](const std::string& name, int level) {
            printf("Configuring pin %s as input of type %s   (mode: %s, gpio: %d,  file: %d)\n", pin.c_str(),
                   name.c_str(), mode.c_str(), input->kernelGpio, input->fd);
            input->actions.push_back(std::make_unique<InputAction::Action>(name, level, level, BUTTON_REPEAT));
            setInputFlag(name);
        };
        if (!risingAction.empty())
            addAction(risingAction, 1);
        if (!fallingAction.empty())
            addAction(fallingAction, 0);
        // No descriptor means poll() cannot report this pin, so start() has to choose the short
        // wait.
        if (input->fd == -1)
            polled = true;
        inputActions.push_back(std::move(input));
    }
    fflush(stdout);
    return polled;
}

// Takes one of two routes by pin type: a registry-held pin gets an input that compares levels,
// another pin gets a line with edge events. Null when the pin is unknown or its line cannot be
// had.
std::unique_ptr<NRPOLEDUtils::InputAction> NRPOLEDUtils::configureGPIOPin(const std::string& pinName,
                                                                         const std::string& mode,
                                                                         const std::string& edge) {
    const PinCapabilities& pin = PinCapabilities::getPinByName(pinName);
    if (!pin.ptr()) {
        printf("Unknown input pin %s\n", pinName.c_str());
        return nullptr;
    }
    pin.configPin(mode, false);
    std::unique_ptr<InputAction> input;
    if (isGPIODPin(pin)) {
        // The registry holds this line itself: it is read, not waited on.
        input = std::make_unique<GPIOQueryPinAction>(pin);
    } else {
        input = std::make_unique<InputAction>();
    }
    input->pin = pinName;
    input->mode = mode;
    input->gpioChip = pin.gpioChip;
    input->gpioLine = pin.gpioLine;
    input->kernelGpio = pin.kernelGpio;
    // The pin fields are filled in for messages, but no line is requested, so the input keeps no
    // descriptor and is read on each pass.
    if (isGPIODPin(pin))
        return input;
    GPIOLines::Edge lineEdge = edge == "falling" ? GPIOLines::Edge::Falling
                               : edge == "rising" ? GPIOLines::Edge::Rising
                                                  : GPIOLines::Edge::Both;
    if (!requestLineEvents(*input, lineEdge, true))
        return nullptr;
    return input;
}

// Opens a chip on first use and keeps it in its slot for the inputs that share it. A failure
// leaves the slot empty, so a later call tries again.
GPIOLines::Chip* NRPOLEDUtils::chipByNumber(int number) {
    if (number < 0 || number >= NUMBERED_CHIPS)
        return nullptr;
    if (!chips[number]) {
        try {
            chips[number] = GPIOLines::provider().openByNumber(number);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    return chips[number].get();
}

GPIOLines::Chip* NRPOLEDUtils::getChip(const std::string& name) {
    // Looks through the numbered slots as well, so a chip already opened by number is reused when
    // its label or name matches.
    for (auto& chip : chips)
        if (chip && (chip->label() == name || chip->name() == name))
            return chip.get();
    try {
        // Added behind the numbered slots, so their indexes stay right. Earlier chip pointers stay
        // valid, because growing the vector moves the owning pointers and not the chips.
        chips.push_back(GPIOLines::provider().openByLookup(name));
    } catch (const std::exception&) {
        return nullptr;
    }
    return chips.back().get();
}

// "Test/Down" sets 16 and 2, so it also counts as Down. Other names set nothing, though their
// actions are still delivered.
void NRPOLEDUtils::setInputFlag(const std::string& action) {
    if (action == "Up")
        inputFlags |= 1;
    else if (action == "Down")
        inputFlags |= 2;
    else if (action == "Back")
        inputFlags |= 4;
    else if (action == "Enter")
        inputFlags |= 8;
    else if (action == "Test")
        inputFlags |= 16;
    else if (action == "Test/Down")
        inputFlags |= 16 | 2;
}

void NRPOLEDUtils::makeStatusPageCurrent() {
    if (OLEDPage::GetCurrentPage() != statusPage.get())
        OLEDPage::SetCurrentPage(statusPage.get());
}

// One turn of the loop: settle who holds the bus, run the page's iteration, wait for input,
// deliver what arrived, then blank an idle panel.
void NRPOLEDUtils::runPass() {
    DisplayBusBlock& block = *currentStatus;
    // oledForcedOff remembers that the request was already served, so each change of
    // releaseRequest is handled once.
    if (!OLEDPage::oledForcedOff && block.releaseRequest != 0) {
        // The panel is switched off while the bus still works; once the control pin is low the
        // command might not reach it.
        if (block.displayActive != 0 && OLEDPage::GetOLEDType() != OLEDPage::OLEDType::NONE)
            OLEDPage::displayOff();
        if (!controlPin.empty()) {
            printf("Disabling I2C Bus via pin: %s\n", controlPin.c_str());
            driveControlPin(false);
        }
        // Cleared only after the panel and the pin are done, since this is what shows the daemon
        // that the display is released.
        block.displayActive = 0;
        OLEDPage::oledForcedOff = true;
        OLEDPage::SetCurrentPage(statusPage.get());
    } else if (OLEDPage::oledForcedOff && block.releaseRequest == 0) {
        if (!controlPin.empty()) {
            printf("Re-enabling I2C Bus via pin: %s\n", controlPin.c_str());
            // The bus has to be enabled again before the status page is shown and draws through
            // it.
            driveControlPin(true);
        }
        block.displayActive = 1;
        OLEDPage::oledForcedOff = false;
        OLEDPage::SetCurrentPage(statusPage.get());
        // Time spent under the daemon does not count as idle; without this the panel could blank
        // right after it returns.
        lastActionTime = clock();
    }

    // `now` dates from the end of the last wait. Setting lastIterationTime to 0 elsewhere makes
    // the next pass run an iteration without waiting out the interval.
    if (now > lastIterationTime + ITERATION_INTERVAL) {
        bool on = block.displayActive != 0;
        OLEDPage* page = OLEDPage::GetCurrentPage();
        // A page that returns true counts as activity and postpones blanking. It may also change
        // `on`, which is written back to the block.
        if (page && page->doIteration(on))
            lastActionTime = clock();
        block.displayActive = on ? 1 : 0;
        lastIterationTime = now;
    }

    if (inputActions.empty()) {
        // Nothing to read: a signal cuts the sleep short.
        usleep(1000000);
        now = clock();
        // Skips the blanking below: with no inputs, no key press could wake the panel again.
        return;
    }

    std::vector<pollfd> pollSet;
    for (auto& input : inputActions) {
        // Reset on each pass, because an index is valid only for the poll set built in that same
        // pass.
        input->pollIndex = -1;
        // Analog files and inputs without a descriptor are left out; readInput reads them whether
        // or not poll() reports anything.
        if (input->mode == "ain" || input->fd < 0)
            continue;
        input->pollIndex = pollSet.size();
        pollSet.push_back({ input->fd, POLLIN | POLLPRI, 0 });
    }
    if (pollSet.empty())
        usleep(100000);
    else
        poll(pollSet.data(), pollSet.size(), waitMilliseconds);
    // Taken after the wait, so repeat times and debouncing use the moment the input arrived.
    now = clock();
    // A signal may have ended the wait; the loop then stops without acting on input.
    if (stopSignal)
        return;

    std::vector<short> pollEvents;
    for (const pollfd& entry : pollSet)
        pollEvents.push_back(entry.revents);
    for (auto& input : inputActions) {
        const std::string& action = readInput(*input, pollEvents);
        if (!action.empty())
            deliver(action);
    }

    // Goes back to the status page first, so a key press later wakes the panel there and not in a
    // submenu.
    if (now > lastActionTime + BLANKING_DELAY) {
        makeStatusPageCurrent();
        OLEDPage::displayOff();
        block.displayActive = 0;
    }
}

const std::string& NRPOLEDUtils::readInput(InputAction& input, const std::vector<short>& pollEvents) {
    if (input.mode == "ain") {
        char text[256];
        // Reading at offset 0 makes the kernel produce a fresh value without reopening the file.
        // One byte is kept free for the terminator.
        ssize_t length = input.fd >= 0 ? pread(input.fd, text, sizeof(text) - 1, 0) : -1;
        if (length <= 0)
            return EMPTY_STRING;
        text[length] = 0;
        return input.checkAction(atoi(text), now);
    }
    // Inputs of this kind read their own pin, so the 0 is only a filler.
    if (input.fd == -1)
        return input.checkAction(0, now);
    // Reading is allowed only after poll() reported something, since waiting for an event could
    // block the loop.
    if (input.pollIndex < 0 || pollEvents[input.pollIndex] == 0)
        return EMPTY_STRING;
    int value;
    try {
        // Takes the event off the queue; left there, it would make the next poll() return at once.
        value = input.line->readEvent();
    } catch (const std::exception&) {
        return EMPTY_STRING;
    }
    return input.checkAction(value, now);
}

// Decides in order: wake a dark panel, drop keys while the daemon has the bus, drop contact
// bounce, and only then hand the action to the page.
void NRPOLEDUtils::deliver(const std::string& action) {
    DisplayBusBlock& block = *currentStatus;
    if (block.displayActive == 0 && block.releaseRequest == 0) {
        // The press only wakes the panel.
        block.displayActive = 1;
        makeStatusPageCurrent();
        lastIterationTime = 0;
        // Also starts the debounce time, so a bounce of the waking press does not reach the page.
        lastActionTime = now;
        return;
    }
    // While the daemon holds the bus only the test pattern keys still work.
    if (block.displayActive == 0 && action != "Test" && action != "Test/Down")
        return;
    // Measured from the last activity of any key, so two different keys within 70000 also count as
    // one press.
    if (now - lastActionTime <= DEBOUNCE)
        return;
    printf("Action: %s\n", action.c_str());
    if (OLEDPage* page = OLEDPage::GetCurrentPage())
        page->doAction(action);
    // Lets the page refresh on the next pass, so the effect of the key shows without delay.
    lastIterationTime = 0;
    lastActionTime = now;
}
