#pragma once
// The front panel's inputs and main loop: buttons on gpio lines, buttons
// behind a gpio expander, an analog keypad, and the hand-over of the
// display's I2C bus to the daemon through the shared "nrpoled" block.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "oled/GPIOLines.h"
#include "util/DisplayBus.h"

namespace Json {
class Value;
}
class OLEDPage;
class PinCapabilities;

class NRPOLEDUtils {
public:
    // One configured input and the actions it can fire.
    class InputAction {
    public:
        // An action name and the input values that fire it; a value that
        // stays in range fires it again every `repeatInterval`.
        class Action {
        public:
            Action(const std::string& name, int32_t minValue, int32_t maxValue, int64_t repeatInterval);
            virtual ~Action() = default;
            // `now` in microseconds.
            virtual bool checkAction(int value, int64_t now);

            std::string name;
            int32_t minValue;
            int32_t maxValue;
            int64_t repeatInterval;
            int64_t nextTime = 0;
        };

        virtual ~InputAction();
        // The name of the first action that fires, or an empty name.
        virtual const std::string& checkAction(int value, int64_t now);

        std::string pin;
        std::string mode;
        std::string file;
        // Descriptor to wait on; -1 when the input is polled.
        int fd = -1;
        // Position of `fd` in the current pass's poll set.
        int pollIndex = -1;
        std::vector<std::unique_ptr<Action>> actions;
        std::unique_ptr<GPIOLines::Line> line;
        // For messages only.
        int gpioChip = -1;
        int gpioLine = -1;
        int kernelGpio = -1;
    };

    // One button on a line of a gpio expander chip: reads the line itself.
    class GPIODExtenderAction : public InputAction::Action {
    public:
        GPIODExtenderAction(const std::string& name, std::unique_ptr<GPIOLines::Line> line);
        ~GPIODExtenderAction() override;
        bool checkAction(int value, int64_t now) override;

        std::unique_ptr<GPIOLines::Line> line;
    };

    // A pin the registry drives itself (a chip line it requested): polled
    // each pass, acting while its value differs from the one last settled.
    class GPIOQueryPinAction : public InputAction {
    public:
        explicit GPIOQueryPinAction(const PinCapabilities& pin);
        const std::string& checkAction(int value, int64_t now) override;

        int lastValue;
        const PinCapabilities& pinRecord;
    };

    explicit NRPOLEDUtils(int displayType);
    ~NRPOLEDUtils();
    NRPOLEDUtils(const NRPOLEDUtils&) = delete;
    NRPOLEDUtils& operator=(const NRPOLEDUtils&) = delete;

    // Start-up and the main loop; never returns (the program exits from it
    // when it has nothing to show or read, or when a signal asks it to).
    [[noreturn]] void run();
    // Deletes the inputs and closes the chips.
    void cleanup();

    // The start-up steps of run with `homePage` as the status page: false
    // when there is neither a display nor an input (the program ends).
    bool start(std::unique_ptr<OLEDPage> homePage);
    // One pass of the main loop.
    void runPass();
    // Set when SIGINT or SIGTERM arrived; the loop then ends the program.
    static volatile int stopSignal;

    // Microseconds; a test's clock in place of the system's.
    std::function<int64_t()> clock;

    const std::vector<std::unique_ptr<InputAction>>& inputs() const { return inputActions; }
    unsigned getInputFlags() const { return inputFlags; }
    DisplayBusBlock& busBlock() { return *currentStatus; }

    // Where start-up finds the cape's control pin and inputs and the GPIO
    // inputs' file.
    std::string capeInfoFile;
    std::string capeInputsFile;
    std::string gpioInputsFile;

private:
    void setupControlPin(const std::string& path);
    bool parseInputActions(const std::string& path);
    bool parseInputActionFromGPIO(const std::string& path);
    std::unique_ptr<InputAction> parseCapeInput(const Json::Value& entry, bool& polled);
    std::unique_ptr<InputAction> configureGPIOPin(const std::string& pin, const std::string& mode,
                                                  const std::string& edge);
    // Requests the line of `input` as an input once, then for edge events;
    // false when either request fails (the input is then polled).
    bool requestLineEvents(InputAction& input, GPIOLines::Edge edge, bool detailedMessages);
    GPIOLines::Chip* chipByNumber(int number);
    GPIOLines::Chip* getChip(const std::string& name);
    void setInputFlag(const std::string& action);
    void driveControlPin(bool high);
    void makeStatusPageCurrent();
    const std::string& readInput(InputAction& input, const std::vector<short>& pollEvents);
    void deliver(const std::string& action);

    // Numbered chips 0-9 in their slots; chips found by label or name after them.
    std::vector<std::unique_ptr<GPIOLines::Chip>> chips;
    int displayType;
    std::unique_ptr<OLEDPage> statusPage;
    std::vector<std::unique_ptr<InputAction>> inputActions;
    unsigned inputFlags = 0;

    std::string controlPin;
    DisplayBusMapping mapping;
    // Stands in when the shared block cannot be had: the panel still works.
    std::unique_ptr<DisplayBusBlock> privateBlock;
    DisplayBusBlock* currentStatus = nullptr;

    int waitMilliseconds = 1000;
    int64_t now = 0;
    int64_t lastActionTime = 0;
    int64_t lastIterationTime = 0;
};
