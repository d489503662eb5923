#pragma once

#include <memory>

#include "log/SettingsPaths.h"
#include "log/SonmarixInstanceConfig.h"
#include "support/CaptureSink.h"

namespace testsupport {

// A configuration with the log captured and the notifications collected in a List (a GuiErrorList),
// marker files nowhere. The list is declared first, so that it outlives the configuration posting to it.
template <typename List>
class CapturedConfigBase {
public:
    CapturedConfigBase() : config(std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {})) {
        capture = std::make_shared<CaptureSink>(/*lines=*/false);
        config->logger().addSink(capture);
        config->logger().enable();
        config->notifications.attach(&list);
    }
    ~CapturedConfigBase() { config->logger().stop(); }
    CapturedConfigBase(const CapturedConfigBase&) = delete;
    CapturedConfigBase& operator=(const CapturedConfigBase&) = delete;

    SonmarixInstanceConfig& operator*() { return *config; }
    SonmarixInstanceConfig* operator->() { return config.get(); }
    SonmarixInstanceConfig* get() { return config.get(); }

    List list;
    std::unique_ptr<SonmarixInstanceConfig> config;
    std::shared_ptr<CaptureSink> capture;
};

}  // namespace testsupport
