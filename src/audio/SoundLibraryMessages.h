#pragma once

#include <cstdint>

namespace SonmarixLogger {
class Logger;
}

// ALSA and JACK print their own complaints to standard error, and so does PortAudio (the expression that
// failed, its file and line, at every open on a sound server that has gone). On a machine without a sound card or before
// its sound server runs, every listing of the devices repeats the same few dozen lines, for as long as the
// decoder waits for the card. Here they are taken into the decoder's log instead: the first message of
// each kind (its text with the numbers left out) at warning, JACK's notes at info, and every repeat at
// debug, which no output of the log shows.
//
// The libraries call in on any thread of theirs, the sound callback's among them, also while the process
// shuts down: passing a message takes no lock, allocates nothing, and never waits.
namespace soundlibrary {

// Makes the libraries call this module with their messages. Before every initialisation of PortAudio:
// PortAudio puts a JACK error function of its own in place once it reaches a JACK server. PortAudio's own
// prints have no hook in its shared library: its one way to standard error, vfprintf, is taken in this
// program's place and what PortAudio's code prints to standard error comes here; everything else goes on
// to the C library.
void routeMessages();

// The logger the messages go to from now on; null: none, and they go to standard error as the libraries
// print them. Returns once no message is on its way to the previous logger, so that the caller may stop
// or destroy that logger right after. A logger that is destroyed while it is still the one set is let go
// of in the same way before it stops: a library thread that calls in later writes to standard error, not
// into a logger that is gone.
void setLogger(SonmarixLogger::Logger* logger);

// Where a library's message came from.
enum class Source : int32_t { AlsaError, JackError, JackInfo, PortAudio };

// Passes one finished message as the library's function does.
void takeMessage(Source source, const char* text);

// Makes every kind new again (tests that check the first message of a kind).
void forgetKinds();

// Test seam: runs on the message's thread once it has taken the logger, before it logs (null: nothing).
void setPassingHook(void (*hook)());

}  // namespace soundlibrary
