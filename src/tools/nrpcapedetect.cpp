// Run at boot before the daemon: detects the attached cape and applies it,
// leaving its files in the media directory's tmp folder.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common.h"
#include "log.h"
#include "settings.h"
#include "util/CapeUtils.h"
#include "util/SafeFiles.h"

namespace {

void Usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [-h|--help]\n"
            "\n"
            "Detects the attached cape and applies it: clears the media directory's tmp\n"
            "folder, unpacks the cape's files there, and edits the settings, the boot\n"
            "configuration (restarting the machine once when it changed), kernel modules\n"
            "and default configuration files as the cape describes. Run at boot, as root,\n"
            "before nrpd.\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print this text and do nothing else\n"
            "\n"
            "Environment:\n"
            "  NRP_SYSTEM_ROOT  Root of a simulated board's system files (/sys, /proc,\n"
            "                   /boot, /opt/nrp-vendor and the like); unset means \"/\"\n"
            "\n"
            "The media directory is the one named in <installation root>/www/media_root.txt\n"
            "(/home/nrp/media by default).\n"
            "\n"
            "Exit status: 0 when a cape was found and applied, 1 when the detection failed\n"
            "or some of its files could not be written, 2 for a wrong command line, 255\n"
            "when there is no cape.\n",
            program);
}

int Detect() {
    SetLogFile("stderr", false);
    std::string tmp = getNRPMediaDir("/tmp");
    // Cape files of an earlier boot must not outlive this detection.
    if (!removeEntriesOf(tmp))
        printf("Not cleaning %s: it is no folder of its own\n", tmp.c_str());
    int found = CapeUtils::INSTANCE.initCape(false);
    int failures = CapeUtils::INSTANCE.failedWrites();
    fflush(stdout);
    if (!found)
        exit(-1);
    if (failures > 0) {
        fprintf(stderr, "%d of the cape's files could not be written\n", failures);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The detection changes the system: nothing runs for a command line it does not know.
    if (std::optional<int> status = HelpOnlyCommandLine(argc, argv, "nrpcapedetect", Usage))
        return *status;
    // A cape image is outside input: whatever it makes go wrong ends the run
    // with a line and a status, never an abort.
    try {
        return Detect();
    } catch (const std::exception& error) {
        fflush(stdout);
        fprintf(stderr, "Cape detection failed: %s\n", error.what());
    } catch (...) {
        fflush(stdout);
        fprintf(stderr, "Cape detection failed\n");
    }
    return 1;
}
