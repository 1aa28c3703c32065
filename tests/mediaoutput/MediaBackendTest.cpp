// Tests of loading the media back ends: a program that does not link the
// media library maps none of the codecs until media is first used, and then
// finds the library beside nrpcore. Each runs in a fresh process of this
// program, as whatever ran before in this one may have loaded media.

#include "mediaoutput/MediaBackend.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mediaoutput/SDLOut.h"

namespace {

// Whether a library whose file name starts with `name` is mapped.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find("/" + name) != std::string::npos;
}

} // namespace

TEST(MediaBackendTest, CodecsAreMappedOnlyOnceMediaIsFirstUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string steps;
            auto note = [&](const char* step, bool holds) { steps += std::string(step) + (holds ? "+" : "-") + " "; };
            note("fresh", !mapped("libavformat") && !mapped("libnrpmedia") && !LoadedMediaBackend());
            // What the output thread and the main loop ask on every pass loads nothing.
            note("overlay", !SDLOutput::IsOverlayingVideo() && SDLOutput::ProcessVideoOverlay(1000) == 0);
            DrainMediaEvents();
            note("idle", !mapped("libavformat") && !LoadedMediaBackend());
            MediaBackend* backend = GetMediaBackend();
            note("loaded", backend && mapped("libnrpmedia.so") && mapped("libavformat") && mapped("libvlc"));
            note("same", backend && LoadedMediaBackend() == backend && GetMediaBackend() == backend);
            fprintf(stderr, "%s\n", steps.c_str());
            fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "fresh\\+ overlay\\+ idle\\+ loaded\\+ same\\+");
}
