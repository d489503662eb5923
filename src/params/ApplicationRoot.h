#pragma once

#include <atomic>
#include <cstdint>

class ParameterModel;

// The process-wide owner context of every parameter, and the object on which button callbacks run.
// Created first and never copied; more of the process state joins it as the shell grows.
class ApplicationRoot {
public:
    // A button's action: a member operation taking the client slot that pressed it.
    using ButtonCallback = void (ApplicationRoot::*)(int client);

    ApplicationRoot() = default;
    ApplicationRoot(const ApplicationRoot&) = delete;
    ApplicationRoot& operator=(const ApplicationRoot&) = delete;

    // Set by every value, enable, editable or state change of a parameter; the parameters never clear it.
    // Parameters change on the web server's threads and on the main worker, so it is atomic.
    std::atomic<bool> changed{false};

    // Stored together by the process entry once the model exists. Until modelReady is set, parameters
    // do not call into the model (the tree is still being built).
    ParameterModel* model = nullptr;
    bool modelReady = false;

    // The size of the parameter id space.
    int32_t idCount = 13936;
};
