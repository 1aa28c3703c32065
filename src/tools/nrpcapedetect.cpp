// Run at boot before the daemon: detects the attached cape and applies it,
// leaving its files in the media directory's tmp folder.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "log.h"
#include "settings.h"
#include "util/CapeUtils.h"
#include "util/SafeFiles.h"

int main(int, char**) {
    SetLogFile("stderr", false);
    std::string tmp = getNRPMediaDir("/tmp");
    // Cape files of an earlier boot must not outlive this detection.
    if (!removeEntriesOf(tmp))
        printf("Not cleaning %s: it is no folder of its own\n", tmp.c_str());
    int found = 0;
    try {
        found = CapeUtils::INSTANCE.initCape(false);
    } catch (const std::runtime_error& error) {
        printf("%s\n", error.what());
        return 1;
    }
    fflush(stdout);
    if (!found)
        exit(-1);
    return 0;
}
