// Fuzzes the command scanner and both risk classifiers: no line may crash them, nor the loose split of a line
// the scanner refuses; every scanned command must write back to a text that scans again to the same words,
// and a line is never rated below the whole line read as one command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/bash_classifier.hpp"
#include "engine/core/ps_classifier.hpp"
#include "engine/core/shell_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    (void)ostrel::core::ps_classifier::classify_ps_command(line);
    namespace bash = ostrel::core::bash_classifier;
    if (bash::classify_shell_text(line) < bash::classify_bash_command(line))
        std::abort();
    auto commands = ostrel::core::shell_scan::scan(line);
    if (!commands)
        return 0;
    for (const auto& c : *commands) {
        const std::string text = c.text();
        (void)ostrel::core::bash_classifier::classify_bash_command(text);
        if (c.words.empty())
            continue;
        auto again = ostrel::core::shell_scan::scan(text);
        if (!again || again->size() != 1 || (*again)[0].words != c.words)
            std::abort();
    }
    return 0;
}
