#pragma once

#include <functional>
#include <string>

#include "model/IniFile.h"
#include "model/ModelSync.h"

class NotificationRing;
class ParameterModel;

// Where a load reports the values it could not take as written; either may be null. Notifications posted
// before the GUI error list is attached wait in the ring (start-up attaches it before the load).
struct LoadReports {
    SonmarixLogger::Logger* logger = nullptr;
    NotificationRing* notices = nullptr;
};

// The settings file keeps every persistent parameter between runs: one section per parameter page, one
// key per value under the parameter's display name, the value as the parameter's value text. Text values
// are written with their backslashes doubled and every value with its line feeds escaped, so that no text
// set from a browser can start a key or a section of its own.

// The INI text of the persistent parameters of the root node's range (ID_SAVE_TOTALINI: every parameter);
// with skipPreset, preset parameters are left out. A parameter with more values writes each further value
// whose display name differs from the previous one's as an extra line right after its first value. A
// later parameter with the same page and display name replaces an earlier one.
//
// valueText fills the model's shared value text buffer, so the caller must keep every other user of the
// parameters out while this runs (the web server's mutex, or the start-up thread before the server runs).
std::string serializeIni(ParameterModel& model, int rootId, bool skipPreset);
// The same as the map it is written from.
IniMap serializeIniMap(ParameterModel& model, int rootId, bool skipPreset);

// Values of the file that no parameter holds: a save hands the map to be written to it, a load the map
// it read, after the parameters have taken their values; either runs with the model lock held.
using ExtraValues = std::function<void(IniMap&)>;

// The text of the settings file for the whole tree (and extra), taken under the model lock (see lockModel).
std::string settingsText(ParameterModel& model, ModelSync& sync, SonmarixLogger::Logger* logger,
                         const ExtraValues& extra = {});

// Writes the whole tree to file, holding the model lock for the whole save (see lockModel and
// writeSettingsFile). 0 when the file was written, -1 when it was not (logged).
int saveSettings(ParameterModel& model, ModelSync& sync, const char* file, SonmarixLogger::Logger* logger,
                 const ExtraValues& extra = {});

// Sets the persistent parameters of the root node's range from map, value by value, through
// Param::setFromText; a parameter whose key is missing is set from its own current value text, so it
// keeps its value. Text values are unescaped unless the file names a "Software version" below 9.7 (other
// than 0) in its "Preset info" section. A text value saved empty clears its parameter (every other kind
// ignores an empty text), so that a cleared whitelist stays cleared.
// A value the setting cannot hold as written (out of range, not a number, not of its form, a choice not
// offered) is held to the setting's range, refused, or replaced by the default choice; each such value
// is reported once, as a warning to the logger and as a notification, to whichever of the two is given.
void applyIni(ParameterModel& model, const IniMap& map, int rootId, const LoadReports& reports = {});

// Reads file (or its ".bak") and applies it to the whole tree, holding the model lock and raising
// sync.loading; waits up to 100 ms for a running update walk (sync.busy) first. False when no file was
// read; every parameter is then left as it was.
bool loadSettings(ParameterModel& model, ModelSync& sync, const char* file, const LoadReports& reports,
                  const ExtraValues& extra = {});
inline bool loadSettings(ParameterModel& model, ModelSync& sync, const char* file, SonmarixLogger::Logger* logger) {
    return loadSettings(model, sync, file, LoadReports{logger, nullptr});
}
