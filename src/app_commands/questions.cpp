/*
 * Keeps the questions a running request has put to the user until each is settled by a reply, a
 * timeout, a cancel or a clean-up. Registering stores the question, announces it and sets a timer;
 * whoever then removes it from the pending map is the one who answers the asker, which keeps two
 * endings from both answering. An empty answer stands for "skipped". Agreeing on certain
 * confirmation cards also leaves a consent that a later step can use up once. The answer is
 * delivered after the pending lock is released, and after the consent and the chat entry are in
 * place.
 */
#include "src/app_commands/questions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/timer_queue.hpp"
#include "base/ui_event.hpp"
#include "base/utf8.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/running_requests.hpp"
#include "src/app_tools/language.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"

namespace tolm::app_commands::questions {
namespace {

constexpr std::string_view kQuestionsLog = "tolm_lib::agent::questions";
constexpr std::string_view kCommandTarget = "tolm_lib::agent::commands";
// For these kinds an answer stands for consent, so `reply` accepts just the exact text of an
// option, or a blank as a skip.
constexpr std::array<std::string_view, 4> kConfirmationKinds = {
    "node_rotate_confirm", "config_set_mode_confirm", "core_upgrade_confirm", "issue_submit_confirm"};

using Consent = std::array<std::string, 4>;  // session, request, then two texts

// One generator for each thread, seeded on first use, so no lock is needed.
std::uint32_t random_u32() {
    thread_local std::mt19937 rng(static_cast<std::uint32_t>(base::random_u64()));
    return static_cast<std::uint32_t>(rng());
}

// `field` is the position compared within a consent: 0 drops everything of a session, 1 everything
// of a request.
void remove_where(std::mutex& mu, std::set<Consent>& consents, std::size_t field, const std::string& value) {
    std::lock_guard lock(mu);
    std::erase_if(consents, [&](const Consent& c) { return c[field] == value; });
}

void deliver(PendingQuestion& q, std::string answer) {
    if (q.answer_sender)
        (void)q.answer_sender->send(std::move(answer));  // a receiver that is gone is ignored
}

}  // namespace

// Held by shared_ptr so that a timer can keep a weak reference and notice when the registry is
// gone. Each lock guards the members next to it, and no code here holds two of them at once; keep
// it so, since no order between them is defined.
struct Registry::State {
    // Clock and timers are borrowed and must outlive the registry.
    const base::Clock* clock;
    base::TimerQueue* timers;
    // A function and not a pointer: the store is looked up at each use and may be absent then.
    std::function<std::shared_ptr<store::Store>()> store;

    std::mutex emit_mu;
    Emit emit;

    mutable std::mutex pending_mu;
    std::map<std::string, PendingQuestion> pending;
    std::mutex cancelled_mu;
    // Requests already cancelled. A question they still ask is skipped at once, until
    // `cleanup_request` removes the mark.
    std::unordered_set<std::string> cancelled;
    std::mutex mode_mu;
    // Session, request, config id, mode.
    std::set<Consent> mode_consents;
    std::mutex upgrade_mu;
    // Session, request, version, then the sha256 in lower case.
    std::set<Consent> upgrade_consents;

    // The ids of the pending questions that match, collected under the lock.
    template <class Pred>
    std::vector<std::string> ids_where(Pred pred) const {
        std::vector<std::string> ids;
        std::lock_guard lock(pending_mu);
        for (const auto& [id, q] : pending) {
            if (pred(q))
                ids.push_back(id);
        }
        return ids;
    }

    // The emitter is copied and called without the lock, so a sink may call back into
    // `set_emitter` without a deadlock. With no emitter the event is dropped.
    void send_event(base::UiEvent event, nlohmann::json payload) {
        Emit sink;
        {
            std::lock_guard lock(emit_mu);
            sink = emit;
        }
        if (sink)
            sink(event, std::move(payload));
    }
};

QuestionError not_pending() {
    return QuestionError{"question_not_pending", "问题不存在或已回答"};
}

bool is_confirmation_kind(std::string_view kind) {
    return std::find(kConfirmationKinds.begin(), kConfirmationKinds.end(), kind) != kConfirmationKinds.end();
}

// A null clock or timer queue falls back to the process-wide one. Store and emitter may stay
// empty; both are tested before use.
Registry::Registry(Deps deps) : state_(std::make_shared<State>()) {
    state_->clock = deps.clock ? deps.clock : &base::SystemClock::instance();
    state_->timers = deps.timers ? deps.timers : &base::TimerQueue::global();
    state_->store = std::move(deps.store);
    state_->emit = std::move(deps.emit);
}

Registry::~Registry() = default;

Registry& Registry::global() {
    // Allocated once and never deleted, so threads and timers still running at exit find a live
    // registry.
    static auto* registry = new Registry(
        Deps{nullptr, nullptr,
             [](base::UiEvent event, nlohmann::json payload) { app_handle::emit(event, std::move(payload)); },
             [] { return store::GLOBAL.get(); }});
    return *registry;
}

// Affects later events; one whose emitter was already copied still goes to the old sink.
void Registry::set_emitter(Emit emit) {
    std::lock_guard lock(state_->emit_mu);
    state_->emit = std::move(emit);
}

// Takes over the asker's sender, which from then on gets its answer through the pending entry. The
// order store, check for cancellation, announce, start the timer matters: an announced question
// can be answered at once, so it must already be in the map.
void Registry::register_with(const std::string& session_id, const std::string& request_id,
                             UserQuestionEvent event, std::optional<QuestionExtras> extras) {
    auto& s = *state_;
    std::vector<std::string> options = event.options.value_or(std::vector<std::string>{});
    // Missing options and an empty list are treated alike. Nobody could answer such a question, so
    // the asker is released immediately.
    if (options.empty()) {
        base::log::warn(kQuestionsLog, "AskUserQuestion 收到空 options，按跳过处理");
        (void)event.answer.send(std::string());
        return;
    }
    // Milliseconds and eight hex digits: at 1700000000000 with the random value 42 the id is
    // q_1700000000000_0000002a. The random part separates questions asked in the same millisecond.
    std::string id = fmt::format("q_{}_{:08x}", s.clock->now_ms(), random_u32());
    PendingQuestion q;
    q.created_at = s.clock->now_ms();
    q.answer_sender.emplace(std::move(event.answer));
    q.session_id = session_id;
    q.request_id = request_id;
    q.question = std::move(event.question);
    q.options = std::move(options);
    if (extras) {
        q.kind = extras->kind;
        q.upgrade_version = extras->upgrade_version;
        q.upgrade_sha256 = extras->upgrade_sha256;
        q.default_index = extras->default_index;
        q.details = extras->details;
    }
    // Built before `q` is moved into the map, while its texts can still be read.
    nlohmann::json payload{{"created_at", q.created_at}, {"expires_at", q.created_at + kLifetimeMs},
                           {"options", q.options},       {"question", q.question},
                           {"question_id", id},          {"request_id", request_id},
                           {"session_id", session_id}};
    // The event of a plain question lacks these three keys, whereas `list_pending` writes them as
    // null.
    if (extras) {
        payload["kind"] = extras->kind;
        payload["details"] = extras->details;
        payload["default_index"] = extras->default_index;
    }
    std::int64_t due = q.created_at + kLifetimeMs;
    {
        std::lock_guard lock(s.pending_mu);
        s.pending.insert_or_assign(id, std::move(q));
    }
    // Checked after the question is stored, while `cancel_request` sets its mark before it
    // collects ids. Whichever comes first, one side sees the other. With the check ahead of the
    // insert, a cancel falling between them would miss the question and leave the asker waiting.
    bool cancelled;
    {
        std::lock_guard lock(s.cancelled_mu);
        cancelled = s.cancelled.count(request_id) > 0;
    }
    if (cancelled) {
        // The page has not heard of the question yet, so neither an event nor a timer is needed.
        settle(id, std::string());
        return;
    }
    payload = base::ui_event_payload(std::move(payload), s.clock->now_ms());
    s.send_event(base::UiEvents::kAskUserQuestion, std::move(payload));
    std::weak_ptr<State> weak = state_;
    // The due time is absolute and equals the announced `expires_at`, so time spent on the event
    // does not lengthen the question's life. The timer is not withdrawn when an answer comes
    // first; it then finds no entry and returns.
    s.timers->schedule_at(due, [weak, id] {
        auto state = weak.lock();
        if (!state)
            return;
        PendingQuestion q;
        {
            std::lock_guard lock(state->pending_mu);
            auto it = state->pending.find(id);
            if (it == state->pending.end())
                return;
            // Moved out under the lock and answered after it, so a reply arriving at the same
            // moment finds nothing to take.
            q = std::move(it->second);
            state->pending.erase(it);
        }
        base::log::info(kQuestionsLog, "用户问题 {} 超时，自动跳过", id);
        deliver(q, std::string());
    });
}

// Looking up and erasing happen under one lock, so of several callers racing for a question
// exactly one receives it.
std::optional<PendingQuestion> Registry::take(const std::string& question_id) {
    std::lock_guard lock(state_->pending_mu);
    auto it = state_->pending.find(question_id);
    if (it == state_->pending.end())
        return std::nullopt;
    PendingQuestion q = std::move(it->second);
    state_->pending.erase(it);
    return q;
}

// False means that another path has already taken the question; its answer stands.
bool Registry::settle(const std::string& question_id, std::string answer) {
    auto q = take(question_id);
    if (!q)
        return false;
    deliver(*q, std::move(answer));
    return true;
}

// Works in two stages: it copies what it needs and checks the answer while the question stays
// pending, then takes the question and acts on it. A refused answer therefore leaves the card open
// for another try.
base::Result<void, QuestionError> Registry::reply(const std::string& session_id,
                                                  const std::string& question_id, const std::string& answer) {
    auto& s = *state_;
    std::vector<std::string> options;
    std::string request_id;
    std::optional<std::string> kind, upgrade_version, upgrade_sha256;
    std::optional<nlohmann::json> details;
    {
        std::lock_guard lock(s.pending_mu);
        // An unknown id, an answered question and a question of another session give the same
        // error.
        auto it = s.pending.find(question_id);
        if (it == s.pending.end() || it->second.session_id != session_id)
            return base::err(not_pending());
        const auto& q = it->second;
        options = q.options;
        request_id = q.request_id;
        kind = q.kind;
        upgrade_version = q.upgrade_version;
        upgrade_sha256 = q.upgrade_sha256;
        details = q.details;
    }
    // Trimming serves this test alone; an answer that is not blank keeps its spaces.
    bool blank = base::utf8::trim(answer).empty();
    bool confirmation = kind && is_confirmation_kind(*kind);
    // Compared byte for byte: with the options "A" and "B", the answer "A " is refused.
    if (confirmation && !blank && std::find(options.begin(), options.end(), answer) == options.end())
        return base::err(QuestionError{"answer_not_in_options", "确认卡只能逐字选择给定选项"});
    std::string effective = blank ? std::string() : answer;

    // A timeout or cancel may have won since the first lookup. Nothing has been recorded by then,
    // so a lost race leaves no consent behind.
    auto q = take(question_id);
    if (!q)
        return base::err(not_pending());

    // Recorded before the answer is delivered, because the asker may go on at once and look for
    // the consent. The digest is put in lower case here and again when consumed, so its spelling
    // does not matter.
    if (confirmation && effective == kUpgradeConsentAnswer && upgrade_version && upgrade_sha256) {
        std::lock_guard lock(s.upgrade_mu);
        s.upgrade_consents.insert(
            Consent{session_id, request_id, *upgrade_version, base::utf8::to_ascii_lower(*upgrade_sha256)});
    }
    if (kind == "config_set_mode_confirm" && effective == kModeConsentAnswer && details &&
        details->is_object()) {
        auto config = details->find("config_id");
        auto mode = details->find("mode");
        // Both values must be strings. Otherwise no consent is stored, though the answer is still
        // delivered.
        if (config != details->end() && config->is_string() && mode != details->end() && mode->is_string())
            record_mode_consent(session_id, request_id, config->get<std::string>(), mode->get<std::string>());
    }
    // Stored before the asker hears it: what the request shows next comes after the answer, also for a
    // page that loads while the request runs. The conversation shows the choice as the card's button read.
    const std::string shown =
        confirmation ? std::string(i18n::cards::button_label(app_tools::ui_language(), effective))
                     : effective;
    // A skipped question leaves no line in the chat, and without a store the answer is still
    // delivered.
    if (!effective.empty() && s.store) {
        if (auto store = s.store()) {
            // Made ahead of the write so that the running request and the chat row carry the same
            // message id.
            const auto id = store::chat::new_message_id();
            (void)running::Registry::global().store_answer(request_id, question_id, id, shown, [&] {
                auto guard = store->conn();
                auto r = store::chat::append_message(*guard, id, session_id, "user", shown, std::nullopt);
                if (!r)
                    base::log::warn(kQuestionsLog, "AskUserQuestion 的回答没写进聊天历史：{}",
                                    r.error().display());
                return r.ok();
            });
        }
    }
    // The asker gets the option's own text, not the translated label shown in the chat.
    deliver(*q, effective);
    return {};
}

nlohmann::json Registry::list_pending(const std::string& session_id) const {
    auto questions = nlohmann::json::array();
    // Held until the return, because `found` points straight into the map.
    std::lock_guard lock(state_->pending_mu);
    std::vector<std::pair<const std::string*, const PendingQuestion*>> found;
    for (const auto& [id, q] : state_->pending) {
        if (q.session_id == session_id)
            found.emplace_back(&id, &q);
    }
    // The map is ordered by id, so questions with the same creation time keep their id order.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.second->created_at < b.second->created_at;
    });
    for (const auto& [id, q] : found) {
        questions.push_back(nlohmann::json{
            {"created_at", q->created_at},
            {"default_index", q->default_index ? nlohmann::json(*q->default_index) : nlohmann::json(nullptr)},
            {"details", q->details ? *q->details : nlohmann::json(nullptr)},
            {"expires_at", q->created_at + kLifetimeMs},
            {"kind", q->kind ? nlohmann::json(*q->kind) : nlohmann::json(nullptr)},
            {"options", q->options},
            {"question", q->question},
            {"question_id", *id},
            {"request_id", q->request_id},
            {"session_id", q->session_id}});
    }
    return nlohmann::json{{"questions", std::move(questions)}};
}

// The mark is set before the ids are collected, which is the other half of the check in
// `register_with`. It remains afterwards, so the request cannot open a new question while it winds
// down.
void Registry::cancel_request(const std::string& request_id) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.cancelled_mu);
        s.cancelled.insert(request_id);
    }
    // The ids are copied out first because `settle` locks the same non-recursive mutex. A question
    // answered in the meantime is no longer found and is passed over.
    for (const auto& id : s.ids_where([&](const PendingQuestion& q) { return q.request_id == request_id; }))
        settle(id, std::string());
    clear_request_markers(request_id);
}

// For the end of a request. The cancel mark goes last, so a question asked during the clean-up of
// a cancelled request is still skipped.
void Registry::cleanup_request(const std::string& session_id, const std::string& request_id) {
    auto& s = *state_;
    for (const auto& id : s.ids_where([&](const PendingQuestion& q) {
             return q.session_id == session_id && q.request_id == request_id;
         }))
        settle(id, std::string());
    clear_request_markers(request_id);
    std::lock_guard lock(s.cancelled_mu);
    s.cancelled.erase(request_id);
}

// Consents are dropped by session here. Cancel marks are kept by request id alone and stay until
// `cleanup_request`.
void Registry::cleanup_session(const std::string& session_id) {
    auto& s = *state_;
    for (const auto& id : s.ids_where([&](const PendingQuestion& q) { return q.session_id == session_id; }))
        settle(id, std::string());
    remove_where(s.upgrade_mu, s.upgrade_consents, 0, session_id);
    remove_where(s.mode_mu, s.mode_consents, 0, session_id);
}

void Registry::clear_request_markers(const std::string& request_id) {
    remove_where(state_->upgrade_mu, state_->upgrade_consents, 1, request_id);
    remove_where(state_->mode_mu, state_->mode_consents, 1, request_id);
}

void Registry::record_mode_consent(const std::string& session_id, const std::string& request_id,
                                   const std::string& config_id, const std::string& mode) {
    std::lock_guard lock(state_->mode_mu);
    state_->mode_consents.insert(Consent{session_id, request_id, config_id, mode});
}

// The erase is both the check and the use: it returns 1 for a stored consent and 0 otherwise, so a
// consent works once. All four values must match, so agreeing to one mode says nothing about
// another. The same consent given twice before its use is one entry and still allows one use.
bool Registry::consume_mode_consent(const std::string& session_id, const std::string& request_id,
                                    const std::string& config_id, const std::string& mode) {
    std::lock_guard lock(state_->mode_mu);
    return state_->mode_consents.erase(Consent{session_id, request_id, config_id, mode}) > 0;
}

// Bound to the version and digest shown on the card; a package with a different digest finds no
// consent.
bool Registry::consume_upgrade_consent(const std::string& session_id, const std::string& request_id,
                                       const std::string& version, std::string_view sha256) {
    std::lock_guard lock(state_->upgrade_mu);
    return state_->upgrade_consents.erase(
               Consent{session_id, request_id, version, base::utf8::to_ascii_lower(sha256)}) > 0;
}

std::size_t Registry::pending_count() const {
    std::lock_guard lock(state_->pending_mu);
    return state_->pending.size();
}

errors::CommandResult list_pending_questions(const Registry& registry, const std::string& session_id) {
    return registry.list_pending(session_id);
}

// Turns the registry's error into the command envelope: an answer outside the options becomes
// INVALID_ARGUMENT with the reason "answer_not_in_options". The message text goes to the log and
// is not part of what the caller gets.
errors::CommandResult reply_user_question(Registry& registry, const std::string& session_id,
                                          const std::string& question_id, const std::string& answer) {
    auto r = registry.reply(session_id, question_id, answer);
    if (r)
        return nlohmann::json{{"ok", true}};
    const auto& e = r.error();
    std::string_view code = e.code == "question_not_pending"    ? "NOT_FOUND"
                            : e.code == "answer_not_in_options" ? "INVALID_ARGUMENT"
                                                                : "INTERNAL";
    base::log::warn(kCommandTarget, "[questions] {}/{}: {}", code, e.code, e.message);
    return base::err(errors::value(code, errors::reason(e.code)));
}

}  // namespace tolm::app_commands::questions
