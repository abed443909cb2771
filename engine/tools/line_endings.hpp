// The line ending the edit tools give text they splice into a file: the file's dominant ending, "\r\n" when
// its "\r\n" pairs are at least as many as its bare "\n" (a tie goes to "\r\n"), else "\n".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::tools {

enum class LineEnding : std::uint8_t { Lf, Crlf };

struct LineEndings {
    static LineEnding detect(std::string_view text);
    // Crlf turns every "\n" into "\r\n"; the text must hold no "\r\n" already. Lf leaves it unchanged.
    static std::string apply(LineEnding ending, std::string_view text);
};

// Every "\r\n" replaced by "\n", in one pass from the left; a lone "\r" stays.
std::string crlf_to_lf(std::string_view text);

}  // namespace ostrel::tools
