/*
 * Builds the splat weights, empties columns and turns a column into its six band words. Each
 * raster computes the table once, so plotting a point costs a lookup and four marks. Marking
 * narrows rows by minimum and maximum from the empty values, and bandWords recognises untouched
 * layers by those same values.
 */
#include "web/DisplayColumns.h"

#include <algorithm>
#include <cmath>

namespace web {

SplatTable makeSplatTable() {
    SplatTable table{};
    for (int fy = 0; fy < 8; ++fy) {
        for (int fx = 0; fx < 8; ++fx) {
            const float ty = static_cast<float>(fy) / 8.0f;
            const float tx = static_cast<float>(fx) / 8.0f;
            const float w[4] = {(1.0f - ty) * (1.0f - tx), (1.0f - ty) * tx, ty * (1.0f - tx), ty * tx};
            const float m = std::max(std::max(w[0], w[1]), std::max(w[2], w[3]));
            const float s = 224.0f / std::pow(m, 0.75f);
            for (int j = 0; j < 4; ++j) {
                // The largest share gives 224 times its fourth root, at most 224, so the remainder
                // never wraps. Halfway between two pixels (fx = 4, fy = 0) both get 0.5 * 376.7 =
                // 188, layer 2.
                const int level = static_cast<int>(w[j] * s) % 256;
                table[static_cast<size_t>(fy)][static_cast<size_t>(fx)][static_cast<size_t>(j)] =
                    static_cast<uint8_t>(std::min(level, 207) >> 6);
            }
        }
    }
    return table;
}

ColumnRaster::ColumnRaster() : samples(static_cast<size_t>(kMaxWindowSamples) + 2, 0.0f), splatTable(makeSplatTable()) {
    for (auto& layer : minRow) {
        layer.fill(kEmptyTop);
    }
    for (auto& layer : maxRow) {
        layer.fill(kEmptyBottom);
    }
    markerMin.fill(kEmptyTop);
    markerMax.fill(kEmptyBottom);
}

void ColumnRaster::clear(int columns) {
    const auto n = static_cast<size_t>(std::clamp(columns, 0, kRasterColumns + 8));
    for (size_t k = 1; k < 4; ++k) {
        std::fill_n(minRow[k].begin(), n, kEmptyTop);
        std::fill_n(maxRow[k].begin(), n, kEmptyBottom);
    }
    std::fill_n(markerMin.begin(), n, kEmptyTop);
    std::fill_n(markerMax.begin(), n, kEmptyBottom);
}

std::array<int32_t, 6> bandWords(const ColumnRaster& raster, int column, bool clampRows) {
    const auto c = static_cast<size_t>(column);
    // The empty top 9999 lies inside the clamp range, so the tests below still recognise it.
    auto row = [clampRows](int32_t v) { return clampRows ? std::clamp<int32_t>(v, 0, 32767) : v; };
    int32_t a = row(raster.minRow[1][c]);  // outer top
    int32_t b = row(raster.minRow[2][c]);
    int32_t cc = row(raster.minRow[3][c]);  // inner top
    int32_t d = row(raster.maxRow[1][c]);   // outer bottom
    int32_t e = row(raster.maxRow[2][c]);
    int32_t f = row(raster.maxRow[3][c]);  // inner bottom
    // Missing tops are taken from the next outer layer, missing bottoms from the next inner one.
    // Layer 1 alone on rows 10 to 20 gives {10, 10, 10, 11, 11, 21}.
    if (b == kEmptyTop) b = a;
    if (cc == kEmptyTop) cc = b;
    if (f == 0) f = cc;
    if (e == 0) e = f;
    if (d == 0) d = e;
    if (e == 0) e = d;
    if (f == 0) f = e;
    if (cc == 0) cc = f;
    if (b == 0) b = cc;
    if (a == 0) a = b;
    return {a, b, cc, f + 1, e + 1, d + 1};
}

}  // namespace web
