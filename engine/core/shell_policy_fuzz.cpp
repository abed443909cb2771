// Fuzzes the command scanner and both risk classifiers: no line may crash them, nor the loose split of a line
// the scanner refuses; every scanned command must write back to a text that scans again to the same words,
// and a line is never rated below the whole line read as one command. The PowerShell rating reads words
// without regard to ASCII case or to how much space stands between them on a line, and never drops when more
// lines join: a text is rated at least as high as each of its lines, and Critical once a line formats a
// volume.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/bash_classifier.hpp"
#include "engine/core/ps_classifier.hpp"
#include "engine/core/shell_scan.hpp"
#include "testing/fuzz_check.hpp"

using tolm::testing::fuzz_check;

namespace {

namespace ps = ostrel::core::ps_classifier;

void check_ps_rating(std::string_view text) {
    const ps::PsRiskLevel level = ps::classify_ps_command(text);
    std::string upper(text), respaced;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fuzz_check(ps::classify_ps_command(upper) == level);
    // Each run of spaces, tabs and form feeds within a line as another such run (the text's own bytes pick).
    constexpr std::string_view kRuns[] = {" ", "\t", "  ", " \f ", "\t \t"};
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\f') {
            respaced += text[i++];
            continue;
        }
        const std::size_t end = std::min(text.find_first_not_of(" \t\f", i), text.size());
        respaced += kRuns[(static_cast<unsigned char>(text[i]) + end - i) % std::size(kRuns)];
        i = end;
    }
    fuzz_check(ps::classify_ps_command(respaced) == level);

    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        fuzz_check(ps::classify_ps_command(text.substr(start, end - start)) <= level);
        start = end + 1;
    }
    fuzz_check(ps::classify_ps_command(std::string(text) + "\nFormat-Volume -DriveLetter D") ==
               ps::PsRiskLevel::Critical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    check_ps_rating(line);
    namespace bash = ostrel::core::bash_classifier;
    fuzz_check(bash::classify_shell_text(line) >= bash::classify_bash_command(line));
    auto commands = ostrel::core::shell_scan::scan(line);
    if (!commands)
        return 0;
    for (const auto& c : *commands) {
        const std::string text = c.text();
        (void)ostrel::core::bash_classifier::classify_bash_command(text);
        if (c.words.empty())
            continue;
        auto again = ostrel::core::shell_scan::scan(text);
        fuzz_check(again && again->size() == 1 && (*again)[0].words == c.words);
    }
    return 0;
}
