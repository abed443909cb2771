/*
 * Keeps the presence leases, the last DNS result, the build identity and the record of starts, and
 * answers short questions about processes, exits and settings for the rest of the helper. Leases
 * and the DNS result each sit behind a mutex of their own. The start record is a text file under
 * the trust root with one number a line; one function parses it, another rewrites it without its
 * last entry. Failures come back as an empty optional, or as a ProtocolError whose code goes on
 * the wire.
 */
#include "tun/helper/supervisor.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

// No lock guards this string and helper_build returns a reference to it, so set_helper_build must
// finish before another thread reads it.
std::string& build_slot() {
    static std::string build;
    return build;
}

std::optional<std::uint64_t> parse_entry(std::string_view line) {
    line = base::utf8::trim(line);
    if (!line.empty() && line.front() == '+')
        line.remove_prefix(1);
    if (line.empty() || line.size() > 20 || line.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    // Twenty digits can still be too large: 18446744073709551615 parses, while
    // 18446744073709551616 makes stoull throw and the line counts as unreadable.
    try {
        return std::stoull(std::string(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

ProtocolError protocol_error(std::string_view code, std::string message) {
    return ProtocolError{std::string(code), std::move(message)};
}

Supervisor::Supervisor(fs::path root) : trust_root(std::move(root)) {}

void Supervisor::add_lease(std::uint64_t id) {
    std::lock_guard lock(leases_lock);
    leases.insert(id);
}

// True only for the call that removed the id, so a second release of the same lease returns false
// and changes nothing.
bool Supervisor::release_lease(std::uint64_t id) {
    std::lock_guard lock(leases_lock);
    return leases.erase(id) > 0;
}

std::size_t Supervisor::lease_count() {
    std::lock_guard lock(leases_lock);
    return leases.size();
}

std::optional<DnsResult> Supervisor::last_dns() {
    std::lock_guard lock(last_dns_lock);
    return last_dns_value;
}

void set_helper_build(std::string build) {
    build_slot() = std::move(build);
}

const std::string& helper_build() {
    return build_slot();
}

void say(std::string_view text) {
    // The whole line is built first and written with one call, so that lines from different
    // threads do not mix.
    const std::string line = fmt::format("{}: {}\n", identity::helper_binary_name(), text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// A requested stop is reported ahead of a timeout. The limit is exclusive: exactly 25 s still
// passes, one nanosecond more is refused.
base::Result<void, ProtocolError> check_start_allowed(bool stop_requested, std::chrono::nanoseconds elapsed) {
    if (stop_requested)
        return base::err(protocol_error(kTunStartFailed, "启动被停止请求取消"));
    if (elapsed > std::chrono::seconds(25))
        return base::err(protocol_error(
            kTunStartFailed,
            fmt::format("启动准备超过 {} 秒仍未就绪，已放弃（规则或运行时可能还在准备）", 25)));
    return {};
}

std::optional<std::string> ps_start(std::uint32_t pid) {
    base::ProcessOptions o;
    o.search_path = base::system_command_path();
    // The fixed locale keeps the date text the same whatever the environment, so two readings for
    // one process can be compared as strings.
    o.set_env = {{"LC_ALL", "C"}};
    o.timeout = std::chrono::milliseconds(1500);
    auto ran = base::run("ps", {"-o", "lstart=", "-p", std::to_string(pid)}, o);
    if (!ran || !ran->status.success())
        return std::nullopt;
    const std::string text(base::utf8::trim(base::utf8::lossy(ran->stdout_bytes)));
    if (text.empty())
        return std::nullopt;
    return text;
}

base::Result<void, ProtocolError> set_mode(const fs::path& path) {
    if (::chmod(path.c_str(), 0755) != 0)
        return base::err(protocol_error(kRuntimeMissing, std::strerror(errno)));
    return {};
}

std::vector<std::uint64_t> read_start_record(const fs::path& trust_root) {
    std::vector<std::uint64_t> out;
    auto text = base::read_file(trust_root / "helper-starts");
    if (!text)
        return out;
    std::size_t pos = 0;
    // Using <= lets a last line without a newline, and an empty file, go through the same path.
    // For "5\n" the second round starts at 2, sees an empty piece that parse_entry rejects, and
    // sets pos to 3, which ends the loop.
    while (pos <= text->size()) {
        const std::size_t end = std::min(text->find('\n', pos), text->size());
        if (auto v = parse_entry(std::string_view(*text).substr(pos, end - pos)))
            out.push_back(*v);
        pos = end + 1;
    }
    return out;
}

void clear_start_record(const fs::path& trust_root) {
    const fs::path path = trust_root / "helper-starts";
    auto text = base::read_file(path);
    if (!text)
        return;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text->size()) {
        const std::size_t end = std::min(text->find('\n', pos), text->size());
        std::string line = text->substr(pos, end - pos);
        if (!base::utf8::trim(line).empty())
            lines.push_back(std::move(line));
        pos = end + 1;
    }
    // Takes back the newest entry and keeps the older ones: "100\n200\n300\n" becomes "100\n200".
    // Blank lines were left out above, so a trailing newline is not mistaken for the last entry.
    if (!lines.empty())
        lines.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i ? "\n" : "") + lines[i];
    if (auto written = base::write_file_atomic(path, joined); !written)
        say(fmt::format("清理启动记录失败：{}", written.error().code.message()));
}

fs::path data_dir_under(const fs::path& home) {
    return home / std::string(identity::installed().data_dir_name);
}

std::string describe_exit(const base::ExitStatus& status) {
    if (status.exited)
        return fmt::format("退出码={}", status.code);
    if (status.signal > 0)
        return fmt::format("被信号 {} 终止", status.signal);
    return "退出状态未知";
}

std::optional<fs::path> process_exe(std::uint32_t pid) {
    std::error_code ec;
    // Linux appends " (deleted)" to this link once the program file has been removed or replaced,
    // so the result need not name an existing file.
    auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec || exe.empty())
        return std::nullopt;
    return fs::path(base::utf8::lossy(exe.string()));
}

std::vector<std::string> public_dns() {
    std::vector<std::string> out;
    const char* env = std::getenv("TOLM_HELPER_PUBLIC_DNS");
    std::string_view text = env != nullptr && *env != '\0' ? env : "223.5.5.5,119.29.29.29";
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto entry = base::utf8::trim(text.substr(0, comma));
        if (!entry.empty())
            out.emplace_back(entry);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    if (out.empty())
        out = {"223.5.5.5", "119.29.29.29"};
    return out;
}

std::string probe_host() {
    const char* env = std::getenv("TOLM_HELPER_PROBE_HOST");
    return env != nullptr && *env != '\0' ? env : "www.apple.com";
}

std::string bracketed(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += fmt::format("{}\"{}\"", i ? ", " : "", items[i]);
    return out + "]";
}

std::string optional_text(const std::optional<std::string>& text) {
    return text ? fmt::format("Some(\"{}\")", *text) : "None";
}

}  // namespace tolm::tun::helper
