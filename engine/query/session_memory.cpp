/*
 * Turns the recent part of a conversation into stored memory entries by asking a model for them.
 * extract_and_store takes the locks, reads the session's cursor, picks the window of messages
 * after it, renders a transcript, sends the prompt, parses the reply and appends the entries. The
 * cursor is written last, so a failure on the way leaves the same messages for a later run. A
 * process id and a sequence number in the cursor keep an older snapshot from running after a newer
 * one. Task handles are kept in a shared list so that a caller can wait for the extractions still
 * running.
 */
#include "engine/query/session_memory.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "engine/api/anthropic_wire.hpp"

namespace ostrel::query::session_memory {

namespace {

namespace utf8 = tolm::base::utf8;
using core::Message;

// The first message with this uuid; a message that has none never matches.
std::optional<std::size_t> index_of_uuid(const std::vector<Message>& messages, const std::string& uuid) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].uuid == uuid)
            return i;
    return std::nullopt;
}

// Looks at the beginning of the text only: a reminder that follows other words does not count.
bool is_system_reminder(std::string_view text) {
    return utf8::trim_start(text).starts_with("<system-reminder>");
}

// ASCII whitespace spelled out: std::isspace depends on the locale and is undefined for a negative
// char, which a UTF-8 byte can be.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Starts right after the last message covered, but never further back than kWindowMessages from
// the end, so a long backlog loses its oldest part. A history shorter than the recorded count, or
// one without the recorded uuid, falls back to the last kWindowMessages messages.
std::size_t ExtractionCursor::window_start(const std::vector<Message>& messages) const {
    const std::size_t n = messages.size();
    const std::size_t by_default = n < kWindowMessages ? 0 : n - kWindowMessages;
    if (last_uuid && message_count <= n)
        if (auto i = index_of_uuid(messages, *last_uuid))
            return std::max(*i + 1, by_default);
    return by_default;
}

// Copies the tail. The start is at most messages.size(), so the range is valid and is empty when
// the cursor stands on the last message.
std::vector<Message> ExtractionCursor::window(const std::vector<Message>& messages) const {
    return {messages.begin() + static_cast<long>(window_start(messages)), messages.end()};
}

// Marks the first k messages as covered; k is a count, so the last covered one is at k - 1. With k
// at zero or past the end no uuid is recorded, and the next window is the default one.
void ExtractionCursor::advance(const std::vector<Message>& messages, std::size_t k) {
    last_uuid = k == 0 || k > messages.size() ? std::nullopt : messages[k - 1].uuid;
    message_count = k;
}

// Without a usable position the whole conversation must have reached kWindowMessages; with one, it
// is enough that kNewMessagesToExtract messages came after it. For a cursor at index 9 of 15
// messages, 15 - 10 = 5 are new.
bool should_extract(const ExtractionCursor& cursor, const std::vector<Message>& messages) {
    const std::size_t n = messages.size();
    if (!cursor.last_uuid || messages.empty())
        return n >= kWindowMessages;
    if (auto i = index_of_uuid(messages, *cursor.last_uuid))
        return n - (*i + 1) >= kNewMessagesToExtract;
    return n >= kWindowMessages;
}

// The object form that parse_cursor reads back. A missing uuid is written as null, and
// ordered_json keeps the keys in the order set here.
std::string cursor_text(const ExtractionCursor& cursor) {
    nlohmann::ordered_json j;
    j["last_uuid"] = cursor.last_uuid ? nlohmann::ordered_json(*cursor.last_uuid) : nullptr;
    j["message_count"] = cursor.message_count;
    j["process_epoch"] = cursor.process_epoch;
    j["snapshot_sequence"] = cursor.snapshot_sequence;
    return j.dump();
}

// Accepts an array of two to four values or an object. A field of the wrong type rejects the whole
// cursor instead of being skipped, so no half-read position is used.
std::optional<ExtractionCursor> parse_cursor(std::string_view text) {
    auto parsed = tolm::base::parse_json(text);
    if (!parsed)
        return std::nullopt;
    ExtractionCursor c;
    const auto read_uuid = [&c](const nlohmann::json& v) {
        if (v.is_null())
            return true;
        if (!v.is_string())
            return false;
        c.last_uuid = v.get<std::string>();
        return true;
    };
    // Negative numbers and fractions are refused here, which keeps them from being converted into
    // a wrong unsigned count.
    const auto read_u64 = [](const nlohmann::json& v, std::uint64_t& out) {
        if (!v.is_number_unsigned())
            return false;
        out = v.get<std::uint64_t>();
        return true;
    };
    const auto read_text = [](const nlohmann::json& v, std::string& out) {
        if (!v.is_string())
            return false;
        out = v.get<std::string>();
        return true;
    };
    // Values stand by position: uuid or null, count, epoch, sequence. [null, 12] is valid and
    // leaves the last two at their defaults, while an array with a single value is refused.
    if (parsed->is_array()) {
        const auto& a = *parsed;
        if (a.size() < 2 || a.size() > 4 || !read_uuid(a[0]) || !read_u64(a[1], c.message_count))
            return std::nullopt;
        if (a.size() > 2 && !read_text(a[2], c.process_epoch))
            return std::nullopt;
        if (a.size() > 3 && !read_u64(a[3], c.snapshot_sequence))
            return std::nullopt;
        return c;
    }
    // The count is the one required key; an absent last_uuid means the same as null.
    if (!parsed->is_object() || !parsed->contains("message_count"))
        return std::nullopt;
    const auto& o = *parsed;
    if (o.contains("last_uuid") && !read_uuid(o["last_uuid"]))
        return std::nullopt;
    if (!read_u64(o["message_count"], c.message_count))
        return std::nullopt;
    if (o.contains("process_epoch") && !read_text(o["process_epoch"], c.process_epoch))
        return std::nullopt;
    if (o.contains("snapshot_sequence") && !read_u64(o["snapshot_sequence"], c.snapshot_sequence))
        return std::nullopt;
    return c;
}

// Joins the text blocks with newlines and leaves out blocks of other kinds, so a result without
// text gives an empty string.
std::string tool_result_preview(const core::ToolResultContent& content) {
    if (content.is_text())
        return content.text();
    std::string out;
    bool first = true;
    for (const auto& b : content.blocks())
        if (const auto* t = b.get_if<core::ContentBlock::Text>()) {
            // A flag rather than a test for empty output, so that an empty first block still gets
            // its newline.
            if (!first)
                out += "\n";
            out += t->text;
            first = false;
        }
    return out;
}

// One labelled paragraph per message, oldest first. Tool calls appear by name without their input,
// and the blocks of one message run together with no separator. When the byte limit is reached,
// the later messages are the ones left out.
std::string build_transcript(const std::vector<Message>& messages) {
    const std::size_t start = messages.size() < kWindowMessages ? 0 : messages.size() - kWindowMessages;
    std::string transcript;
    for (std::size_t i = start; i < messages.size(); ++i) {
        const Message& m = messages[i];
        const std::string label = m.role == core::Role::User ? "User" : "Assistant";
        std::string text = label + ": ";
        if (const auto* plain = std::get_if<std::string>(&m.content)) {
            if (!is_system_reminder(*plain))
                text += *plain;
        } else {
            for (const auto& b : m.content_blocks()) {
                if (const auto* t = b.get_if<core::ContentBlock::Text>()) {
                    if (!is_system_reminder(t->text))
                        text += t->text;
                } else if (const auto* use = b.get_if<core::ContentBlock::ToolUse>()) {
                    text += "[used tool: " + use->name + "]";
                } else if (const auto* result = b.get_if<core::ContentBlock::ToolResult>()) {
                    std::string preview = tool_result_preview(result->content);
                    // Long tool output would crowd out the conversation, so a result keeps its
                    // first 200 characters; a text of exactly 200 gets no dots.
                    if (utf8::count(preview) > 200)
                        preview = std::string(utf8::trim_end(utf8::truncate(preview, 200))) + "...";
                    text += "[result: " + preview + "]";
                }
            }
        }
        // Nothing was added after the label, as when the message held only system reminders, so no
        // empty paragraph is written for it.
        if (utf8::trim(text) == label + ":")
            continue;
        transcript += text + "\n\n";
        if (transcript.size() >= kTranscriptBytes)
            break;
    }
    // The marker comes on top of the limit, so a cut transcript can be slightly longer than
    // kTranscriptBytes.
    if (transcript.size() > kTranscriptBytes)
        transcript = std::string(utf8::truncate_bytes(transcript, kTranscriptBytes)) + "\n[...]";
    return transcript;
}

// The line format asked for here is what parse_extraction_response reads, and the categories are
// those it maps to memory types; change them together. Directory and transcript are inserted as
// they are.
std::string build_extraction_prompt(std::string_view working_dir, std::string_view transcript) {
    std::string out =
        "Please analyze the following conversation transcript from a coding session in directory `";
    out += working_dir;
    out +=
        "` and extract key memories that would be useful to remember for future interactions.\n\n"
        "For each memory, output a line in this exact format:\n"
        "MEMORY: <category> | <confidence 0-10> | <concise fact>\n\n"
        "Where <category> is one of:\n"
        "- user_preference: how the user likes to work, communication style, tool preferences\n"
        "- project_fact: facts about the codebase, architecture, languages, frameworks\n"
        "- code_pattern: coding patterns, idioms, or styles used in this project\n"
        "- decision: key decisions made during the session\n"
        "- constraint: constraints, requirements, or limitations discovered\n\n"
        "Only output MEMORY: lines — no other text.  If there are no useful memories, output nothing.\n\n"
        "<conversation>\n";
    out += transcript;
    out += "\n</conversation>";
    return out;
}

// Joins up to n words with single spaces, whatever whitespace stood between them: two words of "a
// b c" give "a b". A shorter text gives all its words, and n of zero gives an empty string.
std::string first_words(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t taken = 0;
    std::size_t i = 0;
    while (taken < n) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        if (i >= text.size())
            break;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (!out.empty())
            out += ' ';
        out.append(text.substr(start, i - start));
        ++taken;
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r')
            c = ' ';
    return out;
}

// Reads the reply line by line and ignores lines that do not start with MEMORY:, so chatter around
// the entries does no harm. "MEMORY: decision | 8 | Uses CMake | Ninja" gives the name "decision:
// Uses CMake | Ninja", the fact "Uses CMake | Ninja" and the type Project.
std::vector<AutoMemoryEntry> parse_extraction_response(std::string_view reply) {
    std::vector<AutoMemoryEntry> out;
    std::size_t pos = 0;
    while (pos <= reply.size()) {
        const std::size_t end = reply.find('\n', pos);
        std::string_view line = reply.substr(pos, end == std::string_view::npos ? reply.npos : end - pos);
        // One past the end stops the loop after a last line without a newline; a reply that ends
        // in a newline yields one more, empty line, which is skipped.
        pos = end == std::string_view::npos ? reply.size() + 1 : end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::string_view trimmed = utf8::trim(line);
        if (!trimmed.starts_with("MEMORY:"))
            continue;
        const std::string_view rest = trimmed.substr(7);
        const std::size_t first = rest.find('|');
        // Only the first two bars separate fields, so later ones stay part of the fact. The
        // confidence between them is not read.
        const std::size_t second = first == std::string_view::npos ? first : rest.find('|', first + 1);
        if (second == std::string_view::npos) {
            tolm::base::log::warn("ostrel_query::session_memory", "Skipping malformed memory line: {}",
                                  trimmed);
            continue;
        }
        const std::string category(utf8::trim(rest.substr(0, first)));
        const std::string fact(utf8::trim(rest.substr(second + 1)));
        if (fact.empty())
            continue;
        AutoMemoryEntry e;
        e.name = category + ": " + first_words(fact, 6);
        // The fact comes from a single line, so a carriage return inside it is all that one_line
        // can still find here.
        e.description = std::string(utf8::trim(one_line(fact)));
        // A long fact is described by its first 20 words; the content below keeps it in full.
        if (utf8::count(e.description) > 160)
            e.description = first_words(fact, 20);
        e.content = fact;
        // Case and the three spellings of a name make no difference. A category not listed below,
        // "decision" and "project_fact" among them, becomes Project.
        const std::string lower = utf8::to_ascii_lower(category);
        if (lower == "preference" || lower == "user_preference" || lower == "userpreference")
            e.type = MemoryType::User;
        else if (lower == "pattern" || lower == "code_pattern" || lower == "codepattern" ||
                 lower == "constraint")
            e.type = MemoryType::Feedback;
        else
            e.type = MemoryType::Project;
        out.push_back(std::move(e));
    }
    return out;
}

// ---- the extraction task ----

namespace {

constexpr std::string_view kSessionMemoryLog = "ostrel_query::session_memory";
constexpr std::size_t kMaxPendingExtractions = 32;
constexpr std::uint32_t kExtractionMaxTokens = 1024;

// One in-process lock per memory directory, alive while some extraction holds it.
struct ExtractionLocks {
    std::mutex mu;
    std::map<std::filesystem::path, std::weak_ptr<std::mutex>> by_dir;
};
// A function-local static is built on first use, and C++ makes that construction thread-safe.
ExtractionLocks& extraction_locks() {
    static ExtractionLocks locks;
    return locks;
}

// Callers naming the same directory get the same mutex as long as one of them still holds the
// pointer. The map has only weak references, so entries nobody uses expire and are swept on the
// next call. Paths are compared as spelled, not resolved.
std::shared_ptr<std::mutex> directory_mutex(const std::filesystem::path& dir) {
    auto& locks = extraction_locks();
    std::lock_guard lock(locks.mu);
    std::erase_if(locks.by_dir, [](const auto& entry) { return entry.second.expired(); });
    if (auto existing = locks.by_dir[dir].lock())
        return existing;
    auto created = std::make_shared<std::mutex>();
    locks.by_dir[dir] = created;
    return created;
}

// Handles of started extractions, guarded by mu; spawn_extraction adds and prunes them,
// wait_for_pending_extractions copies them.
struct PendingExtractions {
    std::mutex mu;
    std::deque<tolm::base::Task<std::size_t>> tasks;
};
PendingExtractions& pending_extractions() {
    static PendingExtractions pending;
    return pending;
}

// Failures are not reported: the next run goes by whatever cursor the file still holds.
void write_cursor(const std::filesystem::path& path, const ExtractionCursor& cursor) {
    if (!tolm::base::ensure_dir(path.parent_path()))
        return;
    (void)tolm::base::write_file_atomic(path, cursor_text(cursor));
}

}  // namespace

// A random id made on the first call and the same for the rest of the process. It tells whether a
// cursor's sequence number can be compared with one of ours, since the numbering restarts with
// each process.
const std::string& process_epoch() {
    static const std::string epoch = tolm::base::uuid_v4();
    return epoch;
}

// Starts at 1, and concurrent callers get different numbers because the increment is atomic.
std::uint64_t next_extraction_sequence() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

bool extraction_allowed(const core::Config& config, bool is_subagent) {
    return !is_subagent && config.memory_extraction_enabled &&
           core::memdir::is_auto_memory_enabled(config.auto_memory_enabled);
}

// A missing, unreadable or malformed file counts as no cursor, so extraction begins afresh instead
// of failing.
ExtractionCursor read_cursor(const std::filesystem::path& memory_dir, std::string_view session_id) {
    auto text = tolm::base::read_file(core::memdir::extraction_cursor_path(memory_dir, session_id));
    if (!text)
        return {};
    return parse_cursor(*text).value_or(ExtractionCursor{});
}

// Sends one prompt without streaming and returns the reply's text pieces joined. A provider object
// takes precedence over the client, and with neither the result is an error. The two branches
// differ in reply format: typed blocks from a provider, raw JSON entries from the client.
tolm::base::Result<std::string, std::string> run_extraction_request(const ExtractionRoute& route,
                                                                    const std::string& prompt) {
    namespace a = api::anthropic;
    if (route.provider) {
        api::ProviderRequest request;
        request.model = route.model;
        request.messages.push_back(Message::user(prompt));
        request.system_prompt = api::SystemPrompt(std::string(kExtractionSystemPrompt));
        request.max_tokens = kExtractionMaxTokens;
        // Zero asks for the least random wording, which helps the reply keep to the line format.
        request.temperature = 0.0;
        auto response =
            route.provider->create_message(std::move(request), tolm::base::CancellationToken::none());
        if (!response)
            return tolm::base::err(response.error().display());
        std::string text;
        for (const auto& block : response->content)
            if (const auto* t = block.get_if<core::ContentBlock::Text>())
                text += t->text;
        return text;
    }
    if (!route.client)
        return tolm::base::err(std::string("no client"));
    auto request = a::CreateMessageRequestBuilder(route.model, kExtractionMaxTokens)
                       .messages(std::vector<Message>{Message::user(prompt)})
                       .system(a::SystemPrompt::text(std::string(kExtractionSystemPrompt)))
                       .build();
    auto response = route.client->create_message(std::move(request));
    if (!response)
        return tolm::base::err(response.error().display());
    std::string text;
    for (const auto& entry : response->content)
        if (auto it = entry.find("text"); it != entry.end() && it->is_string())
            text += it->get<std::string>();
    return text;
}

// Returns the number of entries stored. Zero also stands for a skipped or failed run, so the
// caller cannot tell these apart.
std::size_t extract_and_store(ExtractionRoute route, std::vector<Message> messages, std::string working_dir) {
    namespace memdir = core::memdir;
    // In-process first (tasks of one directory run one after another), then the file lock that keeps a
    // second process out; that one is not waited for.
    const auto dir_mutex = directory_mutex(route.memory_dir);
    // The shared pointer is declared before this guard and so outlives it; the mutex is unlocked
    // before it can be freed.
    std::lock_guard dir_lock(*dir_mutex);
    auto file_lock = memdir::try_lock_extraction(route.memory_dir);
    if (!file_lock) {
        tolm::base::log::debug(kSessionMemoryLog, "memory extraction lock failed; error={}",
                               file_lock.error().text);
        return 0;
    }
    // No error, but no lock either: the run is given up and the cursor stays as it was.
    if (!file_lock->has_value())
        return 0;

    // Read under both locks, since a run that held them before may have just moved the cursor.
    ExtractionCursor cursor = read_cursor(route.memory_dir, route.session_id);
    // An extraction started before the one that wrote the cursor must not run after it.
    if (cursor.process_epoch == process_epoch() && cursor.snapshot_sequence >= route.sequence)
        return 0;
    const auto window = cursor.window(messages);
    if (window.empty() || !should_extract(cursor, messages))
        return 0;
    const std::string transcript = build_transcript(window);
    // Messages that render to nothing cost no request, and the cursor stays where it is.
    if (utf8::trim(transcript).empty())
        return 0;

    auto reply = run_extraction_request(route, build_extraction_prompt(working_dir, transcript));
    if (!reply) {
        if (route.provider)
            tolm::base::log::debug(kSessionMemoryLog,
                                   "memory extraction skipped: active provider failed; provider={} error={}",
                                   route.provider_id, reply.error());
        else
            tolm::base::log::debug(kSessionMemoryLog,
                                   "memory extraction skipped: active provider failed; error={}",
                                   reply.error());
        return 0;
    }
    const auto entries = parse_extraction_response(*reply);
    std::size_t stored = 0;
    if (!entries.empty()) {
        // The task gets its own copies of the directory and the entries, and the locks stay held
        // while it is joined.
        auto task = tolm::base::spawn_blocking(
            [dir = route.memory_dir, entries] { return memdir::append_auto_memories(dir, entries); });
        auto joined = task.join();
        // Two layers can fail: the task itself, then the store operation inside it. Either one
        // returns before the cursor moves.
        if (!joined || !*joined) {
            tolm::base::log::debug(kSessionMemoryLog,
                                   "memory storage failed; extraction cursor retained; error={}",
                                   !joined ? joined.error().message : joined->error().text);
            return 0;
        }
        stored = (*joined)->size();
        tolm::base::log::info(kSessionMemoryLog, "Memory extraction stored new entries; count={}", stored);
    }

    // Also reached when the reply held no entries, so the same messages are not asked about again.
    // The full history counts as covered, not just the part that fitted into the transcript.
    cursor.advance(messages, messages.size());
    cursor.process_epoch = process_epoch();
    cursor.snapshot_sequence = route.sequence;
    write_cursor(memdir::extraction_cursor_path(route.memory_dir, route.session_id), cursor);
    return stored;
}

// Starts the task before taking the list's lock. Finished handles are removed first, so the limit
// applies mostly to running work.
void spawn_extraction(std::function<std::size_t()> extraction) {
    auto task = tolm::base::spawn(std::move(extraction));
    auto& pending = pending_extractions();
    std::lock_guard lock(pending.mu);
    std::erase_if(pending.tasks, [](const auto& t) { return t.is_finished(); });
    pending.tasks.push_back(std::move(task));
    // Beyond the limit the oldest handle leaves the list, and wait_for_pending_extractions no
    // longer waits for that task.
    while (pending.tasks.size() > kMaxPendingExtractions)
        pending.tasks.pop_front();
}

void wait_for_pending_extractions() {
    std::deque<tolm::base::Task<std::size_t>> tasks;
    {
        auto& pending = pending_extractions();
        std::lock_guard lock(pending.mu);
        // Copied so that the waiting happens without the lock; holding it would block
        // spawn_extraction for as long as a request runs. Tasks started after this copy are not
        // waited for.
        tasks = pending.tasks;
    }
    for (const auto& t : tasks)
        t.wait();
}

}  // namespace ostrel::query::session_memory
