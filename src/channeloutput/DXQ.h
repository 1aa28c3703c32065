#pragma once
// The product family's SPI daughterboard output, reached by the channel-output
// set-up through a table of plain functions rather than a plug-in.

#include "channeloutput/ChannelOutputSetup.h"

// Channels the board takes in one frame.
#define DXQ_MAX_CHANNELS 32768

extern const ChannelOutputFunctions DXQOutput;
