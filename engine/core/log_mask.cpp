#include "engine/core/log_mask.hpp"

#include <algorithm>

#include "base/sync.hpp"

namespace ostrel::core {

namespace {

tolm::base::Installed<LogMasker>& installed_masker() {
    static tolm::base::Installed<LogMasker> installed;
    return installed;
}

bool is_program_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '/';
}

// "git … (42 chars)": a leading word made only of path characters is a program name; anything else (an
// assignment, a quoted word) is left out.
std::string reduced(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\n");
    std::string_view word;
    if (start != std::string_view::npos) {
        const std::size_t end = text.find_first_of(" \t\r\n;|&", start);
        word = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    }
    const bool program =
        !word.empty() && word.size() <= 64 && std::all_of(word.begin(), word.end(), is_program_char);
    return (program ? std::string(word) + " " : std::string()) + "\xE2\x80\xA6 (" +
           std::to_string(text.size()) + " bytes)";
}

}  // namespace

void set_log_masker(LogMasker masker) {
    installed_masker().install(std::move(masker));
}

std::string mask_for_log(std::string_view text) {
    const LogMasker masker = installed_masker().read();
    return masker ? masker(text) : reduced(text);
}

}  // namespace ostrel::core
