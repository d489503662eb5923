#pragma once

#include <memory>

// The members of the receive, decode and output chain as the controller sees them. Each is built by its
// own subsystem; an adapter over the real class implements the interface and is handed to the controller
// through ControllerParts (player, receiver) or SonmarixStandaloneDecoderController::replaceSoundcardChain
// (sink, FM output). A member that is not there makes the controller refuse with a critical log line.

// The sound-card stream that feeds the FM output.
class SoundcardSink {
public:
    virtual ~SoundcardSink() = default;
    virtual void start() = 0;
    // Must accept being called on a sink that was never started.
    virtual void stop() = 0;
    // Sets whether a stream that cannot be opened ends the controller thread. False, with nothing set,
    // when this sink is not a sound-card stream.
    virtual bool setExitOnFailure(bool exitOnFailure) {
        (void)exitOnFailure;
        return false;
    }
    // Moves the stream to another device and reopens it there. False, with nothing changed, when this
    // sink is not a sound-card stream.
    virtual bool changeDevice(int deviceIndex) {
        (void)deviceIndex;
        return false;
    }
};

// The FM output, synchronised to the stream clock or to GPS time.
class FmOutput {
public:
    virtual ~FmOutput() = default;
    virtual void start() = 0;
    // Must accept being called on an output that was never started.
    virtual void stop() = 0;
};

// The stream receiver: UDP reception, packet processing and the playout thread.
class ReceiverControl {
public:
    virtual ~ReceiverControl() = default;
    virtual void start() = 0;
    // Must accept being called on a receiver that was never started.
    virtual void stop() = 0;
};

// The player. The controller only owns it and hands a reference to the receiver.
class PlayerControl {
public:
    virtual ~PlayerControl() = default;
};
