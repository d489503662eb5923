#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace web {

inline constexpr int kRasterColumns = 4096;
inline constexpr int32_t kEmptyTop = 9999;
inline constexpr int32_t kEmptyBottom = 0;
// The longest window a wave shows: 10 s at 192 kHz.
inline constexpr int32_t kMaxWindowSamples = 1'920'000;
// The longest transform of the multiplex display.
inline constexpr int32_t kMaxMpxSamples = 65'536;

// For each eighth of a pixel (fy, fx) of a plotted point, the layer code (0 to 3) of the four pixels
// around it: (c, r), (c + 1, r), (c, r + 1), (c + 1, r + 1). Layer 3 is the strongest.
using SplatTable = std::array<std::array<std::array<uint8_t, 4>, 8>, 8>;
SplatTable makeSplatTable();

// The picture columns the wave and multiplex builders fill and the display records read: per column the
// top and bottom rows of layers 1 to 3 (layer 0 takes the contributions too weak to count and is never
// read), the red marker rows, and for a wave the scroll shift and the first column sent.
struct ColumnRaster {
    ColumnRaster();

    // Empties layers 1 to 3 and the markers of columns 0 .. columns - 1.
    void clear(int columns);
    // Adds a point at (x, y) with the splat table's weights. Pixels outside the raster are dropped.
    void splat(double x, double y) {
        if (!(x >= 0.0) || !(y >= 0.0) || x >= kRasterColumns || y >= 1e6) {
            return;
        }
        const int c = static_cast<int>(x);
        const int r = static_cast<int>(y);
        const int fx = static_cast<int>((x - c) * 8.0) & 7;
        const int fy = static_cast<int>((y - r) * 8.0) & 7;
        const auto& codes = splatTable[static_cast<std::size_t>(fy)][static_cast<std::size_t>(fx)];
        mark(codes[0], c, r, r);
        mark(codes[1], c + 1, r, r);
        mark(codes[2], c, r + 1, r + 1);
        mark(codes[3], c + 1, r + 1, r + 1);
    }
    // Rows top .. bottom of one column into layer k.
    void mark(int k, int column, int32_t top, int32_t bottom) {
        auto& lo = minRow[static_cast<std::size_t>(k)][static_cast<std::size_t>(column)];
        auto& hi = maxRow[static_cast<std::size_t>(k)][static_cast<std::size_t>(column)];
        lo = top < lo ? top : lo;
        hi = bottom > hi ? bottom : hi;
    }

    // The window's samples, oldest first (and the multiplex transform's buffer).
    std::vector<float> samples;
    // One spare column on the right for the pixels right of the last column.
    std::array<std::array<int32_t, kRasterColumns + 8>, 4> minRow;
    std::array<std::array<int32_t, kRasterColumns + 8>, 4> maxRow;
    std::array<int32_t, kRasterColumns + 8> markerMin;
    std::array<int32_t, kRasterColumns + 8> markerMax;
    int32_t scroll = 0;
    int32_t firstColumn = 0;
    SplatTable splatTable;
};

// The six words of a column's three bands (tops of layers 1, 2, 3, then bottoms + 1 of layers 3, 2, 1),
// gaps filled from the neighbouring layers so that the browser can paint each band as one run.
// clampRows: each row held to 0 .. 32,767 first (waves).
std::array<int32_t, 6> bandWords(const ColumnRaster& raster, int column, bool clampRows);

}  // namespace web
