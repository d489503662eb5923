#pragma once

#include <exception>

#include "log/Logger.h"

namespace http {

// Runs body as the whole work of a thread of the web server. An exception that escapes it would end the
// process, sound included; instead it is logged and ends only this thread. Returns false when it did.
template <typename Body>
bool runGuarded(SonmarixLogger::Logger* logger, const char* threadName, Body&& body) noexcept {
    const char* what = "an unknown exception";
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    if (logger != nullptr) {
        logger->log(1, SonmarixLogger::kCritical, "The {} thread ended on an unexpected error: {}", threadName, what);
    }
    return false;
}

}  // namespace http
