/*
 * Decides what the web view may load, run and send, and rewrites paths, policies, messages and
 * accelerator texts into the form their users need. URL checks rest on url_origin, which reduces a
 * URL to one comparable text. A request path becomes a key in asset_key_for_path, which served_key
 * looks up in the asset table and mime_type_for types by its ending. A message is judged on its
 * length by ipc_message_refusal and IpcInFlight::take before parse_ipc_message reads it. Only
 * IpcInFlight keeps changing state: counts shared with its places, under a mutex.
 */
#include "platform/shell/web_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"

namespace tolm::shell {

namespace {

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which UTF-8 bytes above 0x7f would be where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Taking unsigned char matters here too: as signed values, UTF-8 bytes above 0x7f would be less
// than 0x20 and count as control characters.
bool has_space_or_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
    // Comes before any splitting, because URL readers such as browsers drop tabs and line breaks
    // and could then see another host than the one read here.
    if (has_space_or_control(url))
        return std::nullopt;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const std::string scheme = lower(url.substr(0, colon));
    if (!std::all_of(scheme.begin(), scheme.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        }))
        return std::nullopt;
    // colon + 1 is at most the length, so substr cannot throw: "about:" yields an empty text and
    // is refused. A match also proves that colon + 3 below is in range.
    if (url.substr(colon + 1, 2) != "//")
        return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    // The backslash ends the authority as well, since browsers read it as a slash in http and
    // https URLs. With no such character, end is npos and substr takes the whole rest.
    const auto end = rest.find_first_of("/?#\\");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string host(authority);
    std::string port;
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    // A colon names a port only after the closing bracket of an IPv6 host. In "[::1]" the last
    // colon is at 2 and the bracket at 4, so there is no port; in "[::1]:8443" the colon at 5
    // starts one.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        host = std::string(authority.substr(0, port_colon));
        port = std::string(authority.substr(port_colon + 1));
        if (!std::all_of(port.begin(), port.end(),
                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    host = lower(host);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
        port.clear();
    return port.empty() ? fmt::format("{}://{}", scheme, host)
                        : fmt::format("{}://{}:{}", scheme, host, port);
}

// Compares whole origins, never prefixes, so a longer host that merely begins with "localhost"
// does not match. A URL without an origin is nobody's own page.
bool is_own_page(std::string_view url, const std::optional<std::string>& dev_url) {
    const auto origin = url_origin(url);
    if (!origin)
        return false;
    if (*origin == kAppOrigin)
        return true;
    if (dev_url) {
        // A dev_url that has no origin itself matches nothing.
        const auto dev = url_origin(*dev_url);
        return dev && *dev == *origin;
    }
    return false;
}

std::string asset_key_for_path(std::string_view path) {
    // The query goes first, so that a slash before it becomes the last character and is stripped
    // below: "/settings/?tab=1" gives "/settings". The loop stops at one character, which keeps
    // "/" itself for the entry test.
    const auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos)
        path = path.substr(0, cut);
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path == "/" || path == "index.html")
        return std::string(kEntryDocument);
    if (path.front() != '/')
        return "/" + std::string(path);
    return std::string(path);
}

// Returns a name from the table or the entry document, never the requested text as such, so a path
// like "/../etc/passwd" is only a key that is not found.
std::string served_key(const AssetSource& assets, std::string_view key) {
    for (const auto& [name, size] : assets.list()) {
        (void)size;
        if (name == key)
            return name;
    }
    return std::string(kEntryDocument);
}

// The dot is part of each ending, so the order of the table does not matter: "/a.mjs" does not end
// with ".js". The comparison is case-sensitive.
std::string_view mime_type_for(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},   {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},     {".map", "application/json"}, {".json", "application/json"},
        {".png", "image/png"},    {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
        {".woff2", "font/woff2"}, {".woff", "font/woff"},       {".txt", "text/plain"},
        {".jpg", "image/jpeg"},   {".jpeg", "image/jpeg"},      {".webp", "image/webp"},
    };
    for (const auto& [ext, type] : kTypes)
        if (ends_with(key, ext))
            return type;
    return "application/octet-stream";
}

// Splits the policy at ";", trims spaces, drops empty parts and joins the rest with "; ". Script
// digests are collected first, each with a leading space, so they can be appended as they stand;
// style digests are passed over.
std::string policy_with_digests(std::string_view policy, const std::vector<CspDigest>& digests) {
    std::string extra;
    for (const auto& d : digests)
        if (d.kind == CspDigest::Kind::Script)
            extra += " " + d.value;
    std::vector<std::string> directives;
    bool found = false;
    std::string_view rest = policy;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view part = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ')
            part.remove_suffix(1);
        if (part.empty())
            continue;
        std::string directive(part);
        // The space in the prefix keeps "script-src-elem" and "script-src-attr" from being taken
        // for script-src.
        if (directive == "script-src" || directive.rfind("script-src ", 0) == 0) {
            directive += extra;
            found = true;
        }
        directives.push_back(std::move(directive));
    }
    // A script-src directive replaces default-src for scripts, so one is added only when there are
    // digests to carry. Without them the policy keeps its meaning.
    if (!found && !extra.empty())
        directives.push_back("script-src 'self'" + extra);
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty())
            out += "; ";
        out += d;
    }
    return out;
}

std::optional<std::string> ipc_message_refusal(std::size_t units) {
    if (units <= kMaxIpcMessageUnits)
        return std::nullopt;
    return fmt::format("invalid IPC message: {} characters, more than the {} a message may hold", units,
                       kMaxIpcMessageUnits);
}

// Both numbers change together under the lock, and units stays at or below kMaxIpcInFlightUnits,
// which the subtraction in take relies on.
struct IpcInFlight::Counts {
    std::mutex lock;
    std::size_t messages = 0;
    std::size_t units = 0;
};

IpcInFlight::IpcInFlight() : counts_(std::make_shared<Counts>()) {}

// Leaves the other place without counts and with zero units, so its destructor gives nothing back
// and the message stays counted once.
IpcInFlight::Place::Place(Place&& other) noexcept
    : counts_(std::move(other.counts_)), units_(std::exchange(other.units_, 0)) {}

// The place held so far is given back before the new one is taken over. Without the self-check,
// moving a place onto itself would give it back while it is still in use.
IpcInFlight::Place& IpcInFlight::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        give_back();
        counts_ = std::move(other.counts_);
        units_ = std::exchange(other.units_, 0);
    }
    return *this;
}

IpcInFlight::Place::~Place() {
    give_back();
}

void IpcInFlight::Place::give_back() {
    // A default-made or moved-from place has no counts, so dropping it changes nothing.
    if (!counts_)
        return;
    std::lock_guard lock(counts_->lock);
    --counts_->messages;
    counts_->units -= units_;
    counts_.reset();
    units_ = 0;
}

// Test and increment happen under one lock, so two threads cannot both get the last place.
base::Result<IpcInFlight::Place, std::string> IpcInFlight::take(std::size_t units) {
    std::lock_guard lock(counts_->lock);
    // Subtracting from the limit avoids the overflow that counts_->units + units could have with a
    // huge length. With three of the longest messages held, 16777216 - 12582912 leaves 4194304,
    // just enough for a fourth.
    if (counts_->messages >= kMaxIpcInFlight || units > kMaxIpcInFlightUnits - counts_->units)
        return base::err(fmt::format(
            "invalid IPC message: {} messages of {} characters wait for their answers already; the page may "
            "have at most {} messages or {} characters waiting",
            counts_->messages, counts_->units, kMaxIpcInFlight, kMaxIpcInFlightUnits));
    ++counts_->messages;
    counts_->units += units;
    return Place(counts_, units);
}

std::size_t IpcInFlight::messages() const {
    std::lock_guard lock(counts_->lock);
    return counts_->messages;
}

std::size_t IpcInFlight::units() const {
    std::lock_guard lock(counts_->lock);
    return counts_->units;
}

base::Result<IpcMessage, std::string> parse_ipc_message(std::string_view text) {
    // The page is not trusted with the main thread's stack: nesting is bounded while the text is read, before
    // anything walks or copies the value. A text cut inside a surrogate pair (an emoji sliced by the page)
    // reads with U+FFFD in place of the lost half, as the page's own encoder writes it, rather than making
    // the whole message unreadable.
    base::JsonParseOptions options;
    options.duplicates = base::DuplicateKeys::LastWins;
    options.lone_surrogates = base::LoneSurrogates::Replace;
    options.max_depth = kMaxIpcDepth;
    options.max_values = kMaxIpcValues;
    // Declared outside the block below because text may become a view into it and is read after
    // the block ends.
    std::string repaired;
    if (!base::utf8::is_valid(text)) {
        repaired = base::utf8::lossy(text);
        text = repaired;
    }
    auto parsed = base::parse_json(text, options);
    if (!parsed)
        return base::err("invalid IPC message: " + parsed.error().to_string());
    if (!parsed->is_object())
        return base::err(std::string("invalid IPC message"));
    const auto cmd = parsed->find("cmd");
    if (cmd == parsed->end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
        return base::err(std::string("invalid IPC message: no command"));
    IpcMessage message;
    // Moving empties only this string inside the parsed value; the lookup of "args" that follows
    // is not affected.
    message.cmd = std::move(cmd->get_ref<std::string&>());
    const auto args = parsed->find("args");
    // Missing or null arguments leave the empty object IpcMessage starts with, so args is an
    // object in every message returned.
    if (args != parsed->end() && !args->is_null()) {
        if (!args->is_object())
            return base::err(std::string("invalid IPC message: arguments must be an object"));
        message.args = std::move(*args);
    }
    return message;
}

std::string ipc_reply(bool ok, const nlohmann::json& value) {
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = value;
    // -1 writes the reply on one line. The replace handler puts U+FFFD for invalid UTF-8, where
    // the default handler would throw.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool url_in_scope(std::string_view url, const ScopeRecord& scope) {
    if (url.empty() || has_space_or_control(url))
        return false;
    // An entry that is not an object, or has no text under "url", matches nothing in either list.
    // An empty allow list therefore opens nothing.
    auto matches = [&](const std::vector<nlohmann::json>& values) {
        return std::any_of(values.begin(), values.end(), [&](const nlohmann::json& v) {
            if (!v.is_object())
                return false;
            const auto glob = v.find("url");
            return glob != v.end() && glob->is_string() &&
                   glob_match(glob->get_ref<const std::string&>(), url);
        });
    };
    return matches(scope.allow) && !matches(scope.deny);
}

std::string not_allowed_to_open_text(std::string_view url) {
    return fmt::format("Not allowed to open url {}", url);
}

// Reads parts from left to right, collecting modifiers in the order written until one key is
// found, which must come last. Modifiers alone give nothing.
std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
    std::string modifiers;
    std::string key;
    std::string_view rest = accelerator;
    while (!rest.empty()) {
        const auto plus = rest.find('+');
        // A trailing "+" names the plus key itself ("Ctrl++").
        std::string_view part = plus == std::string_view::npos ? rest : rest.substr(0, plus == 0 ? 1 : plus);
        // Skips the part and the "+" after it. For "Ctrl++" the second round has rest "+" and part
        // "+", so size + 1 is 2 and min holds it to 1; substr would throw beyond the end.
        rest = plus == std::string_view::npos ? std::string_view{}
                                              : rest.substr(std::min(rest.size(), part.size() + 1));
        const std::string word = lower(part);
        if (!key.empty())
            return std::nullopt;  // a key was already named: more parts after it do not read
        if (word == "cmdorctrl" || word == "commandorcontrol" || word == "cmd" || word == "command" ||
            word == "ctrl" || word == "control") {
            modifiers += "<Primary>";
        } else if (word == "shift") {
            modifiers += "<Shift>";
        } else if (word == "alt" || word == "option") {
            modifiers += "<Alt>";
        } else if (word == "super" || word == "meta") {
            modifiers += "<Super>";
        } else if (part.size() == 1) {
            key = lower(part);
        } else if (!part.empty()) {
            key = std::string(part);  // a named key: F4, Delete, Escape
        } else {
            return std::nullopt;
        }
    }
    if (key.empty())
        return std::nullopt;
    return modifiers + key;
}

DrawingChoice choose_drawing(std::optional<std::string_view> setting,
                             const std::optional<std::vector<std::string>>& gl_devices) {
    if (setting && lower(*setting) == "always")
        return {true, "TOLM_HARDWARE_ACCELERATION=always"};
    if (setting && lower(*setting) == "never")
        return {false, "TOLM_HARDWARE_ACCELERATION=never"};
    // Must come before the all_of below, which holds for an empty list and would report a software
    // rasterizer.
    if (!gl_devices || gl_devices->empty())
        return {true, "the GL devices could not be listed"};
    const auto software = [](const std::string& extensions) {
        // Splitting at white space compares whole words, so a longer extension name that contains
        // the marker does not count.
        std::istringstream words(extensions);
        for (std::string word; words >> word;)
            if (word == kSoftwareDeviceExtension)
                return true;
        return false;
    };
    if (std::all_of(gl_devices->begin(), gl_devices->end(), software))
        return {false, "the only GL is a software rasterizer"};
    return {true, "a GPU is present"};
}

}  // namespace tolm::shell
