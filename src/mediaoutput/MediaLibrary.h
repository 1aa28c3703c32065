#pragma once
// What the units of the media library give its registration (MediaLibrary.cpp).

#include <string>

class MediaDetails;
class VLCOutput;
class VLCPlayback;

VLCPlayback* CreateVLCPlayback(VLCOutput* owner, const std::string& path);

// The SDL output's video overlay and SDL's event queue.
bool SDLIsOverlayingVideo();
void SDLProcessVideoOverlay(unsigned int mediaMS);
void SDLDrainEvents();

// Clears `details` and fills them from the file's tags with TagLib.
void ReadTags(const std::string& path, MediaDetails& details);
