/*
 * Builds the request that asks a model to shorten a conversation, checks the answer, and wraps it
 * as a user message that can stand in for the shortened part. Data runs from summary_prompt
 * through the model's raw text to validate_summary, then summarised_notice and summary_message.
 * The tags written there are what extract_previous_summary looks for, so one round's summary can
 * feed the next. The files a conversation touched travel beside the summary as a small text
 * section that is written and parsed here. The functions share no mutable state; what ties them
 * together is the exact wording of tags and headings.
 */
#include "engine/query/compact.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "engine/core/truncate.hpp"

namespace ostrel::query::compact {

using core::ContentBlock;
using core::Message;
namespace utf8 = tolm::base::utf8;

namespace {

// These markers are searched for in texts that this code also produces, but summarised_notice,
// summary_message and format_files_touched spell them out as literals. Changing a marker here
// means changing it there too, or earlier summaries and file lists are no longer found.
constexpr std::string_view kSummaryOpen = "<compact-summary>";
constexpr std::string_view kSummaryClose = "</compact-summary>";
constexpr std::string_view kRecentOpen = "<recent-user-messages>";
constexpr std::string_view kFilesHeading = "Files touched:";

std::string compact_json(const nlohmann::json& value) {
    // The replace handler substitutes invalid UTF-8; with the library's default handler, dump
    // would throw on tool input holding broken bytes.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_blank(std::string_view text) {
    return utf8::trim(text).empty();
}

std::string trim_end_copy(std::string_view text) {
    return std::string(utf8::trim_end(text));
}

}  // namespace

// Weighs a block by the bytes of its main content, so a two-byte character such as "é" counts as
// 2. A tool call named "Read" with input {"a":1} weighs 4 + 7 = 11.
std::uint64_t estimate_block_chars(const ContentBlock& block) {
    return std::visit(
        [](const auto& b) -> std::uint64_t {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, ContentBlock::Text>)
                return b.text.size();
            else if constexpr (std::is_same_v<T, ContentBlock::Thinking>)
                return b.thinking.size();
            else if constexpr (std::is_same_v<T, ContentBlock::RedactedThinking>)
                return b.data.size();
            else if constexpr (std::is_same_v<T, ContentBlock::ResponsesReasoning>)
                return b.summary.size();
            else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>)
                return b.name.size() + compact_json(b.input).size();
            else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
                if (b.content.is_text())
                    return b.content.text().size();
                std::uint64_t sum = 0;
                // A result made of blocks is weighed by recursion, so an image inside it adds the
                // flat 200 below.
                for (const auto& inner : b.content.blocks())
                    sum += estimate_block_chars(inner);
                return sum;
            } else
                return 200;
        },
        block.value);
}

std::uint64_t estimate_message_chars(const Message& message) {
    if (const auto* text = std::get_if<std::string>(&message.content))
        return text->size();
    std::uint64_t sum = 0;
    for (const auto& b : std::get<std::vector<ContentBlock>>(message.content))
        sum += estimate_block_chars(b);
    return sum;
}

// Sums the weights first and converts once, so the estimate depends on the total and not on how
// the text is split into messages.
std::uint64_t estimate_tokens_for_messages(const std::vector<Message>& messages) {
    std::uint64_t w = 0;
    for (const auto& m : messages)
        w += estimate_message_chars(m);
    return tokens_for_weight(w);
}

std::uint32_t summary_token_budget(std::uint32_t max_tokens) {
    // Keeps the budget within 1 to 20000: 0 becomes 1, 8000 stays, 64000 becomes 20000.
    return std::clamp<std::uint32_t>(max_tokens, 1, 20000);
}

// Picks between two tasks: updating an earlier summary or writing a first one. The <analysis> and
// <summary> tags it asks for are the ones format_compact_summary takes apart, so the two must
// change together.
std::string get_compact_prompt(const std::optional<std::string>& previous_summary) {
    std::string p =
        "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n\n"
        "- Do NOT use Read, Bash, Grep, Glob, Edit, Write, or ANY other tool.\n"
        "- You already have all the context you need in the conversation above.\n"
        "- Tool calls will be REJECTED and will waste your only turn — you will fail the task.\n"
        "- Your entire response must be plain text: an <analysis> block followed by a <summary> block.\n\n";
    // A blank earlier summary counts as none, since there would be nothing to update.
    if (previous_summary && !is_blank(*previous_summary)) {
        p += "Your task is to UPDATE an existing conversation summary into one consolidated summary. The "
             "earlier "
             "summary is in the <previous-summary> tags; the newer messages are in the "
             "<conversation_to_summarize> block.\n\n"
             "Newer history always takes precedence. Keep earlier information unless newer history "
             "contradicts, supersedes, resolves or outdates it.\n\n"
             "Incorporate newer requirements, decisions, progress and context, and reconcile Work State and "
             "Next Move: completed work leaves Active, resolved blockers and answered questions go, "
             "unresolved "
             "work stays.";
    } else {
        p += "Your task is to summarize the conversation in the <conversation_to_summarize> block into a "
             "structured summary that will be given to another agent to resume the work.";
    }
    p += "\n\nSummarize only what the user and the assistant said and did. Leave out instructions and set-up "
         "that the assistant was given rather than told by the user (repository conventions, instruction "
         "files "
         "such as AGENTS.md, environment details such as the session id): the next agent receives current "
         "versions of these separately.";
    p += "\n\nUse this format for the summary (you may omit sections that aren't applicable):\n\n"
         "## Objective\n[one or two sentences, or (none)]\n\n"
         "## Requirements\n- [requirement, or (none)]\n\n"
         "## Decisions\n- [decision, or (none)]\n\n"
         "## Work State\n### Completed\n- [goal, or (none)]\n### Active\n- [goal, or (none)]\n### Blocked\n- "
         "[goal and blocker, or (none)]\n\n"
         "## Next Move\n1. [next step, or (none)]\n\n"
         "## Relevant Files\n[files and directories other than the working directory that another agent "
         "needs. "
         "Include at most 15, most important first. One per line: `path`: brief reason, or (none)]\n\n"
         "## Important Context\n- [context, or (none)]";
    p += "\n\nRules:\n"
         "- Use terse single-line bullets, not prose or nested lists.\n"
         "- Prefer short references to restatement.\n"
         "- Preserve exact file paths, symbols, commands, error strings, URLs, and identifiers.\n"
         "- Carry forward only user questions or requests that remain open, in their exact wording.\n"
         "- Preserve consequential workflow state (uncommitted, committed, pushed, under review, merged).\n"
         "- Do not mention the summary process or that context was compacted.";
    // The analysis gives the model room to think before it writes; format_compact_summary cuts it
    // out, so it costs output but never reaches the next conversation.
    p += "\n\nFirst think briefly inside <analysis> tags (this part is discarded). Then return only the "
         "structured "
         "summary inside <summary> tags, with no preamble or commentary. Do not continue the task.";
    p += "\n\nREMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block followed "
         "by a "
         "<summary> block. Tool calls will be rejected and you will fail the task.";
    return p;
}

// Flattens the conversation into one labelled text rather than passing the messages on as they
// are. Tool calls and results become bracketed lines that carry their ids, so the model can still
// match a result to its call.
std::string summary_prompt(const std::vector<Message>& messages,
                           const std::optional<std::string>& previous_summary) {
    const std::size_t n = messages.size();
    // Covers the messages as given, before any text is left out or shortened, so the figure can be
    // larger than the transcript below.
    const std::uint64_t t = estimate_tokens_for_messages(messages);
    std::string transcript;
    for (const auto& m : messages) {
        const char* label = m.role == core::Role::User ? "Human" : "Assistant";
        const std::string text = m.get_all_text();
        // Skips text that holds an earlier compact summary; repeating it as ordinary conversation
        // would have the model summarise a summary as if it were new history.
        if (!text.empty() && text.find(kSummaryOpen) == std::string::npos)
            transcript += std::string(label) + ": " + text + "\n\n";
        const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content);
        if (!blocks)
            continue;
        for (const auto& b : *blocks) {
            if (const auto* use = b.get_if<ContentBlock::ToolUse>()) {
                transcript += "[Tool Call: " + use->name + " (id=" + use->id +
                              ")]\nInput: " + compact_json(use->input) + "\n\n";
            } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
                // Plain tool output is shortened with a limit of 2000, and a result made of blocks
                // is replaced by a placeholder, which keeps large outputs from filling the
                // request.
                const std::string content =
                    r->content.is_text() ? core::truncate::truncate_tool_output(r->content.text(), 2000)
                                         : std::string("[complex content]");
                // A result without an error flag is shown as a success.
                transcript += "[Tool Result (id=" + r->tool_use_id + ")" +
                              (r->is_error.value_or(false) ? " [ERROR]" : "") + "]\n" + content + "\n\n";
            }
        }
    }
    std::optional<std::string> cut;
    if (previous_summary) {
        // The file section is cut off before the model sees the earlier summary. The paths can be
        // recovered from the text with parse_files_touched and need not be rewritten by a model.
        const auto at = previous_summary->find(kFilesHeading);
        cut = at == std::string::npos ? *previous_summary : trim_end_copy(previous_summary->substr(0, at));
    }
    std::string out = get_compact_prompt(cut) + "\n\n";
    if (cut)
        out += "<previous-summary>\n" + *cut + "\n</previous-summary>\n\n";
    out += "<conversation_to_summarize original_messages=\"" + std::to_string(n) + "\" estimated_tokens=\"" +
           std::to_string(t) + "\">\n" + transcript + "\n</conversation_to_summarize>";
    return out;
}

// Reduces the model's answer to the summary text. Tags that are absent are tolerated: an answer
// without them passes through with its blank lines tidied.
std::string format_compact_summary(std::string_view raw) {
    std::string text(raw);
    // The analysis goes first, so that a <summary> tag mentioned inside it is not taken for the
    // start of the real one.
    if (const auto open = text.find("<analysis>"), close = text.find("</analysis>");
        open != std::string::npos && close != std::string::npos) {
        const std::string after = close + 11 <= text.size() ? text.substr(close + 11) : std::string();
        text = text.substr(0, open) + after;
    }
    // The close must lie at or after the end of the opening tag (9 characters), or the length
    // below would wrap around. For "<summary>\nA\n</summary>", open is 0 and close is 12; the 3
    // characters from 9 are trimmed to "A", giving "Summary:\nA".
    if (const auto open = text.find("<summary>"), close = text.find("</summary>");
        open != std::string::npos && close != std::string::npos && close >= open + 9) {
        const std::string inner(utf8::trim(std::string_view(text).substr(open + 9, close - open - 9)));
        text = text.substr(0, open) + "Summary:\n" + inner + text.substr(close + 10);
    }
    std::string out;
    // Remembers whether the last line written was blank, so a run of blank lines shrinks to one.
    // "a", "", " ", "b" comes out as "a", one empty line, "b".
    bool previous_blank = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        // Drops the carriage return of a CRLF line ending, so the output uses plain newlines.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!is_blank(line)) {
            out += line;
            out += '\n';
            previous_blank = false;
        } else if (!previous_blank) {
            // A line of spaces is written as an empty one; its spaces are lost.
            out += '\n';
            previous_blank = true;
        }
        start = next;
    }
    return std::string(utf8::trim(out));
}

// Decides whether an answer may replace the messages. Gives the cleaned text, or an error when the
// answer was cut off, came out empty or saves nothing.
tolm::base::Result<std::string, core::EngineError> validate_summary(
    std::string_view raw, const std::optional<std::string>& stop_reason, std::uint64_t summarised_tokens) {
    // Checked before the text, because a truncated answer can look complete after cleaning. An
    // absent stop reason compares unequal and passes.
    if (stop_reason == "max_tokens")
        return tolm::base::err(core::EngineError::other("Compact summary was cut off at the output limit"));
    std::string cleaned = format_compact_summary(raw);
    if (cleaned.empty())
        return tolm::base::err(core::EngineError::other("Compact summary was empty"));
    // Measures the cleaned text, so a long analysis does not count against the answer. Equal size
    // is refused as well: 100 tokens for 100 gains nothing, and a summarised_tokens of 0 refuses
    // any answer.
    if (tokens_for_weight(cleaned.size()) >= summarised_tokens)
        return tolm::base::err(
            core::EngineError::other("Compact summary is not shorter than the messages it replaces"));
    return cleaned;
}

// Puts the summary between the tags that extract_previous_summary searches for. The message count
// and token estimate describe the replaced messages, not the summary.
std::string summarised_notice(std::string_view summary, const std::vector<Message>& summarised) {
    return "This session is being continued from a previous conversation that ran out of context. The "
           "summary "
           "below covers the earlier portion of the conversation (originally " +
           std::to_string(summarised.size()) + " messages, ~" +
           std::to_string(estimate_tokens_for_messages(summarised)) + " tokens).\n\n<compact-summary>\n" +
           std::string(summary) + "\n</compact-summary>";
}

// Appends up to three of the latest user messages word for word, because a summary may lose their
// exact phrasing. The budget counts the bytes of those messages alone, not the summary or the
// surrounding text.
Message summary_message(std::string text, const std::vector<Message>& summarised, std::uint64_t budget) {
    std::vector<std::string> taken;
    std::uint64_t total = 0;
    for (auto it = summarised.rbegin(); it != summarised.rend() && taken.size() < 3; ++it) {
        if (it->role != core::Role::User)
            continue;
        // A user message that carries a tool result is the reply to a tool call rather than
        // something the user typed, so it is passed over.
        if (const auto* blocks = std::get_if<std::vector<ContentBlock>>(&it->content))
            if (std::any_of(blocks->begin(), blocks->end(), [](const ContentBlock& b) {
                    return b.get_if<ContentBlock::ToolResult>() != nullptr;
                }))
                continue;
        std::string t = it->get_all_text();
        // Messages made by an earlier compaction are passed over too; quoting one would nest old
        // summaries inside the new one.
        if (is_blank(t) || t.find(kSummaryOpen) != std::string::npos ||
            t.find(kRecentOpen) != std::string::npos)
            continue;
        // Stops instead of trying older, shorter messages, so the quoted ones have no gap left by
        // an oversized one. With budget 100 and sizes 40, 70, 10 from the newest back, 40 is
        // taken, 110 exceeds the budget, and the 10 is not tried.
        if (total + t.size() > budget)
            break;
        total += t.size();
        taken.push_back(std::move(t));
    }
    // They were gathered newest first; this restores the order in which they were written.
    std::reverse(taken.begin(), taken.end());
    if (!taken.empty()) {
        text += "\n\n<recent-user-messages>\nThe user's most recent messages from that portion, verbatim:";
        for (const auto& t : taken)
            text += "\n\n---\n" + t;
        text += "\n</recent-user-messages>";
    }
    Message m = Message::user(std::move(text));
    m.uuid = tolm::base::uuid_v4();
    return m;
}

// Searches from the newest message back, so after several compactions the latest summary is the
// one found.
std::optional<std::string> extract_previous_summary(const std::vector<Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const std::string text = it->get_all_text();
        const auto open = text.find(kSummaryOpen);
        const auto close = text.find(kSummaryClose);
        // A close before the open would make the length below wrap around; such a message is
        // passed over and the search goes on with older ones.
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        const std::string_view inner = utf8::trim(
            std::string_view(text).substr(open + kSummaryOpen.size(), close - open - kSummaryOpen.size()));
        // An empty pair of tags does not end the search either.
        if (!inner.empty())
            return std::string(inner);
    }
    return std::nullopt;
}

void FileOps::merge(const FileOps& other) {
    read.insert(other.read.begin(), other.read.end());
    written.insert(other.written.begin(), other.written.end());
    edited.insert(other.edited.begin(), other.edited.end());
}

// Splits the paths into two lists without overlap: one that was both read and changed counts as
// modified. Read {a, b} with edited {b} gives read {a} and modified {b}. The modified list comes
// out sorted, because it passes through a set.
std::pair<std::vector<std::string>, std::vector<std::string>> FileOps::computed_lists() const {
    std::set<std::string> modified = written;
    modified.insert(edited.begin(), edited.end());
    std::vector<std::string> read_only;
    for (const auto& p : read)
        if (!modified.count(p))
            read_only.push_back(p);
    return {std::move(read_only), std::vector<std::string>(modified.begin(), modified.end())};
}

// Collects paths from the tool calls themselves and does not consult their results. Sets make
// repeated calls on one path count once.
FileOps extract_file_operations(const std::vector<Message>& messages) {
    FileOps ops;
    for (const auto& m : messages) {
        const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content);
        if (!blocks)
            continue;
        for (const auto& b : *blocks) {
            const auto* use = b.get_if<ContentBlock::ToolUse>();
            if (!use || !use->input.is_object())
                continue;
            // This tool names a file per edit, so one call can add several paths; malformed edits
            // are skipped one by one.
            if (use->name == "BatchEdit") {
                if (auto edits = use->input.find("edits"); edits != use->input.end() && edits->is_array())
                    for (const auto& e : *edits)
                        if (e.is_object())
                            if (auto fp = e.find("file_path"); fp != e.end() && fp->is_string())
                                ops.edited.insert(fp->get<std::string>());
                continue;
            }
            std::string path;
            // The first key that holds a string wins, so "file_path" takes precedence over "path"
            // when both are given.
            for (const char* key : {"file_path", "path", "notebook_path"})
                if (auto v = use->input.find(key); v != use->input.end() && v->is_string()) {
                    path = v->get<std::string>();
                    break;
                }
            if (path.empty())
                continue;
            // Calls to other tools add nothing, even when they carry a path.
            if (use->name == "Read")
                ops.read.insert(path);
            else if (use->name == "Write")
                ops.written.insert(path);
            else if (use->name == "Edit" || use->name == "ApplyPatch" || use->name == "NotebookEdit")
                ops.edited.insert(path);
        }
    }
    return ops;
}

// Undoes format_manifest_line: "a.cpp | b.cpp (+3 more)" gives a.cpp and b.cpp. The paths behind
// the "+3" were not written out and cannot be recovered.
std::vector<std::string> split_manifest_line(std::string_view value) {
    std::string_view v = value;
    if (const auto at = v.rfind("(+"); at != std::string_view::npos)
        v = utf8::trim_end(v.substr(0, at));
    else
        v = utf8::trim(v);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto bar = v.find(" | ", start);
        // On the last piece there is no separator, and npos takes the rest of the text.
        const std::string_view piece =
            utf8::trim(v.substr(start, bar == std::string_view::npos ? v.npos : bar - start));
        if (!piece.empty())
            out.emplace_back(piece);
        if (bar == std::string_view::npos)
            break;
        start = bar + 3;
    }
    return out;
}

// Reads back the section that format_files_touched writes. "Modified:" and "Read:" lines count
// when they follow the heading directly; any other line, a blank one included, closes the section,
// so similar words in the summary's prose are ignored.
FileOps parse_files_touched(std::string_view summary) {
    FileOps ops;
    bool in_section = false;
    std::size_t start = 0;
    // The bound includes size() so that an empty remainder after a final newline is handled as a
    // line; substr accepts that position and gives an empty view.
    while (start <= summary.size()) {
        const auto end = summary.find('\n', start);
        const std::string_view line =
            utf8::trim(summary.substr(start, end == std::string_view::npos ? summary.npos : end - start));
        if (line == kFilesHeading) {
            in_section = true;
        } else if (in_section && line.starts_with("Modified:")) {
            // The section does not tell written from edited, so both come back as edited;
            // computed_lists merges the two sets anyway.
            for (auto& p : split_manifest_line(line.substr(9)))
                ops.edited.insert(std::move(p));
        } else if (in_section && line.starts_with("Read:")) {
            for (auto& p : split_manifest_line(line.substr(5)))
                ops.read.insert(std::move(p));
        } else {
            in_section = false;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return ops;
}

std::string format_manifest_line(const std::vector<std::string>& paths) {
    auto join = [&](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i)
                out += " | ";
            out += paths[i];
        }
        return out;
    };
    // Up to 20 paths are written in full; 21 give the first 20 and "(+1 more)". "First" means the
    // order of the list, not the time of use.
    if (paths.size() <= 20)
        return join(paths.size());
    return join(20) + " (+" + std::to_string(paths.size() - 20) + " more)";
}

// Begins with an empty line so it can be appended straight to a summary, and gives an empty string
// when no file was touched, so no bare heading appears.
std::string format_files_touched(const FileOps& ops) {
    const auto [read_only, modified] = ops.computed_lists();
    if (read_only.empty() && modified.empty())
        return {};
    std::string out = "\n\nFiles touched:\n";
    if (!modified.empty())
        out += "Modified: " + format_manifest_line(modified) + "\n";
    if (!read_only.empty())
        out += "Read: " + format_manifest_line(read_only) + "\n";
    // Trims the end alone; the two leading newlines must stay to set the section apart.
    return trim_end_copy(out);
}

// Works on its own copy of the messages, so the caller's history keeps its images unless it was
// moved in. The number and order of messages do not change.
std::vector<Message> strip_images(std::vector<Message> messages) {
    for (auto& m : messages) {
        auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content);
        if (!blocks)
            continue;
        std::erase_if(*blocks,
                      [](const ContentBlock& b) { return b.get_if<ContentBlock::Image>() != nullptr; });
        // A message left without blocks gets a short text, so it keeps its place in the
        // conversation instead of being empty.
        if (blocks->empty())
            m.content = std::string("[image removed for compaction]");
    }
    return messages;
}

}  // namespace ostrel::query::compact
