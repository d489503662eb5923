#pragma once

#include <cstdint>

class ParameterModel;
class PSubLevel;
namespace http {
class GuiSessions;
}

namespace web {

class ClassicOutput;

// The next page one level below the page parentId that comes after the entry afterId, or null. The
// first call of a walk passes afterId = parentId and cursor = -1, each later call the page returned
// last and the cursor unchanged (the cursor keeps the place of an alias entry, whose page lies
// elsewhere in the list). Pages whose entry is hidden are passed over; a page at the parent's level or
// above ends the walk. Ids that name no registered page give null.
PSubLevel* nextSubLevel(const ParameterModel& model, int parentId, int afterId, int& cursor);

// The page registered under id, or null when id names nothing or something other than a page.
PSubLevel* classicPage(const ParameterModel& model, int id);

// The index frame of the classic GUI ("/left/"): the page tree from the top page down to the page the
// classic frames show (sessions.classicPageId()), with the pages beside the path as far as about 32
// lines allow. The lines of a key that names no session are left out.
void writeIndexPage(ClassicOutput& out, ParameterModel& model, http::GuiSessions& sessions, int64_t sessionKey);

}  // namespace web
