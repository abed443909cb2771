// ripgrep's class syntax that RE2 lacks, read inside brackets: a class nested in a class ("[a[^b]]",
// "[\s&&[^\n]]"), and intersection "&&", difference "--" and symmetric difference "~~" between a class's
// parts, which bind less than a union and are read left to right, as ripgrep reads them. RE2 would take such
// a class for another one (its "&" and "[" as characters, its "]" as the end), so each bracket class that
// uses any of it is written out as the RE2 class of the characters it stands for, computed from RE2's own
// Unicode tables; so is a negated class of ripgrep's \W or \S beside other items, which RE2 cannot say. The
// rest of Grep then reads it as any other class.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ostrel::tools {

// `pattern` with every such class written out; the pattern as it stands when it has none. The classes'
// characters are compared without case where `case_insensitive` holds or (?i) has switched it on at the
// class, as the rest of the pattern is. The error, the text that follows "Invalid regex: ", names what is
// wrong or what Grep cannot read as ripgrep does.
tolm::base::Result<std::string, std::string> write_out_class_sets(std::string_view pattern,
                                                                  bool case_insensitive);

// ripgrep's word characters (grep_syntax::kWordItems) as sorted ranges that neither overlap nor touch, read
// from RE2's tables once.
const std::vector<std::pair<char32_t, char32_t>>& word_character_ranges();

// Whether an ASCII letter compared without case stands for its two ASCII forms alone (RE2's case folding
// also gives some letters a form beyond ASCII: "k" the Kelvin sign, "s" the long s).
bool folds_within_ascii(char32_t letter);

}  // namespace ostrel::tools
