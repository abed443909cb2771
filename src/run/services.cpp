#include "src/run/services.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/agent/commands.hpp"
#include "src/lifecycle/quit.hpp"

namespace tolm::run {

namespace {

class StandinServices final : public ConnectionServices {
  public:
    std::shared_ptr<lifecycle::TunSession> tun_session() override { return tun_; }
    void install_tun_observer() override {}
    void spawn_helper_updater() override {}
    std::string helper_status() override { return "unsupported"; }

  private:
    std::shared_ptr<lifecycle::TunSession> tun_ = lifecycle::no_tun();
};

void answer(const shell::Responder& responder, const agent::commands::CommandResult& result) {
    if (result)
        responder.resolve(*result);
    else
        responder.reject(result.error());
}

// A required text argument, or the dispatcher's decoding error (a JSON string).
std::optional<std::string> text_arg(const shell::Invocation& call, const char* key) {
    const auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) {
        call.responder.reject(missing_key_text(call.command, key));
        return std::nullopt;
    }
    if (!it->is_string()) {
        call.responder.reject(wrong_type_text(call.command, key, "a string"));
        return std::nullopt;
    }
    return it->get<std::string>();
}

}  // namespace

std::shared_ptr<ConnectionServices> standin_services(const ServiceInputs&) {
    return std::make_shared<StandinServices>();
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                       command, key);
}

std::string wrong_type_text(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: invalid type, expected {}", key, command,
                       expected);
}

shell::InvokeHandler standin_invoke_handler(const InvokeContext&) {
    return [](shell::Invocation call) -> bool {
        lifecycle::FRONTEND_ALIVE.store(true, std::memory_order_relaxed);
        const auto started = std::chrono::steady_clock::now();
        const std::string name = call.command;
        if (name == "os_platform") {
            answer(call.responder, agent::commands::os_platform());
        } else if (name == "app_language_get") {
            (void)base::spawn([r = call.responder] { answer(r, agent::commands::app_language_get()); });
        } else if (name == "app_language_set") {
            (void)base::spawn([r = call.responder, args = call.args] {
                answer(r, agent::commands::app_language_set(args));
            });
        } else if (name == "open_log_dir") {
            (void)base::spawn([r = call.responder] { answer(r, agent::commands::open_log_dir()); });
        } else if (name == "open_external") {
            auto url = text_arg(call, "url");
            if (url)
                (void)base::spawn(
                    [r = call.responder, url = *url] { answer(r, agent::commands::open_external(url)); });
        } else if (name == "quit_decision") {
            auto action = text_arg(call, "action");
            if (action)
                (void)base::spawn(
                    [r = call.responder, action = *action] { answer(r, lifecycle::quit_decision(action)); });
        } else {
            call.responder.reject(agent::errors::value("INTERNAL", agent::errors::reason("not_built")));
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        base::log::debug("tolm_lib", "命令 {} {}ms", name, ms);
        return true;
    };
}

}  // namespace tolm::run
