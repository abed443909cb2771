// The account commands: sign-in by e-mail code, sign-out (which also removes the own-server nodes from this
// computer), the account state and identity, the fresh registration of the device, and the export of the
// own servers to other devices. Failures answer the control plane's error envelope.
#include "base/log.hpp"
#include "base/ui_event.hpp"
#include "src/app_commands/files.hpp"
#include "src/app_commands/server_watch.hpp"
#include "src/commands/bodies.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/mobile.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;
namespace auth = control_plane::auth;
namespace mobile = control_plane::mobile;

constexpr const char* kAccountTarget = "tolm_lib::agent::commands";

// Turns a control plane result into a command's reply. A failure becomes its error envelope and
// `write` isn't called, so a writer can read the value without checking it first.
template <class T, class Write>
CommandResult answer(const control_plane::CpResult<T>& result, Write write) {
    if (!result)
        return base::err(result.error().envelope());
    return write(*result);
}

CommandResult answer_json(const control_plane::CpResult<json>& result) {
    return answer(result, [](const json& value) { return value; });
}

CommandResult answer_state(const control_plane::CpResult<auth::AccountState>& result) {
    return answer(result, [](const auth::AccountState& state) { return state.to_json(); });
}

// An export that can't be made yet is a value, not an error: a page in state login_required or
// no_ready_server goes out as a successful reply holding that state.
CommandResult answer_page(const control_plane::CpResult<mobile::MobileExportData>& result) {
    return answer(result, [](const mobile::MobileExportData& page) { return page.to_json(); });
}

// Keeps an absent key apart from one that holds JSON null: the first gives nullopt, the second an
// optional with a null in it.
std::optional<json> present(const json& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() ? std::nullopt : std::optional(*it);
}

// Checks the path before it asks for the profile, so a relative path is refused without a call to
// the control plane. The file is written last, once there is a usable document.
CommandResult save_profile(const json& args) {
    auto path = app_commands::commands::save_path_from(present(args, "path"));
    if (!path)
        return base::err(std::move(path.error()));
    auto document = mobile::profile_document();
    if (!document)
        return base::err(document.error().envelope());
    // Any state but Ok is answered as a success with the state alone, and the file at the path
    // stays as it was.
    if (document->state != mobile::ExportState::Ok)
        return json{{"state", mobile::state_text(document->state)}};
    // The kind of write failure goes to the log only; the page gets a fixed envelope with the
    // reason save_failed.
    if (auto written = app_commands::commands::write_profile_file(*path, document->text); !written) {
        base::log::warn(kAccountTarget, "导出配置文件：写入失败 kind={}", written.error());
        return base::err(control_plane::CpError::make("INTERNAL", "配置文件保存失败", false,
                                                      json{{"reason", "save_failed"}})
                             .envelope());
    }
    // The path in the reply is the one save_path_from returned, so spaces around the argument are
    // gone from it.
    return json{{"state", "saved"}, {"path", *path}, {"node_count", document->node_count}};
}

}  // namespace

void bind_account(Registry& r) {
    r.bind("my_server_identity",
           [](const json&, const Context&) -> CommandResult { return auth::local_identity().to_json(); });
    r.bind("my_server_register_device",
           [](const json&, const Context&) { return answer_json(auth::register_device()); });
    r.bind("my_server_account", [](const json&, const Context&) { return answer_state(auth::account()); });
    r.bind("my_server_login_start", [](const json& args, const Context&) {
        return answer(auth::login_start(*opt_text(args, "email")),
                      [](const auth::LoginTicket& ticket) { return ticket.to_json(); });
    });
    r.bind("my_server_login_verify", [](const json& args, const Context&) {
        return answer_state(auth::login_verify(*opt_text(args, "email"), *opt_text(args, "code")));
    });
    // The own nodes are forgotten only after auth::logout has succeeded; a sign-out that fails
    // keeps them and their passwords. Without services in the context the clean-up is left out,
    // and the state is answered all the same.
    r.bind("my_server_logout", [](const json&, const Context& context) -> CommandResult {
        auto state = auth::logout();
        if (state && context.services)
            app_commands::server_watch::forget_all_owned_nodes(*context.services, base::emit_ui_event);
        return answer_state(state);
    });
    r.bind("mobile_export_get",
           [](const json&, const Context&) { return answer_page(mobile::export_page(false)); });
    r.bind("mobile_export_rotate", [](const json& args, const Context&) -> CommandResult {
        // Comparing the optional with true refuses a missing `confirm` as well as false, before
        // anything is sent. The flag passed to export_page is what sets this command apart from
        // mobile_export_get.
        if (opt_bool(args, "confirm") != true)
            return base::err(control_plane::CpError::make("INVALID_ARGUMENT", "重新生成需要确认", false,
                                                          json{{"reason", "confirmation_required"}})
                                 .envelope());
        return answer_page(mobile::export_page(true));
    });
    r.bind("mobile_clients_qr", [](const json& args, const Context&) {
        // Anything but a string becomes an empty key, and clients_qr decides on it: client 3 comes
        // back refused with the reason unknown_client.
        const json client = opt_any(args, "client");
        const std::string key = client.is_string() ? client.get<std::string>() : std::string();
        return answer(mobile::clients_qr(key), [](const std::vector<mobile::MobileClientQr>& rows) {
            // Starts as an array so that no rows give [] and not null.
            json platforms = json::array();
            for (const auto& row : rows)
                platforms.push_back(
                    json{{"platform", row.platform}, {"url", row.url}, {"qr_data_url", row.qr_data_url}});
            return json{{"platforms", std::move(platforms)}};
        });
    });
    r.bind("mobile_export_save_file", [](const json& args, const Context&) { return save_profile(args); });
}

}  // namespace tolm::commands
