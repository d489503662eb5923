#pragma once

#include <cstdint>

// Result of every FFT, set-up, vector and processor-query operation.
using FftStatus = int32_t;

constexpr FftStatus kFftOk = 0;
constexpr FftStatus kFftBadLength = -6;   // a count of 0 or less
constexpr FftStatus kFftNullPointer = -8;  // a null pointer, or a missing work or init buffer
constexpr FftStatus kFftBadOrder = -15;
constexpr FftStatus kFftBadFlag = -16;
constexpr FftStatus kFftBadSpec = -17;            // the record's id is not 6
constexpr FftStatus kFftInfiniteElement = 19;     // vector sine/cosine met an infinite element
constexpr FftStatus kFftNotGenuineIntel = 20;     // processor query warnings
constexpr FftStatus kFftNoFeatures = 36;
constexpr FftStatus kFftNoCacheInfo = 37;
constexpr FftStatus kFftAvxNotSaved = 49;
constexpr FftStatus kFftMissingFeatures = 51;
