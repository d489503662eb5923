#pragma once

#include <string_view>

// Whether two stream key texts name the same key. A key text is 32 hexadecimal digits, in either case,
// not followed by another digit (what follows otherwise is no part of the key); two such texts are the
// same key when their digits are, whatever their case. Texts that are not keys are the same only when
// they are the same text. The one rule wherever key texts are compared for the key they hold: which key
// plays, which waits, what the settings file keeps.
bool sameStreamKey(std::string_view a, std::string_view b);
