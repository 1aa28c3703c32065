#pragma once
// The configured channel outputs: built once at start from the media
// directory's configuration files, closed once at shutdown.

// Builds the output list and the channel ranges they need; always 1.
int InitializeChannelOutputs();
// Closes and deletes every configured output.
void CloseChannelOutputs();
