#include "log/Format.h"

// The one copy of the library's formatting routine for char that every source calls (log/Format.h says why).
#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                               locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
