#include "src/control_plane/mobile.hpp"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/exchange.hpp"
#include "src/store/db.hpp"
#include "src/store/servers.hpp"

namespace tolm::control_plane::mobile {

namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kTokenTimeout{10'000};
constexpr std::chrono::milliseconds kProfileTimeout{20'000};
constexpr int kQuietZone = 4;
constexpr int kMinImagePixels = 640;

struct ClientRow {
    std::string_view key;
    std::string_view platform;
    std::string_view url;
};

constexpr std::array<ClientRow, 6> kClients{{
    {"singbox", "ios", "https://apps.apple.com/app/sing-box-vt/id6673731168"},
    {"singbox", "android", "https://github.com/SagerNet/sing-box/releases/latest"},
    {"shadowrocket", "ios", "https://apps.apple.com/us/app/shadowrocket/id932747118"},
    {"cmfa", "android", "https://github.com/MetaCubeX/ClashMetaForAndroid/releases/latest"},
    {"hiddify", "ios", "https://apps.apple.com/us/app/hiddify-proxy-vpn/id6596777532"},
    {"hiddify", "android",
     "https://github.com/hiddify/hiddify-app/releases/latest/download/Hiddify-Android-universal.apk"},
}};

// Every row belongs to an app of the public list, and every app of the list has a row.
constexpr bool rows_match_apps() {
    for (const auto& row : kClients)
        if (std::find(kClientApps.begin(), kClientApps.end(), row.key) == kClientApps.end())
            return false;
    for (std::string_view app : kClientApps)
        if (std::none_of(kClients.begin(), kClients.end(),
                         [app](const ClientRow& row) { return row.key == app; }))
            return false;
    return true;
}
static_assert(rows_match_apps());

struct FormatRow {
    std::string_view format;
    std::string_view path;
};

constexpr std::array<FormatRow, 4> kFormats{{
    {"singbox", "/v1/mobile/profile"},
    {"clash", "/v1/mobile/profile/clash"},
    {"ss", "/v1/mobile/profile/ss"},
    {"shadowrocket", "/v1/mobile/profile/shadowrocket"},
}};

CpError qr_failed() {
    return CpError::make("INTERNAL", "二维码暂时生成不了", false, json{{"reason", "qr_encode_failed"}});
}

bool url_safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Failed token and profile exchanges are warned about and leave the reachability record alone.
CpError transport_failure(std::string_view method, std::string_view path,
                          const detail::ExchangeFailure& failure) {
    return detail::failed_exchange(failure, method, path, {.op = "mobile"});
}

bool has_reason(const CpError& error, std::string_view reason) {
    return error.reason() == reason;
}

// Steps shared by the export page and the profile download: the sign-in, the ready servers and the origin.
struct Gate {
    ExportState state = ExportState::Ok;
    std::uint32_t node_count = 0;
    std::optional<ProfileOrigin> origin;
};

CpResult<Gate> open_gate() {
    Gate gate;
    const bool logged_in = auth::account_state().logged_in;
    gate.node_count = ready_server_count();
    if (!logged_in) {
        gate.state = ExportState::LoginRequired;
        return gate;
    }
    if (gate.node_count == 0) {
        gate.state = ExportState::NoReadyServer;
        return gate;
    }
    auto origin = ProfileOrigin::parse(base_url());
    if (!origin)
        return base::err(std::move(origin.error()));
    gate.origin = std::move(*origin);
    return gate;
}

// The token, or the login_required state the token endpoint answered with.
CpResult<std::optional<ExportToken>> token_or_login(bool rotate) {
    auto token = fetch_token(rotate);
    if (token)
        return std::optional(std::move(*token));
    if (token.error().code == "PRECONDITION_FAILED" && has_reason(token.error(), "login_required"))
        return std::optional<ExportToken>();
    return base::err(std::move(token.error()));
}

}  // namespace

std::string_view state_text(ExportState state) {
    switch (state) {
        case ExportState::Ok:
            return "ok";
        case ExportState::LoginRequired:
            return "login_required";
        case ExportState::NoReadyServer:
            return "no_ready_server";
    }
    return "ok";
}

CpError insecure_origin() {
    return CpError::make("PRECONDITION_FAILED", "导出链接的服务器地址不安全", false,
                         json{{"reason", "insecure_profile_origin"}});
}

CpError token_corrupt() {
    return CpError::make("INTERNAL", "导出令牌不可用，请重新生成", false,
                         json{{"reason", "mobile_token_corrupt"}});
}

bool is_export_token(std::string_view token) {
    constexpr std::string_view prefix = TOLM_EXPORT_TOKEN_PREFIX;
    if (token.size() != prefix.size() + 43 || !token.starts_with(prefix))
        return false;
    for (char c : token.substr(prefix.size()))
        if (!url_safe_char(c))
            return false;
    return true;
}

CpResult<ProfileOrigin> ProfileOrigin::parse(std::string_view text) {
    auto url = base::parse_url(base::utf8::trim(text));
    if (!url || base::utf8::to_ascii_lower(url->scheme) != "https" || url->host.empty())
        return base::err(insecure_origin());
    std::string host = base::utf8::to_ascii_lower(url->host);
    while (!host.empty() && host.back() == '.')
        host.pop_back();
    constexpr std::string_view blocked = TOLM_BLOCKED_PROFILE_DOMAIN;
    if (host == blocked || host.ends_with("." + std::string(blocked)))
        return base::err(insecure_origin());
    return ProfileOrigin(std::move(*url));
}

std::string ProfileOrigin::link(std::string_view path, std::string_view userinfo) const {
    std::string_view base_path = url_.path;
    while (!base_path.empty() && base_path.back() == '/')
        base_path.remove_suffix(1);
    std::string out = "https://";
    out += userinfo;
    out += url_.host;
    if (url_.port && *url_.port != 443)
        out += ":" + std::to_string(*url_.port);
    out += base_path;
    out += path;
    return out;
}

CpResult<std::string> ProfileOrigin::profile_url(std::string_view path, std::string_view token) const {
    return link(path, "tolm:" + base::percent_encode(token) + "@");
}

CpResult<std::string> ProfileOrigin::endpoint(std::string_view path) const {
    return link(path, "");
}

std::string scheme_url(std::string_view profile_url) {
    return "sing-box://import-remote-profile?url=" + base::form_urlencode(profile_url) + "#Tolm";
}

CpResult<std::string> qr_svg(std::string_view text) {
    const std::string owned(text);
    // Text with a NUL byte cannot go through the string form; the byte form encodes it whole.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        owned.find('\0') == std::string::npos
            ? QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
            : QRcode_encodeData(static_cast<int>(owned.size()),
                                reinterpret_cast<const unsigned char*>(owned.data()), 0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code)
        return base::err(qr_failed());
    const int n = code->width;
    const int unit = std::max(1, (kMinImagePixels + n + 2 * kQuietZone - 1) / (n + 2 * kQuietZone));
    const int side = (n + 2 * kQuietZone) * unit;
    std::string svg = fmt::format(
        R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
        R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
        side);
    // One rectangle per run of dark modules in a row keeps the image small.
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n;) {
            if ((code->data[y * n + x] & 1) == 0) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < n && (code->data[y * n + x] & 1) != 0)
                ++x;
            fmt::format_to(std::back_inserter(svg), "M{} {}h{}v{}h-{}z", (start + kQuietZone) * unit,
                           (y + kQuietZone) * unit, (x - start) * unit, unit, (x - start) * unit);
        }
    }
    svg += R"("/></svg>)";
    return svg;
}

CpResult<std::string> qr_data_url(std::string_view text) {
    auto svg = qr_svg(text);
    if (!svg)
        return base::err(std::move(svg.error()));
    return "data:image/svg+xml;base64," + base::base64::encode(*svg);
}

CpResult<std::vector<MobileExportFormat>> build_formats(const ProfileOrigin& origin, std::string_view token) {
    std::vector<MobileExportFormat> out;
    for (const auto& row : kFormats) {
        auto url = origin.profile_url(row.path, token);
        if (!url)
            return base::err(std::move(url.error()));
        out.push_back(MobileExportFormat{std::string(row.format), std::move(*url), {}});
    }
    for (auto& entry : out) {
        // The sing-box app imports through its own link; the others take the profile link itself.
        auto qr = qr_data_url(entry.format == "singbox" ? scheme_url(entry.url) : entry.url);
        if (!qr)
            return base::err(std::move(qr.error()));
        entry.qr_data_url = std::move(*qr);
    }
    return out;
}

CpResult<void> check_client_app(std::string_view client) {
    if (std::find(kClientApps.begin(), kClientApps.end(), client) != kClientApps.end())
        return {};
    return base::err(CpError::make("INVALID_ARGUMENT", "client 只能是 singbox、hiddify、cmfa 或 shadowrocket",
                                   false, json{{"reason", "unknown_client"}}));
}

CpResult<std::vector<MobileClientQr>> clients_qr(std::string_view client) {
    if (auto known = check_client_app(client); !known)
        return base::err(std::move(known).error());
    std::vector<MobileClientQr> out;
    for (const auto& row : kClients) {
        if (row.key != client)
            continue;
        auto qr = qr_data_url(row.url);
        if (!qr)
            return base::err(std::move(qr.error()));
        out.push_back(MobileClientQr{std::string(row.platform), std::string(row.url), std::move(*qr)});
    }
    return out;
}

CpError error_from_body(std::uint16_t status, std::string_view body) {
    CpError error = from_response(status, body);
    if (error.code != "INTERNAL")
        return error;
    auto parsed = base::parse_json(body);
    if (!parsed || !parsed->is_object())
        return error;
    const auto details = parsed->find("details");
    if (details == parsed->end() || !details->is_object())
        return error;
    const auto reason = details->find("reason");
    if (reason == details->end() || !reason->is_string())
        return error;
    return std::move(error).with_reason(reason->get<std::string>());
}

CpResult<json> decode_token(std::string_view path, std::uint16_t status, std::string_view body) {
    if (status < 200 || status > 299) {
        CpError error = error_from_body(status, body);
        base::log::warn(
            kTarget,
            "控制面请求失败 op=mobile method=POST path={} kind=status status={} reason={} retryable={}",
            log_path(path), status, error.reason().value_or("-"), error.retryable);
        return base::err(std::move(error));
    }
    if (base::utf8::trim(body).empty())
        return json();
    auto parsed = base::parse_json(body);
    if (!parsed)
        return base::err(CpError::invalid_response("控制面响应格式不正确"));
    return std::move(*parsed);
}

std::uint32_t ready_server_count() {
    auto store = store::GLOBAL.get();
    if (!store)
        return 0;
    auto conn = store->conn();
    auto counted = store::servers::ready_count(*conn);
    if (!counted || *counted < 0)
        return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*counted, 0xFFFF'FFFF));
}

CpResult<CpReply> send_token(const base::HttpClient& client, const std::string& base, std::string_view path,
                             const std::string& access_token) {
    base::HttpRequest request;
    request.method = "POST";
    request.url = join_url(base, path);
    request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
    auto reply = detail::exchange(client, std::move(request), {});
    if (!reply)
        return base::err(transport_failure("POST", path, reply.error()));
    base::log::debug(kTarget, "手机端导出：令牌端点响应 path={} status={}", log_path(path), reply->status);
    return std::move(*reply);
}

CpResult<ExportToken> fetch_token(bool rotate) {
    const std::string path = rotate ? "/v1/mobile/token/rotate" : "/v1/mobile/token";
    const std::string base = base_url();
    auto client = http_client(kTokenTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    auto access = auth::ensure_access(base, *client, std::nullopt);
    if (!access)
        return base::err(std::move(access.error()));
    auto reply = send_token(*client, base, path, *access);
    if (!reply)
        return base::err(std::move(reply.error()));
    if (reply->status == 401) {
        base::log::debug(kTarget, "手机端导出：令牌端点收到 401，刷新后重试一次 path={}", log_path(path));
        auto renewed = auth::ensure_access(base, *client, *access);
        if (!renewed)
            return base::err(std::move(renewed.error()));
        reply = send_token(*client, base, path, *renewed);
        if (!reply)
            return base::err(std::move(reply.error()));
    }
    auto value = decode_token(path, reply->status, reply->body);
    if (!value)
        return base::err(std::move(value.error()));
    const auto token = value->is_object() ? value->find("token") : value->end();
    if (!value->is_object() || token == value->end() || !token->is_string())
        return base::err(CpError::invalid_response("导出令牌响应缺少 token"));
    if (!is_export_token(token->get_ref<const std::string&>()))
        return base::err(token_corrupt());
    const auto created = value->find("created_at");
    if (created == value->end() || !created->is_number_integer() ||
        (created->is_number_unsigned() && created->get<std::uint64_t>() > 0x7FFF'FFFF'FFFF'FFFFull))
        return base::err(CpError::invalid_response("导出令牌响应缺少 created_at"));
    return ExportToken{token->get<std::string>(), created->get<std::int64_t>()};
}

json MobileExportData::to_json() const {
    json out{{"state", state_text(state)}};
    if (state != ExportState::Ok)
        return out;
    json list = json::array();
    for (const auto& f : formats)
        list.push_back(json{{"format", f.format}, {"url", f.url}, {"qr_data_url", f.qr_data_url}});
    out["formats"] = std::move(list);
    out["node_count"] = node_count;
    out["created_at"] = created_at;
    return out;
}

CpResult<MobileExportData> export_page(bool rotate) {
    auto gate = open_gate();
    if (!gate)
        return base::err(std::move(gate.error()));
    MobileExportData page;
    page.state = gate->state;
    if (!gate->origin)
        return page;
    auto token = token_or_login(rotate);
    if (!token)
        return base::err(std::move(token.error()));
    if (!*token) {
        page.state = ExportState::LoginRequired;
        return page;
    }
    auto formats = build_formats(*gate->origin, (*token)->token);
    if (!formats)
        return base::err(std::move(formats.error()));
    base::log::debug(kTarget, "手机端导出：rotate={} node_count={}", rotate, gate->node_count);
    page.formats = std::move(*formats);
    page.node_count = gate->node_count;
    page.created_at = (*token)->created_at;
    return page;
}

CpResult<ProfileDocument> profile_document() {
    auto gate = open_gate();
    if (!gate)
        return base::err(std::move(gate.error()));
    ProfileDocument document{gate->state, {}, gate->node_count};
    if (!gate->origin)
        return document;
    auto token = token_or_login(false);
    if (!token)
        return base::err(std::move(token.error()));
    if (!*token) {
        document.state = ExportState::LoginRequired;
        return document;
    }
    auto url = gate->origin->endpoint(kProfilePath);
    if (!url)
        return base::err(std::move(url.error()));
    auto client = http_client(kProfileTimeout);
    if (!client)
        return base::err(std::move(client.error()));
    base::HttpRequest request;
    request.url = std::move(*url);
    request.headers = {{"Authorization", "Basic " + base::base64::encode("tolm:" + (*token)->token)},
                       {"Accept", "application/json"}};
    auto reply = detail::exchange(*client, std::move(request), {});
    if (!reply)
        return base::err(transport_failure("GET", kProfilePath, reply.error()));
    base::log::debug(kTarget, "手机端导出：配置文件响应 status={}", reply->status);
    if (reply->status < 200 || reply->status > 299)
        return base::err(error_from_body(reply->status, reply->body));
    auto parsed = base::parse_json(reply->body);
    if (!parsed)
        return base::err(CpError::invalid_response("导出配置不是合法的 JSON"));
    const auto outbounds = parsed->is_object() ? parsed->find("outbounds") : parsed->end();
    if (!parsed->is_object() || outbounds == parsed->end() || !outbounds->is_array())
        return base::err(CpError::invalid_response("导出配置不是合法的 sing-box 配置"));
    document.text = std::move(reply->body);
    return document;
}

}  // namespace tolm::control_plane::mobile
