// The configured channel outputs. None are configured yet.

#include "channeloutput/ChannelOutputSetup.h"

int InitializeChannelOutputs() {
    return 1;
}

void CloseChannelOutputs() {
}
