#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The system's message for an errno value, without trailing line ends, in a 256-character buffer of the
// calling thread; it stays valid until that thread's next call.
const char* systemErrorText(int code);

// Removes the carriage returns and line feeds at the end of a text; those inside it stay.
void trimTrailingLineEnds(char* text);

// Converts a dotted IPv4 address text (at most 65 characters are looked at) into its four bytes in
// network order. Returns 1 on success; 0 otherwise, with out untouched.
int parseInetAddress(const char* text, uint8_t out[4]);

// Full path of the running executable, empty when it cannot be read.
std::string modulePath();

// The file that path names after its symbolic links (at most the system's 40 in a row); a link that leads
// nowhere names the file it would lead to, and a path that is no link is itself.
std::string linkedFile(const std::string& path);

}  // namespace platform
