#pragma once

// The taper windows of the backward-adaptive predictors: W_0 to W_16, 32 entries each. Entries 0..15
// rise over the oldest samples of an analysis window, 16..31 fall over the newest. W_t tapers t entries
// at each end with the halves of a Hamming window of length 2t. The values are fixed to the bit because
// the predictors' coefficients, and so every decoded sample, depend on them.
namespace codec {

struct PredictorWindowTable {
    double rows[17][32];
    float floatRows[17][32];  // each entry the double rounded to nearest
};

const PredictorWindowTable& predictorWindowTable();

}  // namespace codec
