// The formatting library's compiled part, built into the program from the library's own headers (its
// header-only form) instead of loaded as a shared library. With the C++ runtime linked statically too, a
// program started many times over needs no C++ shared library at start: the dynamic loader's relocations
// and page faults of libfmt and libstdc++ make up most of a short run.
//
// Built without std::locale (the fixed separators below): these programs format nothing by the user's locale,
// and a reference to std::locale links the C++ runtime's whole locale machinery, whose initialisers run at
// start and keep some 300 KB of the program's pages resident for nothing.
#define FMT_STATIC_THOUSANDS_SEPARATOR ','
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);

}  // namespace detail
FMT_END_NAMESPACE
