// The SPI daughterboard output. The board is not driven yet: the table
// answers "not configured", so the set-up never opens it.

#include "channeloutput/DXQ.h"

#include "log.h"

static int DXQ_MaxChannels(void* privateData) {
    return DXQ_MAX_CHANNELS;
}

static int DXQ_Open(const char* config, void** privateData) {
    return 0;
}

static int DXQ_Close(void* privateData) {
    return 0;
}

static int DXQ_IsConfigured() {
    LogDebug(LOG_CHANNELOUT, "DXQ_IsConfigured()\n");
    return 0;
}

static int DXQ_IsActive(void* privateData) {
    return 0;
}

static int DXQ_SendData(void* privateData, const char* channelData, int channelCount) {
    return 0;
}

static int DXQ_StartOutputThread(void* privateData) {
    return -1;
}

static int DXQ_StopOutputThread(void* privateData) {
    return -1;
}

const ChannelOutputFunctions DXQOutput = {
    DXQ_MaxChannels, DXQ_Open,     DXQ_Close, DXQ_IsConfigured, DXQ_IsActive, DXQ_SendData, DXQ_StartOutputThread,
    DXQ_StopOutputThread,
};
