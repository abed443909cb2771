/*
 * Turns messages and their content blocks into JSON and back. The compact writers are templates
 * over a sink, so one set of functions produces both the text and the input of the message hash;
 * the to_value functions build nlohmann::json trees instead. The readers work on Node, whether it
 * comes from text or from a value in memory; their helpers throw on a mismatch, while the public
 * functions that take text or a value return a Result. The position of an alternative in
 * ContentBlock's variant ties it all together: it selects the tag on writing, and the tag's
 * position selects the case on reading.
 */
#include "engine/core/types.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/hash_writer.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace utf8 = tolm::base::utf8;

// Indexed with value.index() by ContentBlock::type(), and searched by read_block_impl, whose case
// numbers are positions in this table. The entries must therefore stand in the order of the
// variant's alternatives. A new kind of block needs an entry here and in kVariantNames, a branch
// in write_block_to and in to_value, and a case in read_block_impl, where the last kind is handled
// by `default`.
const std::array<std::string_view, 14> kContentBlockTags = {
    "text",
    "image",
    "tool_use",
    "tool_result",
    "thinking",
    "redacted_thinking",
    "responses_reasoning",
    "document",
    "user_local_command_output",
    "user_command",
    "user_memory_input",
    "system_a_p_i_error",
    "collapsed_read_search",
    "task_assignment",
};

namespace {
// Used for the reader's error texts, and indexed with the same number as kContentBlockTags, so the
// two tables must stay parallel: position 2 is "tool_use" there and "ToolUse" here.
constexpr std::array<std::string_view, 14> kVariantNames = {
    "Text",
    "Image",
    "ToolUse",
    "ToolResult",
    "Thinking",
    "RedactedThinking",
    "ResponsesReasoning",
    "Document",
    "UserLocalCommandOutput",
    "UserCommand",
    "UserMemoryInput",
    "SystemAPIError",
    "CollapsedReadSearch",
    "TaskAssignment",
};
}  // namespace

// The types are recursive: a ContentBlock can hold a ToolResult, which holds a ToolResultContent,
// which holds a vector of ContentBlock. The special members are defined here, where ContentBlock
// is complete, because the vector's own members need that.
ToolResultContent::ToolResultContent() = default;
ToolResultContent::ToolResultContent(std::string text) : text_(std::move(text)) {}
// The flag records the form, so that an empty list of blocks can still be told from an empty text.
ToolResultContent::ToolResultContent(std::vector<ContentBlock> blocks)
    : is_blocks_(true), blocks_(std::move(blocks)) {}
ToolResultContent::ToolResultContent(const ToolResultContent&) = default;
ToolResultContent::ToolResultContent(ToolResultContent&&) noexcept = default;
ToolResultContent& ToolResultContent::operator=(const ToolResultContent&) = default;
ToolResultContent& ToolResultContent::operator=(ToolResultContent&&) noexcept = default;
ToolResultContent::~ToolResultContent() = default;

// The form counts as well as the content: the text "a" is not equal to a list with one text block
// "a".
bool operator==(const ToolResultContent& a, const ToolResultContent& b) {
    if (a.is_text() != b.is_text())
        return false;
    return a.is_text() ? a.text() == b.text() : a.blocks() == b.blocks();
}
bool operator==(const ContentBlock& a, const ContentBlock& b) {
    return a.value == b.value;
}
// is_error is optional, so an absent flag differs from one that is present and false; the writers
// keep the two apart in the same way.
bool operator==(const ContentBlock::ToolResult& a, const ContentBlock::ToolResult& b) {
    return a.tool_use_id == b.tool_use_id && a.content == b.content && a.is_error == b.is_error;
}
// The uuid, cost and patch count too, so two messages that say the same thing under different
// uuids are not equal.
bool operator==(const Message& a, const Message& b) {
    return a.role == b.role && a.content == b.content && a.uuid == b.uuid && a.cost == b.cost &&
           a.snapshot_patch == b.snapshot_patch;
}

std::string_view ContentBlock::type() const {
    return kContentBlockTags[value.index()];
}

// The spellings must agree with kProviderNames, and those of the role below with kRoleNames, or
// what is written here could not be read back.
std::string_view to_string(ResponsesReasoningProvider p) {
    return p == ResponsesReasoningProvider::Codex ? "codex" : "copilot";
}
std::string_view to_string(Role r) {
    return r == Role::User ? "user" : "assistant";
}

// ---- Message helpers ----

std::string Message::get_all_text() const {
    if (auto* s = std::get_if<std::string>(&content))
        return *s;
    std::string out;
    // Texts are run together with nothing between them: blocks "ab" and "c" give "abc". Other
    // kinds are passed over, including any text inside a tool result.
    for (const auto& b : std::get<1>(content))
        if (auto* t = b.get_if<ContentBlock::Text>())
            out += t->text;
    return out;
}

// Gives callers one form to walk through. Plain text becomes a list of one text block even when it
// is empty, so an empty string does not give an empty list. The blocks are copies, unlike the
// pointers from get_tool_use_blocks.
std::vector<ContentBlock> Message::content_blocks() const {
    if (auto* s = std::get_if<std::string>(&content))
        return {ContentBlock::text(*s)};
    return std::get<1>(content);
}

// The pointers lead into this message's own content: they are good only while the message lives
// and its content is left unchanged. A message with plain text gives an empty list.
std::vector<const ContentBlock*> Message::get_tool_use_blocks() const {
    std::vector<const ContentBlock*> out;
    if (auto* blocks = std::get_if<1>(&content))
        for (const auto& b : *blocks)
            if (b.get_if<ContentBlock::ToolUse>())
                out.push_back(&b);
    return out;
}

// ---- compact writers (both sinks) ----

namespace {

// Starts with a comma, so it may only be used after the object's first member has been written.
// The writers below open with "type" or "role" for that reason.
template <class Sink>
void key(Sink& out, std::string_view k) {
    // Keys are fixed ASCII names: write them without the escaper.
    out.push(',');
    out.push('"');
    out.append(k);
    out.append("\":", 2);
}

template <class Sink>
void str_member(Sink& out, std::string_view k, std::string_view v) {
    key(out, k);
    write_json_string(out, v);
}

// An absent value leaves the whole member out; null is not written in its place.
template <class Sink>
void opt_str_member(Sink& out, std::string_view k, const std::optional<std::string>& v) {
    if (v)
        str_member(out, k, *v);
}

// Declared ahead because the writers are mutually recursive: a tool result's content may be a list
// of blocks, so write_block_to reaches itself through write_trc_to and write_blocks_to.
template <class Sink>
void write_block_to(Sink& out, const ContentBlock& b);

template <class Sink>
void write_blocks_to(Sink& out, const std::vector<ContentBlock>& blocks) {
    out.push('[');
    bool first = true;
    for (const auto& b : blocks) {
        if (!first)
            out.push(',');
        first = false;
        write_block_to(out, b);
    }
    out.push(']');
}

// The output carries no mark of which form it is. A JSON string stands for text and an array for
// blocks, and read_trc_node tells them apart by just that.
template <class Sink>
void write_trc_to(Sink& out, const ToolResultContent& c) {
    if (c.is_text())
        write_json_string(out, c.text());
    else
        write_blocks_to(out, c.blocks());
}

template <class Sink>
void write_source_to(Sink& out, const MediaSource& s) {
    // The length must match the literal: 8 characters here, and 9 in write_block_to, whose literal
    // also includes the opening quote of the tag.
    out.append("{\"type\":", 8);
    write_json_string(out, s.type);
    opt_str_member(out, "media_type", s.media_type);
    opt_str_member(out, "data", s.data);
    opt_str_member(out, "url", s.url);
    out.push('}');
}

template <class Sink>
void write_block_to(Sink& out, const ContentBlock& b) {
    out.append("{\"type\":\"", 9);
    // Tags come from the fixed table above and need no escaping, so they bypass write_json_string.
    out.append(b.type());
    out.push('"');
    // The branches write their members in a fixed order, and message_hash is fed the same
    // sequence, so moving or renaming a member can change the hash of a message whose data is the
    // same. An alternative without a branch would still compile and be written with its "type"
    // alone.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ContentBlock::Text>) {
                str_member(out, "text", v.text);
            } else if constexpr (std::is_same_v<T, ContentBlock::Image>) {
                key(out, "source");
                write_source_to(out, v.source);
            } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
                str_member(out, "id", v.id);
                str_member(out, "name", v.name);
                key(out, "input");
                write_json_value(out, v.input);
                opt_str_member(out, "thought_signature", v.thought_signature);
            } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
                str_member(out, "tool_use_id", v.tool_use_id);
                key(out, "content");
                write_trc_to(out, v.content);
                // Tests whether the flag is present, not its value: false is written as
                // "is_error":false and only an absent flag is left out.
                if (v.is_error) {
                    key(out, "is_error");
                    out.append(*v.is_error ? std::string_view("true") : std::string_view("false"));
                }
            } else if constexpr (std::is_same_v<T, ContentBlock::Thinking>) {
                str_member(out, "thinking", v.thinking);
                str_member(out, "signature", v.signature);
            } else if constexpr (std::is_same_v<T, ContentBlock::RedactedThinking>) {
                str_member(out, "data", v.data);
            } else if constexpr (std::is_same_v<T, ContentBlock::ResponsesReasoning>) {
                key(out, "provider");
                // The provider's name is one of two fixed words, so it is quoted by hand instead
                // of going through the escaper.
                out.push('"');
                out.append(to_string(v.provider));
                out.push('"');
                opt_str_member(out, "item_id", v.item_id);
                str_member(out, "summary", v.summary);
                opt_str_member(out, "encrypted_content", v.encrypted_content);
            } else if constexpr (std::is_same_v<T, ContentBlock::Document>) {
                key(out, "source");
                write_source_to(out, v.source);
                opt_str_member(out, "title", v.title);
                opt_str_member(out, "context", v.context);
                if (v.citations) {
                    key(out, "citations");
                    out.append(v.citations->enabled ? std::string_view("{\"enabled\":true}")
                                                    : std::string_view("{\"enabled\":false}"));
                }
            } else if constexpr (std::is_same_v<T, ContentBlock::UserLocalCommandOutput>) {
                str_member(out, "command", v.command);
                str_member(out, "output", v.output);
            } else if constexpr (std::is_same_v<T, ContentBlock::UserCommand>) {
                str_member(out, "name", v.name);
                str_member(out, "args", v.args);
            } else if constexpr (std::is_same_v<T, ContentBlock::UserMemoryInput>) {
                str_member(out, "key", v.key);
                str_member(out, "value", v.value);
            } else if constexpr (std::is_same_v<T, ContentBlock::SystemAPIError>) {
                str_member(out, "message", v.message);
                // A present zero is written as "retry_secs":0, since the test is on the optional
                // and not on the number.
                if (v.retry_secs) {
                    key(out, "retry_secs");
                    write_u64(out, *v.retry_secs);
                }
            } else if constexpr (std::is_same_v<T, ContentBlock::CollapsedReadSearch>) {
                str_member(out, "tool_name", v.tool_name);
                key(out, "paths");
                out.push('[');
                bool first = true;
                for (const auto& p : v.paths) {
                    if (!first)
                        out.push(',');
                    first = false;
                    write_json_string(out, p);
                }
                out.push(']');
                key(out, "n_hidden");
                write_u64(out, v.n_hidden);
            } else if constexpr (std::is_same_v<T, ContentBlock::TaskAssignment>) {
                str_member(out, "id", v.id);
                str_member(out, "subject", v.subject);
                str_member(out, "description", v.description);
            }
        },
        b.value);
    out.push('}');
}

// Returns false (after writing what came before) when a path is not valid UTF-8.
template <class Sink>
bool write_patch_to(Sink& out, const Patch& p) {
    out.append("{\"hash\":", 8);
    write_json_string(out, p.hash);
    out.append(",\"files\":[", 10);
    bool first = true;
    for (const auto& f : p.files) {
        // Checked before the comma and the path are written, so output stops right after the last
        // good path. With the hash "h", a good path "a" and then a bad one, the sink has received
        // {"hash":"h","files":["a" when false is returned.
        if (!utf8::is_valid(f))
            return false;
        if (!first)
            out.push(',');
        first = false;
        write_json_string(out, f);
    }
    out.append("]}", 2);
    return true;
}

// Only the snapshot patch can make this fail. It is the last member, so by then the role, content,
// uuid and cost have been written, but the object is left without its closing brace.
template <class Sink>
bool write_message_to(Sink& out, const Message& m) {
    out.append(m.role == Role::User ? std::string_view("{\"role\":\"user\",\"content\":")
                                    : std::string_view("{\"role\":\"assistant\",\"content\":"));
    if (auto* s = std::get_if<std::string>(&m.content))
        write_json_string(out, *s);
    else
        write_blocks_to(out, std::get<1>(m.content));
    opt_str_member(out, "uuid", m.uuid);
    if (m.cost) {
        key(out, "cost");
        write_cost_to(out, *m.cost);
    }
    if (m.snapshot_patch) {
        key(out, "snapshot_patch");
        if (!write_patch_to(out, *m.snapshot_patch))
            return false;
    }
    out.push('}');
    return true;
}

const JsonError kBadPathError{"path contains invalid UTF-8 characters"};

}  // namespace

void write_compact(const ContentBlock& b, std::string& out) {
    StringSink s{out};
    write_block_to(s, b);
}
void write_compact(const std::vector<ContentBlock>& blocks, std::string& out) {
    StringSink s{out};
    write_blocks_to(s, blocks);
}
// HashWriter offers the same operations as StringSink, so it goes straight into the same
// templates, and no JSON string has to be built just to be hashed.
void write_hash(const ContentBlock& b, HashWriter& out) {
    write_block_to(out, b);
}
void write_compact(const ToolResultContent& c, std::string& out) {
    StringSink s{out};
    write_trc_to(s, c);
}
void write_hash(const ToolResultContent& c, HashWriter& out) {
    write_trc_to(out, c);
}
void write_compact(const MediaSource& src, std::string& out) {
    StringSink s{out};
    write_source_to(s, src);
}
void write_hash(const MediaSource& s, HashWriter& out) {
    write_source_to(out, s);
}

// On an error, what was already sent to the sink is not taken back, so the caller must not use
// `out` as JSON. The same holds for the two overloads below.
Result<void, JsonError> write_compact(const Patch& p, std::string& out) {
    StringSink s{out};
    if (!write_patch_to(s, p))
        return err(kBadPathError);
    return {};
}

Result<void, JsonError> write_compact(const Message& m, std::string& out) {
    StringSink s{out};
    if (!write_message_to(s, m))
        return err(kBadPathError);
    return {};
}

// One bad path fails the whole list: writing stops at that message, later ones are not visited,
// and the array is not closed.
Result<void, JsonError> write_compact(const std::vector<Message>& list, std::string& out) {
    StringSink s{out};
    s.push('[');
    bool first = true;
    for (const auto& m : list) {
        if (!first)
            s.push(',');
        first = false;
        if (!write_message_to(s, m))
            return err(kBadPathError);
    }
    s.push(']');
    return {};
}

// There is no error to return here, so a message with a bad path is still hashed, from the part
// written before that path.
void write_hash(const Message& m, HashWriter& out) {
    (void)write_message_to(out, m);
}

// Starts a fresh writer for each message, so the result depends on this message alone and not on
// its place in a list. The uuid, cost and patch are part of what is hashed.
std::uint64_t message_hash(const Message& m) {
    HashWriter h;
    write_hash(m, h);
    return h.finish();
}

// ---- value trees ----

nlohmann::json to_value(const MediaSource& s) {
    // nlohmann::json makes an object from a list of pairs whose first element is a string, so this
    // is {"type": ...} and not an array.
    nlohmann::json o = {{"type", s.type}};
    if (s.media_type)
        o["media_type"] = *s.media_type;
    if (s.data)
        o["data"] = *s.data;
    if (s.url)
        o["url"] = *s.url;
    return o;
}
nlohmann::json to_value(const CitationsConfig& c) {
    return {{"enabled", c.enabled}};
}
nlohmann::json to_value(ResponsesReasoningProvider p) {
    return std::string(to_string(p));
}
nlohmann::json to_value(const ToolResultContent& c) {
    if (c.is_text())
        return c.text();
    return to_value(c.blocks());
}
// Made with array() so that an empty list gives []; a default-constructed json would be null.
nlohmann::json to_value(const std::vector<ContentBlock>& blocks) {
    auto a = nlohmann::json::array();
    for (const auto& b : blocks)
        a.push_back(to_value(b));
    return a;
}

// The tree counterpart of write_block_to, to be kept in step with it: the same names, and the same
// members left out when absent. The order of members is not the same, because nlohmann::json sorts
// its keys: a text block "a" is {"type":"text","text":"a"} when written compactly, but dumps from
// here as {"text":"a","type":"text"}.
nlohmann::json to_value(const ContentBlock& b) {
    nlohmann::json o = nlohmann::json::object();
    o["type"] = std::string(b.type());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Does for the tree what opt_str_member does for the sinks: an absent string adds no
            // member, not even null.
            auto opt = [&](const char* k, const std::optional<std::string>& s) {
                if (s)
                    o[k] = *s;
            };
            if constexpr (std::is_same_v<T, ContentBlock::Text>) {
                o["text"] = v.text;
            } else if constexpr (std::is_same_v<T, ContentBlock::Image>) {
                o["source"] = to_value(v.source);
            } else if constexpr (std::is_same_v<T, ContentBlock::ToolUse>) {
                o["id"] = v.id;
                o["name"] = v.name;
                // The input is arbitrary JSON and goes in as a subtree, not as a string holding
                // JSON text.
                o["input"] = v.input;
                opt("thought_signature", v.thought_signature);
            } else if constexpr (std::is_same_v<T, ContentBlock::ToolResult>) {
                o["tool_use_id"] = v.tool_use_id;
                o["content"] = to_value(v.content);
                if (v.is_error)
                    o["is_error"] = *v.is_error;
            } else if constexpr (std::is_same_v<T, ContentBlock::Thinking>) {
                o["thinking"] = v.thinking;
                o["signature"] = v.signature;
            } else if constexpr (std::is_same_v<T, ContentBlock::RedactedThinking>) {
                o["data"] = v.data;
            } else if constexpr (std::is_same_v<T, ContentBlock::ResponsesReasoning>) {
                o["provider"] = to_value(v.provider);
                opt("item_id", v.item_id);
                o["summary"] = v.summary;
                opt("encrypted_content", v.encrypted_content);
            } else if constexpr (std::is_same_v<T, ContentBlock::Document>) {
                o["source"] = to_value(v.source);
                opt("title", v.title);
                opt("context", v.context);
                if (v.citations)
                    o["citations"] = to_value(*v.citations);
            } else if constexpr (std::is_same_v<T, ContentBlock::UserLocalCommandOutput>) {
                o["command"] = v.command;
                o["output"] = v.output;
            } else if constexpr (std::is_same_v<T, ContentBlock::UserCommand>) {
                o["name"] = v.name;
                o["args"] = v.args;
            } else if constexpr (std::is_same_v<T, ContentBlock::UserMemoryInput>) {
                o["key"] = v.key;
                o["value"] = v.value;
            } else if constexpr (std::is_same_v<T, ContentBlock::SystemAPIError>) {
                o["message"] = v.message;
                if (v.retry_secs)
                    o["retry_secs"] = *v.retry_secs;
            } else if constexpr (std::is_same_v<T, ContentBlock::CollapsedReadSearch>) {
                o["tool_name"] = v.tool_name;
                o["paths"] = v.paths;
                o["n_hidden"] = v.n_hidden;
            } else if constexpr (std::is_same_v<T, ContentBlock::TaskAssignment>) {
                o["id"] = v.id;
                o["subject"] = v.subject;
                o["description"] = v.description;
            }
        },
        b.value);
    return o;
}

// ---- readers ----

namespace {

// Declared ahead because a tool result's content is itself a list of blocks, so read_trc_node and
// this function call each other.
ContentBlock read_block_impl(const Node& n, bool from_value);

// The JSON type picks the form: a string is text, an array is a list of blocks. Any other type,
// and an array with a bad element, ends in the same error at the bottom.
ToolResultContent read_trc_node(const Node& n) {
    if (n.is_string())
        return ToolResultContent(n.as_string());
    if (n.is_array()) {
        // An error inside one block is dropped here, so the caller learns that the content fits
        // neither form, but not which element or field was wrong.
        try {
            std::vector<ContentBlock> blocks;
            blocks.reserve(n.items().size());
            // Elements are read with from_value false even when the outer block came from a value
            // in memory, so the rule that a tag must be a name applies to the outermost block
            // only.
            for (const auto& e : n.items())
                blocks.push_back(read_block_impl(e, false));
            return ToolResultContent(std::move(blocks));
        } catch (const ReadError&) {
        }
    }
    fail(tolm::base::json_untagged_error("ToolResultContent", n));
}

// One reader for both kinds of source, which have the same four fields; `name` only changes what
// an error says was expected.
template <class S>
S read_source_node(const Node& n, std::string_view name) {
    FieldReader f(n, name, {{"type"}, {"media_type"}, {"data"}, {"url"}}, 4);
    S s;
    // The numbers passed to required and opt are positions in the list of names given to the
    // FieldReader: here 0 is "type" and 3 is "url". A name inserted in the middle of a list shifts
    // every number after it.
    s.type = read_string(f.required(0));
    if (auto* v = f.opt(1))
        s.media_type = read_string(*v);
    if (auto* v = f.opt(2))
        s.data = read_string(*v);
    if (auto* v = f.opt(3))
        s.url = read_string(*v);
    return s;
}

CitationsConfig read_citations_node(const Node& n) {
    FieldReader f(n, "struct CitationsConfig", {{"enabled"}}, 1);
    return CitationsConfig{read_bool(f.required(0))};
}

// The position of a name is the enumerator's value, because the result of read_unit_variant is
// cast straight to the enum. Both tables must follow the order of their enums.
constexpr std::string_view kProviderNames[] = {"codex", "copilot"};
constexpr std::string_view kRoleNames[] = {"user", "assistant"};

ResponsesReasoningProvider read_provider_node(const Node& n) {
    return static_cast<ResponsesReasoningProvider>(read_unit_variant(n, kProviderNames, 2, true));
}

Patch read_patch_node(const Node& n) {
    FieldReader f(n, "struct Patch", {{"hash"}, {"files"}}, 2);
    Patch p;
    p.hash = read_string(f.required(0));
    p.files = read_string_list(f.required(1));
    return p;
}

std::optional<std::string> opt_string(const FieldReader& f, std::size_t i) {
    if (auto* v = f.opt(i))
        return read_string(*v);
    return std::nullopt;
}

// Works in two passes over the same node: the first finds "type" and turns it into a position in
// the tag table, the second reads the fields of that kind. The tag may therefore stand anywhere in
// an object. Errors leave by exception, so there is no half-filled block to handle.
ContentBlock read_block_impl(const Node& n, bool from_value) {
    const Node& tag =
        *take(tolm::base::json_find_tag(n, "type", "internally tagged enum ContentBlock", kEcho));
    // Numeric tags come from parsed elements only; a value built in memory names its variant.
    const std::size_t idx = take(tolm::base::json_read_tag(tag, kContentBlockTags, !from_value, kEcho));

    // Made before the switch because each case hands it to its FieldReader; a bad tool_use block,
    // for example, is reported against "struct variant ContentBlock::ToolUse".
    const std::string expecting = fmt::format("struct variant ContentBlock::{}", kVariantNames[idx]);
    // The case numbers are positions in kContentBlockTags: "tool_result" stands at 3 and is read
    // by case 3.
    switch (idx) {
        case 0: {
            FieldReader f(n, expecting, {{"type"}, {"text"}}, 2);
            // Position 0 in each of these lists is the tag, which has been dealt with above, so a
            // block's own fields start at 1.
            return ContentBlock::Text{read_string(f.required(1))};
        }
        case 1: {
            FieldReader f(n, expecting, {{"type"}, {"source"}}, 2);
            return ContentBlock::Image{read_source_node<ImageSource>(f.required(1), "struct ImageSource")};
        }
        case 2: {
            FieldReader f(n, expecting, {{"type"}, {"id"}, {"name"}, {"input"}, {"thought_signature"}}, 4);
            ContentBlock::ToolUse t;
            t.id = read_string(f.required(1));
            t.name = read_string(f.required(2));
            // Kept as whatever JSON value it is; nothing here demands an object, so a tool must
            // check the shape of its own input.
            t.input = node_to_value(f.required(3));
            t.thought_signature = opt_string(f, 4);
            return t;
        }
        case 3: {
            FieldReader f(n, expecting, {{"type"}, {"tool_use_id"}, {"content"}, {"is_error"}}, 4);
            ContentBlock::ToolResult r;
            r.tool_use_id = read_string(f.required(1));
            r.content = read_trc_node(f.required(2));
            // Left unset when absent, so that reading and writing again does not add an "is_error"
            // that was not there.
            if (auto* v = f.opt(3))
                r.is_error = read_bool(*v);
            return r;
        }
        case 4: {
            FieldReader f(n, expecting, {{"type"}, {"thinking"}, {"signature"}}, 3);
            // Braced initialisers are evaluated from left to right, so when both fields are
            // missing it is "thinking" that is looked up first.
            return ContentBlock::Thinking{read_string(f.required(1)), read_string(f.required(2))};
        }
        case 5: {
            FieldReader f(n, expecting, {{"type"}, {"data"}}, 2);
            return ContentBlock::RedactedThinking{read_string(f.required(1))};
        }
        case 6: {
            FieldReader f(n, expecting,
                          {{"type"}, {"provider"}, {"item_id"}, {"summary"}, {"encrypted_content"}}, 4);
            ContentBlock::ResponsesReasoning r;
            // Here the provider and the summary are required, while the item id and the encrypted
            // content may be absent, which mirrors what write_block_to leaves out.
            r.provider = read_provider_node(f.required(1));
            r.item_id = opt_string(f, 2);
            r.summary = read_string(f.required(3));
            r.encrypted_content = opt_string(f, 4);
            return r;
        }
        case 7: {
            FieldReader f(n, expecting, {{"type"}, {"source"}, {"title"}, {"context"}, {"citations"}}, 5);
            ContentBlock::Document d;
            d.source = read_source_node<DocumentSource>(f.required(1), "struct DocumentSource");
            d.title = opt_string(f, 2);
            d.context = opt_string(f, 3);
            // An absent "citations" stays unset and is not the same as {"enabled":false}; when the
            // object is present, its "enabled" is required.
            if (auto* v = f.opt(4))
                d.citations = read_citations_node(*v);
            return d;
        }
        case 8: {
            FieldReader f(n, expecting, {{"type"}, {"command"}, {"output"}}, 3);
            return ContentBlock::UserLocalCommandOutput{read_string(f.required(1)),
                                                        read_string(f.required(2))};
        }
        case 9: {
            FieldReader f(n, expecting, {{"type"}, {"name"}, {"args"}}, 3);
            return ContentBlock::UserCommand{read_string(f.required(1)), read_string(f.required(2))};
        }
        case 10: {
            FieldReader f(n, expecting, {{"type"}, {"key"}, {"value"}}, 3);
            return ContentBlock::UserMemoryInput{read_string(f.required(1)), read_string(f.required(2))};
        }
        case 11: {
            FieldReader f(n, expecting, {{"type"}, {"message"}, {"retry_secs"}}, 3);
            ContentBlock::SystemAPIError e;
            e.message = read_string(f.required(1));
            if (auto* v = f.opt(2))
                e.retry_secs = read_u32(*v);
            return e;
        }
        case 12: {
            FieldReader f(n, expecting, {{"type"}, {"tool_name"}, {"paths"}, {"n_hidden"}}, 4);
            ContentBlock::CollapsedReadSearch c;
            c.tool_name = read_string(f.required(1));
            c.paths = read_string_list(f.required(2));
            c.n_hidden = read_u64(f.required(3));
            return c;
        }
        // Stands for position 13, the only one left of the 14 tags. Being the default, it also
        // gives every path through the switch a return, but a tag added without its own case would
        // be read as a TaskAssignment.
        default: {
            FieldReader f(n, expecting, {{"type"}, {"id"}, {"subject"}, {"description"}}, 4);
            return ContentBlock::TaskAssignment{read_string(f.required(1)), read_string(f.required(2)),
                                                read_string(f.required(3))};
        }
    }
}

// Follows the same pattern as read_trc_node: one bad block makes the whole content fail with the
// general MessageContent error. To see what is wrong with a particular block, read it alone with
// read_block or read_block_value.
MessageContent read_content_node(const Node& n) {
    if (n.is_string())
        return n.as_string();
    if (n.is_array()) {
        try {
            std::vector<ContentBlock> blocks;
            blocks.reserve(n.items().size());
            for (const auto& e : n.items())
                blocks.push_back(read_block_impl(e, false));
            return blocks;
        } catch (const ReadError&) {
        }
    }
    fail(tolm::base::json_untagged_error("MessageContent", n));
}

// Unlike the lists of blocks, nothing is caught here: the first bad message ends the reading with
// its own error, and the messages before it are not returned.
std::vector<Message> read_message_list_node(const Node& n) {
    if (!n.is_array())
        fail_type(n, "a sequence");
    std::vector<Message> out;
    out.reserve(n.items().size());
    for (const auto& e : n.items())
        out.push_back(read_message_node(e));
    return out;
}

}  // namespace

ContentBlock read_block_node(const Node& n, bool from_value) {
    return read_block_impl(n, from_value);
}

// An array is let through as well as an object and left to the FieldReader; anything else is
// refused at once. Role and content are required, and the other three fields stay unset when
// absent.
Message read_message_node(const Node& n) {
    if (!n.is_object() && !n.is_array())
        fail_type(n, "struct Message");
    FieldReader f(n, "struct Message", {{"role"}, {"content"}, {"uuid"}, {"cost"}, {"snapshot_patch"}}, 4);
    Message m;
    m.role = static_cast<Role>(read_unit_variant(f.required(0), kRoleNames, 2, true));
    m.content = read_content_node(f.required(1));
    m.uuid = opt_string(f, 2);
    if (auto* v = f.opt(3))
        m.cost = read_cost_node(*v);
    if (auto* v = f.opt(4))
        m.snapshot_patch = read_patch_node(*v);
    return m;
}

// Text that is not valid UTF-8 is repaired and then parsed, not refused, so a stray byte costs a
// character and not the message. Valid text is parsed without making a copy. read_block has no
// such repair.
Result<Message, JsonError> read_message(std::string_view text) {
    if (!utf8::is_valid(text)) {
        std::string clean = utf8::lossy(text, tolm::base::BadUtf8::PerByte);
        return read_text<Message>(clean, [](const Node& n) { return read_message_node(n); });
    }
    return read_text<Message>(text, [](const Node& n) { return read_message_node(n); });
}

// The repair covers the whole text before parsing, so damage in one message does not by itself
// keep the others from being read.
Result<std::vector<Message>, JsonError> read_messages(std::string_view text) {
    if (!utf8::is_valid(text)) {
        std::string clean = utf8::lossy(text, tolm::base::BadUtf8::PerByte);
        return read_text<std::vector<Message>>(clean,
                                               [](const Node& n) { return read_message_list_node(n); });
    }
    return read_text<std::vector<Message>>(text, [](const Node& n) { return read_message_list_node(n); });
}

Result<Message, JsonError> read_message_value(const nlohmann::json& value) {
    return read_value<Message>(value, [](const Node& n) { return read_message_node(n); });
}
Result<std::vector<Message>, JsonError> read_messages_value(const nlohmann::json& value) {
    return read_value<std::vector<Message>>(value, [](const Node& n) { return read_message_list_node(n); });
}
// Passes true, so the block's tag must be a name; read_block below passes false, and a numeric tag
// is accepted there.
Result<ContentBlock, JsonError> read_block_value(const nlohmann::json& value) {
    return read_value<ContentBlock>(value, [](const Node& n) { return read_block_impl(n, true); });
}
Result<ContentBlock, JsonError> read_block(std::string_view text) {
    return read_text<ContentBlock>(text, [](const Node& n) { return read_block_impl(n, false); });
}
// This and the readers below each open one of the node readers above to a value already in memory,
// for callers that hold just that part and not a whole message.
Result<ToolResultContent, JsonError> read_tool_result_content(const nlohmann::json& value) {
    return read_value<ToolResultContent>(value, [](const Node& n) { return read_trc_node(n); });
}
Result<ImageSource, JsonError> read_image_source(const nlohmann::json& value) {
    return read_value<ImageSource>(
        value, [](const Node& n) { return read_source_node<ImageSource>(n, "struct ImageSource"); });
}
Result<DocumentSource, JsonError> read_document_source(const nlohmann::json& value) {
    return read_value<DocumentSource>(
        value, [](const Node& n) { return read_source_node<DocumentSource>(n, "struct DocumentSource"); });
}
Result<CitationsConfig, JsonError> read_citations(const nlohmann::json& value) {
    return read_value<CitationsConfig>(value, [](const Node& n) { return read_citations_node(n); });
}
Result<ResponsesReasoningProvider, JsonError> read_reasoning_provider(const nlohmann::json& value) {
    return read_value<ResponsesReasoningProvider>(value, [](const Node& n) { return read_provider_node(n); });
}
Result<Patch, JsonError> read_patch(const nlohmann::json& value) {
    return read_value<Patch>(value, [](const Node& n) { return read_patch_node(n); });
}

}  // namespace ostrel::core
