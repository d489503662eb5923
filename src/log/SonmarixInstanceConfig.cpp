#include "log/SonmarixInstanceConfig.h"

SonmarixInstanceConfig::SonmarixInstanceConfig(FileEventNotifier::PathsInit pathsInit)
    : fileNotifier(mainLogger, std::move(pathsInit)) {}

SonmarixInstanceConfig::~SonmarixInstanceConfig() {
    fileNotifier.stop();
    status.reset();
    for (size_t i = sampleHooks.size(); i > 0; --i) {
        sampleHooks[i - 1].reset();
    }
    // The logger, the ring and the texts follow in reverse order of their declaration.
}

void SonmarixInstanceConfig::postFileEvent(FileEvent event) {
    if (event < 0 || event >= static_cast<FileEvent>(fileEventFlag.size())) {
        return;
    }
    if (settings.settingFlags[fileEventFlag[event]].load(std::memory_order_relaxed)) {
        fileNotifier.post(event);
    }
}
