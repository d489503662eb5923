#pragma once

#include <string_view>

class ParameterModel;
namespace http {
class GuiSessions;
class ResponseWriter;
}  // namespace http

namespace web {

// The classic frames ("/left/", "/right/" and the other classic pages); false when path is none of them.
// proven: the request showed where it comes from (a session it opens may replace one in use).
bool writeClassicPage(http::ResponseWriter& out, ParameterModel& model, http::GuiSessions& sessions,
                      std::string_view path, bool proven);

}  // namespace web
