// The own-server tools: MyServers lists the user's cloud servers (state, address, price, billing, traffic;
// never a port or password) with the account's traffic pool, MyServerWallet reads the account balance, and
// MyServerFailure explains why one server failed from what this process remembers. The first two need a
// signed-in account, asked through the callable start-up gives (none given: nobody is signed in). Also the
// functions the three share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/app_tools/display.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/tool_set.hpp"
#include "src/services/error.hpp"

namespace tolm::node_tools {

// Whether the device is signed in to an e-mail account.
using SignedIn = std::function<bool()>;

namespace my_servers {

// "安装中", "可用", "出错", "正在销毁", "已销毁", "已失效", else "状态未知".
std::string_view state_label(std::string_view state);
// An RFC 3339 time in the computer's time zone as "%Y-%m-%d %H:%M"; nothing for any other text.
std::optional<std::string> friendly_time(std::string_view text);
// "已用 {} / 已累计 {}" (GiB, one decimal), or "已用 {}" when the second count is 0.
std::string traffic_text(std::uint64_t used_bytes, std::uint64_t accumulated_bytes);
// The row's members the model may see; for a destroyed server the failure cleared and "destroyed_reason"
// given in plain words.
nlohmann::json visible_server(const nlohmann::json& row);
// "server.row" with name, region, state (and ip, destroyed); nothing without a name and a region.
std::optional<app_tools::display::Fact> server_row_fact(const nlohmann::json& row);
// A failed service operation read from its "CODE: message" text (else INTERNAL with the whole text); never
// retryable, no details.
app_tools::envelope::OrvenError failure(const services::Error& error);

}  // namespace my_servers

class MyServersTool final : public app_tools::AppTool {
  public:
    MyServersTool(std::shared_ptr<services::VpnToolServices> services, SignedIn signed_in)
        : AppTool("MyServers"), services_(std::move(services)), signed_in_(std::move(signed_in)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
    SignedIn signed_in_;
};

class MyServerWalletTool final : public app_tools::AppTool {
  public:
    MyServerWalletTool(std::shared_ptr<services::VpnToolServices> services, SignedIn signed_in)
        : AppTool("MyServerWallet"), services_(std::move(services)), signed_in_(std::move(signed_in)) {}
    nlohmann::json input_schema() const override { return app_tools::empty_input_schema(); }
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
    SignedIn signed_in_;
};

class MyServerFailureTool final : public app_tools::AppTool {
  public:
    explicit MyServerFailureTool(std::shared_ptr<services::VpnToolServices> services)
        : AppTool("MyServerFailure"), services_(std::move(services)) {}
    nlohmann::json input_schema() const override;
    ostrel::tools::ToolResult execute(nlohmann::json input,
                                      const ostrel::tools::ToolContext& ctx) const override;

  private:
    std::shared_ptr<services::VpnToolServices> services_;
};

}  // namespace tolm::node_tools
