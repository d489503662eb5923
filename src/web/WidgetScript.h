#pragma once

#include <cstdint>

class ParameterModel;
namespace http {
class ResponseWriter;
}

namespace web {

// "/objects.js": the widget script of a tab's session (key -1: remote control), head included.
void writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int64_t key, int clientSlot);

// The constant part of the script: the widget types, the widget table and its constructor functions.
const char* widgetDeclarations();

// What the script lines of the meter (18, 19), dB-scale (20) and link (53) kinds read. The decoder's
// tree builds none of these kinds; a parameter class of such a kind supplies its values by also
// deriving from this interface, and one that does not is declared with the defaults.
class ScriptFields {
public:
    virtual ~ScriptFields() = default;
    virtual int meterColor() const { return -1; }
    virtual float scaleRange() const { return 0.0f; }
    virtual float scaleTop() const { return 0.0f; }
    virtual const char* linkUrl() const { return ""; }
    virtual bool linkIsUpload() const { return false; }
};

}  // namespace web
