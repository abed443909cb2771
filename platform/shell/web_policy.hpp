// The rules the shell's web view follows, as pure functions: which origins the page may come from and talk
// from, how request paths map to asset keys and content types, the content-security policy sent with a
// document, the messages of the page's command channel and their replies, the opener's URL scope, and
// accelerator texts, how the view draws. No GTK here, so that the rules are tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/shell/context.hpp"

namespace tolm::shell {

inline constexpr std::string_view kAppScheme = "tolm";
inline constexpr std::string_view kAppOrigin = "tolm://localhost";
inline constexpr std::string_view kAppPageUrl = "tolm://localhost/";
inline constexpr std::string_view kEntryDocument = "/index.html";

// "scheme://host[:port]" of an absolute URL, scheme and host lower-cased, a default port (80, 443) dropped;
// nothing for anything else (no authority, user information, an empty host).
std::optional<std::string> url_origin(std::string_view url);

// Whether a page at `url` is the program's own: the app origin, or in development the origin of `dev_url`.
bool is_own_page(std::string_view url, const std::optional<std::string>& dev_url);

// The asset key a request path of the app scheme reads: "" and "/" read the entry document, a trailing "/"
// is ignored, and the query and fragment are not part of it.
std::string asset_key_for_path(std::string_view path);
// The key to serve: the key itself when the table has it, else the entry document (the page owns its routes).
std::string served_key(const AssetSource& assets, std::string_view key);
// By extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view key);
// The policy with the digests added to its script-src directive (which is created when missing).
std::string policy_with_digests(std::string_view policy, const std::vector<CspDigest>& digests);

// A message of the page's command channel: {"cmd": text, "args": object (optional)}. Arrays and objects
// nest at most kMaxIpcDepth deep (the message object itself counts as one) and a message holds at most
// kMaxIpcValues values; a deeper or fuller message is refused as it is read, before anything walks it. Lone
// surrogate escapes read as U+FFFD, invalid UTF-8 likewise.
inline constexpr std::uint32_t kMaxIpcDepth = 64;
inline constexpr std::uint32_t kMaxIpcValues = 100'000;
// A message is text of at most this many UTF-16 code units (the length the page's script sees): the largest
// argument a command takes is an imported text, a few MiB at most. A longer one is refused before it is
// copied out of the page's value.
inline constexpr std::size_t kMaxIpcMessageUnits = std::size_t{4} << 20;
// Why a message of `units` code units is not read; nothing when it may be.
std::optional<std::string> ipc_message_refusal(std::size_t units);

// What the page may have sent that is not answered yet: at most kMaxIpcInFlight messages, of at most
// kMaxIpcInFlightUnits code units together (four of the longest). A message beyond either is refused as it
// arrives, before it is copied out of the page's value: the window's thread reads messages one after
// another, and a page that posts without waiting for their answers must not pile them up in the program.
inline constexpr std::size_t kMaxIpcInFlight = 512;
inline constexpr std::size_t kMaxIpcInFlightUnits = 4 * kMaxIpcMessageUnits;
class IpcInFlight {
    struct Counts;

  public:
    // A message's place among those in flight, given back when it is dropped (its answer given, or the
    // message gone unanswered). Any thread.
    class Place {
      public:
        Place() = default;
        Place(Place&& other) noexcept;
        Place& operator=(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        ~Place();

      private:
        friend class IpcInFlight;
        Place(std::shared_ptr<Counts> counts, std::size_t units)
            : counts_(std::move(counts)), units_(units) {}
        void give_back();
        std::shared_ptr<Counts> counts_;
        std::size_t units_ = 0;
    };

    IpcInFlight();
    // A place for a message of `units` code units, or why it gets none.
    base::Result<Place, std::string> take(std::size_t units);
    std::size_t messages() const;
    std::size_t units() const;

  private:
    std::shared_ptr<Counts> counts_;
};
struct IpcMessage {
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
};
base::Result<IpcMessage, std::string> parse_ipc_message(std::string_view text);
// The reply the page's script unpacks: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
std::string ipc_reply(bool ok, const nlohmann::json& value);

// Whether the opener may open `url` under `scope`: it matches a {"url": glob} of the allow list and none of
// the deny list. Texts with white space or control characters never match.
bool url_in_scope(std::string_view url, const ScopeRecord& scope);
// "Not allowed to open url {}".
std::string not_allowed_to_open_text(std::string_view url);

// "CmdOrCtrl+Q" -> "<Primary>q", "Shift+Alt+F4" -> "<Shift><Alt>F4"; nothing when it does not read.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

// How the web view draws. WebKit's GPU path on a software rasterizer (a machine without a GPU driver, a
// virtual display) crashes the page's process now and then and costs more CPU than drawing on the CPU.
// `setting` is the variable TOLM_HARDWARE_ACCELERATION: "always" or "never" force the choice; anything
// else, or none, lets the machine decide. `gl_devices` holds the extension list of each EGL device the
// machine has (none when they cannot be listed): acceleration stays on unless every device is a software
// one.
struct DrawingChoice {
    bool accelerated = true;
    std::string why;
};
inline constexpr std::string_view kSoftwareDeviceExtension = "EGL_MESA_device_software";
DrawingChoice choose_drawing(std::optional<std::string_view> setting,
                             const std::optional<std::vector<std::string>>& gl_devices);

}  // namespace tolm::shell
