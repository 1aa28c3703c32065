// libFuzzer target for the sequence reader: any bytes, opened as a file and
// read frame by frame, must give frames or clear errors, never a crash, a hang
// or a read outside what was allocated. Built with -DNRP_FUZZ=ON (clang).

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fseq/FSEQFile.h"
#include "log.h"

namespace {

// The bytes go into an in-memory file, reached by path as users' files are.
std::string memoryFilePath() {
    static int fd = memfd_create("fseq-fuzz", 0);
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every message is formatted, then dropped: formatting is exercised too.
    SetLogFile("");
    SetLogLevel("excess");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = memoryFilePath();
    FILE* out = fopen(path.c_str(), "w");
    if (!out)
        return 0;
    fwrite(data, 1, size, out);
    fclose(out);

    std::unique_ptr<FSEQFile> file = FSEQFile::openFSEQFile(path);
    if (!file)
        return 0;
    file->getMediaFilename();
    uint32_t maxChannel = file->getMaxChannel();
    (void)maxChannel;

    // Two ranges, the way the daemon asks for its outputs' channels.
    file->prepareRead({ { 0, 512 }, { 600, 4096 } }, 0);
    static std::vector<uint8_t> buffer(8192);
    uint32_t frames = std::min<uint32_t>(file->seqNumFrames, 48);
    std::vector<uint32_t> wanted;
    for (uint32_t f = 0; f < frames; ++f)
        wanted.push_back(f);
    // A jump to the end and back, as seeking does.
    if (file->seqNumFrames > 0) {
        wanted.push_back(file->seqNumFrames - 1);
        wanted.push_back(file->seqNumFrames / 2);
        wanted.push_back(file->seqNumFrames);
    }
    for (uint32_t f : wanted) {
        std::unique_ptr<FSEQFile::FrameData> frame = file->getFrame(f);
        if (frame)
            frame->readFrame(buffer.data(), uint32_t(buffer.size()));
    }
    return 0;
}
