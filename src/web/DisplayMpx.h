#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mpx/BlackmanHarris.h"
#include "params/PDisplay.h"
#include "web/DisplayColumns.h"

namespace web {

// The transform of the multiplex display: the process's window block (its four-term window at the
// order of the transform) and the FFT work buffer it transforms with. Set up once; a build allocates
// nothing.
class MpxAnalyser {
public:
    MpxAnalyser();
    ~MpxAnalyser();
    MpxAnalyser(const MpxAnalyser&) = delete;
    MpxAnalyser& operator=(const MpxAnalyser&) = delete;

    // Windows buffer[0 .. 2^order) (n samples, zeros after them), transforms it in place (2^order + 2
    // floats) and writes the row of each displayed bin (0 .. 62 kHz) for a view of `height` rows into
    // rows. Returns the number of displayed bins, 0 when the transform is not available.
    int32_t binRows(float* buffer, int32_t n, int height, float* rows);

    const mpx::BlackmanHarris& windowBlock() const { return *block; }
    // Room for the rows of the longest transform.
    float* rowScratch() { return rows.data(); }

private:
    std::unique_ptr<mpx::BlackmanHarris> block;
    std::vector<float> magnitudes;
    std::vector<float> rows;
    uint8_t* work = nullptr;
};

// The spectrum picture of one view of the multiplex display (slot: the view's client slot): layers 1 to 3
// of columns 0 .. result - 1. Returns the number of columns that carry the spectrum, at most width. When the
// window cannot be read the columns stay empty.
int buildMpxColumns(ColumnRaster& raster, MpxAnalyser& analyser, int slot, int width, int height, PMpx& mpx);

// The transform length of a multiplex display value: minus a number of samples, or seconds; held to
// 2 .. 65,536 samples.
int32_t mpxWindowLength(float value);

}  // namespace web
