// The image entry: picks the next file, decodes and scales it on its own
// preparation thread (reusing a cached scaled copy when one is newer than the
// file), and copies the finished picture into the overlay model when played.

#include "PlaylistEntryImage.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include <Magick++.h>
#include <json/json.h>

#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayModel.h"
#include "settings.h"

namespace {

// Entries made in the same second still pick in different orders.
std::atomic<unsigned int> entriesMade{ 0 };

bool IsLater(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A relative image path names something inside the images folder; a ".."
// component would lead out of it.
bool LeavesImagesFolder(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return false;
    std::vector<std::string> parts = split(path, '/');
    return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// Decoding holds the whole picture in memory at several bytes a pixel, and
// scaling a second copy: a small file can declare a picture of gigabytes.
// The bound still takes a photo of a good camera (6000 x 4000).
constexpr unsigned long long MAX_PICTURE_PIXELS = 25'000'000;
constexpr size_t MAX_PICTURE_SIDE = 16384;

// Reads the picture's size from its header alone and refuses, with a line
// naming the file, one too large to decode; `file` names it in the log.
bool PictureSizeAllowed(const Magick::Blob& data, const std::string& file) {
    Magick::Image probe;
    probe.quiet(true);
    probe.subRange(1);
    probe.ping(data);
    size_t width = probe.columns();
    size_t height = probe.rows();
    if (width <= MAX_PICTURE_SIDE && height <= MAX_PICTURE_SIDE &&
        static_cast<unsigned long long>(width) * height <= MAX_PICTURE_PIXELS)
        return true;
    LogErr(LOG_PLAYLIST, "Refusing image %s: %zux%zu pixels is more than the %llu (at most %zu a side) it may have\n",
           file.c_str(), width, height, MAX_PICTURE_PIXELS, MAX_PICTURE_SIDE);
    return false;
}

// Decodes the first picture of `data` after checking its size; false when
// the size was refused.
bool ReadPicture(Magick::Image& image, const Magick::Blob& data, const std::string& file) {
    if (!PictureSizeAllowed(data, file))
        return false;
    // Only the first frame of an animation is shown; the others are not decoded.
    image.subRange(1);
    image.read(data);
    return true;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

PlaylistEntryImage::PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent), m_cacheDir(getNRPMediaDir("/cache")),
      m_randomState(static_cast<unsigned int>(time(nullptr)) + 7919 * ++entriesMade) {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryImage::PlaylistEntryImage()\n");
    m_type = "image";
}

PlaylistEntryImage::~PlaylistEntryImage() {
    StopPreparation();
    if (m_restoreModel) {
        PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
        std::lock_guard<std::mutex> models(manager.getModelsLock());
        if (PixelOverlayModel* model = manager.getModel(m_modelName)) {
            model->clear();
            model->setState(PixelOverlayState::Disabled);
        }
    }
}

void PlaylistEntryImage::StopPreparation() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_running = false;
    }
    m_wake.notify_all();
    if (m_prepThread.joinable())
        m_prepThread.join();
}

int PlaylistEntryImage::Init(Json::Value& config) {
    std::string modelName = ConfigText(config["modelName"]);
    if (modelName.empty()) {
        LogErr(LOG_PLAYLIST, "Empty Pixel Overlay Model name\n");
        return 0;
    }
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    {
        std::lock_guard<std::mutex> models(manager.getModelsLock());
        PixelOverlayModel* model = manager.getModel(modelName);
        if (!model) {
            LogErr(LOG_PLAYLIST, "Invalid Pixel Overlay Model: '%s'\n", modelName.c_str());
            return 0;
        }
        if (!config.isMember("imagePath")) {
            LogErr(LOG_PLAYLIST, "Missing imagePath\n");
            return 0;
        }
        std::string imagePath = ConfigText(config["imagePath"]);
        if (LeavesImagesFolder(imagePath)) {
            LogErr(LOG_PLAYLIST, "Refusing imagePath '%s': it must name a file or folder inside the images folder\n",
                   imagePath.c_str());
            return 0;
        }
        // The model changes only once the entry is sure to be kept.
        m_modelName = modelName;
        m_imagePath = imagePath;
        m_fullPath = imagePath[0] == '/' ? imagePath : getNRPMediaDir("/images/" + imagePath);
        m_width = model->getWidth();
        m_height = model->getHeight();
        if (model->getState() == PixelOverlayState::Disabled) {
            model->setState(PixelOverlayState::Enabled);
            m_restoreModel = true;
        }
    }

    SetFileList();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_buffer.assign(size_t(m_width) * size_t(m_height) * 3, 0);
        m_running = true;
        m_ready = false;
        m_drawn = false;
        m_prepWanted = true;
    }
    try {
        m_prepThread = std::thread([this] { PrepLoop(); });
    } catch (const std::system_error& error) {
        LogErr(LOG_PLAYLIST, "Could not start the picture preparation for model '%s': %s\n", m_modelName.c_str(),
               error.what());
        return 0;
    }
    return PlaylistEntryBase::Init(config);
}

void PlaylistEntryImage::SetFileList() {
    LogDebug(LOG_PLAYLIST, "PlaylistEntryImage::SetFileList()\n");
    namespace fs = std::filesystem;
    m_fileList.clear();
    std::error_code error;
    if (fs::is_regular_file(m_fullPath, error)) {
        m_fileList.push_back(m_fullPath);
    } else if (fs::is_directory(m_fullPath, error)) {
        // Only regular files: a folder or a FIFO is no picture, and reading a
        // FIFO could block the preparation thread for good.
        for (fs::recursive_directory_iterator it(m_fullPath, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError))
                m_fileList.push_back(it->path().string());
        }
        LogDebug(LOG_PLAYLIST, "%d images in directory\n", int(m_fileList.size()));
    }
}

std::string PlaylistEntryImage::GetNextFile() {
    if (m_fileList.empty())
        SetFileList();
    while (!m_fileList.empty()) {
        size_t index = size_t(rand_r(&m_randomState)) % m_fileList.size();
        std::string file = std::move(m_fileList[index]);
        m_fileList.erase(m_fileList.begin() + std::ptrdiff_t(index));
        if (FileExists(file)) {
            LogDebug(LOG_PLAYLIST, "GetNextFile() = %s\n", file.c_str());
            return file;
        }
    }
    LogWarn(LOG_PLAYLIST, "No files found in GetNextFile()\n");
    return "";
}

std::string PlaylistEntryImage::GetCacheFileName(const std::string& file) const {
    return m_cacheDir + "/pei-" + BaseName(file) + ".png";
}

bool PlaylistEntryImage::GetImageFromCache(const std::string& file, Magick::Image& image) {
    std::string cacheFile = GetCacheFileName(file);
    struct stat cached;
    struct stat source;
    if (stat(cacheFile.c_str(), &cached) != 0)
        return false;
    if (stat(file.c_str(), &source) == 0 && IsLater(source.st_mtim, cached.st_mtim))
        return false;
    std::string data;
    if (!ReadFileContents(cacheFile, data))
        return false;
    try {
        if (!ReadPicture(image, Magick::Blob(data.data(), data.size()), cacheFile))
            return false;
    } catch (const std::exception& error) {
        // The source is decoded again instead.
        LogErr(LOG_PLAYLIST, "GraphicsMagick exception reading %s: %s\n", cacheFile.c_str(), error.what());
        return false;
    }
    // Files of one name in different folders share the cache file; it is
    // used only for the file it was made from.
    return image.comment() == file;
}

void PlaylistEntryImage::CacheImage(const std::string& file, Magick::Image& image) {
    std::string cacheFile = GetCacheFileName(file);
    Magick::Blob png;
    image.comment(file);
    image.write(&png, "PNG");
    std::error_code error;
    std::filesystem::create_directories(m_cacheDir, error);
    // Written whole and renamed into place: another entry may read the same
    // cache file meanwhile.
    if (!PutFileContents(cacheFile, std::string(static_cast<const char*>(png.data()), png.length())))
        LogErr(LOG_PLAYLIST, "Could not write the scaled picture to %s\n", cacheFile.c_str());
}

void PlaylistEntryImage::FitToModel(Magick::Image& image) {
    const size_t width = size_t(m_width);
    const size_t height = size_t(m_height);
    // Fitting into a frame one pixel larger on every side, then cropping that
    // pixel away, hides the edge the scaling filter leaves.
    image.resize(Magick::Geometry(width + 2, height + 2));
    image.borderColor(Magick::Color(0, 0, 0));
    if (image.columns() < width)
        image.border(Magick::Geometry((width - image.columns()) / 2 + 1, 1));
    else if (image.rows() < height)
        image.border(Magick::Geometry(1, (height - image.rows()) / 2 + 1));
    image.crop(Magick::Geometry(width, height, 1, 1));
    // A picture that fits the model exactly in one direction got no border
    // there, so the crop left it one column or row short.
    if (image.columns() != width || image.rows() != height)
        image.extent(Magick::Geometry(width, height), Magick::Color(0, 0, 0), Magick::NorthWestGravity);
    image.page(Magick::Geometry(0, 0, 0, 0));
}

void PlaylistEntryImage::DecodeImage(const std::string& file, std::vector<uint8_t>& rgb) {
    const size_t width = size_t(m_width);
    const size_t height = size_t(m_height);
    try {
        Magick::Image image;
        image.quiet(true);
        if (!GetImageFromCache(file, image) || image.columns() != width || image.rows() != height) {
            std::string data;
            if (!ReadFileContents(file, data)) {
                LogErr(LOG_PLAYLIST, "Could not read image %s\n", file.c_str());
                return;
            }
            image = Magick::Image();
            image.quiet(true);
            if (!ReadPicture(image, Magick::Blob(data.data(), data.size()), file))
                return;
            if (image.columns() != width || image.rows() != height) {
                FitToModel(image);
                CacheImage(file, image);
            }
        }
        image.type(Magick::TrueColorType);
        // Depth 8 gives 3 bytes a pixel even for 16-bit pictures.
        Magick::Blob pixels;
        image.write(&pixels, "RGB", 8);
        memcpy(rgb.data(), pixels.data(), std::min(pixels.length(), rgb.size()));
    } catch (const std::exception& error) {
        LogErr(LOG_PLAYLIST, "GraphicsMagick exception reading %s: %s\n", file.c_str(), error.what());
        std::fill(rgb.begin(), rgb.end(), 0);
    }
}

void PlaylistEntryImage::PrepImage() {
    std::string file = GetNextFile();
    if (file.empty()) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_nothingToShow = true;
        return;
    }
    size_t size;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (file == m_currentFile) {
            m_ready = true;
            return;
        }
        size = m_buffer.size();
    }
    // Decoded without the lock: plays, status requests and unloading never
    // wait for GraphicsMagick.
    std::vector<uint8_t> picture(size, 0);
    DecodeImage(file, picture);
    std::lock_guard<std::mutex> lock(m_lock);
    m_buffer.swap(picture);
    m_currentFile = file;
    m_ready = true;
}

void PlaylistEntryImage::PrepLoop() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_running || (m_prepWanted && !m_ready); });
        if (!m_running)
            return;
        m_prepWanted = false;
        lock.unlock();
        try {
            PrepImage();
        } catch (const std::exception& error) {
            LogErr(LOG_PLAYLIST, "Could not prepare a picture for model '%s': %s\n", m_modelName.c_str(),
                   error.what());
        }
        lock.lock();
    }
}

bool PlaylistEntryImage::Draw() {
    PixelOverlayManager& manager = PixelOverlayManager::INSTANCE;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::lock_guard<std::mutex> models(manager.getModelsLock());
        PixelOverlayModel* model = manager.getModel(m_modelName);
        if (!model) {
            LogErr(LOG_PLAYLIST, "Invalid Pixel Overlay Model: '%s'\n", m_modelName.c_str());
            return false;
        }
        // A model replaced since Init may have another size; its grid must
        // not read past the buffer.
        if (model->getWidth() != m_width || model->getHeight() != m_height) {
            LogErr(LOG_PLAYLIST, "Pixel Overlay Model '%s' is now %dx%d, the picture was made for %dx%d\n",
                   m_modelName.c_str(), model->getWidth(), model->getHeight(), m_width, m_height);
            return false;
        }
        model->setData(m_buffer.data());
        m_drawnFile = m_currentFile;
        m_drawn = true;
        m_ready = false;
        m_prepWanted = true;
    }
    m_wake.notify_one();
    return true;
}

int PlaylistEntryImage::StartPlaying() {
    if (!CanPlay()) {
        FinishPlay();
        return 0;
    }
    bool ready;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ready = m_ready;
        if (!ready) {
            m_prepWanted = true;
            m_nothingToShow = false;
        }
    }
    if (ready)
        Draw();
    else
        m_wake.notify_one();
    return PlaylistEntryBase::StartPlaying();
}

int PlaylistEntryImage::Process() {
    bool ready;
    bool drawn;
    bool nothingToShow;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ready = m_ready;
        drawn = m_drawn;
        nothingToShow = m_nothingToShow;
    }
    if (ready && !drawn)
        Draw();
    // A picture that could not be drawn, or a folder without pictures, ends
    // the entry too rather than holding the playlist.
    if (ready || drawn || nothingToShow)
        FinishPlay();
    return PlaylistEntryBase::Process();
}

int PlaylistEntryImage::Stop() {
    FinishPlay();
    return PlaylistEntryBase::Stop();
}

void PlaylistEntryImage::Dump() {
    PlaylistEntryBase::Dump();
    LogDebug(LOG_PLAYLIST, "Image Path     : %s\n", m_imagePath.c_str());
    LogDebug(LOG_PLAYLIST, "Image Full Path: %s\n", m_fullPath.c_str());
    LogDebug(LOG_PLAYLIST, "Model Name     : %s\n", m_modelName.c_str());
}

Json::Value PlaylistEntryImage::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["imagePath"] = m_imagePath;
    result["modelName"] = m_modelName;
    std::lock_guard<std::mutex> lock(m_lock);
    result["imageFilename"] = BaseName(m_drawnFile);
    return result;
}
