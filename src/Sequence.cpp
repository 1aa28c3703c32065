// The running sequence and its channel buffer. Nothing is played or bridged
// yet, so there is nothing to blank and no bridge data.

#include "Sequence.h"

Sequence* sequence = nullptr;

Sequence::Sequence() {
}

Sequence::~Sequence() {
}

void Sequence::SendBlankingData() {
}

int Sequence::hasBridgeData() {
    return 0;
}
