#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

struct NameRecord;
namespace SonmarixLogger {
class Logger;
}

// The settings file as INI text: "[section]" lines and "key=value" lines, nothing trimmed, no comments.
// In memory it is a map from section name to a map from key to value. std::string orders by comparing
// bytes as unsigned values, so sections and keys come out in ascending byte order.
using IniSection = std::map<std::string, std::string>;
using IniMap = std::map<std::string, IniSection>;

// Lines longer than this (without their terminator) are read in pieces, each taken as a line of its own.
inline constexpr size_t kIniMaxLineLength = 32767;

// Reads file (or, when it cannot be opened, the same path with ".bak" appended) into map. Lines before
// the first section line belong to the empty section; a section line without "]" starts the empty
// section; a key is the text before the first "=", the value everything after it; a later line with the
// same section and key replaces the earlier value; lines without "=" are ignored; trailing CR and LF are
// removed. False for an empty path or when neither file can be opened. A ".bak" read in the file's place is
// said to logger (when given), with the file it came from, and the same text goes to previousRead (when
// given) for the caller to tell the GUIs.
bool readIniFile(const char* file, IniMap& map, SonmarixLogger::Logger* logger = nullptr,
                 std::string* previousRead = nullptr);

// Doubles every backslash. Returns text.
std::string& escapeBackslashes(std::string& text);
// Turns backslash + "n" into a newline and two backslashes into one; any other backslash stays.
// Returns text.
std::string& unescapeBackslashes(std::string& text);
// Writes every line feed as backslash + "n" and every carriage return as backslash + "r", so that no value
// can start a line of its own in the file or lose a return the reader strips at a line's end.
// The reader turns it back for the values it unescapes (text values); in any other value it stays as
// the two characters, which the value's class rejects or keeps as text. Returns text.
std::string& escapeLineBreaks(std::string& text);

// "[section]\n" followed by "key=value\n" per key, for every section, in map order.
std::string formatIniText(const IniMap& map);

// The value of [section][key]; null when the section or the key is missing.
const std::string* findIniValue(const IniMap& map, const std::string& section, const std::string& key);
// The value of [section][key], or defaultText when the section or the key is missing.
std::string lookupIniText(const IniMap& map, const std::string& section, const std::string& key,
                          const std::string& defaultText);
// The same with the displayed texts of two name records (the short name when not empty, else the name);
// a null record counts as missing.
std::string lookupIniValue(const IniMap& map, const NameRecord* section, const NameRecord* key,
                           const std::string& defaultText);

// What a save of the settings file tells its caller beside its result.
struct SettingsWriteReport {
    // Why the save failed ("cannot write ...: reason"); empty when it did not.
    std::string failure;
    // The rename was made, so the file holds the new text, but the folder could not be flushed: the
    // rename may not outlast a power cut until a flush succeeds (a later save of the same text tries it).
    bool unflushed = false;
    // Why the version replaced could not be kept as ".bak"; empty when it was (or there was none).
    std::string previousNotKept;
};

// Replaces file with text so that, at every moment, the file holds one whole version, the old one until
// the new one takes its place in one rename: the text goes to file + ".NEW" (created with mode 0600, since
// the file holds the stream key, written in full and flushed to disk), the old file gets the second name
// file + ".bak" (a copy where the folder takes no links), which stays as the previous version, then
// ".NEW" is renamed over file and the folder is flushed. A file that already holds text (with mode 0600)
// is not replaced: ".bak" keeps the version before the last change that reached the file, and only the
// folder is flushed again (for a rename whose flush failed). A file that is a symbolic link is not replaced
// itself: the file it leads to is, with its ".NEW" and ".bak" beside it. The new version keeps the owner
// and group of the old one where the process may give them (its mode stays 0600). A failure gives false:
// its text goes to report when given, else to logger (when given) as an error; the old file is then left
// as it was, but for a failed flush of the folder after the rename (report->unflushed). A ".bak" that
// cannot be made is logged as a warning (and told in report) and does not stop the save.
bool writeSettingsFile(const char* file, const std::string& text, SonmarixLogger::Logger* logger,
                       SettingsWriteReport* report = nullptr);

// The step of the settings write under way in the process ("its flush to disk", ...), for a stop that
// must end before the write has finished; null when none is under way. Safe from any thread.
const char* settingsWriteStep();
// The step that puts the new text into place, and the one after it, from which the file holds it.
inline constexpr char kSettingsRenameStep[] = "the rename of its \".NEW\"";
inline constexpr char kSettingsFolderFlushStep[] = "the flush of its folder";
// For a stop that ends the process with a write under way: no write renames its text into place from now
// on, so that a step before the rename stays one. Returns the step of the write under way then (the rename
// itself when the system holds it longer than within); null when none is under way.
const char* endSettingsWrites(std::chrono::milliseconds within);
// endSettingsWrites was called: the process ends, and has said what the file holds.
bool settingsWritesEnded();
