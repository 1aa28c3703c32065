// Effects laid over the channel buffer. No effect is started yet.

#include "effects.h"

int InitEffects() {
    return 1;
}

void CloseEffects() {
}
