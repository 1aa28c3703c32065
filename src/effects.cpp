// Effects laid over the channel buffer. No effect is started yet.

#include "effects.h"

int InitEffects() {
    return 1;
}

void CloseEffects() {
}

int IsEffectRunning() {
    return 0;
}

int OverlayEffects(char* channelData) {
    return 0;
}
