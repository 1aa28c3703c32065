#pragma once
// The running sequence: owner of the one channel buffer in which every output
// frame is composed, of blanking, and of the data the network bridge hands in.

class Sequence {
public:
    Sequence();
    ~Sequence();

    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // Blanks every output range (and remote players when this one leads) and
    // gets the blank frame onto the outputs.
    void SendBlankingData();
    // 1 while bridge data is held for at least one channel range, else 0.
    int hasBridgeData();
};

// The one sequence, created and deleted by the daemon's main.
extern Sequence* sequence;
