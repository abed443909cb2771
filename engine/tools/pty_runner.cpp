#include "engine/tools/pty_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/ids.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/error.hpp"
#include "engine/core/truncate.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

constexpr std::array<std::string_view, 6> kNeverRemembered = {"SHLVL",      "OLDPWD",      "FUNCNAME",
                                                              "PIPESTATUS", "BASH_LINENO", "BASH_SOURCE"};

bool is_name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

// A variable name as the shell writes it: [A-Za-z_][A-Za-z0-9_]*.
bool is_variable_name(std::string_view name) {
    return !name.empty() && is_name_start(name[0]) &&
           std::all_of(name.begin() + 1, name.end(), [](char c) { return is_name_char(c); });
}

bool remembered_name(std::string_view name) {
    return is_variable_name(name) && name[0] != '_' &&
           std::find(kNeverRemembered.begin(), kNeverRemembered.end(), name) == kNeverRemembered.end();
}

bool is_regex_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v';
}

std::string shell_single_quoted_body(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    return out;
}

// Kills the command's process group once, when asked or when dropped while armed.
class PtyKillGuard {
  public:
    explicit PtyKillGuard(std::shared_ptr<tolm::base::Child> child) : child_(std::move(child)) {}
    PtyKillGuard(const PtyKillGuard&) = delete;
    PtyKillGuard& operator=(const PtyKillGuard&) = delete;
    ~PtyKillGuard() { kill_now(); }

    // The child object refuses to signal once it has been reaped, so a reused process id is never hit.
    void kill_now() {
        if (!armed_)
            return;
        child_->kill_group();
        armed_ = false;
    }

  private:
    std::shared_ptr<tolm::base::Child> child_;
    bool armed_ = true;
};

// The cleaned text of a capture part: lossy UTF-8, escapes and carriage returns stripped.
std::string clean(std::string_view bytes) {
    return strip_ansi(utf8::lossy(bytes));
}

void drop_one_trailing_line_feed(std::string& text) {
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
}

// The state part after the marker: undo the terminal's "\n" -> "\r\n", then the directory up to the first
// line feed and the variables separated by NULs.
std::vector<std::string> parse_state_part(std::string_view part) {
    std::string text;
    text.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '\r' && i + 1 < part.size() && part[i + 1] == '\n')
            continue;
        text.push_back(part[i]);
    }
    std::vector<std::string> lines;
    const std::size_t nl = text.find('\n');
    lines.push_back(strip_ansi(utf8::lossy(std::string_view(text).substr(0, nl))));
    if (nl == std::string::npos)
        return lines;
    std::string_view rest = std::string_view(text).substr(nl + 1);
    while (!rest.empty()) {
        const std::size_t nul = rest.find('\0');
        const std::string_view entry = rest.substr(0, nul);
        if (!entry.empty())
            lines.push_back(utf8::lossy(entry));
        if (nul == std::string_view::npos)
            break;
        rest.remove_prefix(nul + 1);
    }
    return lines;
}

}  // namespace

std::string fresh_state_marker() {
    return "__OSTREL_SHELL_STATE_" + tolm::base::random_hex(16) + "__";
}

std::string build_wrapper_script(std::string_view command, const std::optional<fs::path>& remembered,
                                 const fs::path& context_dir, std::string_view marker) {
    const std::string dir = utf8::lossy((remembered ? *remembered : context_dir).native());
    std::string script;
    script.reserve(command.size() + dir.size() + 200);
    script.append("set -e\n");
    script.append("cd '").append(shell_single_quoted_body(dir)).append("'\n");
    script.append("set +e\n");
    script.append(command).append("\n");
    script.append("__OSTREL_EXIT_CODE=$?\n");
    script.append("printf '\\n%s\\n' '").append(marker).append("'\n");
    script.append("pwd\n");
    script.append("env -0\n");
    script.append("exit $__OSTREL_EXIT_CODE\n");
    return script;
}

void apply_child_env(tolm::base::ProcessOptions& options,
                     const std::map<std::string, std::string>& exported) {
    if (std::getenv("TERM") == nullptr)
        options.set_env.emplace_back("TERM", "dumb");
    for (const auto& [name, value] : exported)
        options.set_env.emplace_back(name, value);
    for (auto [name, value] :
         {std::pair{"PAGER", "cat"}, std::pair{"GIT_PAGER", "cat"}, std::pair{"GH_PAGER", "cat"},
          std::pair{"GIT_TERMINAL_PROMPT", "0"}, std::pair{"NO_COLOR", "1"}, std::pair{"OSTREL", "1"},
          std::pair{"AGENT", "1"}}) {
        options.set_env.emplace_back(name, value);
    }
}

// ---------------------------------------------------------------------------------------------------------

std::string strip_ansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    // Steps over one character (whole, when it is a multi-byte one).
    auto char_len = [&](std::size_t at) { return at < text.size() ? utf8::decode_at(text, at).length : 0; };
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\r') {
            ++i;
            continue;
        }
        if (c != '\x1b') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 >= text.size())
            break;  // a lone ESC at the end
        const char next = text[i + 1];
        if (next == '(' || next == ')' || next == '*' || next == '+') {
            i += 2;
            i += char_len(i);
        } else if (next == '[') {
            i += 2;
            while (i < text.size()) {
                const char t = text[i++];
                if ((t >= 'a' && t <= 'z') || (t >= 'A' && t <= 'Z') || t == '@')
                    break;
            }
        } else if (next == ']') {
            i += 2;
            while (i < text.size()) {
                if (text[i] == '\x07') {
                    ++i;
                    break;
                }
                if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
                    i += 2;
                    break;
                }
                ++i;
            }
        } else {
            i += 1;
            i += char_len(i);
        }
    }
    return out;
}

StateSplit split_state_block(std::string_view bytes, std::string_view marker) {
    std::size_t at = bytes.size();
    while (at > 0) {
        at = bytes.rfind(marker, at - 1);
        if (at == std::string_view::npos)
            break;
        const std::size_t after = at + marker.size();
        const bool ends_line = after == bytes.size() || bytes[after] == '\n' ||
                               (bytes[after] == '\r' && after + 1 < bytes.size() && bytes[after + 1] == '\n');
        std::size_t line_start = bytes.find_last_of("\r\n", at == 0 ? std::string_view::npos : at - 1);
        line_start = (at == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
        const std::string before = clean(bytes.substr(line_start, at - line_start));
        const bool alone = utf8::trim(before).empty();
        if (ends_line && alone) {
            std::string_view output = bytes.substr(0, line_start);
            if (output.ends_with("\r\n"))
                output.remove_suffix(2);
            else if (output.ends_with('\n'))
                output.remove_suffix(1);
            std::string_view state = bytes.substr(after);
            if (state.starts_with("\r\n"))
                state.remove_prefix(2);
            else if (state.starts_with('\n'))
                state.remove_prefix(1);
            return StateSplit{output, parse_state_part(state)};
        }
        if (at == 0)
            break;
    }
    return StateSplit{bytes, {}};
}

RenderedPty render_captured_pty(Captured captured, std::string_view marker,
                                const std::optional<fs::path>& spill_path, std::string_view label) {
    RenderedPty out;
    if (!captured.truncated) {
        auto split = split_state_block(captured.head, marker);
        out.state_lines = std::move(split.state_lines);
        std::string text = clean(split.output);
        drop_one_trailing_line_feed(text);
        if (auto bounded = core::truncate::bound_head_tail(text)) {
            std::optional<fs::path> file = spill_path ? spill_bytes(*spill_path, text) : std::nullopt;
            out.text = with_output_trailer(std::move(*bounded), file, label);
        } else {
            out.text = std::move(text);
        }
        return out;
    }

    auto split = split_state_block(captured.tail, marker);
    out.state_lines = std::move(split.state_lines);
    const std::optional<fs::path> file = finish_spill(std::move(captured.spill), split.output);
    std::string_view tail_bytes = split.output;
    const std::size_t first_line_end = tail_bytes.find('\n');
    tail_bytes =
        first_line_end == std::string_view::npos ? std::string_view() : tail_bytes.substr(first_line_end + 1);
    const std::string head = clean(captured.head);
    std::string tail = clean(tail_bytes);
    drop_one_trailing_line_feed(tail);
    const std::string_view kept_head =
        core::truncate::head_window(head, core::truncate::kWindowLines, core::truncate::kWindowBytes);
    const std::string_view kept_tail =
        core::truncate::tail_window(tail, core::truncate::kWindowLines, core::truncate::kWindowBytes);
    const std::uint64_t omitted =
        tail.size() + captured.omitted + head.size() - kept_head.size() - kept_tail.size();
    out.text = with_output_trailer(
        core::truncate::join_head_tail(kept_head, "about " + std::to_string(omitted) + " bytes", kept_tail),
        file, label);
    return out;
}

// ---------------------------------------------------------------------------------------------------------

DrivenPty drive_pty_child(int reader, tolm::base::Child& child, std::optional<fs::path> spill_path) {
    OutputAccumulator acc(kShellHeadLimit, kShellTailLimit, std::move(spill_path));
    std::vector<char> buf(65536);
    std::optional<tolm::base::ExitStatus> status;
    bool wait_failed = false;
    if (reader >= 0) {
        const int flags = ::fcntl(reader, F_GETFL);
        if (flags >= 0)
            ::fcntl(reader, F_SETFL, flags | O_NONBLOCK);
        // Asks the child, without waiting, whether it has ended; false when reading should stop.
        auto exit_check = [&] {
            auto r = child.try_wait();
            if (!r) {
                wait_failed = true;
                return false;
            }
            if (*r)
                status = **r;
            return true;
        };
        for (;;) {
            pollfd p{reader, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(kPtyPollInterval.count()));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (n == 0) {
                if (status || !exit_check())
                    break;
                continue;
            }
            const ssize_t got = ::read(reader, buf.data(), buf.size());
            if (got > 0) {
                acc.push(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                continue;
            }
            if (got == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!exit_check())
                    break;
                continue;
            }
            break;  // EIO once every holder of the terminal's child side is gone
        }
    }
    int exit_code = -1;
    if (!status && !wait_failed) {
        if (auto r = child.wait(); r)
            status = *r;
    }
    if (status && status->exited)
        exit_code = status->code;
    return DrivenPty{acc.finish(), exit_code};
}

tolm::base::Result<PtyRun, ToolResult> run_pty_once(std::chrono::milliseconds timeout,
                                                    std::string_view command, SharedShellState& state,
                                                    const fs::path& context_dir, const fs::path& output_dir,
                                                    const std::optional<SeatbeltProfile>& profile,
                                                    const tolm::base::CancellationToken& cancel) {
    auto failed = [](std::string message) {
        return err(ToolResult::error("PTY execution failed: " + message));
    };

    const std::string marker = fresh_state_marker();
    std::string script;
    std::map<std::string, std::string> exported;
    {
        std::lock_guard lock(state.mu);
        const ShellState& from = state.of(profile.has_value());
        script = build_wrapper_script(command, from.cwd, context_dir, marker);
        exported = from.env;
    }
    const fs::path spill_path = output_dir / (tolm::base::uuid_v4() + ".txt");

    auto pty = tolm::base::open_pseudo_terminal(kPtyRows, kPtyColumns);
    if (!pty)
        return failed("Failed to open PTY: " + pty.error());

    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.cwd = utf8::lossy(context_dir.native());
    o.terminal = pty->child_path;
    o.kill_on_drop = true;
    o.kill_group_on_drop = true;
    apply_child_env(o, exported);
    std::string program = "bash";
    std::vector<std::string> args;
    if (profile) {
        program = sandbox_launcher().string();
        args = profile->args();
        args.emplace_back("bash");
    }
    args.emplace_back("-c");
    args.push_back(std::move(script));

    auto spawned = tolm::base::Child::spawn(program, args, o);
    if (!spawned)
        return failed("Failed to spawn in PTY: " + spawned.error().message());
    auto child = std::make_shared<tolm::base::Child>(std::move(*spawned));
    PtyKillGuard guard(child);

    tolm::base::UniqueFd reader(::fcntl(pty->parent.get(), F_DUPFD_CLOEXEC, 0));
    if (!reader) {
        const std::string why = std::strerror(errno);
        guard.kill_now();
        (void)child->wait();
        return failed("Failed to clone PTY reader: " + why);
    }
    // The reading thread keeps the terminal's parent side open until it is done.
    auto parent = std::make_shared<tolm::base::UniqueFd>(std::move(pty->parent));
    auto reading = tolm::base::spawn_blocking(
        [child, parent, fd = std::make_shared<tolm::base::UniqueFd>(std::move(reader)), spill_path]() {
            return drive_pty_child(fd->get(), *child, spill_path);
        });

    auto done = reading.join(timeout, cancel);
    if (done) {
        auto rendered = render_captured_pty(std::move(done->captured), marker, spill_path, "Full output");
        return PtyRun{std::move(rendered.text), std::move(rendered.state_lines), done->exit_code,
                      profile.has_value()};
    }
    if (done.error().kind == tolm::base::TaskErrorKind::failed)
        return failed("PTY read thread panicked: " + done.error().message);

    const bool cancelled = done.error().kind == tolm::base::TaskErrorKind::cancelled;
    guard.kill_now();
    std::string text = cancelled ? core::EngineError::cancelled().display()
                                 : "Command timed out after " + std::to_string(timeout.count()) + "ms";
    auto drained = reading.join(kPtyDrainAfterKill);
    if (drained) {
        auto partial =
            render_captured_pty(std::move(drained->captured), marker, spill_path, "Partial output");
        if (!utf8::trim(partial.text).empty())
            text += "\n\n" + std::string(utf8::trim_end(partial.text));
    }
    return err(ToolResult::error(std::move(text)));
}

ToolResult run_pty_foreground(std::chrono::milliseconds timeout, std::string_view command,
                              SharedShellState& state, const fs::path& context_dir,
                              const fs::path& output_dir, const tolm::base::CancellationToken& cancel) {
    auto run = run_pty_once(timeout, command, state, context_dir, output_dir, std::nullopt, cancel);
    if (!run)
        return std::move(run).error();
    return finish_pty_run(std::move(*run), command, state);
}

// ---------------------------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> scan_exports(std::string_view text) {
    // (?m)^\s*export\s+([A-Za-z_][A-Za-z0-9_]*)=(?:"([^"]*)"|'([^']*)'|(\S*)), matched left to right without
    // overlap.
    std::vector<std::pair<std::string, std::string>> found;
    auto try_at = [&](std::size_t pos) -> std::optional<std::size_t> {
        while (pos < text.size() && is_regex_space(text[pos]))
            ++pos;
        if (text.substr(pos, 6) != "export")
            return std::nullopt;
        pos += 6;
        const std::size_t spaced = pos;
        while (pos < text.size() && is_regex_space(text[pos]))
            ++pos;
        if (pos == spaced || pos >= text.size() || !is_name_start(text[pos]))
            return std::nullopt;
        const std::size_t name_start = pos;
        while (pos < text.size() && is_name_char(text[pos]))
            ++pos;
        if (pos >= text.size() || text[pos] != '=')
            return std::nullopt;
        std::string name(text.substr(name_start, pos - name_start));
        ++pos;
        for (char quote : {'"', '\''}) {
            if (pos < text.size() && text[pos] == quote) {
                const std::size_t close = text.find(quote, pos + 1);
                if (close != std::string_view::npos) {
                    found.emplace_back(std::move(name), std::string(text.substr(pos + 1, close - pos - 1)));
                    return close + 1;
                }
            }
        }
        const std::size_t value_start = pos;
        while (pos < text.size() && !is_regex_space(text[pos]))
            ++pos;
        found.emplace_back(std::move(name), std::string(text.substr(value_start, pos - value_start)));
        return pos;
    };
    std::size_t pos = 0;
    for (;;) {
        if (auto end = try_at(pos))
            pos = *end;  // a match never ends at a line start: go on from the next one
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return found;
}

ToolResult finish_pty_run(PtyRun run, std::string_view command, SharedShellState& shared) {
    // A run outside the sandbox decides for both sides; a sandboxed one for its own only.
    std::vector<ShellState*> targets{&shared.sandboxed};
    if (!run.sandboxed)
        targets.push_back(&shared.state);
    std::vector<std::string> set_by_block;
    if (!run.state_lines.empty()) {
        const std::string dir(utf8::trim(run.state_lines.front()));
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::size_t i = 1; i < run.state_lines.size(); ++i) {
            const std::string_view line = run.state_lines[i];
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                continue;
            const std::string_view name = utf8::trim(line.substr(0, eq));
            if (!remembered_name(name))
                continue;
            pairs.emplace_back(std::string(name), std::string(line.substr(eq + 1)));
        }
        std::lock_guard lock(shared.mu);
        for (ShellState* target : targets) {
            target->cwd = fs::path(dir);
            for (const auto& [name, value] : pairs)
                target->env.insert_or_assign(name, value);
        }
        for (auto& pair : pairs)
            set_by_block.push_back(std::move(pair.first));
    }
    auto exports = scan_exports(command);
    if (!exports.empty()) {
        std::lock_guard lock(shared.mu);
        for (const auto& [name, value] : exports) {
            // The block's expanded value wins over the text as written.
            if (std::find(set_by_block.begin(), set_by_block.end(), name) != set_by_block.end())
                continue;
            for (ShellState* target : targets)
                target->env.insert_or_assign(name, value);
        }
    }
    std::string text = run.output.empty() ? std::string("(no output)") : std::move(run.output);
    if (run.exit_code != 0)
        return ToolResult::error("Command exited with code " + std::to_string(run.exit_code) + "\n" + text);
    return ToolResult::success(std::move(text));
}

}  // namespace ostrel::tools
