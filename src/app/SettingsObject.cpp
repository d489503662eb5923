/*
 * Builds the settings object and the parts it points at, and takes them apart front first,
 * clearing the raw pointers to the front and the interface list before their targets go.
 */
#include "app/SettingsObject.h"

#include "app/ProcessSetup.h"
#include "net/NetworkInterfaces.h"
#include "net/ReceiverStatus.h"

SettingsObject::SettingsObject(const SonmarixParameters::PathsInit& pathsInit, DecoderFrontParts parts)
    : object(std::make_unique<ModelCommon>(pathsInit)) {
    SonmarixInstanceConfig& config = *object->config;
    // The receiver reads the status through the configuration, so it is there before the front builds it.
    object->status = std::make_shared<StandaloneSonmarixStatus>(config);
    config.status = object->status;

    decoderFront = std::make_unique<DecoderFront>(object->decoderSettings.get(), object->settingsPaths.get(), &config,
                                                  std::move(parts));
    object->front = decoderFront.get();
    // The applier is a part of the front, so this pointer is valid only as long as the front
    // lives.
    object->applier = &decoderFront->applier;

    interfaceList = std::make_unique<NetworkInterfaceList>();
    interfaceList->winsockStarted = sonmarix::socketStartup() > 0;
    object->networkInterfaces = interfaceList.get();
}

SettingsObject::~SettingsObject() {
    object->applier = nullptr;
    object->front = nullptr;
    decoderFront.reset();
    object->networkInterfaces = nullptr;
    // Gives back only a start-up this object counted, which keeps the process-wide count balanced.
    if (interfaceList->winsockStarted) {
        sonmarix::socketCleanup();
    }
    interfaceList.reset();
    object.reset();
}
