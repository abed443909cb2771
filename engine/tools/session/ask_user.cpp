/*
 * Turns a tool call into a question event on the context's channel and blocks until the single
 * reply arrives. Two cases return before anything is sent: a non-interactive run fails, and a
 * context without a channel gets the question back as text with metadata. Sending and waiting both
 * watch the same cancel token, so a cancelled run leaves either step with the same cancellation
 * text.
 */
#include "engine/tools/session/ask_user.hpp"

#include "base/channel.hpp"
#include "base/log.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::session {

tolm::base::JsonStatus json_read(const tolm::base::JsonNode& node, AskUserInput& out) {
    return tolm::base::JsonRecord("AskUserInput")
        .required("question", out.question)
        .defaulted("options", out.options)
        .read(node);
}

std::string AskUserQuestionTool::description() const {
    return "Ask the user a question and wait for their response. Use this when you need clarification, "
           "confirmation, or additional information from the user. The question will be displayed in the "
           "terminal and the user can type their answer or select from options.";
}

nlohmann::json AskUserQuestionTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"question", {{"type", "string"}, {"description", "The question to ask the user"}}},
          {"options",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description",
             "Optional list of predefined choices. When present the user can select an option or type a "
             "custom answer."}}}}},
        {"required", {"question"}},
    };
}

ToolResult AskUserQuestionTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<AskUserInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    tolm::base::log::debug("ostrel_tools::ask_user", "Asking user question={}", parsed->question);
    // Tested before the channel, so a non-interactive run is refused even when a channel is
    // present.
    if (ctx.non_interactive)
        return ToolResult::error("Cannot ask user questions in non-interactive mode");
    if (!ctx.question_sender) {
        // All three keys are set up front; "options" stays null when the call brought none, so a
        // reader finds the key either way.
        nlohmann::json metadata = {
            {"options", nullptr}, {"question", parsed->question}, {"type", "ask_user"}};
        if (parsed->options)
            metadata["options"] = *parsed->options;
        return ToolResult::success("Question: " + parsed->question).with_metadata(std::move(metadata));
    }
    // The reply end travels inside the event and the answer end stays here, so each question has
    // its own way back and answers cannot be mixed up.
    auto [reply, answer] = tolm::base::oneshot<std::string>();
    // The context is const, so the send goes through a local copy of the sender.
    auto sender = *ctx.question_sender;
    auto sent = sender.send(UserQuestionEvent{parsed->question, parsed->options, std::move(reply)},
                            tolm::base::kForever, ctx.cancel_token);
    if (!sent)
        return ToolResult::error(ctx.cancel_token.is_cancelled() ? core::EngineError::cancelled().display()
                                                                 : "Question channel closed");
    auto text = answer.recv(tolm::base::kForever, ctx.cancel_token);
    if (!text) {
        if (text.error().kind == tolm::base::RecvErrorKind::cancelled)
            return ToolResult::error(core::EngineError::cancelled().display());
        return ToolResult::error("Question channel closed before answer received");
    }
    // An empty string stands for a dismissed question. It is reported as a success, so the model
    // sees an outcome it can act on and not a failed tool.
    if (text->empty())
        return ToolResult::success("The user dismissed the question without answering.");
    return ToolResult::success("The user answered: " + *text);
}

}  // namespace ostrel::tools::session
