// Loads the media library beside nrpcore on first use and forwards the SDL
// output's overlay calls, which the output thread makes on every frame, to
// it once it is there.

#include "mediaoutput/MediaBackend.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "log.h"
#include "mediaoutput/SDLOut.h"

namespace {

const char* const MEDIA_LIBRARY = "libnrpmedia.so";

std::atomic<MediaBackend*> registeredBackend{ nullptr };
std::once_flag loadOnce;

// The folder nrpcore was loaded from; empty when the loader cannot say.
std::string coreFolder() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&coreFolder), &info) || !info.dli_fname)
        return "";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

void loadMediaLibrary() {
    // The library beside nrpcore, not one from the loader's search path: an
    // installation root carries its own, and a dlopen wrapped by a sanitizer
    // would not see nrpcore's run path anyway.
    std::string folder = coreFolder();
    std::string path = folder.empty() ? MEDIA_LIBRARY : folder + "/" + MEDIA_LIBRARY;
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        const char* error = dlerror();
        LogErr(LOG_MEDIAOUT, "Media playback is unavailable, cannot load %s: %s\n", path.c_str(),
               error ? error : "unknown error");
        return;
    }
    // Never closed: outputs, threads and exit handlers of the library live
    // as long as the process.
    if (!registeredBackend.load())
        LogErr(LOG_MEDIAOUT, "Media playback is unavailable, %s registered no media back ends\n", path.c_str());
}

} // namespace

void RegisterMediaBackend(MediaBackend* backend) {
    registeredBackend.store(backend);
}

MediaBackend* GetMediaBackend() {
    if (MediaBackend* backend = registeredBackend.load())
        return backend;
    std::call_once(loadOnce, loadMediaLibrary);
    return registeredBackend.load();
}

MediaBackend* LoadedMediaBackend() {
    return registeredBackend.load();
}

void DrainMediaEvents() {
    if (MediaBackend* backend = LoadedMediaBackend())
        backend->DrainEvents();
}

// Nothing overlays video before the library has made an SDL output.
bool SDLOutput::IsOverlayingVideo() {
    MediaBackend* backend = LoadedMediaBackend();
    return backend && backend->IsOverlayingVideo();
}

int SDLOutput::ProcessVideoOverlay(unsigned int mediaMS) {
    if (MediaBackend* backend = LoadedMediaBackend())
        backend->ProcessVideoOverlay(mediaMS);
    return 0;
}
