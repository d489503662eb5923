/*
 * Builds the window table in double and float form on first use and hands out one shared constant
 * copy.
 */
#include "codec/PredictorWindowTable.h"

namespace codec {

namespace {
#include "codec/PredictorWindowValues.inc"

PredictorWindowTable buildTable() {
    PredictorWindowTable table{};
    for (int t = 0; t < 17; ++t) {
        for (int j = 0; j < 32; ++j) {
            table.rows[t][j] = kPredictorWindowValues[t][j];
            table.floatRows[t][j] = static_cast<float>(kPredictorWindowValues[t][j]);
        }
    }
    return table;
}
}  // namespace

const PredictorWindowTable& predictorWindowTable() {
    // Initialised once, even when both channel threads arrive together.
    static const PredictorWindowTable table = buildTable();
    return table;
}

}  // namespace codec
