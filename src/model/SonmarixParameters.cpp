#include "model/SonmarixParameters.h"

#include <algorithm>
#include <cstring>

CommonBase::CommonBase(const PathsInit& pathsInit) : settingsPaths(std::make_unique<SettingsPaths>()) {
    if (pathsInit) {
        pathsInit(*settingsPaths);
    } else {
        settingsPaths->init();
    }
    setWhitelist(kDefaultWhitelist);
}

CommonBase::~CommonBase() = default;

std::string CommonBase::whitelistText() const {
    std::lock_guard<std::mutex> lock(whitelistMutex);
    return std::string(whitelist);
}

void CommonBase::setWhitelist(std::string_view text) {
    // A zero inside the text ends it, as it would in the C string the list is kept as.
    const size_t end = std::min(text.find('\0'), text.size());
    const size_t length = std::min(end, kWhitelistCapacity);
    std::lock_guard<std::mutex> lock(whitelistMutex);
    std::memset(whitelist, 0, sizeof whitelist);
    std::memcpy(whitelist, text.data(), length);
}

SonmarixParameters::SonmarixParameters(const PathsInit& pathsInit) : CommonBase(pathsInit) {
    // The marker-file notifier finds the settings folder the same way this object found its paths.
    config = std::make_shared<SonmarixInstanceConfig>(pathsInit);
    decoderSettings = std::make_unique<DecoderSettings>();
}

SonmarixParameters::~SonmarixParameters() {
    decoderSettings.reset();
    // The configuration goes before the status object; its own reference to the status goes with it.
    config.reset();
    status.reset();
}
