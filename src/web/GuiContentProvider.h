#pragma once

#include "http/GuiContent.h"

namespace web {

// The decoder's GUI content: widget script, classic frames and display data, for the web server.
class GuiContentProvider final : public http::GuiContent {
public:
    void writeObjectsJs(http::ResponseWriter& out, ParameterModel& model, int64_t key, int clientSlot) override;
    bool writeClassicPage(http::ResponseWriter& out, ParameterModel& model, http::GuiSessions& sessions,
                          std::string_view path, bool proven) override;
    bool writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p,
                            const http::Group& g) override;
};

}  // namespace web
