#pragma once

// The formatting library, as every source of the decoder includes it.
//
// Formatting into a buffer of our own (format_to_n, vformat_to_n: the log records, notifications and file
// names) goes through the library's one formatting routine for char. Version 9 of the library does not
// declare that routine as instantiated elsewhere, so every source that formatted into a buffer compiled
// the whole of it again, floating-point and big-number printing included: half a megabyte of machine code
// per source, some ten seconds of a sanitized build each. Declared here as instantiated elsewhere, it is
// compiled once, in Format.cpp, with the flags of the rest of the decoder (the sanitizers' too). The
// library's own copy is not the one named: clang and gcc spell its name differently.
#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
