#pragma once

#include <thread>

class SonmarixInstanceConfig;

// Applies the configuration's affinity mask, then the given priority, to a thread the reception code has
// just started. A refusal is logged at debug level and the thread runs on as it is.
void applyThreadSettings(SonmarixInstanceConfig& config, std::thread& thread, int priority, const char* role);
