/*
 * Turns one journal entry into a line of compact JSON and back. encode_line writes straight into
 * the caller's buffer, then measures how deep its own text nests, and cuts the buffer back if a
 * message fails to write or the line is too deep. decode_line parses under the same depth limit,
 * takes the line apart and hands the entry to read_entry, which finds the tag first and then reads
 * the fields which that tag calls for. Both directions rest on one list of tags, which must keep
 * the order of the alternatives in Entry::value.
 */
#include "engine/core/session_journal_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_record.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace {

// A tag's position is the index of its alternative in Entry::value: tag() looks up value.index()
// here, and read_entry switches on the position found. "compaction" stands at 3, as
// Entry::Compaction does. Moving an item on one side alone would write lines under the wrong tag.
constexpr std::string_view kTags[] = {"meta",       "message",          "truncate",
                                      "compaction", "drop_compactions", "checkpoint"};

// Joins several lambdas into one callable, so that std::visit picks the lambda by the
// alternative's type. encode_line passes no catch-all lambda, so a new alternative in Entry::value
// does not compile until it is given one there.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Absent optionals are written as null, not left out, so a meta line shows all fourteen fields.
void write_meta(const SessionMeta& m, std::string& out) {
    CompactObject o(out);
    o.string("id", m.id);
    o.key("created_at");
    write_timestamp(m.created_at, out);
    o.key("updated_at");
    write_timestamp(m.updated_at, out);
    o.string("model", m.model);
    o.opt_string("title", m.title);
    o.opt_string("working_dir", m.working_dir);
    o.strings("tags", m.tags);
    o.opt_string("branch_from", m.branch_from);
    o.opt_u64("branch_at_message", m.branch_at_message);
    o.opt_string("remote_session_url", m.remote_session_url);
    o.f64("total_cost", m.total_cost);
    o.u64("total_tokens", m.total_tokens);
    o.opt_string("parent_session_id", m.parent_session_id);
    o.opt_u64("fork_point_message_index", m.fork_point_message_index);
    o.end();
}

// Only id, the two timestamps and model must be present; a missing one of the others leaves the
// default of SessionMeta. The session may also come as an array of 14 elements, whose positions
// follow the order of these calls, so a new field belongs at the end.
JsonStatus read_meta(const JsonNode& node, SessionMeta& m) {
    return JsonRecord("SessionMeta")
        .required("id", m.id)
        .required("created_at", timestamp_field(m.created_at))
        .required("updated_at", timestamp_field(m.updated_at))
        .required("model", m.model)
        .defaulted("title", m.title)
        .defaulted("working_dir", m.working_dir)
        .defaulted("tags", m.tags)
        .defaulted("branch_from", m.branch_from)
        .defaulted("branch_at_message", m.branch_at_message)
        .defaulted("remote_session_url", m.remote_session_url)
        .defaulted("total_cost", m.total_cost)
        .defaulted("total_tokens", m.total_tokens)
        .defaulted("parent_session_id", m.parent_session_id)
        .defaulted("fork_point_message_index", m.fork_point_message_index)
        .read(node);
}

// The returned reader keeps a reference to `slot`, so the slot must stay where it is until the
// record has been read.
tolm::base::JsonFieldReader message_field(MessageSlot& slot) {
    return [&slot](const JsonNode& n) -> JsonStatus {
        Message m;
        if (auto r = read_message_node(n, m); !r)
            return r;
        // The slot is set only once the whole message has been read; a failed read leaves it as it
        // was.
        slot = MessageSlot::own(std::move(m));
        return {};
    };
}

// An entry gathers its members first (the tag may follow them), so its faults are reported at its end.
Result<Entry, tolm::base::JsonError> read_entry(const JsonNode& node) {
    // The tag decides which fields to expect, so it is looked up before any of them is read,
    // wherever it stands: {"len":4,"type":"truncate"} works too.
    auto tag = tolm::base::json_find_tag(node, "type", "internally tagged enum Entry");
    if (!tag)
        return err(tolm::base::json_error_at_end(std::move(tag).error(), node));
    auto index = tolm::base::json_read_tag(**tag, kTags);
    if (!index)
        return err(tolm::base::json_error_at_end(std::move(index).error(), node));

    // The readers set up below hold references into `entry.value`, so the alternative must not be
    // replaced between its emplace and the read after the switch.
    Entry entry;
    JsonRecord record("Entry");
    switch (*index) {
        case 0: {
            auto& v = entry.value.emplace<Entry::Meta>();
            record = JsonRecord("Meta").expecting("struct variant Entry::Meta");
            record.required("session", [&v](const JsonNode& n) { return read_meta(n, v.session); });
            break;
        }
        case 1: {
            auto& v = entry.value.emplace<Entry::MessageEntry>();
            record = JsonRecord("Message").expecting("struct variant Entry::Message");
            record.required("message", message_field(v.message));
            break;
        }
        case 2: {
            auto& v = entry.value.emplace<Entry::Truncate>();
            record = JsonRecord("Truncate").expecting("struct variant Entry::Truncate");
            record.required("len", v.len);
            break;
        }
        case 3: {
            auto& v = entry.value.emplace<Entry::Compaction>();
            record = JsonRecord("Compaction").expecting("struct variant Entry::Compaction");
            // In the array form these two calls also fix the order: the record, then the summary.
            record.required("record", v.record);
            record.required("summary", message_field(v.summary));
            break;
        }
        case 4: {
            auto& v = entry.value.emplace<Entry::DropCompactions>();
            record = JsonRecord("DropCompactions").expecting("struct variant Entry::DropCompactions");
            record.required("keep", v.keep);
            break;
        }
        // Index 5, the checkpoint, which is the last tag in kTags.
        default: {
            auto& v = entry.value.emplace<Entry::Checkpoint>();
            // The session has to exist before the next lines bind a reader to it.
            v.session = std::make_unique<ConversationSession>();
            record = JsonRecord("Checkpoint").expecting("struct variant Entry::Checkpoint");
            record.required("session", *v.session);
            break;
        }
    }
    // In an array the tag is element 0, so the fields start at 1: ["drop_compactions",3] has
    // `keep` at 1. In an object the tag is still among the members and is passed over by name.
    JsonStatus r = node.is_array() ? record.read_array(node, 1) : record.ignore("type").read(node);
    if (!r)
        return err(tolm::base::json_error_at_end(std::move(r).error(), node));
    return entry;
}

// The deepest nesting of arrays and objects in compact JSON text written by this file's writers.
std::uint32_t nesting_depth(std::string_view text) {
    std::uint32_t depth = 0;
    std::uint32_t deepest = 0;
    // Brackets inside a string are text and do not count: {"a":"[["} is one level deep.
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // {"seq":7,"entry":{"type":"truncate","len":12}} goes to 1, then 2, and gives 2.
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            // The count is unsigned; it cannot drop below zero because the writers close only what
            // they opened.
            --depth;
        }
    }
    return deepest;
}

}  // namespace

// The values are matched to the members by position. Swapping two neighbours of one type, such as
// title and working_dir, would still compile and mix them up.
SessionMeta SessionMeta::of(const ConversationSession& s) {
    return SessionMeta{s.id,
                       s.created_at,
                       s.updated_at,
                       s.model,
                       s.title,
                       s.working_dir,
                       s.tags,
                       s.branch_from,
                       s.branch_at_message,
                       s.remote_session_url,
                       s.total_cost,
                       s.total_tokens,
                       s.parent_session_id,
                       s.fork_point_message_index};
}

// Takes `meta` by value so that its strings and tags can be moved into the session. Messages,
// checkpoints and compactions are not touched.
void SessionMeta::apply(SessionMeta meta, ConversationSession& s) {
    s.id = std::move(meta.id);
    s.created_at = meta.created_at;
    s.updated_at = meta.updated_at;
    s.model = std::move(meta.model);
    s.title = std::move(meta.title);
    s.working_dir = std::move(meta.working_dir);
    s.tags = std::move(meta.tags);
    s.branch_from = std::move(meta.branch_from);
    s.branch_at_message = meta.branch_at_message;
    s.remote_session_url = std::move(meta.remote_session_url);
    s.total_cost = meta.total_cost;
    s.total_tokens = meta.total_tokens;
    s.parent_session_id = std::move(meta.parent_session_id);
    s.fork_point_message_index = meta.fork_point_message_index;
}

// The reference leads into the slot itself when the message is owned, and to the caller's message
// otherwise, which must then outlive the slot.
const Message& MessageSlot::get() const {
    if (const auto* p = std::get_if<const Message*>(&value_))
        return **p;
    return std::get<Message>(value_);
}

// Callable only on an expiring slot, since an owned message is left moved-from. A message that is
// pointed at belongs to someone else and is therefore copied.
Message MessageSlot::take() && {
    if (auto* m = std::get_if<Message>(&value_))
        return std::move(*m);
    return *std::get<const Message*>(value_);
}

std::string_view Entry::tag() const {
    return kTags[value.index()];
}

Result<void, JsonError> encode_line(std::uint64_t seq, const Entry& entry, std::string& out,
                                    std::uint64_t batch) {
    // `out` may already hold earlier lines of the same batch; everything below measures and cuts
    // from here on.
    const std::size_t start = out.size();
    CompactObject line(out);
    line.u64("seq", seq);
    line.key("entry");
    CompactObject e(out);
    e.string("type", entry.tag());
    // Starts as success, and the lambdas for meta, truncate and drop_compactions leave it so.
    Result<void, JsonError> written;
    std::visit(Overloaded{
                   [&](const Entry::Meta& m) {
                       e.key("session");
                       write_meta(m.session, out);
                   },
                   [&](const Entry::MessageEntry& m) {
                       e.key("message");
                       written = write_compact(m.message.get(), out);
                   },
                   [&](const Entry::Truncate& t) { e.u64("len", t.len); },
                   [&](const Entry::Compaction& c) {
                       e.key("record");
                       written = write_compact(c.record, out);
                       // After a failed record the summary is skipped, so the first error is the
                       // one returned.
                       if (written) {
                           e.key("summary");
                           written = write_compact(c.summary.get(), out);
                       }
                   },
                   [&](const Entry::DropCompactions& d) { e.u64("keep", d.keep); },
                   [&](const Entry::Checkpoint& c) {
                       // The entry must hold a session here, as the pointer is dereferenced.
                       e.key("session");
                       written = write_compact(*c.session, out);
                   },
               },
               entry.value);
    if (!written) {
        out.resize(start);
        return written;
    }
    // The entry object has to be closed before "batch" is written, or the count would land inside
    // the entry.
    e.end();
    // Counts of 0 and 1 both mean a line that stands alone and are not written. The count comes
    // last, as in ...,"batch":3}.
    if (batch > 1)
        line.u64("batch", batch);
    line.end();
    // The depth is known only from the finished text, so the check comes after writing, and it
    // looks at this line alone, not at the lines before it.
    if (nesting_depth(std::string_view(out).substr(start)) > kJournalLineDepth) {
        out.resize(start);
        return err(
            JsonError{fmt::format("a journal line may nest at most {} levels deep", kJournalLineDepth)});
    }
    out.push_back('\n');
    return {};
}

Result<JournalLine, tolm::base::JsonError> decode_line(std::string_view line) {
    auto node = tolm::base::parse_json_node(line, {.max_depth = kJournalLineDepth});
    if (!node)
        return err(std::move(node).error());

    JournalLine out;
    // The array form is [seq, entry]. It has no place for a batch count, so `batch` stays 0 and a
    // third element is an error.
    if (node->is_array()) {
        const auto& items = node->items();
        if (items.size() < 2)
            return err(
                tolm::base::json_invalid_length(items.size(), "struct JournalLine with 2 elements", *node));
        if (items.size() > 2)
            return err(tolm::base::JsonError{tolm::base::JsonErrorCategory::Syntax, "trailing characters",
                                             items[2].begin().line, items[2].begin().column});
        if (auto r = tolm::base::json_read(items[0], out.seq); !r)
            return err(std::move(r).error());
        auto entry = read_entry(items[1]);
        if (!entry)
            return err(std::move(entry).error());
        out.entry = std::move(*entry);
        return out;
    }
    if (!node->is_object())
        return err(tolm::base::json_invalid_type(*node, "struct JournalLine"));

    // Flags rather than the values themselves, because 0 is a valid number for both `seq` and
    // `batch` and would not tell a first occurrence from a second.
    bool seen_seq = false;
    bool seen_entry = false;
    bool seen_batch = false;
    // Members may come in any order, and unknown keys are passed over.
    for (const auto& m : node->members()) {
        if (m.key == "seq") {
            if (seen_seq)
                return err(tolm::base::json_duplicate_field("seq", m.key_end));
            seen_seq = true;
            if (auto r = tolm::base::json_read(m.value, out.seq); !r)
                return err(std::move(r).error());
        } else if (m.key == "entry") {
            if (seen_entry)
                return err(tolm::base::json_duplicate_field("entry", m.key_end));
            seen_entry = true;
            auto entry = read_entry(m.value);
            if (!entry)
                return err(std::move(entry).error());
            out.entry = std::move(*entry);
        } else if (m.key == "batch") {
            if (seen_batch)
                return err(tolm::base::json_duplicate_field("batch", m.key_end));
            seen_batch = true;
            if (auto r = tolm::base::json_read(m.value, out.batch); !r)
                return err(std::move(r).error());
        }
    }
    // Checked after the loop, `seq` first, so {} reports `seq`. A missing `batch` is no error: the
    // line stands alone.
    if (!seen_seq)
        return err(tolm::base::json_missing_field("seq", *node));
    if (!seen_entry)
        return err(tolm::base::json_missing_field("entry", *node));
    return out;
}

}  // namespace ostrel::core
