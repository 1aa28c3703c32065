// The image entry on an 800 × 600 overlay model: solid-colour pictures of
// several sizes scaled to fit and centred on black, the cache of scaled
// copies, random folder cycles, the model's state around the entry's life,
// and the preparation thread's locking.

#include "playlist/PlaylistEntryImage.h"

#include <gtest/gtest.h>

#include <Magick++.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common.h"
#include "overlays/OverlayFixture.h"
#include "support/TestTime.h"

namespace {

using namespace overlaytest;
namespace fs = std::filesystem;
using RGB = std::array<int, 3>;

constexpr RGB BLACK{ 0, 0, 0 };
constexpr RGB RED{ 255, 0, 0 };
constexpr RGB GREEN{ 0, 255, 0 };
constexpr RGB BLUE{ 0, 0, 255 };

// An image entry whose preparation a test can watch.
class WatchedImage : public PlaylistEntryImage {
public:
    WatchedImage() : PlaylistEntryImage(nullptr) {}
    ~WatchedImage() override { StopPreparation(); }

    bool Ready() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_ready;
    }

    std::atomic<int> cached{ 0 };
    // Whether another thread could take the entry's lock while a scaled
    // picture was being stored, in the middle of the decoding.
    std::atomic<bool> lockFreeWhileDecoding{ true };

protected:
    void CacheImage(const std::string& file, Magick::Image& image) override {
        cached++;
        bool free = std::async(std::launch::async, [this] {
                        if (!m_lock.try_lock())
                            return false;
                        m_lock.unlock();
                        return true;
                    }).get();
        if (!free)
            lockFreeWhileDecoding = false;
        PlaylistEntryImage::CacheImage(file, image);
    }
};

class PlaylistEntryImageTest : public OverlayFixture {
protected:
    static void SetUpTestSuite() { Magick::InitializeMagick(nullptr); }

    void SetUp() override {
        OverlayFixture::SetUp();
        NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_DEBUG);
        fs::create_directories(getNRPMediaDir("/images"));
        // 800 × 600 pixels: 600 rows of 800.
        model = add(channelModel("img", 1, WIDTH * HEIGHT * 3, HEIGHT));
        ASSERT_TRUE(model);
        ASSERT_EQ(model->getWidth(), WIDTH);
        ASSERT_EQ(model->getHeight(), HEIGHT);
        // Enabled, the model keeps the last picture after the entry goes.
        model->setState(PixelOverlayState::Enabled);
    }

    void TearDown() override {
        fs::remove_all(getNRPMediaDir("/images"));
        fs::remove_all(getNRPMediaDir("/cache"));
        NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
        OverlayFixture::TearDown();
    }

    static std::string ImagePath(const std::string& name) { return getNRPMediaDir("/images/" + name); }
    static std::string CachePath(const std::string& name) { return getNRPMediaDir("/cache/pei-" + name + ".png"); }

    // A solid-colour picture in the images folder; the format follows the name.
    static void WritePicture(const std::string& name, size_t width, size_t height, const RGB& colour) {
        fs::create_directories(fs::path(ImagePath(name)).parent_path());
        char text[8];
        snprintf(text, sizeof(text), "#%02X%02X%02X", colour[0], colour[1], colour[2]);
        Magick::Image picture(Magick::Geometry(width, height), Magick::Color(text));
        picture.write(ImagePath(name));
    }

    static void SetModificationTime(const std::string& path, time_t when) {
        struct timespec times[2] = { { when, 0 }, { when, 0 } };
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    static time_t ModificationTime(const std::string& path) {
        struct stat info;
        return stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
    }

    static Json::Value Config(const std::string& imagePath, const std::string& modelName = "img") {
        Json::Value config;
        config["type"] = "image";
        config["modelName"] = uniqueName(modelName);
        config["imagePath"] = imagePath;
        return config;
    }

    static std::unique_ptr<WatchedImage> Make(Json::Value config, int expectInit = 1) {
        auto entry = std::make_unique<WatchedImage>();
        EXPECT_EQ(entry->Init(config), expectInit) << config.toStyledString();
        return entry;
    }

    // One play as a playlist gives it, once a picture is ready: the start,
    // then passes until the entry ends. False when it never ended.
    static bool Play(WatchedImage& entry) {
        if (!eventually([&] { return entry.Ready(); }))
            return false;
        entry.StartPlaying();
        return eventually([&] {
            entry.Process();
            return bool(entry.IsFinished());
        });
    }

    RGB Pixel(int x, int y) const {
        const std::vector<uint32_t>& map = model->getNodeMap();
        size_t at = (size_t(y) * WIDTH + x) * 3;
        const uint8_t* data = model->getData();
        return { data[map[at]], data[map[at + 1]], data[map[at + 2]] };
    }

    // JPEG and scaling filters may move a solid colour by a step or two.
    static bool Near(const RGB& a, const RGB& b) {
        for (int k = 0; k < 3; k++)
            if (std::abs(a[k] - b[k]) > 4)
                return false;
        return true;
    }

    // The rows of column x (or the columns of row y) that show `colour`.
    std::vector<int> RowsShowing(int x, const RGB& colour) const {
        std::vector<int> rows;
        for (int y = 0; y < HEIGHT; y++)
            if (Near(Pixel(x, y), colour))
                rows.push_back(y);
        return rows;
    }
    std::vector<int> ColumnsShowing(int y, const RGB& colour) const {
        std::vector<int> columns;
        for (int x = 0; x < WIDTH; x++)
            if (Near(Pixel(x, y), colour))
                columns.push_back(x);
        return columns;
    }

    static std::vector<int> Span(int first, int count) {
        std::vector<int> span;
        for (int i = 0; i < count; i++)
            span.push_back(first + i);
        return span;
    }

    static constexpr int WIDTH = 800;
    static constexpr int HEIGHT = 600;
    PixelOverlayModel* model = nullptr;
};

TEST_F(PlaylistEntryImageTest, RefusedEntriesLeaveTheModelAlone) {
    model->setState(PixelOverlayState::Disabled);
    Json::Value noName = Config("a.png");
    noName.removeMember("modelName");
    Json::Value noPath = Config("a.png");
    noPath.removeMember("imagePath");
    Json::Value otherModel = Config("a.png");
    otherModel["modelName"] = "Nope";
    struct Case {
        Json::Value config;
        const char* logged;
    };
    const Case cases[] = {
        { noName, "Empty Pixel Overlay Model name" },
        { otherModel, "Invalid Pixel Overlay Model: 'Nope'" },
        { noPath, "Missing imagePath" },
        { Config("../sequences/a.png"), "Refusing imagePath '../sequences/a.png'" },
        { Config("show/../../a.png"), "Refusing imagePath 'show/../../a.png'" },
    };
    for (const Case& c : cases) {
        Make(c.config, 0);
        EXPECT_TRUE(logged(c.logged)) << c.logged;
        EXPECT_EQ(model->getState(), PixelOverlayState::Disabled) << c.logged;
    }
}

TEST_F(PlaylistEntryImageTest, PicturesAreScaledToFitAndCentredOnBlack) {
    struct Case {
        size_t width, height;
        // Rows of column 400 and columns of row 300 that show the picture.
        std::vector<int> rows, columns;
        bool cached;
    };
    const Case cases[] = {
        // 802 × 451 after scaling: black bands above and below.
        { 1600, 900, Span(74, 451), Span(0, 800), true },
        { 800, 600, Span(0, 600), Span(0, 800), false },
        // Fills the width exactly: no border, so the crop at (1, 1) leaves
        // 799 columns; the last one is padded black.
        { 800, 602, Span(0, 600), Span(0, 799), true },
        // 339 × 602 after scaling: black bands left and right.
        { 900, 1600, Span(0, 600), Span(230, 339), true },
        { 400, 300, Span(0, 600), Span(0, 800), true },
    };
    for (const Case& c : cases) {
        std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + ".png";
        WritePicture(name, c.width, c.height, RED);
        model->clearData();
        {
            auto entry = Make(Config(name));
            ASSERT_TRUE(Play(*entry)) << name;
            EXPECT_EQ(entry->cached, c.cached ? 1 : 0) << name;
        }
        EXPECT_EQ(RowsShowing(400, RED), c.rows) << name;
        EXPECT_EQ(ColumnsShowing(300, RED), c.columns) << name;
        EXPECT_EQ(RowsShowing(400, RED).size() + RowsShowing(400, BLACK).size(), size_t(HEIGHT)) << name;
        EXPECT_EQ(ColumnsShowing(300, RED).size() + ColumnsShowing(300, BLACK).size(), size_t(WIDTH)) << name;
        EXPECT_EQ(fs::exists(CachePath(name)), c.cached) << name;
    }
}

TEST_F(PlaylistEntryImageTest, AScaledCopyIsCachedAtTheModelSizeAndUsedUntilTheSourceChanges) {
    WritePicture("a.jpg", 1600, 900, RED);
    SetModificationTime(ImagePath("a.jpg"), 1000000000);
    {
        auto entry = Make(Config("a.jpg"));
        ASSERT_TRUE(Play(*entry));
        EXPECT_TRUE(Near(Pixel(400, 300), RED));
    }
    Magick::Image cache;
    cache.ping(CachePath("a.jpg"));
    EXPECT_EQ(cache.columns(), size_t(WIDTH));
    EXPECT_EQ(cache.rows(), size_t(HEIGHT));

    // A cache file of another colour shows which of the two was drawn.
    struct Case {
        const char* what;
        time_t source;
        RGB shown;
        bool decoded;
    };
    const Case cases[] = {
        { "cache newer than the source", 1000000000, GREEN, false },
        { "source touched after the cache", 1000000200, RED, true },
    };
    for (const Case& c : cases) {
        Magick::Image green(Magick::Geometry(WIDTH, HEIGHT), Magick::Color("#00FF00"));
        green.comment(ImagePath("a.jpg"));
        green.write(CachePath("a.jpg"));
        SetModificationTime(CachePath("a.jpg"), 1000000100);
        SetModificationTime(ImagePath("a.jpg"), c.source);
        model->clearData();
        {
            auto entry = Make(Config("a.jpg"));
            ASSERT_TRUE(Play(*entry)) << c.what;
            EXPECT_EQ(entry->cached, c.decoded ? 1 : 0) << c.what;
        }
        EXPECT_TRUE(Near(Pixel(400, 300), c.shown)) << c.what;
        EXPECT_EQ(ModificationTime(CachePath("a.jpg")) != 1000000100, c.decoded) << c.what;
    }

    // A cache file of the wrong size, one made from another file, or one that
    // is no picture, is replaced.
    for (const std::string junk : { "size", "other", "text" }) {
        Magick::Image green(Magick::Geometry(junk == "size" ? 10 : WIDTH, junk == "size" ? 10 : HEIGHT),
                            Magick::Color("#00FF00"));
        green.comment(ImagePath(junk == "other" ? "old/a.jpg" : "a.jpg"));
        green.write(CachePath("a.jpg"));
        if (junk == "text")
            PutFileContents(CachePath("a.jpg"), "not a picture");
        SetModificationTime(CachePath("a.jpg"), 1000000300);
        model->clearData();
        auto entry = Make(Config("a.jpg"));
        ASSERT_TRUE(Play(*entry)) << junk;
        EXPECT_EQ(entry->cached, 1) << junk;
        EXPECT_TRUE(Near(Pixel(400, 300), RED)) << junk;
    }
}

TEST_F(PlaylistEntryImageTest, AFolderShowsEachFileOnceACycleInRandomOrder) {
    WritePicture("show/red.png", WIDTH, HEIGHT, RED);
    WritePicture("show/green.png", WIDTH, HEIGHT, GREEN);
    WritePicture("show/deeper/blue.png", WIDTH, HEIGHT, BLUE);
    // Not pictures: neither is ever picked.
    fs::create_directories(ImagePath("show/empty"));
    ASSERT_EQ(mkfifo(ImagePath("show/pipe").c_str(), 0600), 0);

    auto entry = Make(Config("show"));
    std::map<std::string, RGB> colours = { { "red.png", RED }, { "green.png", GREEN }, { "blue.png", BLUE } };
    for (int cycle = 0; cycle < 2; cycle++) {
        std::set<std::string> shown;
        for (int play = 0; play < 3; play++) {
            ASSERT_TRUE(Play(*entry)) << cycle << " " << play;
            std::string file = entry->GetConfig()["imageFilename"].asString();
            ASSERT_TRUE(colours.count(file)) << file;
            EXPECT_TRUE(Near(Pixel(10, 10), colours[file])) << file;
            shown.insert(file);
        }
        EXPECT_EQ(shown.size(), 3u) << "cycle " << cycle;
    }
    EXPECT_EQ(entry->cached, 0);
    EXPECT_FALSE(logged("GraphicsMagick exception"));
}

// Both files scale to the one cache file "pei-a.png.png"; each must still
// show its own picture.
TEST_F(PlaylistEntryImageTest, FilesOfOneNameInTwoFoldersShowTheirOwnPictures) {
    WritePicture("pair/one/a.png", 1600, 900, RED);
    WritePicture("pair/two/a.png", 1600, 900, BLUE);
    auto entry = Make(Config("pair"));
    for (int cycle = 0; cycle < 2; cycle++) {
        std::set<std::string> shown;
        for (int play = 0; play < 2; play++) {
            ASSERT_TRUE(Play(*entry)) << cycle << " " << play;
            RGB pixel = Pixel(400, 300);
            shown.insert(Near(pixel, RED) ? "red" : Near(pixel, BLUE) ? "blue" : "other");
        }
        EXPECT_EQ(shown, (std::set<std::string>{ "red", "blue" })) << "cycle " << cycle;
    }
    EXPECT_TRUE(fs::exists(CachePath("a.png")));
}

TEST_F(PlaylistEntryImageTest, AFolderWithoutPicturesEndsTheEntryWithAWarning) {
    fs::create_directories(ImagePath("nothing/here"));
    auto entry = Make(Config("nothing"));
    entry->StartPlaying();
    EXPECT_TRUE(eventually([&] {
        entry->Process();
        return bool(entry->IsFinished());
    }));
    EXPECT_TRUE(logged("No files found in GetNextFile()"));
    EXPECT_EQ(model->getData()[0], 0);
}

TEST_F(PlaylistEntryImageTest, ADisabledModelIsEnabledForTheEntryThenClearedAndDisabled) {
    WritePicture("a.png", WIDTH, HEIGHT, RED);
    for (PixelOverlayState before : { PixelOverlayState::Disabled, PixelOverlayState::Enabled }) {
        model->setState(before);
        model->clearData();
        {
            auto entry = Make(Config("a.png"));
            EXPECT_EQ(model->getState(), PixelOverlayState::Enabled);
            ASSERT_TRUE(Play(*entry));
            EXPECT_TRUE(Near(Pixel(0, 0), RED));
        }
        EXPECT_EQ(model->getState(), before);
        EXPECT_TRUE(Near(Pixel(0, 0), before == PixelOverlayState::Disabled ? BLACK : RED));
    }
    model->setState(PixelOverlayState::Disabled);
}

TEST_F(PlaylistEntryImageTest, AModelGoneAfterInitIsReportedAndTheEntryStillEnds) {
    WritePicture("a.png", WIDTH, HEIGHT, RED);
    auto entry = Make(Config("a.png"));
    ASSERT_TRUE(eventually([&] { return entry->Ready(); }));
    manager().loadModelMap(); // no model file: every model goes
    model = nullptr;
    entry->StartPlaying();
    entry->Process();
    EXPECT_TRUE(entry->IsFinished());
    EXPECT_TRUE(logged("Invalid Pixel Overlay Model: '" + uniqueName("img") + "'"));
}

TEST_F(PlaylistEntryImageTest, ReportsItsPathsAndTheLastFileDrawn) {
    WritePicture("show/a.png", WIDTH, HEIGHT, RED);
    auto entry = Make(Config("show"));
    EXPECT_EQ(entry->GetConfig()["imageFilename"], "");
    ASSERT_TRUE(Play(*entry));
    Json::Value config = entry->GetConfig();
    EXPECT_EQ(config["imagePath"], "show");
    EXPECT_EQ(config["modelName"], uniqueName("img"));
    EXPECT_EQ(config["imageFilename"], "a.png");
    EXPECT_TRUE(logged("Image Full Path: " + ImagePath("show")));
}

// A PNG whose header declares `width` x `height` RGB pixels while the file
// holds only a few bytes of picture data, as a hostile file can.
static void WriteDeclaredPng(const std::string& name, uint32_t width, uint32_t height) {
    auto crc32 = [](const std::string& bytes) {
        uint32_t crc = 0xFFFFFFFF;
        for (unsigned char byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; bit++)
                crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        return crc ^ 0xFFFFFFFF;
    };
    auto be32 = [](uint32_t value) {
        return std::string{ char(value >> 24), char(value >> 16), char(value >> 8), char(value) };
    };
    auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(uint32_t(data.size())) + type + data + be32(crc32(type + data));
    };
    std::string header = be32(width) + be32(height) + std::string{ 8, 2, 0, 0, 0 };
    // A zlib stream of one stored block holding one row's filter byte.
    std::string picture{ 0x78, 0x01, 0x01, 0x01, 0x00, char(0xFE), char(0xFF), 0x00, 0x00, 0x01, 0x00, 0x01 };
    std::string file = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", picture) +
                       chunk("IEND", "");
    std::ofstream(getNRPMediaDir("/images/" + name), std::ios::binary) << file;
}

TEST_F(PlaylistEntryImageTest, APictureTooLargeToDecodeIsRefusedByItsHeader) {
    struct Case {
        const char* name;
        uint32_t width, height;
    };
    const Case cases[] = {
        { "many.png", 6000, 5000 }, // more pixels than allowed
        { "wide.png", 20000, 1 },   // a side longer than allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePicture("shown.png", WIDTH, HEIGHT, RED);
        auto shown = Make(Config("shown.png"));
        ASSERT_TRUE(Play(*shown));
        ASSERT_EQ(Pixel(400, 300), RED);

        WriteDeclaredPng(c.name, c.width, c.height);
        auto entry = Make(Config(c.name));
        ASSERT_TRUE(Play(*entry)) << "a refused picture still ends the entry";
        EXPECT_TRUE(logged("Refusing image " + ImagePath(c.name) + ": " + std::to_string(c.width) + "x" +
                           std::to_string(c.height) + " pixels"))
            << LogText();
        EXPECT_FALSE(logged("GraphicsMagick exception")) << "nothing was decoded";
        EXPECT_EQ(Pixel(400, 300), BLACK);
    }
}

TEST_F(PlaylistEntryImageTest, DecodingRunsWithoutTheEntrysLock) {
    WritePicture("big.png", 1600, 1200, RED);
    auto entry = Make(Config("big.png"));
    ASSERT_TRUE(Play(*entry));
    EXPECT_EQ(entry->cached, 1);
    EXPECT_TRUE(entry->lockFreeWhileDecoding);
}

// Each draw asks for the next picture; a request that comes while the
// preparation thread is between two pictures must not be lost.
TEST_F(PlaylistEntryImageTest, EveryDrawIsFollowedByTheNextPicture) {
    // A small model keeps each draw short, so the loop meets the thread often.
    ASSERT_TRUE(add(channelModel("small", 1, 8 * 6 * 3, 6)));
    WritePicture("a.png", 8, 6, RED);
    NRPLogger::INSTANCE.SetLevel("Playlist", LOG_LEVEL_INFO);
    auto entry = Make(Config("a.png", "small"));
    for (int play = 0; play < 2000; play++) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Played the moment the picture is ready, to meet the thread on its way back.
        while (!entry->Ready())
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no picture after play " << play;
        entry->StartPlaying();
        entry->Process();
        ASSERT_TRUE(entry->IsFinished());
    }
}

} // namespace
