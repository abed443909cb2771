// The support mail of a problem report: a "mailto:" link to the support address (a build setting) with the
// report's text as its body, cut section by section until its encoded form fits a link, handed to the
// user's mail program through the system's `open`. When no link can carry it, or no mail program takes it,
// the text comes back for the user to copy. Nothing is ever sent by the application itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/reports/folders.hpp"

namespace tolm::reports {

inline constexpr std::size_t kMailBodyEncodedBytes = 7'500;
inline constexpr std::size_t kMailSubjectChars = 80;

// The address every report mail goes to.
std::string_view support_address();

// {"body" (null when opened, else the text), "body_chars", "method" ("mail_client" or "copy_only"),
// "opened", "report_dir"}, or NOT_FOUND "report_not_found".
base::Result<nlohmann::json, ReportError> compose_mail(const std::string& report_id,
                                                       const std::filesystem::path& root);

// The report's sections re-assembled, shortened until the percent-encoded text fits 7500 bytes, and ended by
// the attachment line (after the truncation notice when something was cut).
std::string mail_body(std::string_view report_text);

}  // namespace tolm::reports
