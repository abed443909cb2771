// The conversation model shared by the providers, the loop, the session journal and the application's
// session bridge: messages, their 14 kinds of content block and the payloads inside blocks. All plain
// values: copying copies everything, nothing is shared after a copy.
//
// Each record has a compact JSON text (no white space, members in declaration order, absent optional members
// left out), the same bytes streamed into the journal's HashWriter, and, for blocks and payloads, a JSON
// value. Readers accept the object form and a positional array form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "engine/core/cost.hpp"
#include "engine/core/json_doc.hpp"

namespace ostrel::core {

class HashWriter;
struct ContentBlock;

// ---- payloads ----

// A text or a list of blocks. Kept as two members rather than a variant so that the type can be declared
// before ContentBlock is complete.
class ToolResultContent {
  public:
    ToolResultContent();
    ToolResultContent(std::string text);
    ToolResultContent(std::vector<ContentBlock> blocks);
    ToolResultContent(const ToolResultContent&);
    ToolResultContent(ToolResultContent&&) noexcept;
    ToolResultContent& operator=(const ToolResultContent&);
    ToolResultContent& operator=(ToolResultContent&&) noexcept;
    ~ToolResultContent();

    bool is_text() const { return !is_blocks_; }
    const std::string& text() const { return text_; }
    const std::vector<ContentBlock>& blocks() const { return blocks_; }
    std::vector<ContentBlock>& blocks() { return blocks_; }

  private:
    bool is_blocks_ = false;
    std::string text_;
    std::vector<ContentBlock> blocks_;
};
bool operator==(const ToolResultContent& a, const ToolResultContent& b);

// Shared shape of ImageSource and DocumentSource; the block that holds one says which it is.
struct MediaSource {
    std::string type;
    std::optional<std::string> media_type;
    std::optional<std::string> data;
    std::optional<std::string> url;
    bool operator==(const MediaSource&) const = default;
};
struct ImageSource : MediaSource {
    bool operator==(const ImageSource&) const = default;
};
struct DocumentSource : MediaSource {
    bool operator==(const DocumentSource&) const = default;
};

struct CitationsConfig {
    bool enabled = false;
    bool operator==(const CitationsConfig&) const = default;
};

enum class ResponsesReasoningProvider : std::uint8_t { Codex, Copilot };
std::string_view to_string(ResponsesReasoningProvider p);

// ---- content blocks ----

struct ContentBlock {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct Image {
        ImageSource source;
        bool operator==(const Image&) const = default;
    };
    struct ToolUse {
        std::string id;
        std::string name;
        nlohmann::json input;
        std::optional<std::string> thought_signature;
        bool operator==(const ToolUse&) const = default;
    };
    struct ToolResult {
        std::string tool_use_id;
        ToolResultContent content;
        std::optional<bool> is_error;
    };
    struct Thinking {
        std::string thinking;
        std::string signature;
        bool operator==(const Thinking&) const = default;
    };
    struct RedactedThinking {
        std::string data;
        bool operator==(const RedactedThinking&) const = default;
    };
    struct ResponsesReasoning {
        ResponsesReasoningProvider provider = ResponsesReasoningProvider::Codex;
        std::optional<std::string> item_id;
        std::string summary;
        std::optional<std::string> encrypted_content;
        bool operator==(const ResponsesReasoning&) const = default;
    };
    struct Document {
        DocumentSource source;
        std::optional<std::string> title;
        std::optional<std::string> context;
        std::optional<CitationsConfig> citations;
        bool operator==(const Document&) const = default;
    };
    struct UserLocalCommandOutput {
        std::string command;
        std::string output;
        bool operator==(const UserLocalCommandOutput&) const = default;
    };
    struct UserCommand {
        std::string name;
        std::string args;
        bool operator==(const UserCommand&) const = default;
    };
    struct UserMemoryInput {
        std::string key;
        std::string value;
        bool operator==(const UserMemoryInput&) const = default;
    };
    struct SystemAPIError {
        std::string message;
        std::optional<std::uint32_t> retry_secs;
        bool operator==(const SystemAPIError&) const = default;
    };
    struct CollapsedReadSearch {
        std::string tool_name;
        std::vector<std::string> paths;
        std::uint64_t n_hidden = 0;
        bool operator==(const CollapsedReadSearch&) const = default;
    };
    struct TaskAssignment {
        std::string id;
        std::string subject;
        std::string description;
        bool operator==(const TaskAssignment&) const = default;
    };

    using Variant = std::variant<Text, Image, ToolUse, ToolResult, Thinking, RedactedThinking,
                                 ResponsesReasoning, Document, UserLocalCommandOutput, UserCommand,
                                 UserMemoryInput, SystemAPIError, CollapsedReadSearch, TaskAssignment>;
    Variant value;

    ContentBlock() = default;
    template <class V>
    requires std::is_constructible_v<Variant, V&&> &&
        (!std::is_same_v<std::decay_t<V>, ContentBlock>)ContentBlock(V&& v)
        : value(std::forward<V>(v)) {}

    static ContentBlock text(std::string t) { return ContentBlock(Text{std::move(t)}); }
    // The JSON tag: "text", "tool_use", "system_a_p_i_error", ...
    std::string_view type() const;
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }
};
bool operator==(const ContentBlock& a, const ContentBlock& b);
bool operator==(const ContentBlock::ToolResult& a, const ContentBlock::ToolResult& b);

// The 14 tags in index order.
extern const std::array<std::string_view, 14> kContentBlockTags;

// ---- messages ----

enum class Role : std::uint8_t { User, Assistant };
std::string_view to_string(Role r);

using MessageContent = std::variant<std::string, std::vector<ContentBlock>>;

// The workspace snapshot patch recorded with a message. Paths are held as bytes; one that is not valid
// UTF-8 cannot be written.
struct Patch {
    std::string hash;
    std::vector<std::string> files;
    bool operator==(const Patch&) const = default;
};

struct Message {
    Role role = Role::User;
    MessageContent content;
    std::optional<std::string> uuid;
    std::optional<MessageCost> cost;
    std::optional<Patch> snapshot_patch;

    static Message user(std::string text) { return Message{Role::User, std::move(text), {}, {}, {}}; }
    static Message assistant(std::vector<ContentBlock> blocks) {
        return Message{Role::Assistant, std::move(blocks), {}, {}, {}};
    }

    std::string get_all_text() const;
    std::vector<ContentBlock> content_blocks() const;
    std::vector<const ContentBlock*> get_tool_use_blocks() const;
};
bool operator==(const Message& a, const Message& b);

// ---- writers ----

void write_compact(const ContentBlock& b, std::string& out);
void write_compact(const std::vector<ContentBlock>& blocks, std::string& out);
void write_hash(const ContentBlock& b, HashWriter& out);
nlohmann::json to_value(const ContentBlock& b);
nlohmann::json to_value(const std::vector<ContentBlock>& blocks);

void write_compact(const ToolResultContent& c, std::string& out);
void write_hash(const ToolResultContent& c, HashWriter& out);
nlohmann::json to_value(const ToolResultContent& c);
void write_compact(const MediaSource& s, std::string& out);
void write_hash(const MediaSource& s, HashWriter& out);
nlohmann::json to_value(const MediaSource& s);
nlohmann::json to_value(const CitationsConfig& c);
nlohmann::json to_value(ResponsesReasoningProvider p);

// Fails only on a snapshot-patch path that is not valid UTF-8; the buffer then holds what was written
// before the fault.
tolm::base::Result<void, JsonError> write_compact(const Message& m, std::string& out);
tolm::base::Result<void, JsonError> write_compact(const std::vector<Message>& list, std::string& out);
// The hash form; a writer fault is dropped and the hash covers the bytes written up to it.
void write_hash(const Message& m, HashWriter& out);
std::uint64_t message_hash(const Message& m);
tolm::base::Result<void, JsonError> write_compact(const Patch& p, std::string& out);

// ---- readers ----

// From JSON text; bytes that are not valid UTF-8 are replaced with U+FFFD first.
tolm::base::Result<Message, JsonError> read_message(std::string_view text);
tolm::base::Result<std::vector<Message>, JsonError> read_messages(std::string_view text);
tolm::base::Result<Message, JsonError> read_message_value(const nlohmann::json& value);
tolm::base::Result<std::vector<Message>, JsonError> read_messages_value(const nlohmann::json& value);

// A block from a JSON value: the tag must be a string here (nested blocks may use an index).
tolm::base::Result<ContentBlock, JsonError> read_block_value(const nlohmann::json& value);
tolm::base::Result<ContentBlock, JsonError> read_block(std::string_view text);
tolm::base::Result<ToolResultContent, JsonError> read_tool_result_content(const nlohmann::json& value);
tolm::base::Result<ImageSource, JsonError> read_image_source(const nlohmann::json& value);
tolm::base::Result<DocumentSource, JsonError> read_document_source(const nlohmann::json& value);
tolm::base::Result<CitationsConfig, JsonError> read_citations(const nlohmann::json& value);
tolm::base::Result<ResponsesReasoningProvider, JsonError> read_reasoning_provider(
    const nlohmann::json& value);
tolm::base::Result<Patch, JsonError> read_patch(const nlohmann::json& value);

// Tree-level readers (throw ReadError), for callers that already hold a parsed tree.
Message read_message_node(const Node& n);
ContentBlock read_block_node(const Node& n, bool from_value);

}  // namespace ostrel::core
