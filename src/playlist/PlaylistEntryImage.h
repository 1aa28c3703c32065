#pragma once
// A playlist entry that shows a picture, or one picked at random from a
// folder, on an overlay model. Pictures are decoded and scaled on a thread of
// the entry's own, so the playlist thread only copies a finished buffer.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlaylistEntryBase.h"

namespace Magick {
class Image;
}

class PlaylistEntryImage : public PlaylistEntryBase {
public:
    PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    ~PlaylistEntryImage() override;

    int Init(Json::Value& config) override;
    int StartPlaying() override;
    int Process() override;
    int Stop() override;
    void Dump() override;
    Json::Value GetConfig() override;

protected:
    // Ends and joins the preparation thread; a subclass that overrides a
    // step the thread runs calls it in its own destructor.
    void StopPreparation();

    // Stores a picture scaled to the model's size as a PNG in the cache
    // folder; on the preparation thread, without the entry's lock.
    virtual void CacheImage(const std::string& file, Magick::Image& image);

    // Guards the buffer, the current and drawn file names and the flags.
    std::mutex m_lock;
    // The buffer holds a picture not yet drawn.
    bool m_ready = false;

private:
    void SetFileList();
    // The next file of the random cycle; empty when there is none.
    std::string GetNextFile();
    std::string GetCacheFileName(const std::string& file) const;
    // False unless the cache file is newer than `file`, reads as a picture
    // and was made from `file`.
    bool GetImageFromCache(const std::string& file, Magick::Image& image);
    // Fills `rgb` with the picture scaled to fit the model and centred on
    // black; black when it cannot be read.
    void DecodeImage(const std::string& file, std::vector<uint8_t>& rgb);
    void FitToModel(Magick::Image& image);
    void PrepImage();
    void PrepLoop();
    // Copies the buffer into the model; false (with an error line) when the
    // model is gone or no longer has the size the picture was made for.
    bool Draw();

    std::string m_imagePath;
    std::string m_fullPath;
    std::string m_modelName;
    std::string m_cacheDir;
    int m_width = 800;
    int m_height = 600;
    // Init found the model Disabled and enabled it; destruction disables it again.
    bool m_restoreModel = false;
    // Used by the preparation thread only, once it runs.
    std::vector<std::string> m_fileList;
    unsigned int m_randomState;

    // Under m_lock:
    std::vector<uint8_t> m_buffer; // width × height × 3, RGB rows from the top
    std::string m_currentFile;     // the file whose picture is in the buffer
    std::string m_drawnFile;       // the file last copied into the model
    bool m_running = false;
    bool m_drawn = false;
    // A picture is asked for: after Init, after a draw, and when a play
    // finds none ready. Kept as a flag so a wake-up that comes while the
    // thread is busy is not lost.
    bool m_prepWanted = false;
    // The last pick found no file at all.
    bool m_nothingToShow = false;

    std::condition_variable m_wake;
    std::thread m_prepThread;
};
