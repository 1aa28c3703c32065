// The network input bridge. No socket is opened yet, so nothing is added to
// the main loop's map.

#include "e131bridge.h"

void Bridge_Initialize(std::map<int, std::function<bool(int)>>& callbacks) {
}

void Bridge_Shutdown() {
}
