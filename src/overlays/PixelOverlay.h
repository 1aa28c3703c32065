#pragma once
// The overlay manager: owns every overlay model, merges the active ones and
// the fixed-value channel ranges over the sequence data in every output
// frame, and runs the thread that advances the models' effects. Also the
// HTTP resource at /models and /overlays.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/http_resource.h"
#include "overlays/PixelOverlayModel.h"

namespace Json {
class Value;
}

class PixelOverlayManager : public httpserver::http_resource {
public:
    static PixelOverlayManager INSTANCE;

    PixelOverlayManager();
    ~PixelOverlayManager() override;

    PixelOverlayManager(const PixelOverlayManager&) = delete;
    PixelOverlayManager& operator=(const PixelOverlayManager&) = delete;

    // What all the models of the model file may hold together: each node
    // costs its node-map entries and each channel its byte of shared memory,
    // whatever of the channel buffer they cover (models may overlap).
    static constexpr int64_t MAX_TOTAL_NODES = PixelOverlayModel::CHANNEL_BUFFER_SIZE;
    static constexpr int64_t MAX_TOTAL_CHANNELS = 3 * PixelOverlayModel::CHANNEL_BUFFER_SIZE;
    // Walks the model list of a model file as loading does, a model
    // replacing an earlier one of its name: hands each model that keeps the
    // totals within the bounds to `take` (when given) and answers the names
    // of those that would not. Entries that make no model are skipped.
    static std::vector<std::string> FitModels(const Json::Value& models,
                                              const std::function<void(const Json::Value&)>& take = nullptr);

    // Loads the overlay models and the fonts; called once at daemon start.
    void Initialize();
    // Converts the legacy file, then (re)loads "model-overlays.json".
    void loadModelMap();
    void loadFonts();
    // Turns the legacy "channelmemorymaps" file into "model-overlays.json"
    // and deletes it; does nothing without that file.
    static void ConvertCMMFileToJSON();

    // Null when no model has exactly that name.
    PixelOverlayModel* getModel(const std::string& name);
    // Every model, in order of addition.
    std::vector<PixelOverlayModel*> getModels();
    // A model added under a registered name replaces the old one, which
    // first leaves the active list and the effect scheduler and is deleted
    // before the new one makes its shared-memory objects of that name. Not
    // to be called with the models lock held: replacing takes it.
    void addModel(Json::Value config);
    void addAutoOverlayModel(const std::string& name, uint32_t startChannel, uint32_t channelCount,
                             uint32_t channelsPerNode, const std::string& orientation, const std::string& startCorner,
                             uint32_t stringCount, uint32_t strandsPerString);
    // Whether outputs add models for their displays ("autoCreate").
    bool isAutoCreate() const { return m_autoCreate; }

    // For a command registry emptied since (tests do): the next model added
    // registers the overlay commands again.
    void forgetRegisteredCommands() { m_commandsRegistered = false; }
    // Asked on every frame and main-loop pass, so it must not take a lock.
    bool hasActiveOverlays() const { return m_activeCount > 0; }
    // Lays every active model and range over the channel buffer, then runs
    // the effect updates due on this frame; on the channel-output thread.
    void doOverlays(uint8_t* channels);

    // Called by models.
    void modelStateChanged(PixelOverlayModel* model, PixelOverlayState oldState, PixelOverlayState newState);
    void addPeriodicUpdate(int32_t delayMs, PixelOverlayModel* model);
    void removePeriodicUpdate(PixelOverlayModel* model);

    // "#RRGGBB", a colour name or a number; 0xRRGGBB.
    static uint32_t mapColor(const std::string& color);
    // The font file of a known font, otherwise the name itself.
    const std::string& mapFont(const std::string& name);

    // Fixed-value range of channels first to last (1-based, inclusive) laid
    // over every frame after the models: `value`'s low 8 bits, or no value to
    // delete the range. False (nothing changed) for channels outside the
    // channel buffer or last < first. When this removes the last thing that
    // was active, the caller is held 125 ms while frames keep going out, so
    // the cleared channels reach the outputs.
    bool setRange(int first, int last, std::optional<int> value);
    // Removes every range, with the same hold when nothing else is active.
    void deleteAllRanges();

    // Held by the HTTP routes and the overlay commands while they look
    // models up and act on them.
    std::mutex& getModelsLock() { return m_modelsLock; }

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& request) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& request) override;

private:
    struct FixedRange {
        int first;
        int last;
        int value;
    };
    // A pending effect update, for the effect the model ran when it was asked for.
    struct EffectUpdate {
        PixelOverlayModel* model;
        uint64_t generation;
    };

    void RegisterCommands();
    // Stops the effect scheduler and deletes every model.
    void removeAllModels();
    // Takes the model out of the active list, the scheduler and the
    // sub-models that drew into it, then deletes it.
    void deleteModel(std::unique_ptr<PixelOverlayModel> model);
    void stopScheduler();
    void doOverlayModelEffects();
    // Runs the updates due by now.
    void runDueUpdates();
    // Runs the updates asked for on this frame; on the output thread.
    void runFrameUpdates();
    void queueFrameUpdate(const EffectUpdate& update);
    // Puts the model at the end of the active list or takes it out, as its
    // state and child regions say; the caller holds the active lock.
    void updateActiveList(PixelOverlayModel* model, bool activation);
    // Keeps frames going out for 125 ms after the last active thing went.
    void holdFrames();

    // Active models plus fixed-value ranges (plus one during the hold after
    // the last one goes, so the output thread sends the cleared channels).
    std::atomic<int> m_activeCount{ 0 };
    std::mutex m_activeLock;
    std::list<PixelOverlayModel*> m_activeModels;
    std::vector<FixedRange> m_ranges;

    std::mutex m_modelsLock;
    // Guards the table and name list themselves: plug-ins add models while
    // other threads look them up.
    std::mutex m_tableLock;
    std::map<std::string, std::unique_ptr<PixelOverlayModel>> m_models;
    std::vector<std::string> m_modelNames;
    bool m_autoCreate = true;
    // The commands are registered once; the registry keeps them.
    bool m_commandsRegistered = false;

    std::map<std::string, std::string> m_fonts;
    bool m_fontsLoaded = false;

    std::mutex m_schedulerLock;
    std::condition_variable m_schedulerWake;
    std::unique_ptr<std::thread> m_schedulerThread;
    bool m_schedulerRunning = true;
    std::map<uint64_t, std::list<EffectUpdate>> m_timedUpdates;
    // Counted in the active count, so the output thread runs until they are served.
    std::list<EffectUpdate> m_frameUpdates;
    // Held while effect updates run and while a model is deleted, so no
    // update runs on a model being deleted. Order: models lock, this lock,
    // a model's effect lock, then the scheduler or active lock.
    std::mutex m_updateLock;
};
