#pragma once

#include <memory>

#include "app/DecoderFront.h"
#include "model/SonmarixParameters.h"

struct NetworkInterfaceList;

// The settings object of the process together with the parts that the layers above the model give it:
// the receiver status, the decoder front (log sinks, controller, sample histories, settings application)
// and the network interface list. The settings object points at each of them; this holder owns them and
// keeps the order in which they are built and torn down.
class SettingsObject {
public:
    // In this order: paths, the run-time configuration (logger and marker-file notifier threads), the
    // status object (also referenced by the configuration), DecoderSettings with their defaults, the decoder
    // front (logging switched on, controller built and its thread started), the interface list (empty
    // until first asked) and the socket start-up it counts.
    explicit SettingsObject(const SonmarixParameters::PathsInit& pathsInit = {}, DecoderFrontParts parts = {});
    // The front first (controller released: chain disabled, receiver joined, controller thread joined; then
    // the logger stopped), then the interface list and its socket clean-up, then the settings object itself
    // (DecoderSettings, the configuration with the marker-file notifier, the status object, the paths).
    ~SettingsObject();

    SettingsObject(const SettingsObject&) = delete;
    SettingsObject& operator=(const SettingsObject&) = delete;

    // False when the front could not build the decoder; the process must not start.
    bool isReady() const { return front().isReady(); }

    ModelCommon& settings() const { return *object; }
    DecoderFront& front() const { return *decoderFront; }
    SonmarixInstanceConfig& config() const { return *object->config; }
    NetworkInterfaceList& interfaces() const { return *interfaceList; }

private:
    std::unique_ptr<ModelCommon> object;
    std::unique_ptr<DecoderFront> decoderFront;
    std::unique_ptr<NetworkInterfaceList> interfaceList;
};
