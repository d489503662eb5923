#include "web/ClassicPages.h"

namespace web {

bool writeClassicPage(http::ResponseWriter& out, ParameterModel& model, http::GuiSessions& sessions,
                      std::string_view path) {
    (void)out;
    (void)model;
    (void)sessions;
    (void)path;
    return false;
}

}  // namespace web
