#include "web/GuiContentProvider.h"

#include <string>

#include "http/GuiRoutes.h"
#include "http/ResponseWriter.h"
#include "http/UpdateRecords.h"

namespace web {

void GuiContentProvider::writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int32_t key,
                                        int clientSlot) {
    (void)model;
    (void)clientSlot;
    out.sendOkHeader("application/javascript; charset=ISO-8859-1", false);
    out.sendText("var GUI_INDEX = \"" + std::to_string(key) + "\";\n\n");
}

bool GuiContentProvider::writeClassicPage(http::ResponseWriter& out, ParameterModel& model,
                                          http::GuiSessions& sessions, std::string_view path) {
    (void)out;
    (void)model;
    (void)sessions;
    (void)path;
    return false;
}

bool GuiContentProvider::writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p,
                                            const http::Group& g) {
    (void)request;
    (void)records;
    (void)p;
    (void)g;
    return false;
}

}  // namespace web
