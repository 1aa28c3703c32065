#pragma once
// The network input bridge: E1.31, Art-Net and DDP data received for the
// configured input universes, handed to the sequence as bridge data.

#include <functional>
#include <map>

// Opens the bridge's sockets and adds their callbacks to the main loop's
// descriptor map; a callback returns true when a frame should go out at once.
void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks);
// Closes the sockets that Bridge_Initialize opened.
void Bridge_Shutdown();
