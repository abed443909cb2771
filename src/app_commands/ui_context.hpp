// The state of the screen that the front end sends with a chat message: checked against fixed rules (known
// screens, the controls each screen offers, and the buttons the assistant itself put on screen), then
// rendered as the <ui-context> block the model reads in front of the user's text. The block is the
// interface's state, never an instruction or a consent.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::store {
class Store;
}

namespace tolm::app_commands::ui_context {

inline constexpr std::size_t kMaxContextBytes = 4096;
inline constexpr std::size_t kMaxControls = 20;

struct UiControl {
    std::string id;
    std::string label;
    std::string kind;
    bool operator==(const UiControl&) const = default;
};

struct UiAction {
    std::string id;
    std::optional<std::string> value;
    bool operator==(const UiAction&) const = default;
};

struct UiContext {
    std::string screen;
    std::vector<UiControl> controls;
    std::optional<UiAction> last_action;
};

enum class ContextError { TooLarge, Invalid };
// "界面状态太大，这条消息没有发送" / "界面状态无法识别，这条消息没有发送".
std::string_view error_message(ContextError error);
// "context_too_large" / "invalid_context".
std::string_view error_reason(ContextError error);

// The ids of the buttons in the action cards of the active configuration's saved layout; empty on any
// failure or without a store.
std::set<std::string> rendered_action_ids(store::Store* store);

base::Result<UiContext, ContextError> parse(const nlohmann::json& value,
                                            const std::set<std::string>& rendered);

// What the user's message shows for a click without text: "界面事件：在「screen」点了「label」。".
std::optional<std::string> generated_text(const UiContext& context);

// The active configuration's capture mode and traffic scope, as display texts.
struct ClientStatus {
    std::string capture_mode;
    std::string traffic_scope;
};
std::string model_block_with_client(const UiContext& context, const std::optional<ClientStatus>& client);
// The block, two line feeds and the text; the text alone without a context.
std::string model_text_with_client(const std::optional<UiContext>& context,
                                   const std::optional<ClientStatus>& client, std::string_view text);

}  // namespace tolm::app_commands::ui_context
