#pragma once

#include <cstdint>

namespace web {

class ClassicOutput;

// The sizes of the classic skin for one settings page: the column width that page computed, and the
// widget box that the style block and the widget code both draw from it.
struct ClassicLayout {
    static constexpr int32_t kDefaultColumnWidth = 224;
    int32_t columnWidth = 0;  // pixels per column unit; below 1 the style block takes the default
    int32_t boxHeight = 80;
    int32_t boxInset = 2;     // a box is this much narrower than its column
};

// The style block of a classic settings page: banner, style element and four line feeds. A column width
// below 1 becomes the default first (and stays in layout for the widget code).
void writeClassicStyleSheet(ClassicOutput& out, ClassicLayout& layout);

// The widget generation code of a classic settings page: the builders that draw each widget box, the
// functions that refresh and drive them in the browser, the script tags that load the GUI scripts, and
// the session's key for the widget table that main.js fetches (WIDGET_TABLE_KEY). Runs after the style
// block.
void writeClassicWidgetCode(ClassicOutput& out, const ClassicLayout& layout, int32_t widthProcent,
                            int32_t widthPixels, int64_t sessionKey);

}  // namespace web
