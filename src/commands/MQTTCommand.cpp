// The command "MQTT", registered by the MQTT client once it is initialised.

#include "commands/MQTTCommand.h"

#include "mqtt.h"

MQTTCommand::MQTTCommand() : Command("MQTT") {
    args.emplace_back("topic", "string", "Topic");
    args.emplace_back("message", "string", "Message");
    args.push_back(Arg("retain", "bool", "Retain", "", "false"));
}

std::unique_ptr<Command::Result> MQTTCommand::run(const std::vector<std::string>& args) {
    // Topic and message are required because both are indexed below; retain may be left off.
    if (args.size() < 2)
        return std::make_unique<ErrorResult>("MQTT Requires two arguments", "text/plain");
    // The client pointer can be null. Then nothing is published and the answer is still "OK", as
    // after a publish.
    if (mqtt)
        mqtt->PublishRaw(args[0], args[1], IsTrueArg(args, 2), 1);
    return std::make_unique<Result>("OK", "text/plain");
}
