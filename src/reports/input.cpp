/*
 * Turns the tool's JSON arguments into a ReportInput, stopping at the first one that breaks a rule
 * and answering a reason code instead. Unknown keys are refused before a value is read; a null
 * value counts as absent, so its member keeps the default.
 */
#include "src/reports/input.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tolm::reports {

namespace {

constexpr std::size_t kMaxReportArgumentBytes = 131'072;

}  // namespace

base::Result<ReportInput, std::string> parse_input(const nlohmann::json& args) {
    if (!args.is_object())
        return base::err(std::string("unknown_argument"));
    for (const auto& [key, value] : args.items())
        if (key != "log_lines" && key != "include_domains" && key != "report_markdown")
            return base::err(std::string("unknown_argument"));
    ReportInput input;
    if (const auto it = args.find("log_lines"); it != args.end() && !it->is_null()) {
        // A negative number is refused before it is read as unsigned, where -1 would wrap to a
        // huge value; 200.0 is a float and is refused as well.
        const bool whole =
            it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (!whole || it->get<std::uint64_t>() < 40 || it->get<std::uint64_t>() > 400)
            return base::err(std::string("log_lines_out_of_range"));
        input.log_lines = it->get<std::uint64_t>();
    }
    if (const auto it = args.find("include_domains"); it != args.end() && !it->is_null()) {
        if (!it->is_boolean())
            return base::err(std::string("unknown_argument"));
        input.include_domains = it->get<bool>();
    }
    if (const auto it = args.find("report_markdown"); it != args.end() && !it->is_null()) {
        if (!it->is_string())
            return base::err(std::string("unknown_argument"));
        const auto& text = it->get_ref<const std::string&>();
        if (base::utf8::trim(text).empty())
            return base::err(std::string("empty_report"));
        // Counted in bytes, not characters: 131072 bytes hold about 43690 Chinese characters of
        // three bytes each.
        if (text.size() > kMaxReportArgumentBytes)
            return base::err(std::string("unknown_argument"));
        input.report_markdown = text;
    }
    return input;
}

}  // namespace tolm::reports
