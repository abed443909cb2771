// Plain text out of a web page: a one-pass scanner that drops tags and the insides of script and style
// elements, decodes a handful of entities, turns block tags into line breaks and tidies the lines; and the
// test of whether that text probably missed the page's content. Pure functions, linear in the page.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::tools::web {

// The page's text. Invalid UTF-8 in `html` comes out as U+FFFD.
std::string strip_html(std::string_view html);

// True when `text` (strip_html of `html`) has fewer than 100 words, or `html` holds none of "<article",
// "<main" and "<body" in any case: a model should extract the page's text instead.
bool is_edge_case_html(std::string_view html, std::string_view text);

}  // namespace ostrel::tools::web
