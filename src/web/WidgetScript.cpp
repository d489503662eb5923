#include "web/WidgetScript.h"

#include <string>

#include "http/ResponseWriter.h"

namespace web {

void writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int32_t key, int clientSlot) {
    (void)model;
    (void)clientSlot;
    out.sendOkHeader("application/javascript; charset=ISO-8859-1", false);
    out.sendText("var GUI_INDEX = \"" + std::to_string(key) + "\";\n\n");
}

}  // namespace web
