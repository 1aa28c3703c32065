#pragma once
// Effects: short sequence files laid over the channel buffer independently of
// the running sequence, up to 100 at once, each with its own frame counter.

#include <memory>
#include <string>

namespace Json {
class Value;
}
class FSEQFile;

constexpr int MAX_EFFECTS = 100;

// Starts "<media>/effects/<name>.eseq". A `startChannel` (1-based) other than
// 0 moves the file's first model range there. The effect id, or -1 (logged).
int StartEffect(const std::string& effectName, int startChannel, int loop = 0, bool background = false);
// Plays "<media>/sequences/<name>.fseq" as an effect over the channels it holds.
int StartFSEQAsEffect(const std::string& sequenceName, int loop = 0, bool background = false);
// Starts an open reader as an effect; the reader is gone when this returns -1.
int StartEffect(std::unique_ptr<FSEQFile> reader, const std::string& effectName, int loop = 0,
                bool background = false);

// 1 when that effect was stopped, 0 when there is none of that id.
int StopEffect(int effectID);
// Stops every effect whose name equals, or matches as a shell pattern, one of
// the comma-separated parts of `names` ("/" is matched only by "/"); always 1.
int StopEffect(const std::string& names);
void StopAllEffects();

// Non-zero while an effect runs or channels of stopped ones wait to be cleared.
int IsEffectRunning();
// Lays the next frame of every running effect over the channel buffer; on the
// output thread while it composes. 1 when the buffer changed.
int OverlayEffects(char* channelData);

// `prefix` then ";<id>,<name>" per running effect and "\n", in a malloc'ed
// text the caller frees; returns its length.
int GetRunningEffects(const char* prefix, char** result);
// [{"id": slot, "name": name}, ...] in id order.
Json::Value GetRunningEffectsJson();
// The first empty slot, or -1.
int GetNextEffectID();

// Starts the background effect when one exists; always 1.
int InitEffects();
// Effects need nothing released at shutdown.
void CloseEffects();
