#pragma once

#include <cstdint>
#include <string_view>

class Param;
class ParameterModel;

namespace http {

class GuiSessions;
class RecordStream;
class ResponseWriter;
struct GuiRequest;
struct Group;

// What the GUI content gives the server: the widget script, the classic frames and the display data.
// The server runs every call under its mutex. A server without content answers as a decoder with no
// pages: the widget script and the classic frames are not found, and display views get no records.
class GuiContent {
public:
    virtual ~GuiContent() = default;

    // --- widget script ---
    // "/objects.js" once the session is known: key is the tab's session key (-1: remote control) and
    // clientSlot its slot. Writes the whole reply, head included.
    virtual void writeObjectsJs(ResponseWriter& out, ParameterModel& model, int64_t key, int clientSlot) = 0;

    // --- classic frames ---
    // "/left/", "/right/" and the other classic pages; false when path is none of them. proven: the
    // request showed that it comes from the server's own pages or a program (a session it opens may
    // replace one in use).
    virtual bool writeClassicPage(ResponseWriter& out, ParameterModel& model, GuiSessions& sessions,
                                  std::string_view path, bool proven) = 0;

    // --- display data ---
    // The records of one view of a display kind (meters, waves, multiplex, receiver, spectrum, PEQ and
    // the other kinds the update route does not write itself). True when the group set a value.
    virtual bool writeDisplayRecord(GuiRequest& request, RecordStream& records, Param& p, const Group& g) = 0;
};

}  // namespace http
