#pragma once
// Effects: short sequence files laid over the channel buffer independently of
// the running sequence, up to 100 at once.

// Starts the background effect when one exists; always 1.
int InitEffects();
// Effects need nothing released at shutdown.
void CloseEffects();
// Non-zero while an effect runs (or channels of stopped ones wait to be cleared).
int IsEffectRunning();
// Lays the next frame of every running effect over the channel buffer.
int OverlayEffects(char* channelData);
