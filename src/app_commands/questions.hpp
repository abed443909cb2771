// The questions the assistant side waits to have answered by the user, and the consents some answers grant.
// A question is registered with a one-shot sender; it ends in exactly one way (answered, skipped, expired
// after 900 s, its request cancelled or cleaned up, its session cleaned up) and its asker receives exactly
// one text: the answer, or the empty text for every other ending. Confirmation cards only take one of their
// options byte for byte (or a skip); answering one may record a consent that a tool takes once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "base/ui_event.hpp"
#include "src/app_commands/errors.hpp"
#include "src/i18n/card_texts.hpp"

namespace tolm::base {
class Clock;
class TimerQueue;
}  // namespace tolm::base
namespace tolm::store {
class Store;
}

namespace tolm::app_commands::questions {

inline constexpr std::int64_t kLifetimeMs = 900'000;
inline constexpr std::string_view kModeConsentAnswer = i18n::cards::kSwitch.zh;
inline constexpr std::string_view kUpgradeConsentAnswer = i18n::cards::kUpgrade.zh;

// A question as the engine's question tool hands it over: the text, the options and the answer's channel.
struct UserQuestionEvent {
    std::string question;
    std::optional<std::vector<std::string>> options;
    base::OneshotSender<std::string> answer;
};

// What a confirmation card adds to its question.
struct QuestionExtras {
    std::optional<std::string> upgrade_version;
    std::optional<std::string> upgrade_sha256;
    nlohmann::json details;
    std::string kind;
    std::uint32_t default_index = 0;
};

struct PendingQuestion {
    std::optional<base::OneshotSender<std::string>> answer_sender;
    std::string session_id;
    std::string request_id;
    std::string question;
    std::vector<std::string> options;
    std::optional<std::string> kind;
    std::optional<std::string> upgrade_version;
    std::optional<std::string> upgrade_sha256;
    std::optional<std::uint32_t> default_index;
    std::optional<nlohmann::json> details;
    std::int64_t created_at = 0;
};

// A failure: the code ("question_not_pending", "answer_not_in_options") and the text for the log.
struct QuestionError {
    std::string code;
    std::string message;
    bool operator==(const QuestionError&) const = default;
};
QuestionError not_pending();

// Sends one UI event; the application's emitter, or a recorder in tests.
using Emit = std::function<void(base::UiEvent event, nlohmann::json payload)>;

// Whether the kind is one of the four confirmation cards.
bool is_confirmation_kind(std::string_view kind);

// The four registries (pending questions, cancelled requests, mode and upgrade consents), each behind its
// own lock; no operation holds two at once, and answers are sent with no lock held.
class Registry {
  public:
    struct Deps {
        const base::Clock* clock = nullptr;
        base::TimerQueue* timers = nullptr;
        Emit emit;                                             // nothing to call: events are dropped
        std::function<std::shared_ptr<store::Store>()> store;  // nothing, or null: no chat message written
    };
    explicit Registry(Deps deps);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The process's registry: system clock, the process's timer queue, the application's event channel and
    // the process-wide store.
    static Registry& global();
    void set_emitter(Emit emit);

    void register_with(const std::string& session_id, const std::string& request_id, UserQuestionEvent event,
                       std::optional<QuestionExtras> extras = std::nullopt);
    base::Result<void, QuestionError> reply(const std::string& session_id, const std::string& question_id,
                                            const std::string& answer);
    // {"questions": [...]} of the session, oldest first.
    nlohmann::json list_pending(const std::string& session_id) const;
    std::optional<PendingQuestion> take(const std::string& question_id);
    bool settle(const std::string& question_id, std::string answer);
    void cancel_request(const std::string& request_id);
    void cleanup_request(const std::string& session_id, const std::string& request_id);
    void cleanup_session(const std::string& session_id);
    void clear_request_markers(const std::string& request_id);
    void record_mode_consent(const std::string& session_id, const std::string& request_id,
                             const std::string& config_id, const std::string& mode);
    bool consume_mode_consent(const std::string& session_id, const std::string& request_id,
                              const std::string& config_id, const std::string& mode);
    bool consume_upgrade_consent(const std::string& session_id, const std::string& request_id,
                                 const std::string& version, std::string_view sha256);

    std::size_t pending_count() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The bodies of "list_pending_questions" and "reply_user_question".
errors::CommandResult list_pending_questions(const Registry& registry, const std::string& session_id);
errors::CommandResult reply_user_question(Registry& registry, const std::string& session_id,
                                          const std::string& question_id, const std::string& answer);

}  // namespace tolm::app_commands::questions
