// Tests of tag reading: files made with ffmpeg in the music and videos
// folders, the folder a bare name is read from, names that are refused, and
// files TagLib cannot read.

#include "mediadetails.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "log.h"
#include "settings.h"
#include "support/TestFiles.h"
#include "support/TestMedia.h"

namespace {

namespace fs = std::filesystem;

// Gives every test empty music and videos folders and a new `details`. Both folders are removed
// with everything in them after each test, so a file left by one test cannot be found by name in
// the next.
class MediaDetailsTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        for (const char* folder : { "/music", "/videos" })
            fs::create_directories(getNRPMediaDir(folder));
    }
    // Removal errors go into `ignored` instead of being thrown, so the base class is still torn
    // down. It goes last, mirroring SetUp, where it comes first.
    void TearDown() override {
        std::error_code ignored;
        for (const char* folder : { "/music", "/videos" })
            fs::remove_all(getNRPMediaDir(folder), ignored);
        LoggedTest::TearDown();
    }

    // The 125 s file every test starts from, read into `details`.
    void ParseTagged() {
        // The ASSERT macros return from the function they stand in, which is why this helper has
        // to return void.
        ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/music/tagged.mp3"), 125,
                                    { { "title", "Lanterns Over the Quay" },
                                      { "artist", "The Tinsel Foundry" },
                                      { "album", "Winter Relay" },
                                      { "date", "1996" },
                                      { "comment", "lights" },
                                      { "track", "7" },
                                      { "genre", "Rock" } }));
        details.ParseMedia("tagged.mp3");
        // Shows that real values were loaded. Without this, a later check that values were kept or
        // cleared could pass on an object that was never filled.
        ASSERT_EQ(details.title, "Lanterns Over the Quay") << LogText();
    }

    // Uses EXPECT throughout, so one run reports every field that kept an old value. A field added
    // to MediaDetails needs a line here as well, or a stale value in it goes unnoticed.
    static void ExpectCleared(const MediaDetails& d) {
        EXPECT_EQ(d.title, "");
        EXPECT_EQ(d.artist, "");
        EXPECT_EQ(d.album, "");
        EXPECT_EQ(d.year, 0);
        EXPECT_EQ(d.comment, "");
        EXPECT_EQ(d.track, 0);
        EXPECT_EQ(d.genre, "");
        EXPECT_EQ(d.length, 0);
        EXPECT_EQ(d.seconds, 0);
        EXPECT_EQ(d.minutes, 0);
        EXPECT_EQ(d.lengthMS, 0);
        EXPECT_EQ(d.bitrate, 0);
        EXPECT_EQ(d.sampleRate, 0);
        EXPECT_EQ(d.channels, 0);
    }

    MediaDetails details;
};

TEST_F(MediaDetailsTest, TagsAndPropertiesOfATaggedFile) {
    ParseTagged();
    EXPECT_EQ(details.artist, "The Tinsel Foundry");
    EXPECT_EQ(details.album, "Winter Relay");
    EXPECT_EQ(details.year, 1996);
    EXPECT_EQ(details.comment, "lights");
    EXPECT_EQ(details.track, 7);
    EXPECT_EQ(details.genre, "Rock");
    // `length` is the whole time in seconds, while `minutes` and `seconds` split it: 125 s is 2
    // min and 5 s.
    EXPECT_EQ(details.length, 125);
    EXPECT_EQ(details.seconds, 5);
    EXPECT_EQ(details.minutes, 2);
    // MP3 audio is stored in whole frames of 1152 samples, about 26 ms each at 44100 Hz, so the
    // length cannot be expected to be exactly 125000 ms.
    EXPECT_NEAR(details.lengthMS, 125000, 100);
    EXPECT_EQ(details.sampleRate, 44100);
    EXPECT_EQ(details.channels, 2);
    EXPECT_EQ(details.bitrate, 32);

    // An absolute path is read as it is.
    MediaDetails byPath;
    // Read into a second object, because `details` already holds this title and would pass even if
    // nothing were read.
    byPath.ParseMedia(getNRPMediaDir("/music/tagged.mp3").c_str());
    EXPECT_EQ(byPath.title, "Lanterns Over the Quay");
}

// The title differs in each file, so it tells which one was opened when both folders hold the same
// name.
TEST_F(MediaDetailsTest, MusicFolderWinsOverVideos) {
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/music/both.mp3"), 1, { { "title", "From music" } }));
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/videos/both.mp3"), 1, { { "title", "From videos" } }));
    ASSERT_TRUE(makeSilentMedia(getNRPMediaDir("/videos/only.mp3"), 1, { { "title", "Only video" } }));
    details.ParseMedia("both.mp3");
    EXPECT_EQ(details.title, "From music");
    details.ParseMedia("only.mp3");
    EXPECT_EQ(details.title, "Only video");
}

TEST_F(MediaDetailsTest, RefusedNamesKeepThePreviousValues) {
    ParseTagged();
    std::string missingPath = Path("missing.mp3");
    // Long enough to be refused for its length alone; the expected line still quotes the whole
    // name.
    std::string longName(3000, 'a');
    fs::create_directories(getNRPMediaDir("/music/folder.mp3"));
    ASSERT_EQ(mkfifo(getNRPMediaDir("/music/pipe.mp3").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string line;
    } cases[] = {
        { "missing.mp3", "Unable to find missing.mp3 media file to parse meta data" },
        // A missing absolute path is looked for by name in the folders.
        { missingPath, "Unable to find " + missingPath + " media file to parse meta data" },
        { longName, "Unable to parse media details for " + longName + ", full path name too long" },
        // TagLib would wait for a writer on a FIFO; a folder is no media either.
        { "pipe.mp3", "Unable to parse media details for pipe.mp3, not a regular file" },
        { "folder.mp3", "Unable to parse media details for folder.mp3, not a regular file" },
    };
    // All cases share one object, so a refusal that changed it would also show in the cases after
    // it.
    for (const Case& c : cases) {
        // Cut to 80 characters so that the 3000-character name does not flood the failure output.
        SCOPED_TRACE(c.name.substr(0, 80));
        details.ParseMedia(c.name.c_str());
        EXPECT_EQ(details.title, "Lanterns Over the Quay");
        EXPECT_EQ(details.length, 125);
        EXPECT_NE(LogText().find(c.line), std::string::npos);
    }
    // A null name must return without touching the values.
    details.ParseMedia(nullptr);
    EXPECT_EQ(details.title, "Lanterns Over the Quay");
}

TEST_F(MediaDetailsTest, FileTagLibCannotReadClearsEverything) {
    ParseTagged();
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before it is parsed.
    std::ofstream(getNRPMediaDir("/music/broken.mp3")) << "not audio at all";
    // Unlike a refused name, this is a regular file that is found, so the old values must not
    // survive as if they belonged to it.
    details.ParseMedia("broken.mp3");
    ExpectCleared(details);

    // Filled again because the first half left the object empty, and Clear would then have nothing
    // to prove.
    ParseTagged();
    details.Clear();
    ExpectCleared(details);
}

} // namespace
