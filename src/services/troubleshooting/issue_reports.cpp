// The problem-report and issue-wall operations: the live state a report is written from (runtime status
// without addresses and names, a diagnostic run, profiles and nodes, the domain preference), the stored
// preference itself, and the public issue wall of the control plane (a read without sign-in, a post under
// the account's token, the client description that travels with a post, and whether the user is signed in).
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/client.hpp"
#include "src/control_plane/issues.hpp"
#include "src/i18n/i18n.hpp"
#include "src/nodes/methods.hpp"
#include "src/reports/folders.hpp"
#include "src/reports/generate.hpp"
#include "src/reports/input.hpp"
#include "src/reports/scene.hpp"
#include "src/secrets/store.hpp"
#include "src/services/listings/listings.hpp"
#include "src/services/troubleshooting/report_context.hpp"
#include "src/services/wired.hpp"
#include "src/services/wired_impl.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::services {

namespace {

constexpr const char* kIssuesTarget = "tolm_lib::control_plane::issues";
// Both wall operations pass this to ControlPlane::current, so a post and a read share the same
// limit of 10 seconds.
constexpr std::chrono::milliseconds kIssueWallTimeout{10'000};

// The stored preference: "true", "yes" or "1" after trimming; anything else, nothing or a failed read is no.
bool read_include_domains(store::Conn& conn) {
    // The result is two layers deep: the outer test catches a failed read, the inner one a setting
    // that was never written. Only after both may the text be reached with two dereferences.
    auto stored = store::settings::get(conn, store::settings::ISSUE_REPORT_INCLUDE_DOMAINS);
    if (!stored || !*stored)
        return false;
    // The view points into the stored text, so that must stay alive until the comparison is done.
    // The comparison is case-sensitive: " yes " counts as yes after trimming, "True" does not.
    const std::string_view value = base::utf8::trim(**stored);
    return value == "true" || value == "yes" || value == "1";
}

// The status without what names the user's exit, nodes or profile, or counts their traffic.
nlohmann::json report_runtime(nlohmann::json status) {
    // Erasing by key throws on a JSON value that is not an object, so anything else goes back
    // unchanged.
    if (!status.is_object())
        return status;
    // Erasing a key that is absent does nothing, so a status that lacks some of these fields needs
    // no check.
    for (const char* key : {"exit_ip", "direct_ip", "traffic", "config_hash", "config_name", "node_name"})
        status.erase(key);
    // The exit address also sits one level down, where the loop above does not reach. A null or
    // textual health is left alone, because erase by key would throw on it.
    if (auto health = status.find("health"); health != status.end() && health->is_object())
        health->erase("exit_ip");
    return status;
}

}  // namespace

// Gathers from the store as much as can be read: a failed listing leaves its part of the context
// empty and is not reported, so a report can still be written on a damaged store. The secrets
// store may be null.
void fill_report_context(store::Conn& conn, reports::ReportContext& context, secrets::SecretsStore* secrets) {
    std::vector<store::configs::Config> profiles;
    if (auto listed = store::configs::list(conn))
        profiles = std::move(*listed);
    context.config_count = profiles.size();
    for (const auto& profile : profiles)
        context.config_names.push_back(profile.name);
    // Points into profiles, so that vector must not be changed or moved while active is in use. If
    // several profiles are marked active, the first one listed counts.
    const store::configs::Config* active = nullptr;
    for (const auto& profile : profiles)
        if (profile.is_active) {
            active = &profile;
            break;
        }

    // A node attached to two profiles, or attached and also in the pool, lands here more than
    // once; the set of ids below reduces it to one.
    std::vector<store::configs::Node> gathered;
    for (const auto& profile : profiles)
        if (auto attached = store::configs::list_nodes(conn, profile.id))
            gathered.insert(gathered.end(), attached->begin(), attached->end());
    if (auto pool = store::configs::list_pool_nodes(conn))
        gathered.insert(gathered.end(), pool->begin(), pool->end());
    std::set<std::string> seen;
    std::vector<std::string> password_refs;
    for (const auto& node : gathered) {
        // The second member of insert's result is false for an id already seen. With n1 attached
        // to profiles a and b, its second copy is skipped, so its server, name and password
        // reference are recorded once.
        if (!seen.insert(node.id).second)
            continue;
        context.node_servers.push_back(node.server);
        context.node_names.push_back(node.name);
        if (!node.password_ref.empty())
            password_refs.push_back(node.password_ref);
        // The method is tested exactly as stored: the tests get "shadowsocks" for aes-256-gcm and
        // "unknown" for AES-256-GCM. Each word is kept once, in the order of first appearance.
        const std::string protocol = nodes::is_shadowsocks_method(node.method) ? "shadowsocks" : "unknown";
        if (std::find(context.node_protocols.begin(), context.node_protocols.end(), protocol) ==
            context.node_protocols.end())
            context.node_protocols.push_back(protocol);
    }

    // The references are looked up in one call rather than per node. The plain passwords go into
    // the context so that report text can be masked by value; in the tests a stored password in a
    // helper log comes out as ***.
    if (secrets != nullptr && !password_refs.empty())
        if (auto passwords = secrets->get_many(password_refs))
            for (auto& password : *passwords)
                if (password)
                    context.node_passwords.push_back(std::move(*password));

    // node_count covers the active profile alone, while the server and name lists above span every
    // profile and the pool. Without an active profile, the count and the routing mode keep the
    // context's defaults.
    if (active != nullptr) {
        auto attached = store::configs::list_nodes(conn, active->id);
        context.node_count = attached ? attached->size() : 0;
        context.routing_mode = active->routing_mode;
    }
    context.include_domains = read_include_domains(conn);
}

namespace {

// An optional reason becomes the details object {"reason": ...}; without one the details are null
// JSON.
Error report_failure(const reports::ReportError& e) {
    return svc_error_with_details(e.code, e.message,
                                  e.reason ? nlohmann::json{{"reason", *e.reason}} : nlohmann::json());
}

// Copies the client's error field by field into the type svc_from_cp takes. That call settles the
// final code, so callers may see another one than the server sent: a PRECONDITION_FAILED reply
// surfaces as UPSTREAM_ERROR in the tests.
Error from_control_plane(const control_plane::CpError& e) {
    return svc_from_cp(CpError{e.code, e.message, e.request_id, e.details, e.retryable});
}

// A member of the wrong type counts as absent instead of raising an error. An empty text is kept,
// which is why an empty platform still shows up as "platform=" in the list path.
std::optional<std::string> optional_member(const nlohmann::json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// The query of a wall read as the read tool hands it over: {"q", "issue_id", "platform", "stage" (texts or
// absent), "limit"}.
control_plane::issues::IssueQuery issue_query_of(const nlohmann::json& query) {
    control_plane::issues::IssueQuery out;
    out.q = optional_member(query, "q");
    out.issue_id = optional_member(query, "issue_id");
    out.platform = optional_member(query, "platform");
    out.stage = optional_member(query, "stage");
    // A missing, fractional or negative limit is ignored and leaves the default of IssueQuery in
    // place.
    if (query.is_object())
        if (const auto it = query.find("limit");
            it != query.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            out.limit = it->get<std::uint32_t>();
    return out;
}

// The path of a wall read: one thread by its trimmed id, else the list path.
std::string issue_wall_path(const control_plane::issues::IssueQuery& query) {
    // A blank id falls through to the list path, so "  " searches the wall while "  abc 1 " reads
    // /v1/issues/abc+1. Trimming has to come before encoding, or the outer spaces would turn into
    // plus signs.
    if (query.issue_id)
        if (const std::string_view id = base::utf8::trim(*query.issue_id); !id.empty())
            return "/v1/issues/" + base::form_urlencode(id);
    return control_plane::issues::list_path(query);
}

}  // namespace

// A boolean is written first; null or any other type makes this a plain read. The answer is read
// back from the store, not echoed from the argument.
JsonResult WiredServices::issue_report_preference(nlohmann::json include_domains) {
    auto conn = deps_.store->conn();
    if (include_domains.is_boolean()) {
        auto written = store::settings::set(*conn, store::settings::ISSUE_REPORT_INCLUDE_DOMAINS,
                                            include_domains.get<bool>() ? "1" : "0");
        if (!written)
            return base::err(svc_error("INTERNAL", written.error().display()));
    }
    return nlohmann::json{{"includeDomains", read_include_domains(*conn)}};
}

// Arguments are parsed before anything is gathered, so a bad call costs no diagnostic run. The
// status is required and its failure ends the call; the diagnostic run is optional.
JsonResult WiredServices::issue_report(std::string session_id, nlohmann::json input_args) {
    auto input = reports::parse_input(input_args);
    if (!input)
        return base::err(
            svc_error_with_details("INVALID_ARGUMENT", "问题报告的参数不对", {{"reason", input.error()}}));
    auto status = runtime_status();
    if (!status)
        return base::err(status.error());

    reports::ReportContext context;
    context.runtime = report_runtime(std::move(*status));
    // A failed run, or one without "checks", leaves the checks at their default and the report is
    // still made.
    if (auto diag = diag_run(false); diag && diag->is_object() && diag->contains("checks"))
        context.checks = (*diag)["checks"];
    {
        // The block drops the connection handle before the report is generated, so it is not held
        // during the file work.
        auto conn = deps_.store->conn();
        fill_report_context(*conn, context, impl_->secret_store());
    }
    context.data_dir = deps_.data_dir;
    context.app_version = std::string(control_plane::auth::kAppVersion);
    context.platform = "linux";
    context.arch = "x86_64";

    // The session id ties calls together: in the tests a second call from the same chat session
    // returns the same report id.
    auto generated = reports::generate(session_id, *input, context, reports::reports_root(context.data_dir));
    if (!generated)
        return base::err(report_failure(generated.error()));
    return std::move(*generated);
}

JsonResult WiredServices::submit_issue_to_public_wall(nlohmann::json payload, std::string idempotency_key) {
    // Logged before the key is moved into the post below; afterwards it would be in a moved-from
    // state.
    base::log::debug(kIssuesTarget, "问题墙提交 请求 key={}", idempotency_key);
    auto plane = control_plane::ControlPlane::current(kIssueWallTimeout);
    if (!plane)
        return base::err(from_control_plane(plane.error()));
    auto posted = plane->post("/v1/issues", std::move(payload), std::move(idempotency_key));
    if (!posted)
        return base::err(from_control_plane(posted.error()));
    return std::move(*posted);
}

JsonResult WiredServices::read_public_issue_wall(nlohmann::json query_json) {
    const auto query = issue_query_of(query_json);
    base::log::debug(kIssuesTarget, "问题墙读取 请求 mode={} issue_id={} limit={}",
                     query.issue_id ? "thread" : "search",
                     query.issue_id ? "Some(\"" + *query.issue_id + "\")" : std::string("None"), query.limit);
    auto plane = control_plane::ControlPlane::current(kIssueWallTimeout);
    if (!plane)
        return base::err(from_control_plane(plane.error()));
    const std::string path = issue_wall_path(query);
    base::log::debug(control_plane::kClientTarget, "控制面公开请求 method=GET path={}",
                     control_plane::log_path(path));
    // Uses the bare send instead of an authenticated call, with every optional part left out. The
    // tests see no Authorization header even while a session is set.
    auto reply = plane->send("GET", path, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    if (!reply)
        return base::err(from_control_plane(reply.error()));
    // send hands back a raw status and body, so turning a refusal into an error happens here. A
    // 200 reply with a whitespace-only body decodes to null.
    auto decoded = control_plane::decode_logged("GET", path, reply->status, reply->body);
    if (!decoded)
        return base::err(from_control_plane(decoded.error()));
    return std::move(*decoded);
}

JsonResult WiredServices::issue_wall_client_info() {
    static std::once_flag installed;
    // The reader must be installed before ClientInfo::current below asks for the system version.
    // The flag is static, so this happens once per process, whichever service object comes first.
    std::call_once(installed, [] { control_plane::issues::install_os_version_reader(reports::os_version); });
    std::string language;
    {
        auto conn = deps_.store->conn();
        language = store::settings::app_language(*conn);
    }
    const std::string locale = i18n::resolve_with_tag(language, i18n::system_language_tag());
    return control_plane::issues::ClientInfo::current(locale).to_json();
}

ServiceResult<bool> WiredServices::issue_wall_logged_in() {
    return control_plane::auth::account_state().logged_in;
}

}  // namespace tolm::services
