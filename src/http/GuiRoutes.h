#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/ResponseWriter.h"

class Param;
class ParameterModel;

namespace http {

class GuiContent;
class GuiSessions;
class ResponseWriter;

// One request of the two GUI data routes ("/json" and "/update"), as the routes hand it on.
struct GuiRequest {
    ParameterModel* model = nullptr;
    ResponseWriter* out = nullptr;
    GuiSessions* sessions = nullptr;
    GuiContent* content = nullptr;  // none: display views get no records
    int clientSlot = 29;
    bool persistent = false;  // WebSocket or FAKEWEBSOCKET: no HTTP head
    // Who may read the reply: every site for the remote control, the server's own pages for a GUI key.
    Readers readers = Readers::anySite;
    // Set when a parameter was given a new value (the route commits and the autosave starts).
    bool valueSet = false;
    // False for a plain request that does not show where it comes from: it may read, but as soon as it
    // asks for a change (a value, a press, a list action, a dismissal) it stops, changes nothing and
    // sets changeRefused; the route then answers 403 instead of the reply built so far.
    bool changesAllowed = true;
    bool changeRefused = false;
    // The current peak of a wave display (kind 21), 32,768 full scale; none: 0.
    std::function<float(Param& wave)> wavePeak;
};

// The JSON interface: path is "/json" key "/" URL-encoded object. Writes the whole reply.
void handleJson(GuiRequest& request, std::string_view path);

// The update path: path is "/update" key "/" groups, each group numbers separated by "," and ended by
// "/". Writes the whole reply: one record per view to redraw, as 16-bit little-endian words.
void handleUpdate(GuiRequest& request, std::string_view path);
// Whether an update path carries a change: a group with a sixth number (a value, a press, an action).
bool updateCarriesChange(std::string_view path);

// "/log/": the log files of folder (names beginning "sonmarix", newest first) as links.
void writeLogFileList(ResponseWriter& out, const std::string& folder);
// "/log/" name: the file as coloured HTML lines. The name must be a plain file name of the folder.
void writeLogFileView(ResponseWriter& out, const std::string& folder, std::string_view name,
                      const std::atomic<bool>& stop);
// The colour and weight of one log line.
struct LogLineStyle {
    const char* colour;
    bool bold;
};
LogLineStyle logLineStyle(std::string_view line);

// strtoul with base 16 on a 32-bit unsigned long: beyond 4,294,967,295 it saturates; a minus sign
// negates modulo 2^32.
uint32_t parseHex32(std::string_view text);

// Decodes %hh escapes and "+" in place; returns the decoded length (a decoded NUL ends the text).
size_t urlDecodeInPlace(char* text, size_t length);

}  // namespace http
