#pragma once

#include <cstddef>
#include <span>

#include "params/IdName.h"

// The words both GUIs show for the decoder's two state numbers ("Feedback: Stream status" and "Feedback:
// Playing now"), indexed by the number. The single-page GUI gets them with its page list, the classic GUI
// with its widget code; a number beyond its list is shown as the number.
namespace statenames {

struct StateNames {
    int id;                              // the parameter that carries the number
    const char* title;                   // the single-page GUI's tile title
    std::span<const char* const> names;  // by number
    int good;                            // the number that is the state an operator wants to see
};

inline constexpr const char* kStreamStates[] = {"Nothing received yet", "Receiving", "No packets",
                                                "Packets do not decrypt with the key"};
inline constexpr const char* kPlayStates[] = {"Not playing", "Playing the stream", "Playing silence",
                                              "Sound card lost", "Sound card not found",
                                              "Sound card not listed yet"};

// What both GUIs show in place of either state while the decoder is switched off (the state's widget then
// comes disabled): the last number it held says nothing about a decoder that neither receives nor plays.
inline constexpr const char* kDecoderOff = "Decoder off";

inline constexpr StateNames kStateNames[] = {
    {PARAM_Qelv_FEEDBACK_STREAM_STATUS, "Stream", kStreamStates, 1},
    {PARAM_Qelv_FEEDBACK_AUDIO_PLAYING_NOW, "Sound card output", kPlayStates, 1},
};

}  // namespace statenames
