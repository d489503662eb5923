#pragma once

#include <pthread.h>

#include <chrono>

// JACK's client library starts each of its threads (its message buffer's, its client's listener, the
// process thread) and then waits a second for the thread to begin; one that has not begun by then counts
// as not started, and the library frees what the thread was given. On a machine whose every core is busy
// a new thread can wait longer than that for a processor: it then runs on the freed object and the whole
// process ends in a fault. JACK's threads are therefore started here instead: a thread that has not begun
// within kJackThreadStartBound is given up before the library waits for it (it ends at once when it gets
// a processor, without touching what it was given), and the library hears that it could not be started,
// which it handles as the failure it is: the open fails and is made again later.
namespace soundlibrary {

inline constexpr std::chrono::milliseconds kJackThreadStartBound{1000};

// Makes JACK start its threads through startJackThread. Before every initialisation of PortAudio.
void startJackThreadsWithinBound();

// Starts a thread as pthread_create does, and returns 0 only once it has begun to run; EAGAIN when it has
// not begun within the bound (or could not be created). Said once in the log when it gives one up.
int startJackThread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*), void* argument);

// How many of the library's thread starts failed (refused or given up) since the process began: a caller
// that reads it before and after a call of the library tells whether that call met one.
uint64_t failedJackThreadStarts();

}  // namespace soundlibrary
