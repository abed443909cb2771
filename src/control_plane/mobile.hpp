// Export of the user's own servers to other devices: the control plane serves them as profiles in four
// formats at links guarded by the account's export token, which is asked for on every export and never kept
// or logged here. This module checks the profile origin, builds the four links with their QR images (level
// M, drawn as our own SVG), the download QR codes of the supported phone apps, reads the token endpoint and
// fetches the sing-box profile itself for the save command.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "src/control_plane/client.hpp"

namespace tolm::control_plane::mobile {

inline constexpr const char* kTarget = "tolm_lib::control_plane::mobile";
inline constexpr std::string_view kProfilePath = "/v1/mobile/profile";

// The origin the profiles are served under: https, with a host, not on the blocked hosting domain.
class ProfileOrigin {
  public:
    // Trimmed and parsed as an absolute URL; insecure_origin otherwise.
    static CpResult<ProfileOrigin> parse(std::string_view text);
    // The origin's path without its trailing "/" followed by `path`, no query or fragment, user "tolm" and
    // the export token as password.
    CpResult<std::string> profile_url(std::string_view path, std::string_view token) const;
    // The same link without user information.
    CpResult<std::string> endpoint(std::string_view path) const;

  private:
    ProfileOrigin(base::Url url) : url_(std::move(url)) {}
    std::string link(std::string_view path, std::string_view userinfo) const;
    base::Url url_;
};

// "PRECONDITION_FAILED" "导出链接的服务器地址不安全" (insecure_profile_origin).
CpError insecure_origin();
// "INTERNAL" "导出令牌不可用，请重新生成" (mobile_token_corrupt).
CpError token_corrupt();
// 46 characters: the service's three-character prefix, then 43 of the URL-safe base64 alphabet.
bool is_export_token(std::string_view token);

// "sing-box://import-remote-profile?url={form-encoded link}#Tolm".
std::string scheme_url(std::string_view profile_url);
// The SVG image (640 pixels at least, quiet zone of 4 modules) of the text's QR code at level M, as a base64
// data URL; "INTERNAL" "二维码暂时生成不了" (qr_encode_failed) when the text does not fit.
CpResult<std::string> qr_data_url(std::string_view text);
// The SVG text itself.
CpResult<std::string> qr_svg(std::string_view text);

struct MobileExportFormat {
    std::string format;  // "singbox", "clash", "ss" or "shadowrocket"
    std::string url;
    std::string qr_data_url;
};
// The four formats in that order; the singbox entry's QR code holds the import link of its URL.
CpResult<std::vector<MobileExportFormat>> build_formats(const ProfileOrigin& origin, std::string_view token);

struct MobileClientQr {
    std::string platform;  // "ios" or "android"
    std::string url;
    std::string qr_data_url;
};
// The client apps whose downloads the export page offers.
inline constexpr std::array<std::string_view, 4> kClientApps{"singbox", "shadowrocket", "cmfa", "hiddify"};
// Nothing for a word of kClientApps (exact text), else "INVALID_ARGUMENT" (unknown_client).
CpResult<void> check_client_app(std::string_view client);
// The download entries of one client app, in table order; refused as check_client_app says.
CpResult<std::vector<MobileClientQr>> clients_qr(std::string_view client);

// A reply of the export endpoints outside 2xx: from_response, keeping the body's own reason for "INTERNAL".
CpError error_from_body(std::uint16_t status, std::string_view body);
// The token endpoint's reply as JSON (2xx; empty: null) or its error, logged.
CpResult<nlohmann::json> decode_token(std::string_view path, std::uint16_t status, std::string_view body);
// The user's own servers ready to serve (state "active" or "healthy" with a node); 0 without a store.
std::uint32_t ready_server_count();

// One POST to the token endpoint under the access token; any status is an answer.
CpResult<CpReply> send_token(const base::HttpClient& client, const std::string& base, std::string_view path,
                             const std::string& access_token);

struct ExportToken {
    std::string token;
    std::int64_t created_at = 0;
};
// The account's current export token ("/v1/mobile/token"), or a new one ("/v1/mobile/token/rotate").
CpResult<ExportToken> fetch_token(bool rotate);

enum class ExportState { Ok, LoginRequired, NoReadyServer };

struct MobileExportData {
    ExportState state = ExportState::Ok;
    std::vector<MobileExportFormat> formats;
    std::uint32_t node_count = 0;
    std::int64_t created_at = 0;

    // {"state", "formats", "node_count", "created_at"} for "ok", {"state"} otherwise.
    nlohmann::json to_json() const;
};
// The export page: nothing is asked of the control plane without an e-mail sign-in or a ready server.
CpResult<MobileExportData> export_page(bool rotate);

struct ProfileDocument {
    ExportState state = ExportState::Ok;
    std::string text;  // the body exactly as received
    std::uint32_t node_count = 0;
};
// The sing-box profile as the save command writes it.
CpResult<ProfileDocument> profile_document();

// "ok", "login_required" or "no_ready_server".
std::string_view state_text(ExportState state);

}  // namespace tolm::control_plane::mobile
