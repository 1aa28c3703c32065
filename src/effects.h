#pragma once
// Effects: short sequence files laid over the channel buffer independently of
// the running sequence, up to 100 at once.

// Starts the background effect when one exists; always 1.
int InitEffects();
// Effects need nothing released at shutdown.
void CloseEffects();
