#pragma once

#include <cstdint>
#include <memory>

#include "log/SettingsPaths.h"
#include "log/SonmarixInstanceConfig.h"

namespace codectest {

// A configuration whose logger stays off and whose marker files go nowhere.
inline std::unique_ptr<SonmarixInstanceConfig> quietConfig() {
    return std::make_unique<SonmarixInstanceConfig>([](SettingsPaths&) {});
}

}  // namespace codectest
