/*
 * Answers the shell's commands, and spends most of its code on deciding whether an external link
 * may open. For that, canonical_url normalises the text, external_url_allowed compares the result
 * with the caller's spelling, reachable_page works out where the path can really lead, and that
 * page is matched against allow_list. The language commands read or write the stored choice and
 * answer through one shared helper. Opening the log folder chains latest_log_file and
 * reveal_in_file_manager. Failures are logged where the system or a store write is at fault, and
 * come back as error values.
 */
#include "src/app_commands/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "base/log.hpp"
#include "base/percent.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "platform/shell/opener.hpp"
#include "src/i18n/i18n.hpp"
#include "src/runtime/data_dir.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

#ifndef TOLM_DEEPSEEK_PLATFORM_ORIGIN
// Must be given without a closing slash, since allow_list appends one.
#define TOLM_DEEPSEEK_PLATFORM_ORIGIN "https://platform.deepseek.com"
#endif
#ifndef TOLM_EXTERNAL_URL_ALLOW_LIST
// Further URL prefixes joined by '|'. They are compared byte by byte with a canonical URL, so
// scheme and host belong in lower case and a default port must be left out.
#define TOLM_EXTERNAL_URL_ALLOW_LIST ""
#endif

namespace tolm::app_commands::commands {

namespace fs = std::filesystem;

std::optional<fs::path> latest_log_file(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::nullopt;
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    // The error_code overloads keep the scan from throwing. If advancing fails, the scan ends and
    // the newest file found so far is still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        // Kept apart from ec, so a file that vanishes between being listed and being examined is
        // skipped without ending the scan.
        std::error_code entry_ec;
        if (!fs::is_regular_file(it->path(), entry_ec) || entry_ec)
            continue;
        const auto when = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec)
            continue;
        // newest_time means nothing until newest is set, so !newest has to be tested first.
        if (!newest || when >= newest_time) {
            newest = it->path();
            newest_time = when;
        }
    }
    return newest;
}

base::Result<void, std::string> reveal_in_file_manager(const fs::path& path) {
    auto ran = base::run_system_command("open", {"-R", path.string()}, std::chrono::minutes(2));
    if (!ran)
        return base::err(fmt::format("启动文件管理器失败：{}", ran.error().message()));
    if (!ran->status.success())
        return base::err(fmt::format("文件管理器返回 {}", ran->status.text()));
    return {};
}

std::string_view deepseek_platform_origin() {
    return TOLM_DEEPSEEK_PLATFORM_ORIGIN;
}

namespace {

std::vector<std::string> allow_list() {
    std::string vendor(deepseek_platform_origin());
    // With the slash the entry covers the whole host name: a longer host that merely begins with
    // the vendor's does not match.
    vendor += '/';
    std::vector<std::string> entries;
    entries.push_back(std::move(vendor));
    const std::string_view listed = TOLM_EXTERNAL_URL_ALLOW_LIST;
    std::size_t start = 0;
    while (start < listed.size()) {
        const auto bar = listed.find('|', start);
        const auto entry =
            listed.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        // Empty pieces, as in "a||b", are dropped: an empty entry would be a prefix of every page,
        // and external_url_allowed calls back() on each entry.
        if (!entry.empty())
            entries.emplace_back(entry);
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    return entries;
}

// The canonical form of an absolute http(s) URL as a browser writes it: scheme and host in lower case, no
// default port, "/" for an empty path. Nothing for what a browser would rewrite in other ways (user
// information, dot segments, characters it would escape) or does not read.
std::optional<std::string> canonical_url(std::string_view url) {
    // The bytes are read as unsigned so that those from 0x80 up count as large, not negative.
    // Non-ASCII text is thus refused here, and the steps below can work byte by byte.
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
            c == '}' || c == '|' || c == '^')
            return std::nullopt;
    const auto colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    const std::string scheme = base::utf8::to_ascii_lower(url.substr(0, colon));
    if (scheme != "https" && scheme != "http")
        return std::nullopt;
    const std::string_view rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // An authority with ']' (an IPv6 literal) is not split at a colon; it stays whole as the host
    // and is refused below, because brackets are not among the host characters.
    if (const auto c = authority.rfind(':');
        c != std::string_view::npos && authority.find(']') == std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        if (!std::all_of(port.begin(), port.end(),
                         [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }))
            return std::nullopt;
        // Leading zeros go before the default port is compared: "0443" becomes "443" and is
        // dropped for https, while a lone "0" stays.
        while (port.size() > 1 && port.front() == '0')
            port.remove_prefix(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.';
        }))
        return std::nullopt;
    const std::string_view path = tail.substr(0, tail.find_first_of("?#"));
    // Only dot segments written plainly are caught here; encoded ones such as "%2e%2e" pass and
    // are resolved by reachable_page.
    for (std::string_view dot : {"/./", "/../"})
        if (path.find(dot) != std::string_view::npos)
            return std::nullopt;
    if (path == "/." || path == "/.." || (path.size() >= 2 && path.substr(path.size() - 2) == "/.") ||
        (path.size() >= 3 && path.substr(path.size() - 3) == "/.."))
        return std::nullopt;
    std::string out = scheme + "://" + base::utf8::to_ascii_lower(host);
    const bool default_port =
        port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
    if (!default_port)
        out += ":" + std::string(port);
    // A tail of "?q" becomes "/?q". reachable_page relies on this slash to find where the path
    // starts.
    if (path.empty())
        out += "/";
    out += tail;
    return out;
}

// The path with its "." and ".." segments resolved; ".." at the top stays at the top.
std::string without_dot_segments(std::string_view path) {
    // substr(1) below would throw on an empty path. A non-empty one must begin with "/", since its
    // first character is skipped unchecked.
    if (path.empty())
        return std::string();
    // "/a/b/../c" keeps a and b, drops b at "..", then adds c: "/a/c". "/a/b/.." ends on a dot
    // segment, so it becomes "/a/" with a closing slash.
    std::vector<std::string_view> kept;
    bool folder = false;  // it ends in "/", "/." or "/.."
    for (std::size_t start = 1;;) {
        const auto slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(start, last ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") {
            if (segment == ".." && !kept.empty())
                kept.pop_back();
            folder = last;
        } else {
            // Empty segments are kept as well, so "/a/" retains its closing slash and "//" is not
            // collapsed.
            kept.push_back(segment);
            folder = false;
        }
        if (last)
            break;
        start = slash + 1;
    }
    std::string out;
    for (const auto segment : kept)
        out.append("/").append(segment);
    if (folder || out.empty())
        out += '/';
    return out;
}

// The page a canonical URL can end at, for the allow-list: its path percent-decoded until nothing changes
// (a server may decode twice), encoded slashes and backslashes read as separators, and dot segments
// resolved, so that "%2e%2e" climbs out of a page as ".." does. Nothing when the decoded path holds a
// control character or is still encoded after a few layers.
std::optional<std::string> reachable_page(const std::string& canonical) {
    const auto path_start = canonical.find('/', canonical.find("://") + 3);
    const auto path_end = canonical.find_first_of("?#", path_start);
    std::string path = canonical.substr(path_start, path_end - path_start);
    // "%252e" turns into "%2e" in layer 0 and "." in layer 1; layer 2 changes nothing and ends the
    // loop. Four changing layers are accepted, a fifth gives up.
    for (int layer = 0;; ++layer) {
        std::string decoded = base::percent_decode(path);
        if (decoded == path)
            break;
        if (layer == 4)
            return std::nullopt;
        path = std::move(decoded);
    }
    // Checked again after decoding, because canonical_url saw only the encoded text: "%00" or
    // "%5c" shows its real byte only now.
    for (char& c : path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        if (c == '\\')
            c = '/';
    }
    std::string out = canonical.substr(0, path_start) + without_dot_segments(path);
    // Query and fragment go back undecoded; they take no part in resolving the path.
    if (path_end != std::string::npos)
        out += canonical.substr(path_end);
    return out;
}

}  // namespace

bool external_url_allowed(std::string_view url) {
    const auto canonical = canonical_url(url);
    if (!canonical)
        return false;
    std::string_view stripped = *canonical;
    while (!stripped.empty() && stripped.back() == '/')
        stripped.remove_suffix(1);
    // Passes only if canonicalising changed nothing or merely added the final "/". An upper-case
    // host, a spelled-out default port or "?q" directly after the host is refused, although each
    // has a canonical form.
    if (url != *canonical && url != stripped)
        return false;
    const auto page = reachable_page(*canonical);
    if (!page)
        return false;
    for (const auto& entry : allow_list()) {
        // The resolved page is compared, not the text given: a link that starts under an entry but
        // climbs out with encoded dots no longer has its prefix.
        if (page->compare(0, entry.size(), entry) != 0)
            continue;
        if (entry.back() == '/')
            return true;
        if (page->size() == entry.size())
            return true;
        // The prefix matched and the lengths differ, so this index is in range. An entry ending in
        // "/docs" admits "/docs/a" and "/docs?x" but not "/docs2".
        const char next = (*page)[entry.size()];
        if (next == '/' || next == '?' || next == '#')
            return true;
    }
    return false;
}

namespace {

nlohmann::json language_answer(const std::string& choice) {
    // Resolved anew for each answer: with "system" stored, the result follows the system's
    // language tag of the moment.
    return nlohmann::json{{"resolved", i18n::resolve_with_tag(choice, i18n::system_language_tag())},
                          {"selected", choice}};
}

}  // namespace

CommandResult app_language_get() {
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(errors::value("INTERNAL", nullptr));
    std::string choice;
    {
        // The block lets go of the connection before language_answer asks for the system language.
        auto conn = store->conn();
        choice = store::settings::app_language(*conn);
    }
    return language_answer(choice);
}

std::optional<std::string> chosen_language(const nlohmann::json& value) {
    // Has to come before get_ref, which throws when the value is not a string.
    if (!value.is_string())
        return std::nullopt;
    std::string language(base::utf8::trim(value.get_ref<const std::string&>()));
    if (std::find(kLanguages.begin(), kLanguages.end(), language) == kLanguages.end())
        return std::nullopt;
    return language;
}

nlohmann::json language_refusal() {
    return errors::value("INVALID_ARGUMENT", errors::reason("invalid_language"));
}

CommandResult app_language_set(const nlohmann::json& args) {
    const auto it = args.find("language");
    // A missing key is passed on as JSON null, so it gets the same refusal as an unknown word.
    const auto chosen = chosen_language(it == args.end() ? nlohmann::json() : *it);
    if (!chosen)
        return base::err(language_refusal());
    const std::string& language = *chosen;
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(errors::value("INTERNAL", nullptr));
    {
        auto conn = store->conn();
        if (auto written = store::settings::set(*conn, store::settings::APP_LANGUAGE, language); !written) {
            base::log::warn(kTarget, "[app_language_set] {}", written.error().display());
            return base::err(errors::store_error_value(written.error()));
        }
    }
    return language_answer(language);
}

CommandResult os_platform() {
    return nlohmann::json("linux");
}

CommandResult open_log_dir(const std::optional<fs::path>& log_dir) {
    const fs::path dir = log_dir ? *log_dir : runtime::default_app_data_dir() / "logs";
    const auto newest = latest_log_file(dir);
    if (!newest)
        return base::err(errors::value("PRECONDITION_FAILED", errors::reason("no_logs")));
    if (auto revealed = reveal_in_file_manager(*newest); !revealed) {
        base::log::warn(kTarget, "打开日志目录失败：{}", revealed.error());
        return base::err(errors::value("INTERNAL", errors::reason("internal")));
    }
    // A file name may hold bytes that are not UTF-8, on which nlohmann's dump() throws by default.
    return nlohmann::json{{"path", base::utf8::lossy(newest->string())}};
}

CommandResult open_external(const std::string& url) {
    if (!external_url_allowed(url))
        return base::err(errors::value("INVALID_ARGUMENT", errors::reason("url_not_allowed")));
    // The opener gets the caller's own text; after the check it differs from the canonical form by
    // at most one closing slash.
    if (auto opened = shell::open_url_with_system(url); !opened) {
        base::log::warn(kTarget, "打开浏览器失败：{}", opened.error());
        return base::err(errors::value("INTERNAL", errors::reason("open_browser_failed")));
    }
    return nlohmann::json{{"opened", true}};
}

}  // namespace tolm::app_commands::commands
