#pragma once

#include <cstdint>

#include "log/SonmarixInstanceConfig.h"
#include "model/DecoderModel.h"

class SonmarixParameters;

// The GPS status column of the settings page: five lamps and seven one-line texts built from the GPS
// output's last reported status.

// The lamps and texts of one status record, as the settings page shows them. Texts are UTF-8, like every
// text of the model, and at most 63 bytes.
// delaySeconds: the Delay plus GPS precise delay in use.
void formatGpsStatusBlock(const GpsStatusSnapshot& status, ModelStatusBlock& block, float delaySeconds);

// What every GPS readout says while GPS synchronisation is off; the lamps are then dark.
inline constexpr const char* kGpsSyncOffText = "GPS sync is off";
void formatGpsSyncOff(ModelStatusBlock& block);

// While GPS synchronisation is on, reads the GPS status the running output reported last (through the
// settings object's run-time configuration) and refreshes the model's status block from it; while it is
// off, fills the block as formatGpsSyncOff does. Hands every lamp and text to its display; a display
// whose value did not change is not marked for the browsers. Also keeps the uptime display up to
// date when the model has one. Runs under the web server's mutex (or before the server runs); it never
// waits for the audio side.
void updateStatusTexts(DecoderModel& model, SonmarixParameters& settings);

// "%d day%s, %d:%02d:%02d" for a number of whole seconds (at most 23 characters).
void formatUptime(int64_t seconds, char (&text)[24]);
