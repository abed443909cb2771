/*
 * Turns session records into compact JSON and back, and swaps a compacted message list into a
 * conversation. Writers append to one string and nest: a session writes its checkpoints and
 * compactions, these write their messages, and the first failure is passed up at once. Readers
 * descend a parsed tree in the same way, and each record reader checks the length of the array
 * form before it lists its fields. Keys must match between writer and reader, and the order of a
 * reader's fields is also their order in the array form.
 */
#include "engine/core/history.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/ids.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace {

// Indexed by the enum's value, so the order must follow the declaration: Manual is 2 and gives
// "manual". The trigger's reader holds its own list of these words; a word changed in one place
// only would make written records unreadable.
constexpr std::string_view kTriggerNames[] = {"threshold", "overflow", "manual"};

// The fixed kind of a record in the array form, longer arrays included: "invalid length 19, expected 18
// elements in sequence".
JsonStatus check_array_length(const JsonNode& node, std::size_t at_least, std::size_t at_most,
                              std::string_view name) {
    // Objects pass, and so do numbers and strings: the field reader that runs next reports a wrong
    // type.
    if (!node.is_array())
        return {};
    const std::size_t n = node.size();
    if (n < at_least)
        return err(
            tolm::base::json_invalid_length(n, fmt::format("{} with {} elements", name, at_most), node));
    if (n > at_most)
        return err(tolm::base::json_invalid_length(n, fmt::format("{} elements in sequence", at_most), node));
    return {};
}

}  // namespace

std::string_view to_json_name(CompactionTrigger trigger) {
    return kTriggerNames[static_cast<std::size_t>(trigger)];
}

std::string_view to_string(CompactionTrigger trigger) {
    static constexpr std::string_view kDisplay[] = {"Threshold", "Overflow", "Manual"};
    return kDisplay[static_cast<std::size_t>(trigger)];
}

std::uint64_t compaction_keep(const CompactionRecord& record) {
    // Saturating: before + 1 cannot wrap for any count that a list can hold.
    const std::uint64_t with_summary = record.messages_before + 1;
    // The summary counts in messages_after but not in messages_before, hence the + 1: with 10
    // before and 4 after, 3 old messages stayed and 11 - 4 = 7 were replaced. The comparison comes
    // first because the unsigned difference would wrap, as with 3 before and 9 after, which gives
    // 0.
    return record.messages_after > with_summary ? 0 : with_summary - record.messages_after;
}

void apply_compaction(std::vector<Message>& messages, std::vector<Message> compacted,
                      CompactionRecord& record) {
    std::vector<Message> old = std::exchange(messages, std::move(compacted));
    const std::uint64_t keep = compaction_keep(record);
    // Only cuts: resizing a list of 2 up to a keep of 7 would add blank messages. The keep comes
    // from the record's counts alone, so these must be set before the call. With 10 old messages
    // and a keep of 7, the last 3 are dropped.
    if (old.size() > keep)
        old.resize(static_cast<std::size_t>(keep));
    record.replaced = std::move(old);
}

ConversationSession ConversationSession::create(std::string model) {
    ConversationSession s;
    s.id = tolm::base::uuid_v4();
    s.created_at = tolm::base::now_utc_nanos();
    s.updated_at = s.created_at;
    s.model = std::move(model);
    return s;
}

// ---- writers ----

void write_timestamp(const Timestamp& t, std::string& out) {
    out.push_back('"');
    out += tolm::base::format_rfc3339_nanos(t);
    out.push_back('"');
}

Result<void, JsonError> write_compact(const CompactionRecord& r, std::string& out) {
    CompactObject o(out);
    o.key("at");
    write_timestamp(r.at, out);
    o.key("trigger");
    out.push_back('"');
    out.append(to_json_name(r.trigger));
    out.push_back('"');
    o.string("summary_uuid", r.summary_uuid);
    o.u64("messages_before", r.messages_before);
    o.u64("messages_after", r.messages_after);
    o.u64("tokens_before", r.tokens_before);
    o.u64("tokens_after", r.tokens_after);
    o.boolean("summarised", r.summarised);
    // Left out when empty, which the reader accepts because the field is defaulted there. If a
    // message fails, the function returns without closing the object, so the output ends in the
    // middle of a record.
    if (!r.replaced.empty()) {
        o.key("replaced");
        if (auto w = write_compact(r.replaced, out); !w)
            return w;
    }
    o.end();
    return {};
}

Result<void, JsonError> write_compact(const SessionCheckpoint& c, std::string& out) {
    CompactObject o(out);
    o.u64("message_idx", c.message_idx);
    o.opt_string("label", c.label);
    o.key("created_at");
    write_timestamp(c.created_at, out);
    o.key("snapshot");
    if (auto w = write_compact(c.snapshot, out); !w)
        return w;
    o.end();
    return {};
}

Result<void, JsonError> write_compact(const ConversationSession& s, std::string& out) {
    CompactObject o(out);
    o.string("id", s.id);
    o.key("created_at");
    write_timestamp(s.created_at, out);
    o.key("updated_at");
    write_timestamp(s.updated_at, out);
    o.key("messages");
    if (auto w = write_compact(s.messages, out); !w)
        return w;
    o.string("model", s.model);
    o.opt_string("title", s.title);
    o.opt_string("working_dir", s.working_dir);
    o.strings("tags", s.tags);
    // From here on an absent value loses its key, while title and working_dir above are written as
    // null. The check is for presence, not for zero, so a branch at message 0 is still written.
    if (s.branch_from)
        o.string("branch_from", *s.branch_from);
    if (s.branch_at_message)
        o.u64("branch_at_message", *s.branch_at_message);
    if (s.remote_session_url)
        o.string("remote_session_url", *s.remote_session_url);
    o.f64("total_cost", s.total_cost);
    o.u64("total_tokens", s.total_tokens);
    o.key("checkpoints");
    out.push_back('[');
    for (std::size_t i = 0; i < s.checkpoints.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        if (auto w = write_compact(s.checkpoints[i], out); !w)
            return w;
    }
    out.push_back(']');
    if (s.parent_session_id)
        o.string("parent_session_id", *s.parent_session_id);
    if (s.fork_point_message_index)
        o.u64("fork_point_message_index", *s.fork_point_message_index);
    if (!s.compactions.empty()) {
        o.key("compactions");
        out.push_back('[');
        for (std::size_t i = 0; i < s.compactions.size(); ++i) {
            if (i > 0)
                out.push_back(',');
            if (auto w = write_compact(s.compactions[i], out); !w)
                return w;
        }
        out.push_back(']');
    }
    o.u64("journal_seq", s.journal_seq);
    o.end();
    return {};
}

// ---- readers ----

JsonStatus read_message_node(const JsonNode& node, Message& out) {
    // The message reader takes the node as a JSON value holds it; its errors carry no position of their own.
    // The node's depth was checked when its text was read, and is not checked again from the message down
    // (a message can stand several levels below the top of what was read).
    try {
        const JsonNode held = take(tolm::base::json_node_from_value(
            node.to_json(), std::numeric_limits<std::uint32_t>::max(), tolm::base::BadUtf8::PerByte));
        out = read_message_node(held);
    } catch (const ReadError& e) {
        // The error is tied to node, which belongs to the text being read, and not to the rebuilt
        // copy. Catching here lets the readers above keep reporting failure by return value alone,
        // and the caller's message is left as it was.
        return err(tolm::base::json_custom_error(e.to_string(), node));
    }
    return {};
}

JsonStatus read_message_list(const JsonNode& node, std::vector<Message>& out) {
    out.clear();
    if (node.is_array())
        out.reserve(node.size());
    return tolm::base::json_read_list(node, [&](const JsonNode& item) -> JsonStatus {
        Message m;
        if (auto r = read_message_node(item, m); !r)
            return r;
        out.push_back(std::move(m));
        return {};
    });
}

tolm::base::JsonFieldReader timestamp_field(Timestamp& t) {
    // The returned reader refers to t, so it must not outlive the record; the readers below build
    // and use it within one expression.
    return [&t](const JsonNode& n) { return json_read(n, t); };
}

JsonStatus json_read(const JsonNode& node, Timestamp& out) {
    if (!node.is_string())
        return err(
            tolm::base::json_invalid_type(node, "a formatted date and time string or a unix timestamp"));
    // An offset is folded into UTC here: 10:15 at +02:00 is held as 08:15, and a later write gives
    // the UTC form.
    auto t = tolm::base::parse_rfc3339_nanos(node.as_string());
    if (!t)
        return err(tolm::base::json_custom_error("input is not an RFC 3339 date and time", node));
    out = *t;
    return {};
}

JsonStatus json_read(const JsonNode& node, CompactionTrigger& out) {
    static constexpr tolm::base::JsonEnumName<CompactionTrigger> kNames[] = {
        {"threshold", CompactionTrigger::Threshold},
        {"overflow", CompactionTrigger::Overflow},
        {"manual", CompactionTrigger::Manual},
    };
    return tolm::base::json_read_enum(node, out, kNames);
}

JsonStatus json_read(const JsonNode& node, CompactionRecord& r) {
    // The 8 required fields must be there; replaced, the ninth, is the one that an array may end
    // without. A new field changes these bounds and belongs at the end, or existing arrays would
    // be read into the wrong fields.
    if (auto c = check_array_length(node, 8, 9, "struct CompactionRecord"); !c)
        return c;
    return JsonRecord("CompactionRecord")
        .required("at", timestamp_field(r.at))
        .required("trigger", r.trigger)
        .required("summary_uuid", r.summary_uuid)
        .required("messages_before", r.messages_before)
        .required("messages_after", r.messages_after)
        .required("tokens_before", r.tokens_before)
        .required("tokens_after", r.tokens_after)
        .required("summarised", r.summarised)
        .defaulted("replaced", [&r](const JsonNode& n) { return read_message_list(n, r.replaced); })
        .read(node);
}

JsonStatus json_read(const JsonNode& node, SessionCheckpoint& c) {
    // An object may lack label, but an array has no keys to tell its fields apart, so all 4 places
    // must be filled.
    if (auto r = check_array_length(node, 4, 4, "struct SessionCheckpoint"); !r)
        return r;
    return JsonRecord("SessionCheckpoint")
        .required("message_idx", c.message_idx)
        .optional("label", c.label)
        .required("created_at", timestamp_field(c.created_at))
        .required("snapshot", [&c](const JsonNode& n) { return read_message_list(n, c.snapshot); })
        .read(node);
}

JsonStatus json_read(const JsonNode& node, ConversationSession& s) {
    // An array must reach remote_session_url, the 11th field; the 7 fields from total_cost on may
    // be missing. As tags stands 8th, only an object can leave it out, although it is defaulted.
    if (auto r = check_array_length(node, 11, 18, "struct ConversationSession"); !r)
        return r;
    return JsonRecord("ConversationSession")
        .required("id", s.id)
        .required("created_at", timestamp_field(s.created_at))
        .required("updated_at", timestamp_field(s.updated_at))
        .required("messages", [&s](const JsonNode& n) { return read_message_list(n, s.messages); })
        .required("model", s.model)
        .optional("title", s.title)
        .optional("working_dir", s.working_dir)
        .defaulted("tags", s.tags)
        .optional("branch_from", s.branch_from)
        .optional("branch_at_message", s.branch_at_message)
        .optional("remote_session_url", s.remote_session_url)
        .defaulted("total_cost", s.total_cost)
        .defaulted("total_tokens", s.total_tokens)
        .defaulted("checkpoints", s.checkpoints)
        .defaulted("parent_session_id", s.parent_session_id)
        .defaulted("fork_point_message_index", s.fork_point_message_index)
        .defaulted("compactions", s.compactions)
        .defaulted("journal_seq", s.journal_seq)
        .read(node);
}

}  // namespace ostrel::core
