// The problem-report commands of the window: mail a report to the support address, reveal its folder, and
// read or set whether reports keep visited domains. The report root is worked out anew on every call.
#include "src/app_commands/errors.hpp"
#include "src/commands/bodies.hpp"
#include "src/reports/folders.hpp"
#include "src/reports/mail.hpp"
#include "src/runtime/data_dir.hpp"

namespace tolm::commands {

namespace {

CommandResult report_answer(const base::Result<nlohmann::json, reports::ReportError>& result) {
    if (result)
        return *result;
    const auto& e = result.error();
    return base::err(app_commands::errors::report_error_value(e.code, e.message, e.reason));
}

std::filesystem::path current_report_root() {
    return reports::reports_root(runtime::default_app_data_dir());
}

}  // namespace

void bind_reports(Registry& r) {
    r.bind("issue_report_mail", [](const nlohmann::json& args, const Context&) {
        return report_answer(reports::compose_mail(*opt_text(args, "reportId"), current_report_root()));
    });
    r.bind("issue_report_reveal", [](const nlohmann::json& args, const Context&) {
        return report_answer(reports::reveal(*opt_text(args, "reportId"), current_report_root()));
    });
    r.bind("issue_report_preference", forwarding([](services::VpnToolServices& s, const nlohmann::json& a) {
               const auto it = a.find("includeDomains");
               return s.issue_report_preference(it != a.end() ? *it : nlohmann::json());
           }));
}

}  // namespace tolm::commands
