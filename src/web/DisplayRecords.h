#pragma once

class Param;
namespace http {
class RecordStream;
struct GuiRequest;
struct Group;
}  // namespace http

namespace web {

// The update records of one view of a display kind; true when the group set a value.
bool writeDisplayRecord(http::GuiRequest& request, http::RecordStream& records, Param& p, const http::Group& g);

}  // namespace web
