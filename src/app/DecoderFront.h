#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/ChainInterfaces.h"
#include "app/ControllerFamily.h"
#include "codec/SampleHook.h"
#include "log/SonmarixInstanceConfig.h"
#include "model/DecoderApplyTarget.h"
#include "model/DecoderSettingsApplier.h"
#include "params/OldSamples.h"

class GpsMarkRing;
struct DecoderSettings;
struct SettingsPaths;

// The receiver as the decoder front drives it: the controller starts and stops it, the settings give its
// UDP source a port and a multicast group. Every call is safe while the receiver's threads run.
class StreamReceiver : public ReceiverControl {
public:
    // The newest source, made when there is none.
    virtual int32_t defaultSourceId() = 0;
    // Gives the source the port and listens on it at once; false when no source has the id.
    virtual bool listenOnPort(int32_t sourceId, int32_t port) = 0;
    // Joins the group on the interface with that IPv4 address (empty: any); an empty group only leaves the
    // current one. False only when no source has the id: a failed join is logged by the receiver itself.
    virtual bool subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& interfaceAddress) = 0;
    // The stream's GPS marks for a GPS-synchronised output; null when this receiver keeps none.
    virtual std::shared_ptr<GpsMarkRing> gpsMarkRing() { return nullptr; }
};

// The sound-card stream and the FM output built for one device and one clock.
struct SoundcardChain {
    std::unique_ptr<SoundcardSink> sink;
    std::unique_ptr<FmOutput> output;
};

// What the front builds the decoder from. Members left empty take the process's own parts.
struct DecoderFrontParts {
    // The FFT records, the player and the processor checks of the controller. Its makeReceiver is not
    // used: the receiver comes from makeReceiver below.
    ControllerParts controller;
    // Null: the network receiver (UDP sources, packet processing, recovery) without a stream decoder.
    std::function<std::unique_ptr<StreamReceiver>(std::shared_ptr<PlayerControl>, SonmarixInstanceConfig&)>
        makeReceiver;
    // Builds the FM output's sound-card stream and output for a device, following the stream clock or GPS
    // time. Null: the PortAudio stream on that device with the FM output reading the controller's player.
    std::function<SoundcardChain(int32_t deviceIndex, bool gpsSynchronised, SonmarixInstanceConfig&)>
        makeSoundcardChain;
};

// Where the two histories' hooks go in the configuration.
inline constexpr size_t kOutputSampleHookSlot = 3;
inline constexpr size_t kDetiltedSampleHookSlot = 4;

// The interface sample hook of one output history: it keeps the history it writes, so that the history
// lives as long as the configuration that holds the hook.
// The history is held by a base that comes before the hook, so that it outlives the hook's own teardown
// (which unregisters the hook from the history as its keeper).
struct HistoryHolder {
    explicit HistoryHolder(std::shared_ptr<OldSamples> history) : history(std::move(history)) {}
    const std::shared_ptr<OldSamples> history;
};

class HistorySampleHook final : private HistoryHolder, public InterfaceSampleHook {
public:
    HistorySampleHook(std::shared_ptr<OldSamples> history, int32_t rate)
        : HistoryHolder(std::move(history)),
          InterfaceSampleHook(std::make_shared<SampleHistoryRing>(rate), HistoryHolder::history.get(),
                              static_cast<float>(rate)) {}
    using HistoryHolder::history;
};

// The settings object's handle on the running decoder. Building it switches logging on (log sinks in the
// log folder), builds and starts the controller with the receiver, and installs the two sample histories
// of the output displays. It is the target of the settings application: the applier it owns keeps the
// values last pushed (under its own lock) and reaches the controller, the receiver, the sound-card chain
// and the stream keys through this object.
//
// Destroying it releases the controller first (chain disabled, receiver destroyed, controller thread
// joined), then stops the logger, so that the controller's last lines still reach the log file.
class DecoderFront final : public DecoderApplyTarget {
public:
    static constexpr int32_t kHistoryRate = 192000;
    // The device the settings application passes before any device was chosen.
    static constexpr int32_t kNoDeviceChosen = -2;

    // The three objects must outlive the front.
    DecoderFront(DecoderSettings* settings, const SettingsPaths* paths, SonmarixInstanceConfig* config,
                 DecoderFrontParts parts = {});
    ~DecoderFront() override;

    DecoderFront(const DecoderFront&) = delete;
    DecoderFront& operator=(const DecoderFront&) = delete;

    // False when the controller could not build what the chain needs or its thread did not start; the
    // process must not start then.
    bool isReady() const;
    // Why not, when a thread the start needs was refused: "<which> could not be started: <why>"; empty
    // otherwise.
    std::string startRefusal() const;

    // --- DecoderApplyTarget (the thread that applies the settings) ---

    // Builds the sound-card chain when there is none or the clock it follows changed (the old pair is
    // stopped and deleted first); otherwise moves the existing stream to the device, except to
    // kNoDeviceChosen, which leaves it where it is.
    void setSoundcard(int32_t deviceIndex) override;
    int32_t defaultSourceId() override;
    bool listenOnPort(int32_t sourceId, int32_t port) override;
    bool subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& interfaceAddress) override;
    void requestEnable(bool on) override;
    bool setNextStreamKey(const std::string& text, std::string& fault) override;
    std::string deriveStreamKey(const std::string& password) override;

    SonmarixInstanceConfig* const config;
    std::shared_ptr<OldSamples> outputHistory;
    std::shared_ptr<OldSamples> detiltedHistory;
    // The applied-settings cache and the settings application over it.
    DecoderSettingsApplier applier;
    std::shared_ptr<SonmarixStandaloneDecoderController> controller;
    DecoderSettings* const settings;

private:
    std::function<SoundcardChain(int32_t, bool, SonmarixInstanceConfig&)> makeSoundcardChain;
    // Owned by the controller; set while the controller is built and cleared before it is released.
    StreamReceiver* receiver = nullptr;
    bool threadStarted = false;
};
