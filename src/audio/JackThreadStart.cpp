#include "audio/JackThreadStart.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "audio/SoundLibraryMessages.h"

// From JACK's client library (jack/thread.h, which cannot share a translation unit with the stand-ins of
// PortaudioWrapper.cpp for some of its functions).
extern "C" {
using JackThreadCreator = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void jack_set_thread_creator(JackThreadCreator creator);
}

namespace soundlibrary {

namespace {

std::atomic<uint64_t> failedStarts{0};

// Shared by the starting call and the new thread, which may outlive the call by far.
struct PendingJackThread {
    void* (*routine)(void*) = nullptr;
    void* argument = nullptr;
    bool joinable = true;
    std::mutex mutex;
    std::condition_variable changed;
    // Under mutex: whichever comes first, the thread's beginning or the call's giving up, decides.
    bool begun = false;
    bool givenUp = false;
};

void* beginJackThread(void* handed) {
    std::shared_ptr<PendingJackThread> pending(std::move(*static_cast<std::shared_ptr<PendingJackThread>*>(handed)));
    delete static_cast<std::shared_ptr<PendingJackThread>*>(handed);
    bool begun = false;
    {
        std::lock_guard<std::mutex> lock(pending->mutex);
        begun = !pending->givenUp;
        pending->begun = begun;
    }
    pending->changed.notify_all();
    if (!begun) {
        // The library was told that this thread did not start: nobody joins it, and what it was given
        // may be gone.
        if (pending->joinable) {
            pthread_detach(pthread_self());
        }
        return nullptr;
    }
    return pending->routine(pending->argument);
}

}  // namespace

int startJackThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument) {
    std::shared_ptr<PendingJackThread> pending;
    std::shared_ptr<PendingJackThread>* handed = nullptr;
    try {
        pending = std::make_shared<PendingJackThread>();
        handed = new std::shared_ptr<PendingJackThread>(pending);
    } catch (const std::bad_alloc&) {
        failedStarts.fetch_add(1);
        return EAGAIN;
    }
    pending->routine = routine;
    pending->argument = argument;
    int detachState = PTHREAD_CREATE_JOINABLE;
    if (attributes != nullptr && pthread_attr_getdetachstate(attributes, &detachState) == 0) {
        pending->joinable = detachState == PTHREAD_CREATE_JOINABLE;
    }
    const int created = pthread_create(thread, attributes, &beginJackThread, handed);
    if (created != 0) {
        delete handed;
        failedStarts.fetch_add(1);
        return created;
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (pending->changed.wait_for(lock, kJackThreadStartBound, [&] { return pending->begun; })) {
        return 0;
    }
    pending->givenUp = true;
    lock.unlock();
    failedStarts.fetch_add(1);
    // The library takes a thread handle that is not null for a thread it started, and would cancel and
    // join this one, which is left to end by itself.
    *thread = pthread_t{};
    char text[160];
    std::snprintf(text, sizeof text,
                  "a thread of the client library did not begin to run within %lld ms (the machine is busy): it is "
                  "given up, and the library's call fails",
                  static_cast<long long>(kJackThreadStartBound.count()));
    takeMessage(Source::JackError, text);
    return EAGAIN;
}

uint64_t failedJackThreadStarts() { return failedStarts.load(); }

void startJackThreadsWithinBound() { jack_set_thread_creator(&startJackThread); }

}  // namespace soundlibrary
