#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/SettingsPaths.h"
#include "log/SonmarixInstanceConfig.h"
#include "model/DecoderSettings.h"

// Built by the shell: the log sinks, the controller and the sample histories.
class DecoderFront;
// Built by reception: the status object that turns reception events into notifications.
class StandaloneSonmarixStatus;
// Built by reception: the machine's network interfaces, listed once.
struct NetworkInterfaceList;
// Owned by the decoder front: pushes DecoderSettings into the running decoder.
class DecoderSettingsApplier;

// The web interface settings and the settings paths. Allocated 64-byte aligned, like every long-lived
// block of the process.
class alignas(64) CommonBase {
public:
    static constexpr size_t kWhitelistCapacity = 1024;
    static constexpr int32_t kDefaultWebPort = 8080;
    // The remote control has no login: by default only the loopback and private networks reach it. A
    // whitelist the operator saved is used as saved.
    static constexpr const char* kDefaultWhitelist = "127.0.0.1 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16";

    // Fills the settings paths: from pathsInit when given, else SettingsPaths::init.
    using PathsInit = std::function<void(SettingsPaths&)>;
    explicit CommonBase(const PathsInit& pathsInit);
    virtual ~CommonBase();

    CommonBase(const CommonBase&) = delete;
    CommonBase& operator=(const CommonBase&) = delete;

    // The address whitelist of the web interface: HTTP threads read it at each accepted connection while
    // the settings copy may replace it, so both go through its lock.
    std::string whitelistText() const;
    // Cut to 1,024 characters.
    void setWhitelist(std::string_view text);

    std::atomic<bool> webEnabled{true};
    // 0 switches the web server off.
    std::atomic<int32_t> webPort{kDefaultWebPort};
    std::unique_ptr<SettingsPaths> settingsPaths;
    // Set by the main worker once the settings file has been loaded; autosave writes only after that.
    std::atomic<bool> loaded{false};

private:
    mutable std::mutex whitelistMutex;
    char whitelist[kWhitelistCapacity + 1] = {};
};

// The settings object of the process: the web interface settings, the settings paths, the shared
// run-time configuration, the decoder setting values, and (once the shell and reception build them) the
// decoder front, the receiver status and the network interface list. One per process, made by the
// process entry before the parameter model and destroyed by the main worker at the end.
//
// Constructing it starts only what the configuration block starts (the logger thread, with logging off,
// and the marker-file notifier thread).
class SonmarixParameters : public CommonBase {
public:
    explicit SonmarixParameters(const PathsInit& pathsInit = {});
    ~SonmarixParameters() override;

    // The configuration's logger; logging stays off until the log sinks are set up.
    SonmarixLogger::Logger& logger() { return config->logger(); }

    std::unique_ptr<DecoderSettings> decoderSettings;
    // Not built yet: the shell's issue makes the front and gives this object its ownership. Null until then.
    DecoderFront* front = nullptr;
    // The front's settings application, which the parameter model's commit and the stream-key buttons
    // call. Not owned; set by whoever builds the front, null until then (nothing is applied).
    DecoderSettingsApplier* applier = nullptr;
    // Created and destroyed with the object; no operation of this program locks it.
    std::mutex mutex;
    // Not built yet: reception's issue creates the status object here and stores a second reference in
    // the configuration. Empty until then.
    std::shared_ptr<StandaloneSonmarixStatus> status;
    std::shared_ptr<SonmarixInstanceConfig> config;
    // Not built yet: reception's issue owns the interface list here. Null until then.
    NetworkInterfaceList* networkInterfaces = nullptr;
};

// The class the process entry creates; it adds nothing to the settings object.
class ModelCommon final : public SonmarixParameters {
public:
    using SonmarixParameters::SonmarixParameters;
};
