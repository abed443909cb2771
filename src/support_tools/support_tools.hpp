// The assistant's support and settings tools over the shared service object: IssueReport (collect, then
// write a problem report), read_public_issue_wall (a search or one thread, framed as reference material),
// OpenSettings (point the window at a settings row once per turn), SetUserRegion and LlmProviders. Also the
// argument readers the issue-wall tools share, and submit_issue_to_public_wall (a post after the user
// confirms). install() puts the tools into the application's tool set.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"

namespace tolm::app_commands::questions {
class Registry;
}
namespace tolm::services {
class AiServiceRecords;
}
namespace tolm::store {
class Store;
}

namespace tolm::support_tools {

using app_tools::envelope::OrvenError;

// Puts the tools of this module in place of their stand-ins (start-up, before the first tool list).
void install();

// The user's saved AI services in `store` (keys in the process's secret store), as LlmProviders lists and
// tests them.
std::shared_ptr<services::AiServiceRecords> saved_ai_services(std::shared_ptr<store::Store> store);

// INVALID_ARGUMENT with the message and details {"reason": reason}; not retryable.
OrvenError invalid(std::string_view reason, std::string message);
// Absent or null: nothing; a text: trimmed, nothing when blank, "too_long" past `max_chars` characters;
// anything else "invalid_field".
base::Result<std::optional<std::string>, OrvenError> optional_text(const nlohmann::json& args,
                                                                   std::string_view key,
                                                                   std::size_t max_chars);
// A whole number of zero or more, however the JSON holds it.
bool non_negative_integer(const nlohmann::json& value);
// The first `max_chars` characters and "…" when the text is longer; else the text.
std::string truncate_chars(std::string_view text, std::size_t max_chars);
// An object with "id" but no "issue_id" gets the value under "issue_id" instead.
void promote_issue_id(nlohmann::json& value);

// The digests of a wall reply the model reads: framed as other people's words, bounded in size.
std::string search_digest(const nlohmann::json& reply);
std::string thread_digest(const nlohmann::json& reply);
// The text the collection phase of a report shows the model.
std::string collection_content(const nlohmann::json& result);

class IssueReportTool final : public app_tools::AppTool {
  public:
    explicit IssueReportTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("IssueReport"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class ReadPublicIssueWallTool final : public app_tools::AppTool {
  public:
    explicit ReadPublicIssueWallTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("read_public_issue_wall"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

// The 36-character key of a post: a version-4 UUID form of SHA-256 over the chat session, U+001F and the
// model's correlation id, so that a retry of the same problem is recognised as one.
std::string submit_idempotency_key(std::string_view chat_session, std::string_view diagnosis_session);

class SubmitIssueToPublicWallTool final : public app_tools::AppTool {
  public:
    // `questions`: where the confirmation card is raised (null: the process's registry).
    explicit SubmitIssueToPublicWallTool(std::shared_ptr<services::VpnToolServices> services,
                                         app_commands::questions::Registry* questions = nullptr)
        : AppTool("submit_issue_to_public_wall"), services_(std::move(services)), questions_(questions) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    base::Result<app_tools::envelope::ToolOutcome, OrvenError> run(
        nlohmann::json input, const ostrel::tools::ToolContext& ctx) const;
    std::shared_ptr<services::VpnToolServices> services_;
    app_commands::questions::Registry* questions_;
};

class OpenSettingsTool final : public app_tools::AppTool {
  public:
    using PointCallback = std::function<void(nlohmann::json)>;
    // Emits "settings-point" through the application handle.
    OpenSettingsTool();
    explicit OpenSettingsTool(PointCallback on_point)
        : AppTool("OpenSettings"), on_point_(std::move(on_point)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    PointCallback on_point_;
};

class SetUserRegionTool final : public app_tools::AppTool {
  public:
    explicit SetUserRegionTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("SetUserRegion"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

class LlmProvidersTool final : public app_tools::AppTool {
  public:
    explicit LlmProvidersTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("LlmProviders"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

}  // namespace tolm::support_tools
