#include "engine/tools/repl_tool.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/log.hpp"
#include "base/process.hpp"
#include "base/startup.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/bash_classifier.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

// node reading a pipe would wait for the end of its input before running anything; its REPL module evaluates
// each statement as it arrives. The REPL's echo of completion values is turned off, so that only what the
// code prints reaches standard output.
constexpr const char* kNodeRepl =
    "const r=require('repl').start({prompt:'',terminal:false,ignoreUndefined:true});"
    "const ev=r.eval;r.eval=function(c,x,f,cb){return ev.call(this,c,x,f,(e)=>cb(e))};";

struct ReplSession {
    tolm::base::Child child;
    tolm::base::UniqueFd input;
    tolm::base::UniqueFd output;
    std::string pending;  // read but not yet taken as lines
};

// One session behind its own lock: a second call on the same session waits for the first.
struct ReplSlot {
    tolm::base::FifoMutex mu;
    std::optional<ReplSession> session;
};

struct ReplSessions {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<ReplSlot>> by_key;
};

ReplSessions& sessions() {
    static ReplSessions s;
    return s;
}

std::string session_key(const std::string& session_id, const std::string& language) {
    return session_id + '\0' + language;
}

void discard(const std::string& key, const std::shared_ptr<ReplSlot>& slot) {
    auto& s = sessions();
    std::lock_guard lock(s.mu);
    auto it = s.by_key.find(key);
    if (it != s.by_key.end() && it->second == slot)
        s.by_key.erase(it);
}

tolm::base::Result<ReplSession, std::string> start_session(const std::string& language) {
    auto interpreter = interpreter_for(language);
    if (!interpreter)
        return err("Unsupported language: " + language);
    tolm::base::ProcessOptions o;
    o.search_path = tolm::base::search_path_from_env();
    o.stdin_mode = tolm::base::Input::pipe;
    o.stdout_mode = tolm::base::Output::pipe;
    o.stderr_mode = tolm::base::Output::null;  // read by nobody: nothing of it reaches a result
    o.new_process_group = true;
    o.kill_on_drop = true;
    o.kill_group_on_drop = true;
    auto child = tolm::base::Child::spawn(interpreter->program, interpreter->args, o);
    if (!child) {
        const auto& e = child.error();
        return err(fmt::format("Failed to spawn '{}': {}", interpreter->program,
                               e.detail.empty() ? e.message() : e.detail));
    }
    ReplSession s{std::move(*child), {}, {}, {}};
    s.input = s.child.take_stdin();
    if (!s.input)
        return err(std::string("No stdin"));
    s.output = s.child.take_stdout();
    if (!s.output)
        return err(std::string("No stdout"));
    return s;
}

enum class ReadFailure { TimedOut, Ended, Error, Cancelled };
struct ReadError {
    ReadFailure kind;
    std::string text;
};

// The next line of the interpreter's output (without its line feed), waiting at most kReplLineWait for it.
tolm::base::Result<std::string, ReadError> read_line(ReplSession& s,
                                                     const tolm::base::CancellationToken& token) {
    const auto deadline = tolm::base::deadline_after(kReplLineWait);
    tolm::base::CancelFd cancel(token);
    for (;;) {
        const std::size_t nl = s.pending.find('\n');
        if (nl != std::string::npos) {
            std::string line = s.pending.substr(0, nl + 1);
            s.pending.erase(0, nl + 1);
            if (!utf8::is_valid(line))
                return err(ReadError{ReadFailure::Error, "stream did not contain valid UTF-8"});
            return line;
        }
        if (token.is_cancelled())
            return err(ReadError{ReadFailure::Cancelled, {}});
        pollfd fds[2] = {{s.output.get(), POLLIN, 0}, {cancel.fd(), POLLIN, 0}};
        const auto left = tolm::base::remaining_until(deadline);
        const int got = ::poll(fds, cancel.fd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return err(ReadError{ReadFailure::Error, std::strerror(errno)});
        }
        if (got == 0)
            return err(ReadError{ReadFailure::TimedOut, {}});
        if (fds[1].revents != 0 && cancel.fd() >= 0)
            return err(ReadError{ReadFailure::Cancelled, {}});
        char buf[8192];
        const ssize_t n = ::read(s.output.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(ReadError{ReadFailure::Error, std::strerror(errno)});
        }
        if (n == 0) {
            // A last line without its line feed still counts; then the output has ended.
            if (!s.pending.empty()) {
                std::string line = std::move(s.pending);
                s.pending.clear();
                return line;
            }
            return err(ReadError{ReadFailure::Ended, {}});
        }
        s.pending.append(buf, static_cast<std::size_t>(n));
    }
}

std::string_view strip_prompts(std::string_view line) {
    while (line.starts_with(">>> "))
        line.remove_prefix(4);
    while (line.starts_with("... "))
        line.remove_prefix(4);
    return line;
}

// Sends one block and collects the output lines up to the marker.
tolm::base::Result<std::vector<std::string>, ReadError> run_in_session(
    ReplSession& s, const std::string& block, const tolm::base::CancellationToken& token) {
    tolm::base::ignore_sigpipe();
    std::string_view rest = block;
    while (!rest.empty()) {
        const ssize_t n = ::write(s.input.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(ReadError{ReadFailure::Error,
                                 "Write to interpreter stdin failed: " + std::string(std::strerror(errno))});
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    std::vector<std::string> kept;
    for (;;) {
        auto line = read_line(s, token);
        if (!line)
            return err(std::move(line).error());
        std::string_view text = *line;
        while (text.ends_with('\n'))
            text.remove_suffix(1);
        while (text.ends_with('\r'))
            text.remove_suffix(1);
        if (text == kReplDoneMarker)
            return kept;
        if (text.ends_with(kReplDoneMarker)) {
            // Output without a final line feed, with the marker glued to it.
            kept.emplace_back(strip_prompts(text.substr(0, text.size() - kReplDoneMarker.size())));
            return kept;
        }
        kept.emplace_back(strip_prompts(text));
    }
}

std::string failure_text(const ReadError& e) {
    switch (e.kind) {
        case ReadFailure::TimedOut:
            return fmt::format("Interpreter timed out after {}s waiting for output.", kReplLineWait.count());
        case ReadFailure::Ended:
            return "Interpreter exited unexpectedly.";
        case ReadFailure::Cancelled:
            return core::EngineError::cancelled().display();
        case ReadFailure::Error:
            return e.text.starts_with("Write to interpreter stdin failed: ") ? e.text
                                                                             : "Read error: " + e.text;
    }
    return e.text;
}

}  // namespace

JsonStatus json_read(const JsonNode& node, ReplInput& out) {
    return tolm::base::JsonRecord("ReplInput")
        .required("code", out.code)
        .optional("language", out.language)
        .read(node);
}

std::optional<Interpreter> interpreter_for(std::string_view language) {
    if (language.empty() || language == "bash")
        return Interpreter{"bash", {"--norc", "--noprofile"}};
    if (language == "python" || language == "python3")
        return Interpreter{"python3", {"-u", "-i"}};
    if (language == "javascript" || language == "node")
        return Interpreter{"node", {"-e", kNodeRepl}};
    return std::nullopt;
}

std::string python_string_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode_at(text, i);
        const char32_t c = d.scalar;
        switch (c) {
            case U'\\':
                out += "\\\\";
                break;
            case U'"':
                out += "\\\"";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
                    out +=
                        fmt::format("\\x{:02x}", static_cast<unsigned>(c));  // NUL too: "\0" before a digit
                                                                             // would read as an octal escape
                else if (c == 0x2028 || c == 0x2029 || c == 0xFEFF)
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else
                    utf8::append(out, c);
        }
        i += d.length;
    }
    out += '"';
    return out;
}

std::string wrap_code(std::string_view language, std::string_view code) {
    const std::string marker = "\"" + std::string(kReplDoneMarker) + "\"";
    if (language == "javascript" || language == "node") {
        return "try { " + std::string(code) + " } catch(e) { process.stderr.write(String(e) + '\\n') }\n" +
               "process.stdout.write(" + marker + " + '\\n')\n";
    }
    if (language == "python" || language == "python3") {
        // The blank line closes the try statement for the interactive interpreter.
        return "import sys as _sys\ntry:\n    exec(" + python_string_literal(code) +
               ")\nexcept Exception as _e:\n    print(repr(_e), file=_sys.stderr)\n\nprint(" + marker + ")\n";
    }
    return std::string(code) + "\necho " + marker + "\n";
}

std::string ReplTool::description() const {
    return "Execute code in a persistent interpreter session. The same interpreter process stays alive "
           "across "
           "multiple tool calls so variables, imports, and state persist between invocations. Supports bash "
           "(default), python, and javascript (node).";
}

nlohmann::json ReplTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"code", {{"type", "string"}, {"description", "The code to execute in the interpreter session"}}},
          {"language",
           {{"type", "string"},
            {"enum", {"bash", "python", "javascript"}},
            {"description", "Interpreter language. Defaults to bash."}}}}},
        {"required", {"code"}},
    };
}

ToolResult ReplTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<ReplInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const ReplInput in = std::move(*parsed);
    const std::string language = utf8::to_ascii_lower(in.language.value_or("bash"));
    std::string preview(utf8::truncate(in.code, 80));
    std::replace(preview.begin(), preview.end(), '\n', ' ');

    auto request = ctx.build_permission_request("REPL", "REPL (" + language + "): " + preview, std::nullopt,
                                                std::nullopt, false);
    if (auto r = ctx.request_permission_inner(std::move(request)); !r)
        return ToolResult::error(r.error().display());

    if (language.empty() || language == "sh" || language == "bash") {
        const auto level = core::bash_classifier::classify_shell_input(in.code);
        if (!level)
            return ToolResult::error(
                "Command blocked: " + core::bash_classifier::too_long_to_check(in.code.size()) +
                ".\nRefusing to execute REPL code: " + preview);
        if (*level == core::bash_classifier::BashRiskLevel::Critical)
            return ToolResult::error(
                "Command blocked: classified as Critical risk by the bash security classifier.\nRefusing to "
                "execute REPL code: " +
                preview);
    }
    tolm::base::log::debug("ostrel_tools::repl", "ReplTool execute session={} language={}", ctx.session_id,
                           language);

    const std::string key = session_key(ctx.session_id, language);
    std::shared_ptr<ReplSlot> slot;
    {
        auto& s = sessions();
        std::lock_guard lock(s.mu);
        auto it = s.by_key.find(key);
        if (it != s.by_key.end())
            slot = it->second;
    }
    if (!slot) {
        auto started = start_session(language);
        if (!started)
            return ToolResult::error("Failed to start REPL session: " + started.error());
        slot = std::make_shared<ReplSlot>();
        slot->session.emplace(std::move(*started));
        auto& s = sessions();
        std::lock_guard lock(s.mu);
        s.by_key[key] = slot;
    }

    auto guard = slot->mu.lock_for(tolm::base::kForever, ctx.cancel_token);
    if (!guard)
        return ToolResult::error(core::EngineError::cancelled().display());
    if (!slot->session) {
        // An earlier call on this slot failed while this one waited.
        return ToolResult::error("REPL error: Interpreter exited unexpectedly.");
    }
    auto out = run_in_session(*slot->session, wrap_code(language, in.code), ctx.cancel_token);
    if (!out) {
        slot->session.reset();  // kills the interpreter's process group
        discard(key, slot);
        if (out.error().kind == ReadFailure::Cancelled)
            return ToolResult::error(failure_text(out.error()));
        return ToolResult::error("REPL error: " + failure_text(out.error()));
    }
    std::string text;
    for (std::size_t i = 0; i < out->size(); ++i) {
        if (i > 0)
            text.push_back('\n');
        text.append((*out)[i]);
    }
    return ToolResult::success(std::move(text));
}

std::size_t repl_session_count() {
    auto& s = sessions();
    std::lock_guard lock(s.mu);
    return s.by_key.size();
}

}  // namespace ostrel::tools
