#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "web/DisplayColumns.h"
#include "web/DisplayMpx.h"

class Param;
namespace http {
class RecordStream;
struct GuiRequest;
struct Group;
}  // namespace http

namespace web {

// A bit of a wave or spectrum record's flags word: nothing is being played into the samples the display
// shows (its sound card is closed or lost); the record's picture is then empty.
inline constexpr int kNothingPlayedFlag = 4;

// What the display records are drawn with: one column raster and one multiplex transform for the
// process, used by one record at a time.
struct DisplayBuilder {
    std::mutex mutex;
    ColumnRaster raster;
    MpxAnalyser analyser;
};
// Made at the first display record.
DisplayBuilder& displayBuilder();

// The update records of one view of a display kind (receiver history, multiplex spectrum, waves, meters and
// dB scales); other kinds get none. Returns false: a zoom or a history take does not count as a value set.
bool writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p, const http::Group& g);
// The same with the records drawn by builder.
bool writeDisplayRecord(DisplayBuilder& builder, http::RecordStream& records, Param& p, const http::Group& g);

// A meter level (fraction of full scale) as a record word: 65,535 when negative (no reading), 0 when no
// number, else 16,384 x level rounded, at most 16,384.
int32_t meterWord(float level);

}  // namespace web
