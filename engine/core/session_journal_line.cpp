#include "engine/core/session_journal_line.hpp"

#include "base/json_record.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

using tolm::base::err;
using tolm::base::JsonNode;
using tolm::base::JsonRecord;
using tolm::base::JsonStatus;
using tolm::base::Result;

namespace {

constexpr std::string_view kTags[] = {"meta",       "message",          "truncate",
                                      "compaction", "drop_compactions", "checkpoint"};

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void append_key(std::string& out, std::string_view key) {
    out.append(",\"");
    out.append(key);
    out.append("\":");
}

void append_str(std::string& out, std::string_view v) {
    StringSink sink{out};
    write_json_string(sink, v);
}

void append_opt_str(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    append_key(out, key);
    if (v)
        append_str(out, *v);
    else
        out.append("null");
}

void append_u64(std::string& out, std::uint64_t v) {
    StringSink sink{out};
    write_u64(sink, v);
}

void append_opt_u64(std::string& out, std::string_view key, const std::optional<std::uint64_t>& v) {
    append_key(out, key);
    if (v)
        append_u64(out, *v);
    else
        out.append("null");
}

void write_meta(const SessionMeta& m, std::string& out) {
    out.append("{\"id\":");
    append_str(out, m.id);
    append_key(out, "created_at");
    write_timestamp(m.created_at, out);
    append_key(out, "updated_at");
    write_timestamp(m.updated_at, out);
    append_key(out, "model");
    append_str(out, m.model);
    append_opt_str(out, "title", m.title);
    append_opt_str(out, "working_dir", m.working_dir);
    append_key(out, "tags");
    out.push_back('[');
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        append_str(out, m.tags[i]);
    }
    out.push_back(']');
    append_opt_str(out, "branch_from", m.branch_from);
    append_opt_u64(out, "branch_at_message", m.branch_at_message);
    append_opt_str(out, "remote_session_url", m.remote_session_url);
    append_key(out, "total_cost");
    StringSink sink{out};
    write_float(sink, m.total_cost);
    append_key(out, "total_tokens");
    append_u64(out, m.total_tokens);
    append_opt_str(out, "parent_session_id", m.parent_session_id);
    append_opt_u64(out, "fork_point_message_index", m.fork_point_message_index);
    out.push_back('}');
}

tolm::base::JsonFieldReader time_field(Timestamp& t) {
    return [&t](const JsonNode& n) { return json_read(n, t); };
}

JsonStatus read_meta(const JsonNode& node, SessionMeta& m) {
    return JsonRecord("SessionMeta")
        .required("id", m.id)
        .required("created_at", time_field(m.created_at))
        .required("updated_at", time_field(m.updated_at))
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

tolm::base::JsonFieldReader message_field(MessageSlot& slot) {
    return [&slot](const JsonNode& n) -> JsonStatus {
        Message m;
        if (auto r = read_message_node(n, m); !r)
            return r;
        slot = MessageSlot::own(std::move(m));
        return {};
    };
}

// An entry gathers its members first (the tag may follow them), so its faults are reported at its end.
Result<Entry, tolm::base::JsonError> read_entry(const JsonNode& node) {
    auto tag = tolm::base::json_find_tag(node, "type", "internally tagged enum Entry");
    if (!tag)
        return err(tolm::base::json_error_at_end(std::move(tag).error(), node));
    auto index = tolm::base::json_read_tag(**tag, kTags);
    if (!index)
        return err(tolm::base::json_error_at_end(std::move(index).error(), node));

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
        default: {
            auto& v = entry.value.emplace<Entry::Checkpoint>();
            v.session = std::make_unique<ConversationSession>();
            record = JsonRecord("Checkpoint").expecting("struct variant Entry::Checkpoint");
            record.required("session", *v.session);
            break;
        }
    }
    JsonStatus r = node.is_array() ? record.read_array(node, 1) : record.ignore("type").read(node);
    if (!r)
        return err(tolm::base::json_error_at_end(std::move(r).error(), node));
    return entry;
}

}  // namespace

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

const Message& MessageSlot::get() const {
    if (const auto* p = std::get_if<const Message*>(&value_))
        return **p;
    return std::get<Message>(value_);
}

Message MessageSlot::take() && {
    if (auto* m = std::get_if<Message>(&value_))
        return std::move(*m);
    return *std::get<const Message*>(value_);
}

std::string_view Entry::tag() const {
    return kTags[value.index()];
}

Result<void, JsonError> encode_line(std::uint64_t seq, const Entry& entry, std::string& out) {
    out.append("{\"seq\":");
    append_u64(out, seq);
    out.append(",\"entry\":{\"type\":\"");
    out.append(entry.tag());
    out.push_back('"');
    Result<void, JsonError> written;
    std::visit(Overloaded{
                   [&](const Entry::Meta& m) {
                       append_key(out, "session");
                       write_meta(m.session, out);
                   },
                   [&](const Entry::MessageEntry& m) {
                       append_key(out, "message");
                       written = write_compact(m.message.get(), out);
                   },
                   [&](const Entry::Truncate& t) {
                       append_key(out, "len");
                       append_u64(out, t.len);
                   },
                   [&](const Entry::Compaction& c) {
                       append_key(out, "record");
                       written = write_compact(c.record, out);
                       if (written) {
                           append_key(out, "summary");
                           written = write_compact(c.summary.get(), out);
                       }
                   },
                   [&](const Entry::DropCompactions& d) {
                       append_key(out, "keep");
                       append_u64(out, d.keep);
                   },
                   [&](const Entry::Checkpoint& c) {
                       append_key(out, "session");
                       written = write_compact(*c.session, out);
                   },
               },
               entry.value);
    if (!written)
        return written;
    out.append("}}\n");
    return {};
}

Result<JournalLine, tolm::base::JsonError> decode_line(std::string_view line) {
    auto node = tolm::base::parse_json_node(line);
    if (!node)
        return err(std::move(node).error());

    JournalLine out;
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

    bool seen_seq = false;
    bool seen_entry = false;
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
        }
    }
    if (!seen_seq)
        return err(tolm::base::json_missing_field("seq", *node));
    if (!seen_entry)
        return err(tolm::base::json_missing_field("entry", *node));
    return out;
}

}  // namespace ostrel::core
