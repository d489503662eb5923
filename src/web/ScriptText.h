#pragma once

#include <cstdint>

// Text helpers for script text that the server generates: plain NUL-terminated 8-bit texts, no
// allocation, never a failure.
namespace web {

// Writes source into destination as the inside of a JavaScript string literal: line feed, carriage
// return, double quote, single quote and backslash each become a backslash pair; every other byte is
// copied. At most size characters are written (a pair that does not fit whole is left out, so the text
// never ends in a lone backslash), then a NUL: destination needs size + 1 bytes. A size of 0 or less
// writes only the NUL. Returns destination.
char* escapeJsString(const char* source, char* destination, int32_t size);

// Appends source to the text in destination, a buffer of size bytes (NUL included) that holds a NUL
// within its first size bytes; what does not fit is cut. A size of 0 does nothing.
void appendBounded(char* destination, const char* source, uint32_t size);

}  // namespace web
