#include "web/DisplayRecords.h"

namespace web {

bool writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p, const http::Group& g) {
    (void)request;
    (void)records;
    (void)p;
    (void)g;
    return false;
}

}  // namespace web
