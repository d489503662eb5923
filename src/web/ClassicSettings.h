#pragma once

#include <cstdint>

class Param;
class ParameterModel;
namespace http {
class GuiSessions;
}

namespace web {

class ClassicOutput;

// The settings frame of the classic GUI ("/right/"): the page sessions.classicPageId() in columns of
// widget boxes under collapsible headings, with the style block and the widget code in its head.
// frameWidth is the frame's inner width in pixels (0 or less: unknown); sessionKey is a live session's
// key and clientSlot its slot (the caller has looked it up).
void writeSettingsPage(ClassicOutput& out, ParameterModel& model, http::GuiSessions& sessions, int32_t frameWidth,
                       int64_t sessionKey, int clientSlot);

// The inline script that draws one widget box: BoxIn, the builder of the parameter's kind and BoxOut,
// handed to document.write. entry is the page entry that stands for param (param itself or an alias);
// it gives the box size unless its own is negative. Nothing for a key that names no session.
void writeClassicWidget(ClassicOutput& out, http::GuiSessions& sessions, Param& param, const Param& entry,
                        int64_t sessionKey);

}  // namespace web
