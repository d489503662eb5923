/*
 * Passes each call of the web server's content interface on to the free function of the same name
 * in namespace web.
 */
#include "web/GuiContentProvider.h"

#include "web/ClassicPages.h"
#include "web/DisplayRecords.h"
#include "web/WidgetScript.h"

namespace web {

void GuiContentProvider::writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int64_t key,
                                        int clientSlot) {
    // The web:: is needed: inside the class the bare name finds this member first, and the call
    // would recurse without end.
    web::writeObjectsJs(out, model, key, clientSlot);
}

bool GuiContentProvider::writeClassicPage(http::ResponseWriter& out, ParameterModel& model,
                                          http::GuiSessions& sessions, std::string_view path, bool proven) {
    return web::writeClassicPage(out, model, sessions, path, proven);
}

bool GuiContentProvider::writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p,
                                            const http::Group& g) {
    return web::writeDisplayRecord(request, records, p, g);
}

}  // namespace web
