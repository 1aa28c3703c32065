// Tests of the overlay manager's routes under /models and /overlays, called
// with requests as the API server hands them over: every answer text, what
// each route does to the models and the fixed-value ranges, and the stored
// model file with its restart request to the web user interface.

#include <gtest/gtest.h>

#include <Magick++.h>
#include <curl/curl.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include "httpserver/webserver.h"
#include "common.h"
#include "overlays/OverlayFixture.h"
#include "overlays/RecordingEffect.h"
#include "support/TestMountNamespace.h"
#include "support/TestNetNamespace.h"

namespace {

using httpserver::http_request;
using namespace overlaytest;

// Compared character for character, so the spacing inside the braces matters.
const std::string OK = "{ \"Status\": \"OK\", \"Message\": \"\"}";
const std::string JSON = "application/json";
const std::string TEXT = "text/plain";

// Holds the three parts of an answer the tests check, so that a single EXPECT_EQ covers status,
// content type and body together.
struct Reply {
    int status;
    std::string type;
    std::string body;

    // A right body under the wrong content type is a mismatch too.
    bool operator==(const Reply& other) const {
        return status == other.status && type == other.type && body == other.body;
    }
};

// gtest picks this up to print a failed comparison; the quotes make an empty body or a trailing
// space visible.
std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    return out << reply.status << " " << reply.type << " '" << reply.body << "'";
}

// Copies the parts out, so a Reply outlives the response. The response is dereferenced unchecked:
// a route handler returning a null pointer would crash the test rather than fail it.
Reply ToReply(const std::shared_ptr<httpserver::http_response>& response) {
    return { response->get_response_code(), response->get_content_type(), response->get_content() };
}

// Calls the handler directly on the shared manager, without a server or socket in between, so the
// route has finished its work when this returns. The args stand for the query arguments.
Reply Get(const std::string& path, std::map<std::string, std::string> args = {}) {
    return ToReply(PixelOverlayManager::INSTANCE.render_GET(http_request("GET", path, std::move(args))));
}

// The empty default body serves routes whose whole command lies in the path, such as
// /overlays/range/1-3/128.
Reply Put(const std::string& path, const std::string& body = "") {
    return ToReply(PixelOverlayManager::INSTANCE.render_PUT(http_request("PUT", path, {}, body)));
}

Reply Post(const std::string& path, const std::string& body) {
    return ToReply(PixelOverlayManager::INSTANCE.render_POST(http_request("POST", path, {}, body)));
}

// Parses a JSON answer and also checks its content type, so an error sent as plain text fails
// here. The checks are non-fatal: after a failure the caller goes on with whatever the value
// holds.
Json::Value Parsed(const Reply& reply) {
    Json::Value value;
    EXPECT_TRUE(LoadJsonFromString(reply.body, value)) << reply;
    EXPECT_EQ(reply.type, JSON) << reply;
    return value;
}

// Success is sent as plain text although its body reads as JSON, which is why this is not built
// with JsonReply.
Reply Ok() {
    return { 200, TEXT, OK };
}

Reply Text(int status, const std::string& body) {
    return { status, TEXT, body };
}

Reply JsonReply(const std::string& body) {
    return { 200, JSON, body };
}

// An effect that runs until it is replaced.
class EndlessEffect : public RunningEffect {
public:
    explicit EndlessEffect(PixelOverlayModel* model) : RunningEffect(model) {}
    int32_t update() override { return 10000; }
    const std::string& name() const override { return m_name; }

private:
    // Kept as a member because name() returns a reference, which must stay valid after the call.
    const std::string m_name = "Endless";
};

class PixelOverlayResourceTest : public TwoModelFixture {
protected:
    // Composes a new frame first, so the result shows the ranges and model states of this moment.
    // Channel 1 is at index 0. The count must not exceed the size of the frame, as the copy is not
    // bounds-checked.
    std::vector<uint8_t> composed(size_t count) {
        compose();
        return std::vector<uint8_t>(frame.begin(), frame.begin() + count);
    }

};

TEST_F(PixelOverlayResourceTest, ListsModelsInTheOrderTheyWereAdded) {
    // "0" sorts before "A" and "B", so finding it last shows that the list follows the order of
    // adding and is not sorted by name.
    add(channelModel("0", 13, 3));
    const std::string zero = uniqueName("0");
    EXPECT_EQ(Get("/models", { { "simple", "true" } }), JsonReply("[\"" + A + "\",\"" + B + "\",\"" + zero + "\"]"));
    Json::Value configs = Parsed(Get("/models"));
    // Fatal on a wrong size, since the lines below index into the array.
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0], channelModel("A", 1, 6));
    EXPECT_EQ(configs[2], channelModel("0", 13, 3));
    // Any other value of "simple" gives the configurations.
    EXPECT_EQ(Parsed(Get("/models", { { "simple", "1" } })), configs);
    EXPECT_EQ(Parsed(Get("/models/" + B)), configs[1]);
    EXPECT_EQ(Get("/models/Nope"), Text(404, "Model not found: Nope"));
}

TEST_F(PixelOverlayResourceTest, NoModelsListAsAnEmptyArray) {
    // Reloading drops the two models the fixture added. The answer must then be an empty array and
    // not null, which is what an array value that was never filled would be written as.
    manager().loadModelMap();
    EXPECT_EQ(Get("/models"), JsonReply("[]"));
    EXPECT_EQ(Get("/overlays/models"), JsonReply("[]"));
}

TEST_F(PixelOverlayResourceTest, ReportsModelsWithTheirStateAndEffect) {
    a->setState(PixelOverlayState::Transparent);
    Json::Value list = Parsed(Get("/overlays/models"));
    ASSERT_EQ(list.size(), 2u);
    // The answer is the model's configuration with its live state merged in. Transparent is
    // reported as 2, and 6 channels at 3 per pixel give a grid of 2 by 1.
    Json::Value expected = channelModel("A", 1, 6);
    expected["isActive"] = 2;
    expected["effectRunning"] = false;
    expected["width"] = 2;
    expected["height"] = 1;
    EXPECT_EQ(list[0], expected);
    // The single model also tells that nothing holds it.
    expected["isLocked"] = false;
    EXPECT_EQ(Parsed(Get("/overlays/model/" + A)), expected);

    // A running effect also locks the model. The entry in the list then carries isLocked and
    // equals the single model's answer, whereas the idle entry checked above has no such key.
    b->setRunningEffect(new EndlessEffect(b), 10000);
    Json::Value running = Parsed(Get("/overlays/model/" + B));
    EXPECT_EQ(running["isActive"], 0);
    EXPECT_EQ(running["effectRunning"], true);
    EXPECT_EQ(running["effectName"], "Endless");
    EXPECT_EQ(running["isLocked"], true);
    EXPECT_EQ(Parsed(Get("/overlays/models"))[1], running);
    // Takes the effect off again, so that it does not stay on the model past this test.
    b->setRunningEffect(nullptr, 0);

    // An unknown model is answered here with status 200 and a JSON null, unlike /models/Nope,
    // which gives a 404.
    EXPECT_EQ(Get("/overlays/model/Nope"), JsonReply("null"));
}

TEST_F(PixelOverlayResourceTest, ReadsAndClearsChannelData) {
    // One colour is given for the whole model, so both pixels take it and the six channels read 1,
    // 2, 3, 1, 2, 3.
    a->fillData(1, 2, 3);
    Json::Value expected;
    expected["data"] = Json::Value(Json::arrayValue);
    for (int value : { 1, 2, 3, 1, 2, 3 })
        expected["data"].append(value);
    expected["rle"] = false;
    expected["isLocked"] = false;
    expected["effectRunning"] = false;
    EXPECT_EQ(Parsed(Get("/overlays/model/" + A + "/data")), expected);

    // The run-length form puts a pixel count before each colour: two pixels of 1, 2, 3 become 2,
    // 1, 2, 3.
    expected["data"] = Json::Value(Json::arrayValue);
    for (int value : { 2, 1, 2, 3 })
        expected["data"].append(value);
    expected["rle"] = true;
    EXPECT_EQ(Parsed(Get("/overlays/model/" + A + "/data/rle")), expected);

    a->setRunningEffect(new EndlessEffect(a), 10000);
    Json::Value running = Parsed(Get("/overlays/model/" + A + "/data"));
    EXPECT_EQ(running["isLocked"], true);
    EXPECT_EQ(running["effectRunning"], true);
    a->setRunningEffect(nullptr, 0);

    // Clearing is a GET route although it changes the model.
    EXPECT_EQ(Get("/overlays/model/" + A + "/clear"), Ok());
    EXPECT_EQ(values(a), std::vector<uint8_t>(6, 0));
    // Cleared without mapping the overlay buffer.
    EXPECT_FALSE(FileExists(bufferObject(A)));
}

TEST_F(PixelOverlayResourceTest, SettingsTellTheModelFilesAutoCreateFlag) {
    // The file is written and loaded again on both passes, so the second one shows that a reload
    // turns the flag from false to true.
    for (bool autoCreate : { false, true }) {
        Json::Value file;
        file["autoCreate"] = autoCreate;
        ASSERT_TRUE(SaveJsonToFile(file, getNRPMediaDir("/config/model-overlays.json"), "\t"));
        manager().loadModelMap();
        EXPECT_EQ(Get("/overlays/settings").body, autoCreate ? "{\"autoCreate\":true}" : "{\"autoCreate\":false}");
    }
}

TEST_F(PixelOverlayResourceTest, AnswersFontsEffectsAndUnknownPaths) {
    Json::Value fonts = Parsed(Get("/overlays/fonts"));
    ASSERT_TRUE(fonts.isArray());
    // Strictly ascending, so a font listed twice fails as well. Starting at 1 keeps the loop from
    // running on a list of no or one font, which a machine without fonts may give.
    for (Json::ArrayIndex i = 1; i < fonts.size(); i++)
        EXPECT_LT(fonts[i - 1].asString(), fonts[i].asString());

    // Registered under its name until the end of the test, when its destructor takes it out of the
    // registry again.
    RecordingEffect effect("Recorder");
    Json::Value names = Parsed(Get("/overlays/effects"));
    // The expected list comes from the registry itself, so the test does not depend on which
    // effects are built in. The search for "Recorder" below makes sure that the two lists are not
    // merely both empty.
    Json::Value expectedNames(Json::arrayValue);
    for (const std::string& name : PixelOverlayEffect::GetPixelOverlayEffects())
        expectedNames.append(name);
    EXPECT_EQ(names, expectedNames);
    EXPECT_NE(std::find(names.begin(), names.end(), Json::Value("Recorder")), names.end());
    EXPECT_EQ(Parsed(Get("/overlays/effects/Recorder")), effect.getDescription());
    EXPECT_EQ(Get("/overlays/effects/Nope"), JsonReply("null"));

    // Unknown paths below /overlays give null at whatever depth they go wrong, while an unknown
    // first segment gives a 404 naming it. The literals are wrapped in std::string because the
    // elements of the list must share one type with the concatenated path.
    for (const std::string& path :
         { std::string("/overlays"), std::string("/overlays/nothing"), "/overlays/model/" + A + "/nothing" })
        EXPECT_EQ(Get(path), JsonReply("null")) << path;
    EXPECT_EQ(Get("/elsewhere/models"), Text(404, "Not found: elsewhere"));
}

TEST_F(PixelOverlayResourceTest, SetsTheStateFromItsNumber) {
    EXPECT_FALSE(manager().hasActiveOverlays());
    // The number is the state's own value: 2 is Transparent and 0, sent below, is Disabled. One
    // model that is not disabled is enough to make the overlays active.
    EXPECT_EQ(Put("/overlays/model/" + A + "/state", "{\"State\": 2}"), Ok());
    EXPECT_EQ(a->getState(), PixelOverlayState::Transparent);
    EXPECT_TRUE(manager().hasActiveOverlays());
    EXPECT_EQ(Put("/overlays/model/" + A + "/state", "{\"State\": 0}"), Ok());
    EXPECT_FALSE(manager().hasActiveOverlays());

    // A body that cannot be parsed or lacks the key is answered with 500, a key of the wrong type
    // with 400. The text "1" must not be converted to a number.
    struct Case {
        const char* body;
        Reply reply;
    } cases[] = {
        { "{\"State\"", Text(500, "Could not parse request {\"State\"") },
        { "", Text(500, "Could not parse request ") },
        { "{\"Stat\": 1}", Text(500, "Invalid request {\"Stat\": 1}") },
        { "[1]", Text(500, "Invalid request [1]") },
        { "{\"State\": \"1\"}", Text(400, "\"State\" must be a whole number") },
        { "{\"State\": [1]}", Text(400, "\"State\" must be a whole number") },
    };
    // The model starts out disabled, so a body wrongly taken as state 1 would show up in its
    // state.
    for (const Case& c : cases) {
        EXPECT_EQ(Put("/overlays/model/" + A + "/state", c.body), c.reply) << c.body;
        EXPECT_EQ(a->getState(), PixelOverlayState::Disabled) << c.body;
    }
    // These bodies are valid, so the answers come from the path alone. With no command after the
    // model name the message ends in a blank, as the command it quotes is empty.
    EXPECT_EQ(Put("/overlays/model/Nope/state", "{\"State\": 1}"), Text(404, "Model Not found Nope"));
    EXPECT_EQ(Put("/overlays/model/" + A + "/states", "{\"State\": 1}"), Text(404, "Model Command Not found states"));
    EXPECT_EQ(Put("/overlays/model/" + A, "{\"State\": 1}"), Text(404, "Model Command Not found "));
    EXPECT_FALSE(manager().hasActiveOverlays());
}

TEST_F(PixelOverlayResourceTest, FillsThroughTheOverlayBufferOrTheChannels) {
    EXPECT_EQ(Put("/overlays/model/" + A + "/fill", "{\"RGB\": [255, 0, 0]}"), Ok());
    EXPECT_EQ(values(a), std::vector<uint8_t>({ 255, 0, 0, 255, 0, 0 }));
    // Mapped for the fill, so the overlay tool sees it there too.
    EXPECT_TRUE(FileExists(bufferObject(A)));
    // Pixel 1, 0 is the second and last of the model, so the fill reached the end of the buffer.
    int r, g, bl;
    a->getOverlayPixelValue(1, 0, r, g, bl);
    EXPECT_EQ(std::vector<int>({ r, g, bl }), std::vector<int>({ 255, 0, 0 }));
    // Filling changes the data but does not switch the model on.
    EXPECT_EQ(a->getState(), PixelOverlayState::Disabled);

    // A single value fills the channels, here without the buffer; values keep
    // their low 8 bits.
    EXPECT_EQ(Put("/overlays/model/" + B + "/fill", "{\"Value\": 263}"), Ok());
    EXPECT_EQ(values(b), std::vector<uint8_t>(6, 7));
    EXPECT_FALSE(FileExists(bufferObject(B)));
    // With both keys present RGB wins and the 9 is ignored.
    EXPECT_EQ(Put("/overlays/model/" + B + "/fill", "{\"RGB\": [1, 2, 3], \"Value\": 9}"), Ok());
    EXPECT_EQ(values(b), std::vector<uint8_t>({ 1, 2, 3, 1, 2, 3 }));
}

TEST_F(PixelOverlayResourceTest, DrawsPixelsInsideTheGridAndSavesOnlyInTheImagesFolder) {
    // Pixel 1, 0 covers the fourth to sixth channels of the model, and 265 is 256 + 9, which
    // leaves 9.
    EXPECT_EQ(Put("/overlays/model/" + A + "/pixel", "{\"X\": 1, \"Y\": 0, \"RGB\": [7, 8, 265]}"), Ok());
    EXPECT_EQ(values(a), std::vector<uint8_t>({ 0, 0, 0, 7, 8, 9 }));
    // The grid is 2 by 1, so X 2 is the first column past it and Y -1 the row before it. Both are
    // answered with OK but draw nothing.
    for (const char* outside :
         { "{\"X\": 2, \"Y\": 0, \"RGB\": [1, 1, 1]}", "{\"X\": 0, \"Y\": -1, \"RGB\": [1, 1, 1]}" })
        EXPECT_EQ(Put("/overlays/model/" + A + "/pixel", outside), Ok()) << outside;
    EXPECT_EQ(values(a), std::vector<uint8_t>({ 0, 0, 0, 7, 8, 9 }));
    // Without the bounds check X 2 would land on index 6, just past model A, where the channels of
    // model B begin.
    EXPECT_EQ(values(b), std::vector<uint8_t>(6, 0));

    // Joined to the images folder as it stands, this name would lead to the media folder above it.
    // The answer is OK, but no file appears there.
    EXPECT_EQ(Put("/overlays/model/" + A + "/save", "{\"File\": \"../escaped.png\"}"), Ok());
    EXPECT_FALSE(FileExists(getNRPMediaDir("/escaped.png")));

    EXPECT_EQ(Put("/overlays/model/" + A + "/mmap"), Ok());
    EXPECT_TRUE(FileExists(bufferObject(A)));
}

TEST_F(PixelOverlayResourceTest, SavingAnImageThatCannotBeWrittenAnswersAnError) {
    // Magick++ has to be initialised before images are used.
    Magick::InitializeMagick(nullptr);
    const std::string images = getNRPMediaDir("/images");
    std::filesystem::create_directories(images);
    // The first function prepares the mount and returns a reason if it cannot; the second holds
    // the checks. A reason that comes back here skips the test, as mounting needs rights that not
    // every machine grants.
    std::string skipped = runInPrivateMountNamespace(
        [&] {
            if (mount("tmpfs", images.c_str(), "tmpfs", 0, "size=16k") != 0)
                return mountFailure("mounting a small tmpfs on " + images);
            return std::string();
        },
        [&] {
            // This save has to succeed first: it shows that the folder is writable, so the later
            // failure comes from the full disk. The 64 KiB filler cannot fit the 16 KiB mount; its
            // stream ignores the failed write and leaves no room.
            EXPECT_EQ(Put("/overlays/model/" + A + "/save", "{\"File\": \"fits.png\"}"), Ok());
            EXPECT_TRUE(FileExists(images + "/fits.png"));
            // Fill the disk.
            std::ofstream(images + "/filler") << std::string(64 * 1024, 'x');
            EXPECT_EQ(Put("/overlays/model/" + A + "/save", "{\"File\": \"full.png\"}"),
                      Text(500, "Could not save the image of model " + A));
            // No partly written image may stay behind under the requested name.
            EXPECT_FALSE(FileExists(images + "/full.png"));
            EXPECT_TRUE(logged("Could not save model " + A + " to " + images + "/full.png"));
        });
    if (!skipped.empty())
        GTEST_SKIP() << skipped;
    std::filesystem::remove_all(images);
}

TEST_F(PixelOverlayResourceTest, BodiesWithoutTheirKeyAreNoRouteAndWrongTypesAreRefused) {
    const std::string model = "/overlays/model/" + A;
    // A body that is cut off, is no object or lacks the route's key counts as no route and gets a
    // 404 with the path. Once the key is there, a value of the wrong type gets a 400 naming the
    // key. 1e20 is whole but far too large for an integer, so it is refused like a text.
    struct Case {
        std::string path;
        const char* body;
        Reply reply;
    } cases[] = {
        { model + "/fill", "{\"Rgb\": [1, 2, 3]}", Text(404, "PUT Not found " + model + "/fill") },
        { model + "/fill", "{\"RGB\": [1, 2", Text(404, "PUT Not found " + model + "/fill") },
        { model + "/fill", "[255, 0, 0]", Text(404, "PUT Not found " + model + "/fill") },
        { model + "/pixel", "{\"X\": 0, \"Y\": 0, \"Value\": 5}", Text(404, "PUT Not found " + model + "/pixel") },
        { model + "/save", "{\"file\": \"a.png\"}", Text(404, "PUT Not found " + model + "/save") },
        { model + "/text", "{\"Color\": \"#FF0000\"}", Text(404, "PUT Not found " + model + "/text") },
        { model + "/fill", "{\"RGB\": [1, 2]}", Text(400, "\"RGB\" must be an array of three whole numbers") },
        { model + "/fill", "{\"RGB\": \"red\"}", Text(400, "\"RGB\" must be an array of three whole numbers") },
        { model + "/fill", "{\"RGB\": [1, \"2\", 3]}", Text(400, "\"RGB\" must be an array of three whole numbers") },
        { model + "/fill", "{\"Value\": \"5\"}", Text(400, "\"Value\" must be a whole number") },
        { model + "/fill", "{\"Value\": 1e20}", Text(400, "\"Value\" must be a whole number") },
        { model + "/pixel", "{\"X\": \"1\", \"Y\": 0, \"RGB\": [1, 2, 3]}", Text(400, "\"X\" must be a whole number") },
        { model + "/save", "{\"File\": [\"a.png\"]}", Text(400, "\"File\" must be a text") },
        { model + "/text", "{\"Message\": \"hi\", \"FontSize\": \"big\"}",
          Text(400, "\"FontSize\" must be a whole number") },
        { model + "/text", "{\"Message\": \"hi\", \"AntiAlias\": \"yes\"}",
          Text(400, "\"AntiAlias\" must be true or false") },
        { model + "/text", "{\"Message\": {}}", Text(400, "\"Message\" must be a text") },
        { "/overlays/other", "{}", Text(404, "PUT Not found /overlays/other") },
        { "/models/" + A, "{\"State\": 1}", Text(404, "PUT Not found /models/" + A) },
    };
    // Stands in for the real text effect, so a start that slips through would be noted here
    // instead of running.
    RecordingEffect text("Text");
    for (const Case& c : cases)
        EXPECT_EQ(Put(c.path, c.body), c.reply) << c.path << " " << c.body;
    // The refusals must come before any work: no channel is changed, no buffer is mapped and no
    // effect is started.
    EXPECT_EQ(values(a), std::vector<uint8_t>(6, 0));
    EXPECT_FALSE(FileExists(bufferObject(A)));
    EXPECT_TRUE(text.starts.empty());
}

TEST_F(PixelOverlayResourceTest, TextStartsTheTextEffectWithItsArgumentsInOrder) {
    // Refuses to start on model B but notes the attempt all the same, so both requests appear in
    // starts.
    RecordingEffect text("Text", B);
    EXPECT_EQ(Put("/overlays/model/" + A + "/text",
                  R"({"Message": "Hello", "Color": "#00FF00", "Font": "DejaVuSans", "Position": "Center",
                      "FontSize": 24, "AntiAlias": true, "PixelsPerSecond": 15, "AutoEnable": true})"),
              Ok());
    // Only the text is needed; the effect refusing is no failure of the route.
    EXPECT_EQ(Put("/overlays/model/" + B + "/text", R"({"Message": "Bye"})"), Ok());
    // Fatal, since both entries are read below.
    ASSERT_EQ(text.starts.size(), 2u);
    EXPECT_EQ(text.starts[0].model, A);
    // AutoEnable is handed over apart from the other arguments, as text.
    EXPECT_EQ(text.starts[0].autoEnable, "true");
    EXPECT_EQ(text.starts[0].args,
              std::vector<std::string>({ "#00FF00", "DejaVuSans", "24", "true", "Center", "15", "0", "Hello" }));
    // Keys left out still fill their places, so the positions do not shift: texts become empty,
    // numbers "0" and flags "false". The seventh argument is "0" in both starts, as no key of the
    // request sets it.
    EXPECT_EQ(text.starts[1].model, B);
    EXPECT_EQ(text.starts[1].autoEnable, "false");
    EXPECT_EQ(text.starts[1].args, std::vector<std::string>({ "", "", "0", "false", "", "0", "0", "Bye" }));
}

TEST_F(PixelOverlayResourceTest, RangesLieOverEveryModelUntilDeleted) {
    // Model A holds channels 1 to 6 and model B 7 to 12, so the frame shows A's red followed by
    // B's fives wherever no range lies.
    a->setState(PixelOverlayState::Enabled);
    a->fillData(255, 0, 0);
    b->setState(PixelOverlayState::Enabled);
    b->fillData(5, 5, 5);
    // Covers just the first pixel of A; its second one still shows 255, 0, 0.
    EXPECT_EQ(Put("/overlays/range/1-3/128"), Ok());
    EXPECT_EQ(composed(12), std::vector<uint8_t>({ 128, 128, 128, 255, 0, 0, 5, 5, 5, 5, 5, 5 }));

    // A range of the same channels takes the new value; both items are set.
    EXPECT_EQ(Put("/overlays/range/1-3,7-9", "{\"Value\": 0}"), Ok());
    EXPECT_EQ(composed(12), std::vector<uint8_t>({ 0, 0, 0, 255, 0, 0, 0, 0, 0, 5, 5, 5 }));

    // Only a range of exactly these channels is deleted.
    EXPECT_EQ(Put("/overlays/range/1-2/delete"), Ok());
    EXPECT_EQ(Put("/overlays/range/5/delete"), Ok());
    // The delete flag wins over the value beside it, and B's own 5s show through again on channels
    // 7 to 9.
    EXPECT_EQ(Put("/overlays/range/7-9", "{\"delete\": true, \"Value\": 3}"), Ok());
    EXPECT_EQ(composed(12), std::vector<uint8_t>({ 0, 0, 0, 255, 0, 0, 5, 5, 5, 5, 5, 5 }));

    // With both models off, the range 1-3 that is left keeps the overlays active by itself.
    a->setState(PixelOverlayState::Disabled);
    b->setState(PixelOverlayState::Disabled);
    EXPECT_TRUE(manager().hasActiveOverlays());
    // Without a value in the path or the body, the range goes.
    EXPECT_EQ(Put("/overlays/range/1-3", "not json"), Ok());
    EXPECT_FALSE(manager().hasActiveOverlays());
}

TEST_F(PixelOverlayResourceTest, DeleteAllNeedsNoRangesAndChannelsOutsideTheBufferAreSkipped) {
    const int last = PixelOverlayModel::CHANNEL_BUFFER_SIZE;
    const std::string edge = std::to_string(last);
    // Four items that are each skipped without an error: 0-3 starts below channel 1, the next lies
    // one past the last channel, the third ends far beyond the buffer, and 4-2 runs backwards.
    // Nothing is stored.
    EXPECT_EQ(Put("/overlays/range/0-3," + std::to_string(last + 1) + "," + edge + "-99999999999,4-2/9"), Ok());
    EXPECT_FALSE(manager().hasActiveOverlays());

    // A semicolon separates items as a comma does, and -1 keeps its low 8 bits, which gives 255.
    // Channel 10 is frame[9], and the last channel is the last place of the buffer.
    EXPECT_EQ(Put("/overlays/range/" + edge + ";10/-1"), Ok());
    compose();
    EXPECT_EQ(frame[last - 1], 255);
    EXPECT_EQ(frame[9], 255);

    // The overlay tool's way to remove every range.
    EXPECT_EQ(Put("/overlays/range", "{\"deleteAll\": true}"), Ok());
    EXPECT_FALSE(manager().hasActiveOverlays());
}

TEST_F(PixelOverlayResourceTest, BadRangesAndValuesChangeNothing) {
    // A known value on channel 20 that the refused requests below must leave as it is.
    EXPECT_EQ(Put("/overlays/range/20/5"), Ok());
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {
        { "/overlays/range/1-x/5", "" },
        { "/overlays/range/x/5", "" },
        { "/overlays/range/1--3/5", "" },
        { "/overlays/range/-5/5", "" },
        { "/overlays/range/1-/5", "" },
        { "/overlays/range/1,,3/5", "" },
        { "/overlays/range/20/5x", "" },
        { "/overlays/range/20/x", "" },
        { "/overlays/range/20/99999999999", "" },
        { "/overlays/range/20", "{\"Value\": \"7\"}" },
        { "/overlays/range/20", "{\"Value\": 1.5e10}" },
        { "/overlays/range/20", "{\"delete\": \"yes\"}" },
        { "/overlays/range", "{\"deleteAll\": \"yes\"}" },
    };
    // The status and type are checked but not the message, which is printed if the status is
    // wrong. A new frame is composed for every case, so an old one cannot hide a change to channel
    // 20.
    for (const Case& c : cases) {
        Reply reply = Put(c.path, c.body);
        EXPECT_EQ(reply.status, 400) << c.path << " " << c.body << ": " << reply;
        EXPECT_EQ(reply.type, TEXT);
        compose();
        EXPECT_EQ(frame[19], 5) << c.path << " " << c.body;
    }
    // Once channel 20 is released nothing may be active. This also catches a refused request that
    // stored a range on other channels, such as 1-3.
    EXPECT_EQ(Put("/overlays/range/20/delete"), Ok());
    EXPECT_FALSE(manager().hasActiveOverlays());
}

TEST_F(PixelOverlayResourceTest, TheLastRangeGoingHoldsTheRequestWhileFramesGoOut) {
    EXPECT_EQ(Put("/overlays/range/1-3/128"), Ok());
    // Taken before the request starts, so the measured time cannot come out shorter than the
    // request itself.
    auto started = std::chrono::steady_clock::now();
    // The request blocks, so it runs on its own thread while this one watches. The async policy is
    // needed: a deferred task would never become ready in wait_for, and the loop below would not
    // end.
    std::future<Reply> deleted = std::async(std::launch::async, [] { return Put("/overlays/range/1-3/delete"); });
    // Latches once the overlays are seen active during the wait, which shows that the output keeps
    // running while the request is held.
    bool activeWhilePending = false;
    while (deleted.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        activeWhilePending = activeWhilePending || manager().hasActiveOverlays();
    EXPECT_EQ(deleted.get(), Ok());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(125));
    EXPECT_TRUE(activeWhilePending);
    EXPECT_FALSE(manager().hasActiveOverlays());
}

// Records the requests the web user interface gets.
class WebInterface : public httpserver::http_resource {
public:
    // Runs on a thread of the server while the test reads from its own, hence the lock. Path and
    // body are joined into one text, so a single comparison checks both.
    std::shared_ptr<httpserver::http_response> render_PUT(const http_request& request) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_back(request.get_path() + " " + request.get_content());
        return std::make_shared<httpserver::string_response>("true");
    }
    // Returns a copy made under the lock, so the caller can look at it while further requests come
    // in.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

// The web user interface listens on 127.0.0.1:80 of a network namespace of
// the suite's own.
class PixelOverlayStoreTest : public NetNamespaceTest<PixelOverlayResourceTest> {
protected:
    // The base class enters the network namespace first, and curl is set up within it. The
    // teardown goes in the reverse order.
    static void SetUpTestSuite() {
        NetNamespaceTest<PixelOverlayResourceTest>::SetUpTestSuite();
        curl_global_init(CURL_GLOBAL_ALL);
    }
    static void TearDownTestSuite() {
        curl_global_cleanup();
        NetNamespaceTest<PixelOverlayResourceTest>::TearDownTestSuite();
    }
};

TEST_F(PixelOverlayStoreTest, StoresTheModelFileAndAsksForARestart) {
    // Declared before the server, which keeps a pointer to it, so that it is destroyed after the
    // server.
    WebInterface web;
    httpserver::webserver server(httpserver::create_webserver(80));
    // The last argument registers the whole family of paths below /api, so
    // /api/settings/restartFlag arrives here too.
    ASSERT_TRUE(server.register_resource("/api", &web, true));
    ASSERT_TRUE(server.start());
    const std::string modelFile = getNRPMediaDir("/config/model-overlays.json");

    ASSERT_TRUE(PutFileContents(modelFile, "{\"models\": []}"));
    std::ifstream before(modelFile);

    // The newline at the end shows that the body is stored as it came and not written anew from
    // parsed JSON.
    const std::string stored = "{\"models\": [{\"Name\": \"C\", \"StartChannel\": 1, \"ChannelCount\": 3}]}\n";
    EXPECT_EQ(Post("/models", stored), Ok());
    EXPECT_EQ(readFile(modelFile), stored);
    // A reader of the old file reads it whole: the new one took its place.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), {}), "{\"models\": []}");
    EXPECT_EQ(web.requests(), std::vector<std::string>({ "/api/settings/restartFlag 1" }));
    // The running models stay until the next start.
    EXPECT_EQ(Get("/models", { { "simple", "true" } }).body, "[\"" + A + "\",\"" + B + "\"]");

    for (const char* bad : { "{\"models\": [", "", "models" })
        EXPECT_EQ(Post("/models", bad), Text(400, "Model file is not valid JSON")) << bad;
    // A refused body leaves the file stored before untouched.
    EXPECT_EQ(readFile(modelFile), stored);

    const std::string legacy = getNRPMediaDir("/channelmemorymaps");
    // This route takes plain text, so the JSON check of /models does not apply. It asks for a
    // restart as well, which makes two requests so far.
    EXPECT_EQ(Post("/models/raw", "C,1,3,horizontal,TL,1,1\n"), Ok());
    EXPECT_EQ(readFile(legacy), "C,1,3,horizontal,TL,1,1\n");
    EXPECT_EQ(web.requests().size(), 2u);
    // Makes way for a folder of the same name, on which the next write has to fail.
    ASSERT_EQ(unlink(legacy.c_str()), 0);

    // Nothing can be written in place of a folder, and no restart is asked for.
    ASSERT_EQ(mkdir(legacy.c_str(), 0755), 0);
    EXPECT_EQ(Post("/models/raw", "x"), Text(500, "Could not open Channel Memory Map config file"));
    EXPECT_EQ(web.requests().size(), 2u);
    ASSERT_EQ(rmdir(legacy.c_str()), 0);
    EXPECT_TRUE(logged("Could not open Channel Memory Map config file " + legacy));

    // A file whose models together would hold more than is loaded: sixty
    // models of the whole channel buffer in a few kilobytes.
    Json::Value huge;
    // Each model is valid by itself; the sum is what counts. Three of them, 25165824 channels
    // together, still fit and the fourth does not, so 60 - 3 = 57 are refused and the first is M3,
    // counting from M0.
    for (int i = 0; i < 60; i++) {
        Json::Value model;
        model["Name"] = "M" + std::to_string(i);
        model["StartChannel"] = 1;
        model["ChannelCount"] = 8388608;
        huge["models"].append(model);
    }
    Reply refused = Post("/models", SaveJsonToString(huge, ""));
    EXPECT_EQ(refused.status, 400) << refused;
    EXPECT_NE(refused.body.find("57 would not fit, the first M3"), std::string::npos) << refused;
    // The refusal comes before the file is replaced and before a restart is asked for.
    EXPECT_EQ(readFile(modelFile), stored);
    EXPECT_EQ(web.requests().size(), 2u);

    // Unlike GET, an unknown first segment is answered with the whole path, just as an unknown
    // name below /models is.
    EXPECT_EQ(Post("/other", "{}"), Text(404, "POST Not found /other"));
    EXPECT_EQ(Post("/models/other", "{}"), Text(404, "POST Not found /models/other"));
    server.stop();
}

} // namespace
