#pragma once

#include <cstdint>

#include "codec/CodecState.h"
#include "codec/tables/Quantizer.h"

// Configuration of the current codecs from the stream's bitrate (at every reset packet) and the
// per-packet bit-budget control of the channel gains. A sender that mirrors the decoder runs the same
// calls with the same arguments.
namespace codec {

// Nearest floats to 2^(k/64), k = 0..65.
extern const float kPowerTable[66];

// Quantizer band of the bitrate h seen by one channel (twice the stream bitrate for a single-channel
// stream): 0 below 200 kbit/s up to 7 from 712.
int32_t bandForBitrate(uint32_t h);

// Version 3. Clamps and records the rates in state, sets both channels' band, gain floor, gain (raised
// to the floor) and minimum step. Returns the escape width of the tree code (5 + band).
uint32_t configureFloatCodec(uint32_t bitrate, bool flagsBit6, bool rateExtension, int32_t stepCode,
                             uint32_t extensionBitrate, bool singleChannel, StreamCodecState& state,
                             Quantizer<float, 1>& channel1, Quantizer<float, 1>& channel2);

// Gain floor of version 3 for the bitrate h seen by a channel.
float floatGainFloor(uint32_t h, bool rateExtension);

// Versions 1 and 2: rates, bands and minimum step; no gain floor. Returns 5 + band.
uint32_t configureDoubleCodec(uint32_t bitrate, bool singleChannel, StreamCodecState& state,
                              Quantizer<double, 1>& channel1, Quantizer<double, 1>& channel2);

// After every packet (versions 1 to 3): moves the bit reservoir and both channel gains.
// packetBytes = header length + payload size; n = main-part values (both channels); sumOfSquares and
// sampleCount as the decoder's process returned them. n = 0 leaves the gains unchanged.
void updateFloatGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares, uint32_t sampleCount,
                      StreamCodecState& state, const Quantizer<float, 1>& channel1,
                      const Quantizer<float, 1>& channel2);
void updateDoubleGains(uint64_t durationUs, uint32_t packetBytes, uint32_t n, float sumOfSquares,
                       uint32_t sampleCount, StreamCodecState& state, const Quantizer<double, 1>& channel1,
                       const Quantizer<double, 1>& channel2);

// The gain factor 2^x of the control (before shaping), in each precision.
float floatGainFactor(float x);
double doubleGainFactor(double x);

// Version 0: the block decoder's own step control after each packet (reservoir and both qS).
void updateLegacyStepScales(uint64_t durationUs, uint32_t packetBytes, float sumOfSquares, uint32_t sampleCount,
                            StreamCodecState& state);

}  // namespace codec
