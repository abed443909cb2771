/*
 * Reads the change marker out of a service error, puts a question to the user and blocks until it
 * ends, and joins sentences into one message. The functions keep no state of their own; an open
 * question lives in the registry the caller passes in.
 */
#include "src/net_tools/common.hpp"

namespace tolm::net_tools {

app_tools::display::Changed changed_of(const services::Error& error) {
    const auto* s = error.service();
    if (s != nullptr && s->details) {
        if (const auto* word = text_at(*s->details, "connect_changed")) {
            if (*word == "none")
                return app_tools::display::Changed::None;
            if (*word == "restored")
                return app_tools::display::Changed::Restored;
        }
    }
    // Missing details and unfamiliar words both end here, so only an explicit "none" is reported
    // as no change.
    return app_tools::display::Changed::Unknown;
}

std::string ask_on_card(app_commands::questions::Registry& questions, const std::string& session_id,
                        const std::string& request_id, std::string question, std::vector<std::string> options,
                        app_commands::questions::QuestionExtras extras,
                        const base::CancellationToken& token) {
    // The sending half leaves with the event and the receiving half stays here. The wait has no
    // time limit of its own, so the caller's thread is held until an answer, the card's end or the
    // token.
    auto [tx, rx] = base::oneshot<std::string>();
    questions.register_with(
        session_id, request_id,
        app_commands::questions::UserQuestionEvent{std::move(question), std::move(options), std::move(tx)},
        std::move(extras));
    auto answer = rx.recv(base::kForever, token);
    return answer ? std::move(*answer) : std::string();
}

void push_sentence(std::string& text, std::string_view sentence) {
    constexpr std::string_view kStop = "。";
    if (!text.empty() && !text.ends_with(kStop))
        text += kStop;
    text += sentence;
}

}  // namespace tolm::net_tools
