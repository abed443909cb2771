#include "engine/lsp/lsp_text.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "base/percent.hpp"
#include "base/utf8.hpp"

namespace ostrel::lsp {

namespace {

// Ordered by the protocol's symbol kind numbers, which start at 1, so the index is the number less
// one: kind 12 reads entry 11, "function". Inserting or reordering names would mislabel all that
// follow.
constexpr std::array<std::string_view, 26> kSymbolKinds = {
    "file",        "module",      "namespace", "package",   "class",         "method",   "property",
    "field",       "constructor", "enum",      "interface", "function",      "variable", "constant",
    "string",      "number",      "boolean",   "array",     "object",        "key",      "null",
    "enum-member", "struct",      "event",     "operator",  "type-parameter"};

// Accepts integers only; a float such as 3.0, a string or null gives nothing. The unsigned test
// comes first because is_number_integer is also true for unsigned values, and reading a very large
// one as int64 would turn it negative. The signed branch serves values built in C++ from a plain
// int.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// The member at range.start, or null when any step is missing or not an object.
nlohmann::json range_start(const nlohmann::json& value) {
    if (!value.is_object())
        return nullptr;
    auto range = value.find("range");
    if (range == value.end() || !range->is_object())
        return nullptr;
    auto start = range->find("start");
    if (start == range->end() || !start->is_object())
        return nullptr;
    return *start;
}

// Never fails: 0 gives 1, 41 gives 42, and a missing, negative or non-integer value gives 1, so a
// location without a usable range points at the start of its file.
std::uint32_t one_based(const nlohmann::json& value) {
    auto v = non_negative(value);
    return v ? static_cast<std::uint32_t>(*v + 1) : 1;
}

std::string_view uppercase_severity(DiagnosticSeverity s) {
    switch (s) {
        case DiagnosticSeverity::Error:
            return "ERROR";
        case DiagnosticSeverity::Warning:
            return "WARNING";
        case DiagnosticSeverity::Info:
            return "INFO";
        case DiagnosticSeverity::Hint:
            return "HINT";
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can still
    // warn when a new enumerator is not handled.
    return "ERROR";
}

}  // namespace

std::string_view to_string(DiagnosticSeverity s) {
    switch (s) {
        case DiagnosticSeverity::Error:
            return "error";
        case DiagnosticSeverity::Warning:
            return "warning";
        case DiagnosticSeverity::Info:
            return "info";
        case DiagnosticSeverity::Hint:
            return "hint";
    }
    return "error";
}

// Making the path canonical resolves symbolic links and "..", so two spellings of one existing
// file give the same address. It needs the file to exist; the error_code overload reports a
// missing one without throwing, and the path is then encoded as given.
std::string path_to_uri(std::string_view path) {
    if (path.starts_with("file://"))
        return std::string(path);
    std::error_code ec;
    const std::filesystem::path canonical =
        std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    return "file://" + tolm::base::percent_encode_path(ec ? std::string(path) : canonical.string());
}

std::string uri_to_path(std::string_view uri) {
    if (!uri.starts_with("file://"))
        return std::string(uri);
    return tolm::base::percent_decode(uri.substr(7));
}

// A null or scalar result gives an empty list, and the order of the server's array is kept. The
// "uri" checks must precede location["uri"], because operator[] on a const object requires the key
// to exist.
std::vector<std::string> extract_locations(const nlohmann::json& result) {
    std::vector<std::string> out;
    auto one = [&](const nlohmann::json& location) {
        if (!location.is_object() || !location.contains("uri") || !location["uri"].is_string())
            return;
        const nlohmann::json start = range_start(location);
        const nlohmann::json line =
            start.is_object() ? start.value("line", nlohmann::json()) : nlohmann::json();
        const nlohmann::json character =
            start.is_object() ? start.value("character", nlohmann::json()) : nlohmann::json();
        out.push_back(fmt::format("{}:{}:{}", uri_to_path(location["uri"].get<std::string>()),
                                  one_based(line), one_based(character)));
    };
    if (result.is_object())
        one(result);
    else if (result.is_array())
        for (const auto& l : result)
            one(l);
    return out;
}

// Appends in outline order, a parent before its children, by calling itself with depth + 1. A
// method "run" (kind 6) at depth 1 becomes "  run (method)". An element that is no object still
// gets its line, "<unnamed> (symbol)", and a kind outside 1 to 26 prints as "symbol".
void collect_symbol(const nlohmann::json& symbol, std::uint32_t depth, std::vector<std::string>& out) {
    const std::string indent(2 * depth, ' ');
    std::string name = "<unnamed>";
    std::string_view kind = "symbol";
    if (symbol.is_object()) {
        if (auto it = symbol.find("name"); it != symbol.end() && it->is_string())
            name = it->get<std::string>();
        if (auto it = symbol.find("kind"); it != symbol.end()) {
            auto k = non_negative(*it);
            if (k && *k >= 1 && *k <= kSymbolKinds.size())
                kind = kSymbolKinds[*k - 1];
        }
    }
    out.push_back(fmt::format("{}{} ({})", indent, name, kind));
    if (symbol.is_object())
        if (auto children = symbol.find("children"); children != symbol.end() && children->is_array())
            for (const auto& child : *children)
                collect_symbol(child, depth + 1, out);
}

std::optional<std::string> hover_text(const nlohmann::json& result) {
    if (result.is_null())
        return std::nullopt;
    const nlohmann::json contents =
        result.is_object() ? result.value("contents", nlohmann::json()) : nlohmann::json();
    std::string text;
    if (contents.is_object() && contents.contains("value") && contents["value"].is_string()) {
        text = contents["value"].get<std::string>();
    } else if (contents.is_string()) {
        text = contents.get<std::string>();
    } else if (contents.is_array()) {
        // Usable entries are joined with a blank line between them; entries of other shapes are
        // left out without dropping the rest.
        std::vector<std::string> parts;
        for (const auto& e : contents) {
            if (e.is_object() && e.contains("value") && e["value"].is_string())
                parts.push_back(e["value"].get<std::string>());
            else if (e.is_string())
                parts.push_back(e.get<std::string>());
        }
        text = fmt::format("{}", fmt::join(parts, "\n\n"));
    }
    // Trimming only decides whether there is anything to show; the text goes back with its own
    // white space intact.
    if (tolm::base::utf8::trim(text).empty())
        return std::nullopt;
    return text;
}

std::string format_diagnostics(const std::vector<LspDiagnostic>& diagnostics) {
    if (diagnostics.empty())
        return "No diagnostics.";
    std::vector<std::string> lines;
    for (const auto& d : diagnostics)
        lines.push_back(fmt::format("[{}] {}:{}:{} - {}{}{}", uppercase_severity(d.severity), d.file, d.line,
                                    d.character, d.message, d.source ? " (" + *d.source + ")" : std::string(),
                                    d.code ? " [" + *d.code + "]" : std::string()));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Stricter than one_based: a missing or negative line or character rejects the whole element
// instead of defaulting to 1. Severity, source and code are optional and cannot cause a rejection.
std::optional<LspDiagnostic> parse_diagnostic(const nlohmann::json& element, const std::string& file,
                                              std::string_view server_name) {
    if (!element.is_object())
        return std::nullopt;
    const nlohmann::json start = range_start(element);
    if (!start.is_object())
        return std::nullopt;
    const auto line = non_negative(start.value("line", nlohmann::json()));
    const auto character = non_negative(start.value("character", nlohmann::json()));
    const auto message = element.find("message");
    if (!line || !character || message == element.end() || !message->is_string())
        return std::nullopt;
    LspDiagnostic d;
    d.file = file;
    d.message = message->get<std::string>();
    d.line = static_cast<std::uint32_t>(*line + 1);
    d.character = static_cast<std::uint32_t>(*character + 1);
    d.severity = DiagnosticSeverity::Error;
    // An absent or non-integer severity stays Error. Numbers 1 to 3 map straight to the
    // enumerators, and 0 or anything from 4 up becomes Hint, so the cast never yields a value
    // outside the enum.
    if (auto severity = element.find("severity"); severity != element.end())
        if (auto s = non_negative(*severity))
            d.severity = *s >= 1 && *s <= 3 ? static_cast<DiagnosticSeverity>(*s) : DiagnosticSeverity::Hint;
    auto source = element.find("source");
    d.source = source != element.end() && source->is_string() ? source->get<std::string>()
                                                              : std::string(server_name);
    // A string is copied as it is, since dump() would put quotes around it; a number such as 2304
    // is dumped to "2304".
    if (auto code = element.find("code"); code != element.end()) {
        if (code->is_string())
            d.code = code->get<std::string>();
        else
            d.code = code->dump();
    }
    return d;
}

}  // namespace ostrel::lsp
