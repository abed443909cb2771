// Language servers' answers as the short plain text the engine hands the model, and the two conversions
// between file paths and document addresses: locations as "path:line:character", document symbols as an
// indented outline, hover text, diagnostics one per line. Pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::lsp {

enum class DiagnosticSeverity : std::uint8_t { Error = 1, Warning = 2, Info = 3, Hint = 4 };
// "error", "warning", "info", "hint".
std::string_view to_string(DiagnosticSeverity s);

// One problem a server reported; line and character count from 1.
struct LspDiagnostic {
    std::string file;
    std::string message;
    std::optional<std::string> source;
    std::optional<std::string> code;
    std::uint32_t line = 1;
    std::uint32_t character = 1;
    DiagnosticSeverity severity = DiagnosticSeverity::Error;
    bool operator==(const LspDiagnostic&) const = default;
};

// "file://" and the canonical path (the path as given when it cannot be made canonical), every byte but the
// unreserved ones and "/" percent-encoded; a text that already starts with "file://" is kept.
std::string path_to_uri(std::string_view path);
// "file://" dropped and the rest percent-decoded; any other text is kept.
std::string uri_to_path(std::string_view uri);

// Locations (one object or an array of them) as "path:line:character", counted from 1; entries without a
// string "uri" (location links) are skipped.
std::vector<std::string> extract_locations(const nlohmann::json& result);
// "name (kind)" indented two spaces per depth, then the children one level deeper.
void collect_symbol(const nlohmann::json& symbol, std::uint32_t depth, std::vector<std::string>& out);
// The text of a hover answer (marked-up content, a string, or a list of strings and marked strings); nothing
// when it is empty or only white space.
std::optional<std::string> hover_text(const nlohmann::json& result);
// "[ERROR] file:line:character - message (source) [code]" per diagnostic, or "No diagnostics.".
std::string format_diagnostics(const std::vector<LspDiagnostic>& diagnostics);

// One element of a published "diagnostics" list, or nothing when it lacks a numeric start or a message.
std::optional<LspDiagnostic> parse_diagnostic(const nlohmann::json& element, const std::string& file,
                                              std::string_view server_name);

}  // namespace ostrel::lsp
