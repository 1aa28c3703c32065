// The overlay manager: loads and owns the overlay models, keeps the list of
// active models and fixed-value ranges that every output frame is laid over
// with, and runs the thread that advances the models' effects.

#include "overlays/PixelOverlay.h"

#include <Magick++.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <filesystem>

#include "channeloutput/channeloutputthread.h"
#include "commands/Commands.h"
#include "common.h"
#include "log.h"
#include "overlays/PixelOverlayCommands.h"
#include "overlays/PixelOverlayEffects.h"
#include "overlays/PixelOverlayModelFB.h"
#include "overlays/PixelOverlayModelSub.h"
#include "settings.h"

// Built during static initialisation and destroyed at exit, when the destructor still has to stop
// the effect thread and free the models.
PixelOverlayManager PixelOverlayManager::INSTANCE;

namespace {

// Only the first 63 characters of a legacy line count, as its old reader
// took each line into a 64-byte buffer.
constexpr size_t LEGACY_LINE_LENGTH = 63;
// How long holdFrames keeps m_activeCount above zero after the last range is gone.
constexpr auto RANGE_HOLD = std::chrono::milliseconds(125);

std::string modelFilePath() {
    return getNRPMediaDir("/config/model-overlays.json");
}

// The model type a configuration names ("Channel" when it names none), or
// empty for a type no model is made of; `config` gets the type it names.
std::string modelType(Json::Value& config) {
    if (!config.isMember("Type"))
        config["Type"] = "Channel";
    // A "Type" that is not a string ends up like an unknown one: the result is empty, and callers
    // skip the model without a log line.
    std::string type = config["Type"].isString() ? config["Type"].asString() : "";
    return type == "Channel" || type == "Sub" || type == "FB" ? type : "";
}

// Starts the output thread unless this is it: it is running then.
void wantFrames() {
    if (!IsChannelOutputThread())
        StartChannelOutputThread();
}

} // namespace

PixelOverlayManager::PixelOverlayManager() {
}

PixelOverlayManager::~PixelOverlayManager() {
    // Also joins the effect thread; destroying a std::thread that is still joinable would end the
    // process.
    removeAllModels();
}

void PixelOverlayManager::Initialize() {
    loadModelMap();
    loadFonts();
}

// ---- Models ---------------------------------------------------------------

void PixelOverlayManager::loadModelMap() {
    LogDebug(LOG_CHANNELOUT, "PixelOverlayManager::loadModelMap()\n");
    // Runs before anything is read, so a missing or broken file leaves no models rather than the
    // old ones.
    removeAllModels();
    // Has to come before the read below, because it writes the very file that is read.
    ConvertCMMFileToJSON();

    std::string path = modelFilePath();
    if (!FileExists(path))
        return;
    Json::Value root;
    if (!LoadJsonFromFile(path, root)) {
        LogErr(LOG_CHANNELOUT, "Error parsing model-overlays.json.\n");
        return;
    }
    if (!root.isObject()) {
        LogErr(LOG_CHANNELOUT, "%s holds no JSON object; no overlay models loaded\n", path.c_str());
        return;
    }
    // Without a boolean here m_autoCreate keeps the value it had.
    if (root["autoCreate"].isBool())
        m_autoCreate = root["autoCreate"].asBool();
    const Json::Value& models = root["models"];
    if (!models.isArray()) {
        if (!models.isNull())
            LogErr(LOG_CHANNELOUT, "%s: \"models\" is not an array; no overlay models loaded\n", path.c_str());
        return;
    }
    // addModel is called from inside the loop of FitModels, so models are made in file order and
    // one that does not fit is never constructed.
    std::vector<std::string> leftOut = FitModels(models, [this](const Json::Value& model) { addModel(model); });
    if (!leftOut.empty()) {
        std::string names;
        for (const std::string& name : leftOut)
            names += (names.empty() ? "" : ", ") + name;
        LogErr(LOG_CHANNELOUT,
               "%zu overlay models of %s are left out, as all models together may hold at most %lld nodes and "
               "%lld channels: %s\n",
               leftOut.size(), path.c_str(), (long long)MAX_TOTAL_NODES, (long long)MAX_TOTAL_CHANNELS,
               ShortForLog(names).c_str());
    }
}

std::vector<std::string> PixelOverlayManager::FitModels(const Json::Value& models,
                                                        const std::function<void(const Json::Value&)>& take) {
    // First come, first served, not best fit: with a limit of 100 nodes, models of 60, 50 and 30
    // give 60 kept, 50 left out (110) and 30 kept (90). An empty `take` only reports which names
    // would be left out.
    std::vector<std::string> leftOut;
    if (!models.isArray())
        return leftOut;
    std::map<std::string, PixelOverlayModel::Footprint> kept;
    int64_t nodes = 0;
    int64_t channels = 0;
    for (const Json::Value& model : models) {
        if (!model.isObject()) {
            LogErr(LOG_CHANNELOUT, "An overlay model is not a JSON object; it is skipped\n");
            continue;
        }
        // A copy, since modelType may write the default "Type" into it; `take` still gets the
        // untouched entry.
        Json::Value typed = model;
        if (modelType(typed).empty())
            continue;
        const PixelOverlayModel::Footprint size = PixelOverlayModel::FootprintOf(typed);
        if (!size.valid) {
            LogErr(LOG_CHANNELOUT, "Overlay model %s is not added\n", size.name.c_str());
            continue;
        }
        PixelOverlayModel::Footprint replaced;
        auto earlier = kept.find(size.name);
        if (earlier != kept.end())
            replaced = earlier->second;
        // A repeated name replaces its earlier model, so that one's size comes off first: at 90
        // nodes, with 40 of them from the earlier model, a new one of 45 makes 95. If the new one
        // does not fit, the earlier one stays kept and counted.
        if (nodes - replaced.nodes + size.nodes > MAX_TOTAL_NODES ||
            channels - replaced.channels + size.channels > MAX_TOTAL_CHANNELS) {
            leftOut.push_back(size.name);
            continue;
        }
        nodes += size.nodes - replaced.nodes;
        channels += size.channels - replaced.channels;
        kept[size.name] = size;
        if (take)
            take(model);
    }
    return leftOut;
}

void PixelOverlayManager::ConvertCMMFileToJSON() {
    std::string legacyPath = getNRPMediaDir("/channelmemorymaps");
    if (!FileExists(legacyPath))
        return;
    LogDebug(LOG_CHANNELOUT, "Loading Channel Memory Map data.\n");
    std::string text;
    if (!ReadFileContents(legacyPath, text)) {
        LogErr(LOG_CHANNELOUT, "Could not open Channel Memory Map config file %s\n", legacyPath.c_str());
        return;
    }

    Json::Value models(Json::arrayValue);
    for (std::string line : split(text, '\n')) {
        // Cut before the carriage return is looked for, so a longer line loses its end, and
        // possibly part of its last field, exactly at 63 characters.
        line.resize(std::min(line.size(), LEGACY_LINE_LENGTH));
        if (startsWith(line, "#"))
            continue;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Empty fields vanish and the later ones move left: "a,,b" gives two fields. A line needs
        // seven that are not empty; further ones are ignored.
        std::vector<std::string> fields;
        for (const std::string& field : split(line, ','))
            if (!field.empty())
                fields.push_back(field);
        if (fields.size() < 7)
            continue;
        Json::Value model;
        model["Name"] = fields[0];
        model["StartChannel"] = DecimalInt(fields[1]);
        model["ChannelCount"] = DecimalInt(fields[2]);
        if (model["StartChannel"].asInt() <= 0 || model["ChannelCount"].asInt() <= 0)
            continue;
        model["Orientation"] = fields[3] == "vertical" ? "vertical" : "horizontal";
        model["StartCorner"] = fields[4];
        model["StringCount"] = DecimalInt(fields[5]);
        model["StrandsPerString"] = DecimalInt(fields[6]);
        models.append(model);
    }

    // A file without a model must not replace the models stored already;
    // the legacy file goes only once its models are safely stored.
    if (!models.empty()) {
        Json::Value root;
        root["models"] = models;
        if (!SaveJsonToFile(root, modelFilePath(), "\t")) {
            LogErr(LOG_CHANNELOUT, "Could not write %s; %s is kept\n", modelFilePath().c_str(), legacyPath.c_str());
            return;
        }
    }
    // Also reached when no line gave a model, so a legacy file without usable lines is not parsed
    // again at the next load.
    unlink(legacyPath.c_str());
}

// The lock covers the lookup, not the use of the pointer. Deleting a model needs m_modelsLock, so
// a caller that holds that lock from before the lookup until it is done keeps the model alive.
PixelOverlayModel* PixelOverlayManager::getModel(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_tableLock);
    auto found = m_models.find(name);
    return found == m_models.end() ? nullptr : found->second.get();
}

std::vector<PixelOverlayModel*> PixelOverlayManager::getModels() {
    std::lock_guard<std::mutex> lock(m_tableLock);
    std::vector<PixelOverlayModel*> models;
    // Goes by m_modelNames because the map is sorted by name, while the list keeps the order of
    // adding. Both must hold the same names: operator[] would insert a null model for one the map
    // lacks.
    for (const std::string& name : m_modelNames)
        models.push_back(m_models[name].get());
    return models;
}

void PixelOverlayManager::addModel(Json::Value config) {
    // m_tableLock is taken twice for short blocks and never across deleteModel or
    // RegisterCommands, which lock the same non-recursive mutex themselves.
    if (!config.isObject()) {
        LogErr(LOG_CHANNELOUT, "An overlay model is not a JSON object; it is skipped\n");
        return;
    }
    std::string type = modelType(config);
    if (type.empty())
        return;
    // Checked before the model it replaces goes, which a model that cannot
    // be made must not take with it.
    const PixelOverlayModel::Footprint size = PixelOverlayModel::FootprintOf(config);
    if (!size.valid) {
        LogErr(LOG_CHANNELOUT, "Overlay model %s is not added\n", size.name.c_str());
        return;
    }

    // The model replaced goes first: its clean-up unlinks the shared-memory
    // objects of its name, which the new model creates afresh, and a model
    // going on mapping an object that the new one resized could fault.
    std::unique_ptr<PixelOverlayModel> replaced;
    // SIZE_MAX stands for "nothing replaced"; the std::min at the insertion turns it into the end
    // of the list. With A, B, C, a new B goes back to position 1, while a new D lands at 3.
    size_t position = SIZE_MAX;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        auto found = m_models.find(size.name);
        if (found != m_models.end()) {
            replaced = std::move(found->second);
            m_models.erase(found);
            auto name = std::find(m_modelNames.begin(), m_modelNames.end(), size.name);
            position = size_t(name - m_modelNames.begin());
            m_modelNames.erase(name);
        }
    }
    if (replaced) {
        LogInfo(LOG_CHANNELOUT, "Overlay model %s replaces the one of the same name\n", replaced->getName().c_str());
        deleteModel(std::move(replaced));
    }

    std::unique_ptr<PixelOverlayModel> model;
    if (type == "Channel") {
        model = std::make_unique<PixelOverlayModel>(config);
    } else if (type == "Sub") {
        model = std::make_unique<PixelOverlayModelSub>(config);
    } else {
        model = std::make_unique<PixelOverlayModelFB>(config);
    }
    if (!model->isValid()) {
        LogErr(LOG_CHANNELOUT, "Overlay model %s is not added\n", model->getName().c_str());
        return;
    }

    bool wasEmpty;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        wasEmpty = m_models.empty();
        // In the place of the model it replaces.
        m_modelNames.insert(m_modelNames.begin() + std::min(position, m_modelNames.size()), model->getName());
        // std::move is only a cast here: the name is read for the key before the assignment takes
        // the pointer over.
        m_models[model->getName()] = std::move(model);
    }
    // Outside the block above, as RegisterCommands locks m_tableLock again.
    if (wasEmpty)
        RegisterCommands();
}

void PixelOverlayManager::addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                                              uint32_t channelsPerNode, const std::string& orientation,
                                              const std::string& startCorner, uint32_t stringCount,
                                              uint32_t strandsPerString) {
    Json::Value config;
    config["Name"] = name;
    config["Type"] = "Channel";
    // The argument counts channels from 0, the configuration from 1. Widening to 64 bits before
    // the addition keeps 4294967295 from wrapping to 0.
    config["StartChannel"] = Json::UInt64(startChannel) + 1;
    config["ChannelCount"] = Json::UInt(channelCount);
    config["StringCount"] = Json::UInt(stringCount);
    config["StrandsPerString"] = Json::UInt(strandsPerString);
    config["Orientation"] = orientation;
    config["StartCorner"] = startCorner;
    config["ChannelCountPerNode"] = Json::UInt(channelsPerNode);
    config["autoCreated"] = true;
    addModel(config);
}

void PixelOverlayManager::RegisterCommands() {
    // The commands are registered once, when the first model exists, and stay registered after the
    // models are gone. A call without models leaves the flag unset, so a later one can still
    // register them.
    if (m_commandsRegistered)
        return;
    {
        std::lock_guard<std::mutex> lock(m_tableLock);
        if (m_models.empty())
            return;
    }
    m_commandsRegistered = true;
    CommandManager::INSTANCE.addCommand(new EnableOverlayCommand(this));
    CommandManager::INSTANCE.addCommand(new FillOverlayCommand(this));
    CommandManager::INSTANCE.addCommand(new TextOverlayCommand(this));
    CommandManager::INSTANCE.addCommand(new ClearOverlayCommand(this));
    CommandManager::INSTANCE.addCommand(new ApplyEffectOverlayCommand(this));
}

void PixelOverlayManager::deleteModel(std::unique_ptr<PixelOverlayModel> model) {
    // Expects a model already taken out of m_models. Locks are taken in the order m_modelsLock,
    // m_updateLock, m_activeLock, m_tableLock, the same as in removeAllModels; another order could
    // deadlock the two.
    std::lock_guard<std::mutex> users(m_modelsLock);
    std::lock_guard<std::mutex> updates(m_updateLock);
    // Must happen under m_updateLock. The functions that run updates move entries out of the
    // queues and call the models while holding it, so once it is held no entry in flight can point
    // at this model.
    removePeriodicUpdate(model.get());
    // Done before m_activeLock is taken, since modelStateChanged locks that mutex and could not be
    // reached from inside the block below.
    if (auto* sub = dynamic_cast<PixelOverlayModelSub*>(model.get()))
        sub->leaveParent();
    {
        std::lock_guard<std::mutex> active(m_activeLock);
        auto at = std::find(m_activeModels.begin(), m_activeModels.end(), model.get());
        if (at != m_activeModels.end()) {
            m_activeModels.erase(at);
            m_activeCount--;
        }
        std::lock_guard<std::mutex> table(m_tableLock);
        // m_activeLock keeps doOverlays from running a sub-model while its link to the dying
        // parent is dealt with.
        for (auto& [name, other] : m_models)
            if (auto* sub = dynamic_cast<PixelOverlayModelSub*>(other.get()))
                sub->forgetParent(model.get());
    }
    // Explicit, because a parameter is destroyed only after the local lock guards are released.
    // This way the model goes while m_modelsLock and m_updateLock are held, but with m_activeLock
    // and m_tableLock free.
    model.reset();
}

void PixelOverlayManager::removeAllModels() {
    // Comes first and without locks: it joins the effect thread, which may be waiting for
    // m_updateLock, so joining with that lock held would never end.
    stopScheduler();
    // Declared outside the block so that the models are destroyed at the end of the function,
    // after every lock is released.
    std::map<std::string, std::unique_ptr<PixelOverlayModel>> models;
    {
        std::lock_guard<std::mutex> users(m_modelsLock);
        std::lock_guard<std::mutex> updates(m_updateLock);
        {
            std::lock_guard<std::mutex> scheduler(m_schedulerLock);
            m_activeCount -= int(m_frameUpdates.size());
            m_frameUpdates.clear();
        }
        {
            std::lock_guard<std::mutex> active(m_activeLock);
            // Takes off only the share of the models; fixed ranges, and a holdFrames in progress,
            // keep theirs in the count.
            m_activeCount -= int(m_activeModels.size());
            m_activeModels.clear();
        }
        std::lock_guard<std::mutex> table(m_tableLock);
        models.swap(m_models);
        m_modelNames.clear();
    }
}

// ---- Active models and the per-frame merge --------------------------------

void PixelOverlayManager::updateActiveList(PixelOverlayModel* model, bool activation) {
    // The caller holds m_activeLock. A parent that is itself disabled stays listed while it has
    // child regions, so that doOverlays still copies it out.
    bool active = model->getState() != PixelOverlayState::Disabled || model->hasChildRegions();
    auto at = std::find(m_activeModels.begin(), m_activeModels.end(), model);
    bool listed = at != m_activeModels.end();
    // A model that becomes active again lies over the ones activated before it.
    if (listed && (!active || activation)) {
        m_activeModels.erase(at);
        m_activeCount--;
        listed = false;
    }
    if (active && !listed) {
        // List order is layer order: within its group in doOverlays, the last model is laid over
        // the earlier ones.
        m_activeModels.push_back(model);
        m_activeCount++;
    }
}

void PixelOverlayManager::modelStateChanged(PixelOverlayModel* model, PixelOverlayState oldState,
                                            PixelOverlayState newState) {
    // The model's own state and its child regions decide, not the pair of
    // states: calls from the model and from its sub-models interleave.
    {
        std::lock_guard<std::mutex> lock(m_activeLock);
        // Only leaving Disabled counts as an activation and moves the model to the top; a change
        // between two enabled states keeps its place.
        updateActiveList(model, oldState == PixelOverlayState::Disabled && newState != PixelOverlayState::Disabled);
    }
    if (m_activeCount > 0)
        wantFrames();
}

void PixelOverlayManager::doOverlays(uint8_t* channels) {
    // The count covers listed models, fixed ranges, queued next-frame updates and holdFrames, so
    // zero means there is nothing to do and the frame passes without a lock.
    if (m_activeCount == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_activeLock);
        for (PixelOverlayModel* model : m_activeModels)
            if (model->overlayBufferIsDirty())
                model->flushOverlayBuffer();
        // Sub-models write into their parents, which are copied after them.
        for (PixelOverlayModel* model : m_activeModels)
            if (model->getType() == "Sub")
                model->doOverlay(channels);
        for (PixelOverlayModel* model : m_activeModels)
            if (model->getType() != "Sub")
                model->doOverlay(channels);
        // Ranges come last and so win over every model. setRange(10, 12) is stored as 9 to 11 and
        // fills three bytes; only the low eight bits of the value count, so 256 writes 0.
        for (const FixedRange& range : m_ranges)
            memset(channels + range.first, uint8_t(range.value), size_t(range.last - range.first + 1));
    }
    // Called after m_activeLock is released, because an effect step that changes a model's state
    // needs that lock. What it draws reaches the output in a later frame, as this one is already
    // merged.
    runFrameUpdates();
}

// ---- Fixed-value ranges ---------------------------------------------------

bool PixelOverlayManager::setRange(int first, int last, std::optional<int> value) {
    // Channels count from 1 and both ends are included. Without a value the range is removed;
    // removing one that does not exist still returns true.
    if (first < 1 || last < first || last > PixelOverlayModel::CHANNEL_BUFFER_SIZE)
        return false;
    int before;
    int after;
    {
        std::lock_guard<std::mutex> lock(m_activeLock);
        before = m_activeCount;
        // Only a range with the same two ends matches. An overlapping one is a separate entry laid
        // over the older: 1 to 10 at value 5, then 5 to 6 at 9, leaves 9 on channels 5 and 6.
        auto range = std::find_if(m_ranges.begin(), m_ranges.end(), [&](const FixedRange& r) {
            return r.first == first - 1 && r.last == last - 1;
        });
        if (range != m_ranges.end()) {
            if (value) {
                range->value = *value;
            } else {
                m_ranges.erase(range);
                m_activeCount--;
            }
        } else if (value) {
            m_ranges.push_back(FixedRange{ first - 1, last - 1, *value });
            m_activeCount++;
        }
        after = m_activeCount;
    }
    // True only when this call removed the last active item; the hold sleeps, so it is done
    // without m_activeLock.
    if (before > 0 && after == 0)
        holdFrames();
    return true;
}

void PixelOverlayManager::deleteAllRanges() {
    bool idle;
    {
        std::lock_guard<std::mutex> lock(m_activeLock);
        m_activeCount -= int(m_ranges.size());
        bool hadRanges = !m_ranges.empty();
        m_ranges.clear();
        // Without hadRanges, a call with nothing to delete would sleep for no reason whenever the
        // manager is idle.
        idle = hadRanges && m_activeCount == 0;
    }
    if (idle)
        holdFrames();
}

void PixelOverlayManager::holdFrames() {
    // Counts itself as one active item, so the count goes from 0 to 1 and back while the caller is
    // blocked for 125 ms. Holding m_activeLock here would stall doOverlays for as long.
    m_activeCount++;
    std::this_thread::sleep_for(RANGE_HOLD);
    m_activeCount--;
}

// ---- Effect scheduling ----------------------------------------------------

void PixelOverlayManager::addPeriodicUpdate(int32_t delayMs, PixelOverlayModel* model) {
    // The generation is read now and handed back unchanged at each run, even if the model's own
    // has moved on by then.
    EffectUpdate update{ model, model->effectGeneration() };
    bool nextFrame = delayMs < 1;
    {
        std::lock_guard<std::mutex> lock(m_schedulerLock);
        // The thread starts with the first update, and again after stopScheduler, which empties
        // the pointer. The running flag is set first, or the new thread would leave its loop at
        // once.
        if (!m_schedulerThread) {
            m_schedulerRunning = true;
            m_schedulerThread = std::make_unique<std::thread>(&PixelOverlayManager::doOverlayModelEffects, this);
        }
        // Next-frame updates wait for doOverlays. The others are filed under their absolute due
        // time: at clock 5000 a delay of 50 goes under 5050, and updates due in the same
        // millisecond share a list.
        if (nextFrame)
            queueFrameUpdate(update);
        else
            m_timedUpdates[uint64_t(overlayEffectClockMS() + delayMs)].push_back(update);
    }
    // The new update may be due before the one the thread is sleeping for, so it has to work out
    // its wait again.
    m_schedulerWake.notify_all();
    if (nextFrame)
        wantFrames();
}

void PixelOverlayManager::queueFrameUpdate(const EffectUpdate& update) {
    // The caller holds m_schedulerLock. Raising the count keeps doOverlays from returning early
    // with this update still queued; runFrameUpdates takes it off again.
    m_frameUpdates.push_back(update);
    m_activeCount++;
}

void PixelOverlayManager::removePeriodicUpdate(PixelOverlayModel* model) {
    std::lock_guard<std::mutex> lock(m_schedulerLock);
    auto forModel = [model](const EffectUpdate& update) { return update.model == model; };
    // May leave an empty list under its due time, which runDueUpdates later takes out without
    // calling a model.
    for (auto& [due, updates] : m_timedUpdates)
        updates.remove_if(forModel);
    size_t queued = m_frameUpdates.size();
    m_frameUpdates.remove_if(forModel);
    m_activeCount -= int(queued - m_frameUpdates.size());
}

void PixelOverlayManager::runFrameUpdates() {
    // A model being deleted holds this lock; its frame's updates wait for the next frame.
    std::unique_lock<std::mutex> updates(m_updateLock, std::try_to_lock);
    if (!updates)
        return;
    // The queue is emptied before the effects run, so they can queue again without a deadlock on
    // m_schedulerLock, and what they queue waits for the next frame instead of prolonging this
    // loop.
    std::list<EffectUpdate> due;
    {
        std::lock_guard<std::mutex> lock(m_schedulerLock);
        due.swap(m_frameUpdates);
        m_activeCount -= int(due.size());
    }
    // The answers are not used: an effect asks for a next-frame update only
    // before its last step.
    for (const EffectUpdate& update : due)
        update.model->updateRunningEffects(update.generation);
}

void PixelOverlayManager::runDueUpdates() {
    // Held to the end, so no model in the batch can be deleted meanwhile. It is always taken
    // before m_schedulerLock.
    std::lock_guard<std::mutex> updates(m_updateLock);
    std::unique_lock<std::mutex> lock(m_schedulerLock);
    // Tested again because the caller let go of m_schedulerLock, and the queue may have been
    // emptied or changed since.
    if (m_timedUpdates.empty() || int64_t(m_timedUpdates.begin()->first) > overlayEffectClockMS())
        return;
    uint64_t dueTime = m_timedUpdates.begin()->first;
    std::list<EffectUpdate> due = std::move(m_timedUpdates.begin()->second);
    m_timedUpdates.erase(m_timedUpdates.begin());
    lock.unlock();

    bool nextFrame = false;
    for (const EffectUpdate& update : due) {
        // A positive answer is the milliseconds to the next step, a negative one asks for the next
        // frame, and 0 drops the update. The effect runs without m_schedulerLock, which is taken
        // only to queue it again.
        int32_t next = update.model->updateRunningEffects(update.generation);
        lock.lock();
        // Counted from the due time, so a slow update does not stretch the period.
        if (next > 0) {
            // Due at 5000 but run at 5030, a period of 50 gives 5050, not 5080. A time already
            // past is simply run at the next turn of the loop.
            m_timedUpdates[dueTime + uint64_t(next)].push_back(update);
        } else if (next < 0) {
            queueFrameUpdate(update);
            nextFrame = true;
        }
        lock.unlock();
    }
    if (nextFrame)
        wantFrames();
}

void PixelOverlayManager::doOverlayModelEffects() {
    std::unique_lock<std::mutex> lock(m_schedulerLock);
    while (m_schedulerRunning) {
        int64_t waitMs = 1000;
        if (!m_timedUpdates.empty()) {
            int64_t now = overlayEffectClockMS();
            int64_t due = int64_t(m_timedUpdates.begin()->first);
            if (due <= now) {
                // runDueUpdates locks m_updateLock and then this mutex, so entering it with the
                // mutex held would deadlock. The `continue` tests the running flag again, so a
                // stop is noticed between batches.
                lock.unlock();
                runDueUpdates();
                lock.lock();
                continue;
            }
            // At most the idle wait, should the wall clock be set back.
            waitMs = std::min<int64_t>(due - now, waitMs);
        }
        // An update due in 40 ms waits 40, one due in 5000 waits 1000 and is looked at again. An
        // early wake-up does no harm, as each turn starts from the queue.
        m_schedulerWake.wait_for(lock, std::chrono::milliseconds(waitMs));
    }
}

void PixelOverlayManager::stopScheduler() {
    std::unique_ptr<std::thread> thread;
    {
        std::lock_guard<std::mutex> lock(m_schedulerLock);
        m_timedUpdates.clear();
        m_schedulerRunning = false;
        // Swapped out under the lock, so of two callers only one gets the thread to join. The join
        // itself comes after the lock is released, since the thread needs it to leave its loop.
        thread.swap(m_schedulerThread);
    }
    m_schedulerWake.notify_all();
    if (thread && thread->joinable())
        thread->join();
}

// ---- Fonts and colours ----------------------------------------------------

namespace {

void findFontFiles(const std::filesystem::path& folder, std::map<std::string, std::string>& fonts) {
    std::error_code error;
    // The error_code forms make a missing or unreadable folder end the loop instead of throwing.
    // Skipping symbolic links keeps the recursion from going round in circles.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        if (startsWith(name, ".") || entry.is_symlink(error))
            continue;
        if (entry.is_directory(error))
            findFontFiles(entry.path(), fonts);
        else if (endsWith(name, ".ttf") && name.size() > 4)
            fonts[name.substr(0, name.size() - 4)] = entry.path().string();
    }
}

} // namespace

void PixelOverlayManager::loadFonts() {
    if (m_fontsLoaded)
        return;
    // Set before the work, so a failed listing is not tried again.
    m_fontsLoaded = true;
    try {
        unsigned long count = 0;
        char** names = MagickLib::GetTypeList("*", &count);
        for (unsigned long i = 0; names && i < count; i++) {
            // An empty path marks a font known only by name; mapFont then returns the name itself.
            m_fonts[names[i]] = "";
            MagickLib::MagickFree(names[i]);
        }
        MagickLib::MagickFree(names);
    } catch (const std::exception& error) {
        LogErr(LOG_CHANNELOUT, "Could not list the fonts GraphicsMagick knows: %s\n", error.what());
    }
    // Runs after the listing, so a file named like a listed font replaces the empty path with its
    // own. Of two files with the same name, the one found later wins.
    for (const char* folder : { "/usr/share/fonts/truetype/", "/usr/local/share/fonts/" })
        findFontFiles(folder, m_fonts);
}

const std::string& PixelOverlayManager::mapFont(const std::string& name) {
    auto found = m_fonts.find(name);
    // The result refers either into m_fonts or to the argument itself, so the string passed in
    // must outlive it.
    return found != m_fonts.end() && !found->second.empty() ? found->second : name;
}

uint32_t PixelOverlayManager::mapColor(const std::string& color) {
    // "#FF8000" gives 0xFF8000; digits are read up to the first character that is not hexadecimal,
    // and "#" alone gives 0.
    if (startsWith(color, "#"))
        return uint32_t(strtoul(color.c_str() + 1, nullptr, 16));
    static const std::map<std::string, uint32_t> NAMES = {
        { "red", 0xFF0000 },   { "green", 0x00FF00 },   { "blue", 0x0000FF }, { "yellow", 0xFFFF00 },
        { "black", 0x000000 }, { "white", 0xFFFFFF },   { "cyan", 0x00FFFF }, { "magenta", 0xFF00FF },
        { "gray", 0x808080 },  { "grey", 0x808080 },
    };
    // The lookup is case-sensitive: "Red" is not found and falls through to the number below,
    // which makes it 0, black.
    auto found = NAMES.find(color);
    if (found != NAMES.end())
        return found->second;
    // Base 0 takes the base from the prefix: "0xFF" and "255" are the same, while "010" is octal
    // 8.
    return uint32_t(strtoul(color.c_str(), nullptr, 0));
}
