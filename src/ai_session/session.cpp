/*
 * Runs AI conversations: a session is built once with its model client, tools and prompt, and each
 * user message is then played through the engine loop on the calling thread. While the loop runs,
 * a pump thread turns engine events into UI events and gathers the answer, and a detached thread
 * hands the engine's questions to the question registry. Afterwards the layout is cut out of the
 * answer, the request's registrations are undone, and the outcome decides which end event goes
 * out. A layout is validated and stored only after a successful turn. The history lock is held for
 * the whole loop, so reading the history waits for a running turn.
 */
#include "src/ai_session/session.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/ai_services/chat_request.hpp"
#include "src/ai_services/connection_check.hpp"
#include "src/ai_session/layout.hpp"
#include "src/ai_session/layout_filter.hpp"
#include "src/ai_session/prompts.hpp"
#include "src/ai_session/provider.hpp"
#include "src/ai_session/pump.hpp"
#include "src/app_commands/app_handle.hpp"
#include "src/app_commands/errors.hpp"
#include "src/app_commands/questions.hpp"
#include "src/app_commands/running_requests.hpp"
#include "src/app_tools/language.hpp"
#include "src/app_tools/policy.hpp"
#include "src/rules/state.hpp"
#include "src/runtime/data_dir.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/layout.hpp"

namespace tolm::ai_session {

namespace {

using app_tools::envelope::OrvenError;
using nlohmann::json;
constexpr std::string_view kTarget = "tolm_lib::ostrel_session";

// Process-wide seed for the sessions' turn counters: the first session created starts its own
// counter at 1, the second at 2.
std::atomic<std::uint64_t> QUERY_TURN{1};

// The region in force, and whether it comes from a stored setting. With no store open it falls
// back to detection, and the flag is false.
std::pair<rules::Region, bool> region_now() {
    if (const auto store = store::GLOBAL.get()) {
        rules::StoreStateStore state(*store);
        return rules::effective_region(state);
    }
    return {rules::detect_region(), false};
}

// Sets the code alone; the builders below add details and the retry flag where the window needs to
// tell cases apart.
OrvenError turn_error(std::string code) {
    OrvenError error;
    error.code = std::move(code);
    return error;
}

// Hands the engine's questions to the pending-question registry while a turn of the session runs; answers
// the empty text when none does. Ends when the session's question channel closes.
void question_pump(std::string session_id, base::Receiver<ostrel::tools::UserQuestionEvent> questions) {
    while (auto event = questions.recv()) {
        const auto request = app_tools::policy::current_request_id(session_id);
        if (!request) {
            event->reply.send("");
            continue;
        }
        app_commands::questions::Registry::global().register_with(
            session_id, *request,
            app_commands::questions::UserQuestionEvent{std::move(event->question), std::move(event->options),
                                                       std::move(event->reply)});
        // The turn may have ended between the first look-up and the registration, with its own
        // cleanup already past. Looking again catches that case and removes the question, which
        // would otherwise stay pending for a finished request.
        const auto now = app_tools::policy::current_request_id(session_id);
        if (!now || *now != *request)
            app_commands::questions::Registry::global().cleanup_request(session_id, *request);
    }
}

// Gives the memory a turn's requests freed back to the system. Each request is built from the whole
// conversation (the history copied for the model, its body written out), so its short-lived memory grows
// with the conversation, and the allocator keeps what was freed in its heaps, where the conversation's own
// new messages then sit scattered: without this a long conversation's main process grew several times
// faster than the conversation itself (bench/conversation_memory_bench.cpp).
void release_turn_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

}  // namespace

// The environment of the running application: the real engine loop, the app's event emitter and
// the system clock. Tests can put their own loop, sink and clock in the same fields.
SessionEnv SessionEnv::process() {
    // Static because the environment carries only a pointer to the clock, which sessions use long
    // after this function has returned.
    static const base::SystemClock kClock;
    SessionEnv env;
    env.loop = [](const ostrel::api::AnthropicClient& client, std::vector<ostrel::core::Message>& messages,
                  const ostrel::tools::ToolList& tools, const ostrel::tools::ToolContext& ctx,
                  const ostrel::query::QueryConfig& config, std::shared_ptr<ostrel::core::CostTracker> cost,
                  std::optional<ostrel::query::QueryEventSender> events, base::CancellationToken cancel) {
        return ostrel::query::run_query_loop(client, messages, tools, ctx, config, std::move(cost),
                                             std::move(events), std::move(cancel));
    };
    env.sink = [](base::UiEvent event, json payload) {
        app_commands::app_handle::emit(event, std::move(payload));
    };
    env.clock = &kClock;
    env.file_tools = [] { return FileTools::from_engine(); };
    env.data_dir = runtime::default_app_data_dir();
    return env;
}

// Both entries name the same directory, so with this result the prompt uses its wording with a
// single path; the wording with two paths serves callers that pass different ones.
LogDirs LogDirs::detect(const fs::path& data_dir) {
    return LogDirs{data_dir / "logs", data_dir / "logs"};
}

// Replaces the appended prompt as a whole, so calling it again on the same config does not pile up
// text. It runs at creation and again for each message, which is how a region written during one
// turn reaches the prompt of the next. Any language other than "en" gets the Chinese text.
void apply_turn_prompt(ostrel::query::QueryConfig& config, std::string_view language,
                       const rules::Region& effective, bool from_setting, const rules::Region& detected,
                       const LogDirs& logs) {
    const bool en = language == "en";
    std::string log_sentence;
    if (en) {
        log_sentence =
            logs.app == logs.guard
                ? fmt::format(
                      "Logs: app and proxy watchdog {}. Raw background-component logs (sing-box, install "
                      "service) are not readable; call RuntimeLogs for a redacted, recent slice when you "
                      "need log detail.",
                      logs.app.string())
                : fmt::format(
                      "Logs: app {}; proxy watchdog {}. Raw background-component logs (sing-box, install "
                      "service) are not readable; call RuntimeLogs for a redacted, recent slice when you "
                      "need log detail.",
                      logs.app.string(), logs.guard.string());
        config.append_system_prompt = fmt::format(
            "# Environment\n\nUser's location / usual region: {} (source: {}).\nRaw system inference: {}.\n"
            "Decide the region from the system inference and the conversation: if the user said so "
            "explicitly, "
            "follow the user;\notherwise use the current effective value (the AI-written one first, then the "
            "system "
            "inference);\nif the system can't determine it either, treat it as unknown (all traffic goes "
            "through "
            "the VPN).\nDon't question the user just to confirm the region.\nOnly call SetUserRegion to "
            "write it "
            "when you are confident about the value; once written it stays fixed\nand no longer follows "
            "system "
            "time-zone changes. If unsure, don't write; keep using the system inference.\n{}\n\nAlways "
            "answer in "
            "English, and think in English too.",
            effective.label_en(), from_setting ? "written by the AI earlier" : "system inference",
            detected.label_en(), log_sentence);
        return;
    }
    log_sentence =
        logs.app == logs.guard
            ? fmt::format(
                  "日志：应用与代理看门狗 {}。后台组件（sing-box、安装服务）的原始日志不开放读取；"
                  "需要日志细节时调用 RuntimeLogs，它返回已脱敏的最近日志。",
                  logs.app.string())
            : fmt::format(
                  "日志：应用 {}；代理看门狗 {}。后台组件（sing-box、安装服务）的原始日志不开放读取；"
                  "需要日志细节时调用 RuntimeLogs，它返回已脱敏的最近日志。",
                  logs.app.string(), logs.guard.string());
    config.append_system_prompt = fmt::format(
        "# 环境\n\n用户所在/常用地区：{}（来源：{}）。\n系统原始推断：{}。\n"
        "根据系统推断和对话判断地区：用户明确说过的，以用户为准；\n否则用当前生效值（先 AI "
        "写入的，再系统推断）；\n"
        "系统也判断不出时，按未知处理（全部流量走 VPN）。\n不要为了确认地区而追问用户。\n"
        "只有对取值有把握时才调用 SetUserRegion "
        "写入；写入后固定不变，\n不再跟随系统时区变化。没把握就不写，继续用系统推断。\n"
        "{}\n\n始终用中文回答，思考也用中文。",
        effective.label(), from_setting ? "AI 先前写入" : "系统推断", detected.label(), log_sentence);
}

std::string current_language() {
    return app_tools::ui_language();
}

// Says false only when the store was read and holds no config. A missing store or a failed read
// counts as having one, so that trouble with the store is not taken for a first run, which gets
// the larger turn limit.
bool has_any_config() {
    const auto store = store::GLOBAL.get();
    if (!store)
        return true;
    auto guard = store->conn();
    const auto list = store::configs::list(*guard);
    return !list || !list->empty();
}

// Empty for a missing store, a failed read and no active config alike; callers cannot tell these
// apart.
std::optional<std::string> active_config_id() {
    const auto store = store::GLOBAL.get();
    if (!store)
        return std::nullopt;
    auto guard = store->conn();
    const auto active = store::configs::active(*guard);
    if (!active || !*active)
        return std::nullopt;
    return (*active)->id;
}

// Renames the engine's counters for the window: its "cache creation" tokens appear as
// cache_write_tokens.
json usage_json(const ostrel::core::UsageInfo& usage) {
    return json{{"cache_read_tokens", usage.cache_read_input_tokens},
                {"cache_write_tokens", usage.cache_creation_input_tokens},
                {"contract_version", events::kContractVersion},
                {"input_tokens", usage.input_tokens},
                {"output_tokens", usage.output_tokens}};
}

// The exception's text goes to the log only; the window gets the bare INTERNAL code.
OrvenError panic_error(std::string_view message) {
    base::log::error(kTarget, "[agent] 请求任务 panic：{}", fmt::format("agent panic: {}", message));
    return turn_error("INTERNAL");
}

// The session's own key is scrubbed as a literal first, then the general redaction runs over what
// is left. The cleaned text goes to the log, and the returned error carries none of it.
OrvenError upstream_error(std::string_view display, std::string_view api_key) {
    base::log::warn(kTarget, "[agent] 上游错误：{}",
                    ai_services::redact_secrets(ai_services::scrub_key_literal(display, api_key)));
    return turn_error("UPSTREAM_ERROR");
}

// Same code as any upstream error; the reason and the retry flag are what mark it as a busy
// service.
OrvenError busy_error(std::string_view display, std::string_view api_key) {
    auto error = upstream_error(display, api_key);
    error.details = json{{"reason", "service_busy"}};
    error.retryable = true;
    return error;
}

// Carries the supported models along, so the window can offer them without another query.
OrvenError model_unsupported_error(std::string_view model, const std::vector<std::string>& supported) {
    auto error = turn_error("UNSUPPORTED");
    error.details = json{{"model", model}, {"reason", "model_unsupported"}, {"supported_models", supported}};
    return error;
}

// Shares UPSTREAM_ERROR with service failures; only the reason tells that the answer hit its
// output limit.
OrvenError truncated_error() {
    auto error = turn_error("UPSTREAM_ERROR");
    error.details = json{{"reason", "output_truncated"}};
    return error;
}

OrvenError budget_error(double spent_usd, double limit_usd) {
    auto error = turn_error("PRECONDITION_FAILED");
    error.details = json{{"cost_usd", spent_usd}, {"limit_usd", limit_usd}, {"reason", "budget_exceeded"}};
    return error;
}

// Stores a layout for a profile and announces its new revision. Each failure is logged and ends
// the call, with nothing returned, because the request's end event has already gone out by the
// time this runs.
void commit_layout(const std::string& profile_id, const json& layout_value, const events::Sink& sink,
                   const base::Clock& clock) {
    const auto store = store::GLOBAL.get();
    if (!store) {
        base::log::warn(kTarget, "布局未写入：本地存储不可用");
        return;
    }
    // Declared outside the block so that the connection guard is gone before the event is sent: a
    // sink that turns to the store does not find this call still holding it.
    std::int64_t revision = 0;
    {
        auto guard = store->conn();
        const auto profile = store::configs::get(*guard, profile_id);
        if (!profile) {
            base::log::warn(kTarget, "布局未写入：读取配置失败：{}", profile.error().display());
            return;
        }
        // Two levels: the check above was for a failed read, this one is for a read that worked
        // but found no such profile, for example one deleted during the turn.
        if (!*profile) {
            base::log::warn(kTarget, "布局未写入：配置不存在");
            return;
        }
        const auto nodes = store::configs::node_count(*guard, profile_id);
        if (!nodes) {
            base::log::warn(kTarget, "布局未写入：统计节点失败：{}", nodes.error().display());
            return;
        }
        // Whether a layout is valid depends on the profile's connection mode and node count, so
        // both are read under the same guard as the write.
        const auto checked =
            layout::validate_for(layout::LayoutTarget{(*profile)->connection_mode, *nodes}, layout_value);
        if (!checked) {
            base::log::warn(kTarget, "layout.invalid reason={}", layout::reason_name(checked.error()));
            return;
        }
        // A failed read of the old layout is only logged and the new one is still written. An
        // equal layout ends the call, so the revision stays and no event is sent.
        const auto saved = store::layout::get(*guard, profile_id);
        if (!saved) {
            base::log::warn(kTarget, "读取旧布局失败：{}", saved.error().display());
        } else if (*saved && (*saved)->layout == *checked) {
            base::log::debug(kTarget, "布局未变化，不写库");
            return;
        }
        const auto written = store::layout::set(*guard, profile_id, *checked);
        if (!written) {
            base::log::warn(kTarget, "布局写入失败：{}", written.error().display());
            return;
        }
        revision = *written;
    }
    events::layout_updated(sink, clock, profile_id, revision, layout_value);
}

// A lang that is absent, not a string, blank or "system" means the current UI language. The value
// is trimmed but its case is kept: " en " is accepted as "en", while "EN" and "fr" are refused
// with INVALID_ARGUMENT.
base::Result<json, json> ai_session_kickoff(const json& args) {
    std::string lang;
    if (const auto it = args.find("lang"); it != args.end() && it->is_string())
        lang = std::string(base::utf8::trim(it->get<std::string>()));
    if (lang.empty() || lang == "system")
        lang = current_language();
    if (lang != "zh" && lang != "en")
        return base::err(app_commands::errors::value("INVALID_ARGUMENT",
                                                     app_commands::errors::reason("unsupported_lang")));
    return json{{"text", prompts::kickoff_text(lang)}};
}

// Fails only when the provider cannot be built from the credentials; the provider's message is
// then returned and no session exists.
base::Result<std::shared_ptr<OrvenSession>, std::string> OrvenSession::create(
    std::string session_id, const ai_services::LlmCredentials& credentials,
    std::shared_ptr<services::VpnToolServices> services, fs::path sessions_dir, SessionEnv env) {
    auto model = provider::build(credentials);
    if (!model)
        return base::err(model.error());

    ostrel::core::Config config;
    config.project_dir = sessions_dir;
    config.workspace_paths.push_back(sessions_dir);
    config.permission_mode = ostrel::core::PermissionMode::BypassPermissions;
    config.provider = model->default_provider_id;
    config.provider_configs = model->provider_configs;

    std::shared_ptr<OrvenSession> s(new OrvenSession());
    s->session_id_ = std::move(session_id);
    s->api_key_ = credentials.api_key;
    // Kept so that send_message can recognise this refusal in the text of an engine error and
    // report the model instead of a service failure.
    s->refused_model_ = ai_services::refused_model(model->chat, credentials.model);
    s->language_ = env.language ? *env.language : current_language();
    s->config_ = ostrel::query::QueryConfig::from_config(config);
    s->config_.model = credentials.model;
    // The usual limit; send_message sets it anew on its copy of the config for each message.
    s->config_.max_turns = 12;
    // The AI service test retries a busy service by the same budget and waits.
    s->config_.retry = ai_services::chat_retry();
    s->config_.memory_consolidation_disabled = true;

    (void)prompts::install(env.data_dir);  // start-up normally released the texts already
    const auto& released = prompts::released(s->language_);
    // Computed once and given both to the tool list and to the permission handler further down, so
    // the two agree on which directories can be read.
    const auto roots =
        readonly_paths::readable_roots(env.data_dir, s->language_, {LogDirs::detect(env.data_dir).app});
    s->tools_ =
        session_tool_list(services, s->language_, env.file_tools ? env.file_tools() : FileTools{}, roots);
    base::log::info(kTarget, "prompt lang={} doc_version={} dir={} working_dir={}", released.lang,
                    released.doc_version, released.dir.string(), sessions_dir.string());

    // This prompt is a starting value; each message renders the appended part again with the
    // region of that moment.
    const auto [region, from_setting] = region_now();
    s->config_.custom_system_prompt = prompts::render_system_prompt(s->language_, released.dir);
    apply_turn_prompt(s->config_, s->language_, region, from_setting, rules::detect_region(),
                      LogDirs::detect(env.data_dir));
    s->config_.effort = ai_services::kChatEffort;
    // A path need not be valid UTF-8, while the prompt and request bodies are JSON text, so bad
    // bytes are replaced here.
    s->config_.working_directory = base::utf8::lossy(sessions_dir.string());
    s->config_.provider_registry = model->registry;
    s->registry_ = model->registry;
    s->client_ = model->client;

    // One tracker for the life of the session: the tool context holds it and every turn hands the
    // same one to the loop.
    s->cost_ = ostrel::core::CostTracker::with_model(credentials.model);
    s->ctx_.config = config;
    s->ctx_.working_dir = sessions_dir;
    s->ctx_.session_id = s->session_id_;
    s->ctx_.permission_handler = std::make_shared<OrvenPermissionHandler>(roots.roots);
    s->ctx_.file_history = std::make_shared<ostrel::tools::SharedFileHistory>();
    s->ctx_.cost_tracker = s->cost_;
    s->ctx_.turn_counter = std::make_shared<std::atomic<std::uint64_t>>(QUERY_TURN.fetch_add(1));
    // Moved last, since language, file tools and data directory are still read from env above.
    s->env_ = std::move(env);
    return s;
}

OrvenSession::~OrvenSession() = default;

// Returns a copy, so the caller can read it without the lock. Blocks while a turn runs, because
// the turn keeps this mutex until the loop is over.
std::vector<ostrel::core::Message> OrvenSession::history() const {
    std::lock_guard lock(history_mu_);
    return history_;
}

// Runs one whole turn and returns when it is over, so it belongs on a thread that may block. The
// result reaches the caller through events, not a return value. The slot guard is given up shortly
// before the end event, and env_.clock must not be null.
void OrvenSession::send_message(std::string model_text, std::string request_id,
                                base::CancellationToken cancel, std::unique_ptr<RequestSlotGuard> slot,
                                std::optional<std::string> unsaved_message) {
    {
        // Nothing is refused here: an older request still in the slot is only logged, and the new
        // one takes its place. The slot holds a copy of the token, so cancelling through it
        // reaches the loop and the pump.
        std::lock_guard lock(cancel_mu_);
        if (cancel_slot_ && cancel_slot_->first != request_id && !cancel_slot_->second.is_cancelled())
            base::log::warn(kTarget, "会话内已有未取消的请求 {}，又绑定了 {}；单飞约束被绕过",
                            cancel_slot_->first, request_id);
        cancel_slot_.emplace(request_id, cancel);
    }
    // Read before the loop, since the turn itself may create the first config.
    const bool no_profile = !has_any_config();
    // A copy, so that this turn's prompt and turn limit leave the session's config unchanged.
    auto config = config_.clone();
    // Until its end, what the request shows the window is kept for a page that loads meanwhile.
    auto& running = app_commands::running::Registry::global();
    running.begin(session_id_, request_id, "asst_" + request_id);
    const events::SessionEmitter emitter(request_id, "asst_" + request_id, env_.sink, *env_.clock,
                                         session_id_, &running);
    const auto table = pump::tool_table(tools_);
    // Remembered as the target for the layout in case no profile is active any more when the turn
    // ends.
    const auto start_profile = active_config_id();
    const auto started = std::chrono::steady_clock::now();

    // Keeps this value when the loop throws, which is why later checks look at panic before they
    // trust Cancelled.
    ostrel::query::QueryOutcome outcome{ostrel::query::QueryOutcome::Cancelled{}};
    std::optional<std::string> panic;
    pump::PumpResult pumped;
    {
        // Held for the whole loop because the loop appends to history_ directly.
        std::unique_lock history(history_mu_);
        // Drops trailing messages whose tool calls never got a result, as an interrupted turn can
        // leave them; the model API rejects a tool call that no result follows. Example: user,
        // assistant with a tool call becomes just user. A plain text message at the end stops the
        // trimming.
        while (!history_.empty()) {
            const auto* blocks =
                std::get_if<std::vector<ostrel::core::ContentBlock>>(&history_.back().content);
            if (!blocks || history_.back().get_tool_use_blocks().empty())
                break;
            history_.pop_back();
        }
        // Decided after the trimming and before the new message is added, as the history is never
        // empty afterwards. No config and an empty history give 30 turns; the second message of
        // that conversation gets 12 even if there is still no config.
        config.max_turns = no_profile && history_.empty() ? 30 : 12;
        base::log::debug(kTarget, "AI 收到用户消息 {} 字", base::utf8::count(model_text));
        history_.push_back(ostrel::core::Message::user(model_text));
        const auto [region, from_setting] = region_now();
        apply_turn_prompt(config, language_, region, from_setting, rules::detect_region(),
                          LogDirs::detect(env_.data_dir));
        // Must come before the loop: question_pump looks the request up by session and answers
        // with empty text when it finds none.
        app_tools::policy::set_current_request(session_id_, request_id);

        emitter.status("thinking", "ai.status.thinking");
        auto [tx, rx] = ostrel::query::query_event_channel();
        // Started before the loop so that events are shown while they arrive. It writes to pumped
        // by reference, so pumped may be read only after the join.
        std::thread pump_thread([&, rx = std::move(rx)]() mutable {
            pumped = pump::run_pump(emitter, table, session_id_, std::move(rx), cancel);
        });
        // The user's answers travel on this request's own channel: its pump ends once the request's senders
        // are gone, so that the conversations kept from earlier in the run hold no thread each.
        ostrel::tools::ToolContext ctx = ctx_;
        auto [questions_tx, questions_rx] = base::channel<ostrel::tools::UserQuestionEvent>(1 << 20);
        ctx.question_sender = std::move(questions_tx);
        // Can be detached because it owns its copy of the session id and the receiver and touches
        // no member of the session, so it may outlive this call.
        std::thread(question_pump, session_id_, std::move(questions_rx)).detach();
        // No exception may leave this block: unwinding past the still joinable pump_thread would
        // terminate the process. It is kept as text and reported as an error once the clean-up is
        // done.
        try {
            outcome = env_.loop(*client_, history_, tools_, ctx, config, cost_, std::move(tx), cancel);
        } catch (const std::exception& e) {
            panic = e.what();
        } catch (...) {
            panic = "unknown panic";
        }
        // The loop was given the only sender, so after it returns the pump reads what is left and
        // ends.
        pump_thread.join();
    }
    // Splits the gathered answer into the text to show and an optional layout, which is stored
    // only further down.
    auto stripped = layout::strip(pumped.answer);
    base::log::info(kTarget, "layout.bare_stats request={} ok={} invalid={}", request_id,
                    layout::bare_ok_count(), layout::bare_invalid_count());
    const bool cancelled = !panic && outcome.is<ostrel::query::QueryOutcome::Cancelled>();
    // The filter may still hold back text that could have been the start of a layout. A cancelled
    // turn discards such a fragment; any other end, a thrown exception included, shows what
    // remains, and does so before the end event.
    const auto rest = cancelled ? pumped.filter.finish_discarding() : pumped.filter.finish();
    if (!rest.empty())
        emitter.message_chunk(rest);
    // Cleared before the questions are cleaned up. A question registered after the cleanup then
    // finds no current request and is removed by question_pump itself; in the reverse order one
    // could slip in between and stay.
    app_tools::policy::clear_current_request(session_id_);
    app_commands::questions::Registry::global().cleanup_request(session_id_, request_id);
    (void)app_tools::envelope::drain_session(session_id_);
    {
        // Emptied only if it is still this request's, so that a newer request that took the slot
        // keeps its cancel token.
        std::lock_guard lock(cancel_mu_);
        if (cancel_slot_ && cancel_slot_->first == request_id)
            cancel_slot_.reset();
    }
    // Given back before the end event, so a window that answers the end with the next message
    // finds the slot free.
    slot.reset();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto duration =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

    // A reply cut at its output limit is stored as cut, so that the history tells it after a reload.
    if (!panic && outcome.is<ostrel::query::QueryOutcome::MaxTokens>())
        if (auto cut = pump::persist_cut_reply(session_id_, pumped.last_stored, request_id);
            cut.unsaved && !pumped.unsaved)
            pumped.unsaved = std::move(cut.unsaved);
    // What of the turn could not be stored (the user's message included) the end of the request says.
    const auto unsaved = pumped.unsaved ? pumped.unsaved : std::move(unsaved_message);

    // Set by the success branch alone; a layout from a failed, cut or cancelled turn is not
    // stored.
    bool commit = false;
    if (panic) {
        emitter.request_end("error", stripped.text, panic_error(*panic), std::nullopt, duration, unsaved);
    } else if (const auto* end = outcome.get_if<ostrel::query::QueryOutcome::EndTurn>()) {
        emitter.request_end("success", stripped.text, std::nullopt, usage_json(end->usage), duration,
                            unsaved);
        commit = true;
    } else if (const auto* max = outcome.get_if<ostrel::query::QueryOutcome::MaxTokens>()) {
        // Cut at the output limit: whatever came of the answer stays, and the turn is no success.
        emitter.status("completed", "ai.status.truncated");
        emitter.request_end("error", stripped.text, truncated_error(), usage_json(max->usage), duration,
                            unsaved);
    } else if (cancelled) {
        emitter.request_end("cancelled", std::nullopt, std::nullopt, std::nullopt, duration, unsaved);
    } else if (const auto* failed = outcome.get_if<ostrel::query::QueryOutcome::Error>()) {
        // A refused model is recognised by finding the provider's refusal message inside the error
        // text. This case is tested before service_busy, so it is not reported as something to
        // retry.
        const auto display = failed->error.display();
        // No service said anything: the provider would not send for the model.
        const bool refused = refused_model_ && display.find(refused_model_->message) != std::string::npos;
        if (refused)
            base::log::warn(kTarget, "[agent] 模型不受这个接口类型支持：{}", display);
        emitter.request_end("error", stripped.text,
                            refused ? model_unsupported_error(config_.model, refused_model_->supported)
                            : failed->service_busy ? busy_error(display, api_key_)
                                                   : upstream_error(display, api_key_),
                            std::nullopt, duration, unsaved);
    } else if (const auto* budget = outcome.get_if<ostrel::query::QueryOutcome::BudgetExceeded>()) {
        emitter.request_end("error", stripped.text, budget_error(budget->spent_usd, budget->limit_usd),
                            std::nullopt, duration, unsaved);
    }
    // Comes after the end event, so a page that loads until then can still find the request in the
    // registry.
    running.end(request_id);
    // The profile active now is preferred, since the turn may have created or switched it: with
    // none at the start and A active at the end, the layout goes to A. The starting profile is
    // used when none is active, and with neither the layout is dropped.
    if (commit && stripped.layout) {
        auto profile = active_config_id();
        if (!profile)
            profile = start_profile;
        if (profile)
            commit_layout(*profile, *stripped.layout, env_.sink, *env_.clock);
    }
    release_turn_memory();
}

}  // namespace tolm::ai_session
