#pragma once

#include <exception>

#include "log/Logger.h"

namespace http {

inline void reportThreadEnd(SonmarixLogger::Logger* logger, const char* threadName, const char* what) {
    if (logger != nullptr) {
        logger->log(1, SonmarixLogger::kCritical, "The {} thread ended on an unexpected error: {}", threadName, what);
    }
}

// Runs body as the whole work of a thread of the web server. An exception that escapes it would end the
// process, sound included; instead it is logged and ends only this thread. Returns false when it did.
template <typename Body>
bool runGuarded(SonmarixLogger::Logger* logger, const char* threadName, Body&& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        // Logged here: the text lives only as long as the exception.
        reportThreadEnd(logger, threadName, e.what());
    } catch (...) {
        reportThreadEnd(logger, threadName, "an unknown exception");
    }
    return false;
}

}  // namespace http
