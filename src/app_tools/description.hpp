// The application's assistant tools as the model sees them: for each tool of the connection, node and support
// areas its name, permission level, own (Chinese) description and English description, and the wrapper that
// shows the model the English text when the interface language is English.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/tools/tool.hpp"

namespace tolm::app_tools::description {

struct ToolText {
    std::string_view name;
    std::uint8_t level;  // the engine's permission level
    bool self_gates;
    std::string_view zh;  // the tool's own description
    std::string_view en;
};

// The 33 tools of the connection, node and support areas, in the order the tool set builds them (the
// question tool, last of the set, keeps its texts in ask_user_guard.hpp).
std::span<const ToolText> tool_texts();

// The English description of one of the 34 application tools (names compared byte for byte).
std::optional<std::string_view> description_en(std::string_view name);

// Shows the model the English description; everything else is the wrapped tool's.
class LocalizedTool final : public ostrel::tools::WrappedTool {
  public:
    LocalizedTool(std::unique_ptr<ostrel::tools::Tool> inner, std::string english)
        : WrappedTool(std::move(inner)), english_(std::move(english)) {}
    std::string description() const override { return english_; }

  private:
    std::string english_;
};

// For the interface language tag exactly "en": wraps every tool that has an English text; a tool without one
// stays as it is, with the warning "工具 {} 没有英文描述，英文会话里仍是中文". Any other tag changes nothing.
void localize(ostrel::tools::ToolList& tools, std::string_view language_tag);

}  // namespace tolm::app_tools::description
