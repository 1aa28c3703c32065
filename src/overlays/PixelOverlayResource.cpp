// The overlay manager's HTTP routes under /models and /overlays: listing and
// reading models, changing their state and drawing into them, fixed-value
// channel ranges, and storing the model file for the next start.

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlay.h"
#include "overlays/PixelOverlayEffects.h"
#include "settings.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

using Answer = std::shared_ptr<http_response>;

// Where the web user interface notes that the daemon must restart to load a
// stored model file.
const char* const RESTART_FLAG_URL = "http://127.0.0.1:80/api/settings/restartFlag";

Answer Text(const std::string& text, int status = 200) {
    return std::make_shared<string_response>(text, status, "text/plain");
}

Answer Ok() {
    return Text("{ \"Status\": \"OK\", \"Message\": \"\"}");
}

Answer JsonAnswer(const Json::Value& value) {
    return std::make_shared<string_response>(SaveJsonToString(value, ""), 200, "application/json");
}

// A model's configuration with what a user interface shows about it now.
// `reportUnlocked` adds "isLocked" false while no effect runs.
Json::Value ModelStatus(PixelOverlayModel& model, bool reportUnlocked) {
    Json::Value status;
    model.toJson(status);
    std::string effect = model.runningEffectName();
    status["isActive"] = static_cast<int>(model.getState());
    status["effectRunning"] = !effect.empty();
    status["width"] = model.getWidth();
    status["height"] = model.getHeight();
    if (!effect.empty()) {
        status["effectName"] = effect;
        status["isLocked"] = true;
    } else if (reportUnlocked) {
        status["isLocked"] = false;
    }
    return status;
}

Json::Value ModelData(PixelOverlayModel& model, bool rle) {
    Json::Value answer;
    Json::Value data(Json::arrayValue);
    model.getDataJson(data, rle);
    bool running = model.isEffectRunning();
    answer["data"] = data;
    answer["rle"] = rle;
    answer["isLocked"] = running;
    answer["effectRunning"] = running;
    return answer;
}

// What an absent member reads as.
const Json::Value NO_VALUE;

// Reads members of a request body with JSON's own conversions. A member
// whose type does not convert (a text where a number belongs) is not
// guessed at: the first one is remembered and the route answers 400.
class BodyReader {
public:
    explicit BodyReader(const Json::Value& body) : m_body(body) {}

    bool has(const char* key) const { return m_body.isObject() && m_body.isMember(key); }
    // Absent members read as 0, "" and false.
    int number(const char* key) { return read(key, Json::intValue, "a whole number").asInt(); }
    std::string text(const char* key) { return read(key, Json::stringValue, "a text").asString(); }
    bool flag(const char* key) { return read(key, Json::booleanValue, "true or false").asBool(); }
    // [r, g, b]; values keep their low 8 bits where they are stored.
    void rgb(const char* key, int& r, int& g, int& b) {
        const Json::Value& value = member(key);
        bool fits = value.isArray() && value.size() >= 3;
        for (Json::ArrayIndex i = 0; fits && i < 3; i++) {
            fits = value[i].isConvertibleTo(Json::intValue);
        }
        if (!fits) {
            refuse(key, "an array of three whole numbers");
            r = g = b = 0;
            return;
        }
        r = value[0].asInt();
        g = value[1].asInt();
        b = value[2].asInt();
    }

    // Empty while every member read so far converted.
    const std::string& error() const { return m_error; }

private:
    const Json::Value& member(const char* key) const { return has(key) ? m_body[key] : NO_VALUE; }
    const Json::Value& read(const char* key, Json::ValueType type, const char* what) {
        const Json::Value& value = member(key);
        if (value.isConvertibleTo(type)) {
            return value;
        }
        refuse(key, what);
        return NO_VALUE;
    }
    void refuse(const char* key, const char* what) {
        if (m_error.empty()) {
            m_error = std::string("\"") + key + "\" must be " + what;
        }
    }

    const Json::Value& m_body;
    std::string m_error;
};

// A channel number of the ranges text. Numbers too large for the buffer are
// held just past it, so they are skipped like any channel outside it.
std::optional<int> ReadChannel(const std::string& text, size_t& pos) {
    constexpr int PAST_BUFFER = PixelOverlayModel::CHANNEL_BUFFER_SIZE + 1;
    size_t start = pos;
    int value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; pos++) {
        value = std::min(value * 10 + (text[pos] - '0'), PAST_BUFFER);
    }
    if (pos == start) {
        return std::nullopt;
    }
    return value;
}

struct ChannelRange {
    int first;
    int last;
};

// "1-10,25,30-40": items of a first channel, or a first and a last channel
// joined by "-", each followed by one separator character. Empty when the
// text holds anything else, so a typing error changes no range.
std::optional<std::vector<ChannelRange>> ParseRanges(const std::string& text) {
    std::vector<ChannelRange> ranges;
    size_t pos = 0;
    while (pos < text.size()) {
        std::optional<int> first = ReadChannel(text, pos);
        if (!first) {
            return std::nullopt;
        }
        std::optional<int> last = first;
        if (pos < text.size() && text[pos] == '-') {
            pos++;
            last = ReadChannel(text, pos);
            if (!last) {
                return std::nullopt;
            }
        }
        ranges.push_back({ *first, *last });
        pos++;
    }
    return ranges;
}

// A decimal value with an optional sign; the whole text must be that number
// and fit in 32 bits.
std::optional<int> ParseRangeValue(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || end != text.c_str() + text.size() || errno == ERANGE || value < INT32_MIN ||
        value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

Answer PutNotFound(const http_request& request) {
    return Text("PUT Not found " + request.get_path(), 404);
}

// Fixed-value ranges: PUT /overlays/range/{ranges}[/{value}].
Answer PutRanges(PixelOverlayManager& manager, const http_request& request, bool parsed, BodyReader& reader) {
    std::optional<std::vector<ChannelRange>> ranges = ParseRanges(request.get_path_piece(2));
    if (!ranges) {
        return Text("Invalid channel ranges: " + ShortForLog(request.get_path_piece(2)), 400);
    }
    // No value means delete.
    std::optional<int> value;
    const std::string valueText = request.get_path_piece(3);
    if (!valueText.empty()) {
        if (valueText != "delete") {
            value = ParseRangeValue(valueText);
            if (!value) {
                return Text("Invalid range value: " + ShortForLog(valueText), 400);
            }
        }
    } else if (parsed) {
        bool remove = reader.flag("delete");
        bool removeAll = !remove && reader.flag("deleteAll");
        if (!remove && !removeAll && reader.has("Value")) {
            value = reader.number("Value");
        }
        if (!reader.error().empty()) {
            return Text(reader.error(), 400);
        }
        if (removeAll) {
            manager.deleteAllRanges();
            return Ok();
        }
    }
    // Items below channel 1, past the channel buffer or backwards are
    // skipped by the manager, as they name no channels.
    for (const ChannelRange& range : *ranges) {
        manager.setRange(range.first, range.last, value);
    }
    return Ok();
}

// PUT /overlays/model/{name}/{action}.
Answer PutModel(PixelOverlayManager& manager, const http_request& request, bool parsed, BodyReader& reader) {
    const std::string& content = request.get_content();
    std::unique_lock<std::mutex> lock(manager.getModelsLock());
    const std::string name = request.get_path_piece(2);
    PixelOverlayModel* model = manager.getModel(name);
    if (!model) {
        return Text("Model Not found " + name, 404);
    }
    const std::string action = request.get_path_piece(3);
    if (action == "state") {
        if (!parsed) {
            return Text("Could not parse request " + content, 500);
        }
        if (!reader.has("State")) {
            return Text("Invalid request " + content, 500);
        }
        int state = reader.number("State");
        if (!reader.error().empty()) {
            return Text(reader.error(), 400);
        }
        model->setState(PixelOverlayStateFromNumber(state));
        return Ok();
    }
    if (action == "mmap") {
        model->getOverlayBuffer();
        return Ok();
    }
    // Without the key they need, these requests are no route at all.
    if (action == "fill") {
        int r = 0, g = 0, b = 0;
        if (reader.has("RGB")) {
            reader.rgb("RGB", r, g, b);
        } else if (reader.has("Value")) {
            r = g = b = reader.number("Value");
        } else {
            return PutNotFound(request);
        }
        if (!reader.error().empty()) {
            return Text(reader.error(), 400);
        }
        if (reader.has("RGB")) {
            // Through the overlay buffer, mapped now when it was not, so a
            // process that reads the buffer sees the fill too.
            model->fillOverlayBuffer(r, g, b);
            model->flushOverlayBuffer();
        } else {
            model->fill(r, g, b);
        }
        return Ok();
    }
    if (action == "pixel") {
        if (!reader.has("RGB")) {
            return PutNotFound(request);
        }
        int r = 0, g = 0, b = 0;
        reader.rgb("RGB", r, g, b);
        int x = reader.number("X");
        int y = reader.number("Y");
        if (!reader.error().empty()) {
            return Text(reader.error(), 400);
        }
        model->setPixelValue(x, y, r, g, b);
        return Ok();
    }
    if (action == "save") {
        if (!reader.has("File")) {
            return PutNotFound(request);
        }
        std::string file = reader.text("File");
        if (!reader.error().empty()) {
            return Text(reader.error(), 400);
        }
        // The model refuses names that would leave the images folder.
        if (!model->saveOverlayAsImage(file)) {
            return Text("Could not save the image of model " + name, 500);
        }
        return Ok();
    }
    if (action != "text") {
        return Text("Model Command Not found " + action, 404);
    }
    if (!reader.has("Message")) {
        return PutNotFound(request);
    }

    // The text route starts the text effect through the effect command, in
    // the order of that effect's own arguments.
    auto flagText = [](bool value) { return std::string(value ? "true" : "false"); };
    std::vector<std::string> args{ name,
                                   flagText(reader.flag("AutoEnable")),
                                   "Text",
                                   reader.text("Color"),
                                   reader.text("Font"),
                                   std::to_string(reader.number("FontSize")),
                                   flagText(reader.flag("AntiAlias")),
                                   reader.text("Position"),
                                   std::to_string(reader.number("PixelsPerSecond")),
                                   "0",
                                   reader.text("Message") };
    if (!reader.error().empty()) {
        return Text(reader.error(), 400);
    }
    // The command takes the models lock itself.
    lock.unlock();
    CommandManager::INSTANCE.run("Overlay Model Effect", args);
    return Ok();
}

} // namespace

std::shared_ptr<http_response> PixelOverlayManager::render_GET(const http_request& request) {
    const std::string area = request.get_path_piece(0);
    const std::string route = request.get_path_piece(1);
    if (area == "models") {
        std::lock_guard<std::mutex> lock(m_modelsLock);
        if (route.empty()) {
            bool simple = request.get_arg("simple") == "true";
            Json::Value list(Json::arrayValue);
            for (PixelOverlayModel* model : getModels()) {
                if (simple) {
                    list.append(model->getName());
                } else {
                    Json::Value config;
                    model->toJson(config);
                    list.append(config);
                }
            }
            return JsonAnswer(list);
        }
        PixelOverlayModel* model = getModel(route);
        if (!model) {
            return Text("Model not found: " + route, 404);
        }
        Json::Value config;
        model->toJson(config);
        return JsonAnswer(config);
    }
    if (area != "overlays") {
        return Text("Not found: " + area, 404);
    }

    if (route == "fonts") {
        Json::Value names(Json::arrayValue);
        for (const auto& font : m_fonts) {
            names.append(font.first);
        }
        return JsonAnswer(names);
    }
    if (route == "settings") {
        Json::Value settings;
        settings["autoCreate"] = m_autoCreate;
        return JsonAnswer(settings);
    }
    if (route == "effects") {
        const std::string effectName = request.get_path_piece(2);
        if (effectName.empty()) {
            Json::Value names(Json::arrayValue);
            for (const std::string& name : PixelOverlayEffect::GetPixelOverlayEffects()) {
                names.append(name);
            }
            return JsonAnswer(names);
        }
        PixelOverlayEffect* effect = PixelOverlayEffect::GetPixelOverlayEffect(effectName);
        return JsonAnswer(effect ? effect->getDescription() : Json::Value());
    }
    if (route == "models") {
        std::lock_guard<std::mutex> lock(m_modelsLock);
        Json::Value list(Json::arrayValue);
        for (PixelOverlayModel* model : getModels()) {
            list.append(ModelStatus(*model, false));
        }
        return JsonAnswer(list);
    }
    if (route == "model") {
        std::lock_guard<std::mutex> lock(m_modelsLock);
        PixelOverlayModel* model = getModel(request.get_path_piece(2));
        if (!model) {
            return JsonAnswer(Json::Value());
        }
        const std::string action = request.get_path_piece(3);
        if (action.empty()) {
            return JsonAnswer(ModelStatus(*model, true));
        }
        if (action == "data") {
            return JsonAnswer(ModelData(*model, request.get_path_piece(4) == "rle"));
        }
        if (action == "clear") {
            model->clear();
            return Ok();
        }
    }
    return JsonAnswer(Json::Value());
}

std::shared_ptr<http_response> PixelOverlayManager::render_POST(const http_request& request) {
    const std::string area = request.get_path_piece(0);
    const std::string route = request.get_path_piece(1);
    std::string path;
    if (area == "models" && route.empty()) {
        // Refused here rather than found broken at the next start, when the
        // daemon would come up without models.
        Json::Value parsed;
        if (!LoadJsonFromString(request.get_content(), parsed)) {
            return Text("Model file is not valid JSON", 400);
        }
        // Nor a file whose models would hold more than the daemon loads: a
        // few bytes of JSON can ask for gigabytes at every start.
        if (parsed.isObject()) {
            std::vector<std::string> leftOut = FitModels(parsed["models"]);
            if (!leftOut.empty()) {
                return Text("Model file refused: all models together may hold at most " +
                                std::to_string(MAX_TOTAL_NODES) + " nodes and " +
                                std::to_string(MAX_TOTAL_CHANNELS) + " channels; " +
                                std::to_string(leftOut.size()) + " would not fit, the first " +
                                ShortForLog(leftOut.front()),
                            400);
            }
        }
        path = getNRPMediaDir("/config/model-overlays.json");
    } else if (area == "models" && route == "raw") {
        path = getNRPMediaDir("/channelmemorymaps");
    } else {
        return Text("POST Not found " + request.get_path(), 404);
    }

    // Written beside the file and renamed over it, so a reader never sees
    // half of it.
    if (!PutFileContents(path, request.get_content())) {
        LogErr(LOG_CHANNELOUT, "Could not open Channel Memory Map config file %s\n", path.c_str());
        return Text("Could not open Channel Memory Map config file", 500);
    }
    // The running models stay: the file takes effect when the daemon starts again.
    std::string ignored;
    urlPut(RESTART_FLAG_URL, "1", ignored);
    return Ok();
}

std::shared_ptr<http_response> PixelOverlayManager::render_PUT(const http_request& request) {
    const std::string area = request.get_path_piece(0);
    const std::string route = request.get_path_piece(1);
    Json::Value body;
    bool parsed = LoadJsonFromString(request.get_content(), body);
    BodyReader reader(body);
    if (area == "overlays" && route == "range") {
        return PutRanges(*this, request, parsed, reader);
    }
    if (area == "overlays" && route == "model") {
        return PutModel(*this, request, parsed, reader);
    }
    return PutNotFound(request);
}
