#pragma once
// The command "MQTT": publishes one message on any broker topic, used
// unchanged (not under the player's base topic).

#include "commands/Commands.h"

class MQTTCommand : public Command {
public:
    MQTTCommand();

    // topic, message[, retain ("true" or "1")]; answers "OK" whatever the
    // publish gave, since the client logs its own failures.
    std::unique_ptr<Result> run(const std::vector<std::string>& args) override;
};
