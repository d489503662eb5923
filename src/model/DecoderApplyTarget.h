#pragma once

#include <cstdint>
#include <string>

// The running decoder as the settings application sees it: what it pushes besides the plain fields of
// the run-time configuration. The shell's decoder front implements it over the controller, the receiver,
// the sound-card code and the stream keys; tests record the calls.
//
// Every call happens on the thread that applies the settings, one at a time.
class DecoderApplyTarget {
public:
    virtual ~DecoderApplyTarget() = default;

    // --- sound card ---

    // Chooses the FM output device (a device id; the cached initial -2 when GPS synchronisation comes on
    // before any device was chosen).
    virtual void setSoundcard(int32_t deviceIndex) = 0;

    // --- UDP source ---

    // The receiver's default source; made when there is none.
    virtual int32_t defaultSourceId() = 0;
    // Gives the source the port, closes its socket and listens again. False when no source has the id.
    virtual bool listenOnPort(int32_t sourceId, int32_t port) = 0;
    // Joins the group on the interface (an IPv4 address text; empty for no particular interface); an empty
    // group only leaves the current one. False when no source has the id.
    virtual bool subscribeMulticast(int32_t sourceId, const std::string& group, const std::string& interfaceAddress) = 0;

    // --- controller ---

    // Records whether the receive, decode and output chain should run and wakes the controller thread.
    virtual void requestEnable(bool on) = 0;

    // --- stream keys (the texts are secrets: never logged) ---

    // Checks a typed key text and, when it is a key, makes it the receiver's next key. An empty text is
    // refused silently; any other text that is not a key is reported by the implementation, and fault
    // gets what is wrong with it in the report's words.
    virtual bool setNextStreamKey(const std::string& text, std::string& fault) = 0;
    // Derives a key from the password, shows its text once in a notification and makes it the receiver's
    // next key; returns the key text, or the empty text after a reported failure.
    virtual std::string deriveStreamKey(const std::string& password) = 0;
};
