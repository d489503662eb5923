#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

// The main thread's message queue: the tray icon's clicks, the menu and the dialog post their operations
// here, and the main thread runs them one after the other. An empty message only wakes the loop; it is
// never run.
class MessageLoop {
public:
    using Command = std::function<void()>;

    MessageLoop() = default;
    MessageLoop(const MessageLoop&) = delete;
    MessageLoop& operator=(const MessageLoop&) = delete;

    // Queues an operation for the loop's thread. An empty command is queued as the empty message.
    void post(Command command);
    // The empty message: makes a waiting loop look at its quit flag.
    void postWake();

    // Runs the queued operations in order on the calling thread until quitRequested is set. The flag is
    // tested before the first wait and after every message, the empty one included. Messages still queued
    // when the loop ends are left unrun.
    void run(const std::atomic<bool>& quitRequested);

    // Operations run so far (empty messages not counted).
    uint64_t dispatchedCount() const { return dispatched.load(); }

private:
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Command> queue;
    std::atomic<uint64_t> dispatched{0};
};
