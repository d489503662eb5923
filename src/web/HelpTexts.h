#pragma once

#include <cstdint>

namespace web {

// The help texts a browser may attach to the widgets, by parameter id (0 to 11,999): a constant text
// ("" where there is none) and a flag that says whether the text is offered. Texts are stored raw; the
// widget script makes them fit for a string literal itself.
struct HelpTextTable {
    static constexpr int kIds = 12000;
    const char* texts[kIds];
    uint8_t flags[kIds];
};

// Clears the whole table, then sets the decoder's rows.
void initHelpTexts(HelpTextTable& table);

// The text of an id below 12,000; the empty text for any other id, negative ones included. Ignores the
// flag.
const char* helpTextFor(const HelpTextTable& table, int32_t id);

// Whether a help line goes out for the id: below 12,000, flag set, text not empty.
bool offersHelp(const HelpTextTable& table, int32_t id);

// The decoder's table, filled on first use and constant afterwards; any thread may read it.
const HelpTextTable& decoderHelpTexts();

}  // namespace web
