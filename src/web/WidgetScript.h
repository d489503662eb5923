#pragma once

#include <cstdint>

class ParameterModel;
namespace http {
class ResponseWriter;
}

namespace web {

// "/objects.js": the widget script of a tab's session (key -1: remote control), head included.
void writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int32_t key, int clientSlot);

}  // namespace web
