// The sensor registry. No sensor kind is known yet, so it stays empty.

#include "util/Sensors.h"

Sensors Sensors::INSTANCE;

Sensors::Sensors() {
}

Sensors::~Sensors() {
}

void Sensors::Init() {
}

void Sensors::addSensors(const Json::Value& sensors) {
}

void Sensors::Close() {
}
