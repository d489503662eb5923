#pragma once

#include <string_view>

class ParameterModel;
namespace http {
class GuiSessions;
class ResponseWriter;
}  // namespace http

namespace web {

// The classic frames ("/left/", "/right/" and the other classic pages); false when path is none of them.
bool writeClassicPage(http::ResponseWriter& out, ParameterModel& model, http::GuiSessions& sessions,
                      std::string_view path);

}  // namespace web
