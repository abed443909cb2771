/*
 * Collects streamed deltas into partial blocks and turns them into content blocks at the end.
 * on_event finds or creates the entry for an event's index and kind and appends to it;
 * finish_with_invalid_tools then walks the map, so the output follows key order and not order of
 * arrival. Text gathers in GrowingText, and tool input stays raw text until the end because a
 * piece may break off anywhere in the JSON. Finishing moves the contents out and leaves the
 * accumulator empty. responses_reasoning_block is separate and converts one complete item.
 */
#include "engine/api/accumulator.hpp"

#include "engine/api/tool_input.hpp"

namespace ostrel::api {

namespace {

// Serves twice: the size up to which the current string may grow by reallocating, and the least
// capacity reserved for each further block.
constexpr std::size_t kTextBlockBytes = 64 * 1024;

// The result is the second half of the map key and so decides the order at one index. on_event
// writes 0, 2 and 3 out as literals, so the two must change together.
std::uint8_t kind_of(const ContentBlock& b) {
    if (b.get_if<ContentBlock::Thinking>() || b.get_if<ContentBlock::ResponsesReasoning>())
        return 0;
    if (b.get_if<ContentBlock::Text>())
        return 2;
    if (b.get_if<ContentBlock::ToolUse>())
        return 3;
    return 1;
}

// Content that comes with the start seeds the partial block, and deltas are appended to it. A
// tool's start input is kept apart from the streamed JSON. ResponsesReasoning has kind 0 but is
// stored as Finished, so a thinking delta for the same index finds that entry and is dropped.
PartialBlock partial_of(const ContentBlock& b) {
    if (const auto* t = b.get_if<ContentBlock::Text>())
        return {PartialBlock::Text{GrowingText(t->text)}};
    if (const auto* t = b.get_if<ContentBlock::Thinking>())
        return {PartialBlock::Thinking{GrowingText(t->thinking), t->signature}};
    if (const auto* t = b.get_if<ContentBlock::ToolUse>())
        return {PartialBlock::ToolUse{t->id, t->name, {}, t->thought_signature, t->input}};
    return {PartialBlock::Finished{b}};
}

}  // namespace

// An empty text adds no block, which keeps the rule that blocks_ is empty exactly when size_ is 0.
GrowingText::GrowingText(std::string text) : size_(text.size()) {
    if (!text.empty())
        blocks_.push_back(std::move(text));
}

void GrowingText::append(std::string_view piece) {
    if (piece.empty())
        return;
    size_ += piece.size();
    if (blocks_.empty()) {
        blocks_.emplace_back(piece);
        return;
    }
    auto& last = blocks_.back();
    const std::size_t needed = last.size() + piece.size();
    // Appends in place if the string already has room, or if the result stays within 64 KiB. With
    // 60 KiB held and no spare capacity, a 10 KiB piece fails both tests and opens a new block.
    if (needed <= last.capacity() || needed <= kTextBlockBytes) {
        last.append(piece);
        return;
    }
    std::string block;
    // A piece is not split: one of 70 KiB gets a block of at least its own size.
    block.reserve(std::max(kTextBlockBytes, piece.size()));
    block.append(piece);
    blocks_.push_back(std::move(block));
}

// A single block is moved out without copying; several are joined into one string reserved at the
// total size. The object is empty afterwards.
std::string GrowingText::take() && {
    std::string out;
    if (blocks_.size() == 1) {
        out = std::move(blocks_.front());
    } else if (!blocks_.empty()) {
        out.reserve(size_);
        for (const auto& block : blocks_)
            out += block;
    }
    blocks_.clear();
    size_ = 0;
    return out;
}

ContentBlock PartialBlock::finish() && {
    return std::visit(
        [](auto&& p) -> ContentBlock {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, Text>) {
                return ContentBlock::Text{std::move(p.text).take()};
            } else if constexpr (std::is_same_v<T, Thinking>) {
                return ContentBlock::Thinking{std::move(p.thinking).take(), std::move(p.signature)};
            } else if constexpr (std::is_same_v<T, ToolUse>) {
                nlohmann::json input;
                // Tests whether any bytes arrived, so a piece of blanks counts as input and goes
                // to the parser. The start input is used when no bytes came.
                if (p.input_json.empty()) {
                    input = std::move(p.start_input);
                } else {
                    auto parsed = parse_tool_input(std::move(p.input_json).take());
                    input = parsed ? std::move(parsed).value() : nlohmann::json::object();
                }
                return ContentBlock::ToolUse{std::move(p.id), std::move(p.name), std::move(input),
                                             std::move(p.thought_signature)};
            } else {
                return std::move(p.block);
            }
        },
        std::move(value));
}

void StreamBlockAccumulator::on_event(const StreamEvent& event) {
    using E = StreamEvent;
    if (const auto* e = event.get_if<E::ContentBlockStart>()) {
        // A second start with the same index and kind replaces the entry, and the text gathered so
        // far is lost with it.
        blocks_.insert_or_assign(Key{e->index, kind_of(e->content_block)}, partial_of(e->content_block));
    } else if (const auto* e = event.get_if<E::TextDelta>()) {
        auto& entry = blocks_.try_emplace(Key{e->index, 2}, PartialBlock{PartialBlock::Text{}}).first->second;
        if (auto* t = std::get_if<PartialBlock::Text>(&entry.value))
            t->text.append(e->text);
    } else if (event.is<E::ThinkingDelta>() || event.is<E::ReasoningDelta>() ||
               event.is<E::SignatureDelta>()) {
        // The three event types share one entry per index. They differ in where the piece goes:
        // signature pieces join the signature, the others the thinking text.
        std::size_t index = 0;
        const std::string* piece = nullptr;
        bool signature = false;
        if (const auto* t = event.get_if<E::ThinkingDelta>()) {
            index = t->index;
            piece = &t->thinking;
        } else if (const auto* r = event.get_if<E::ReasoningDelta>()) {
            index = r->index;
            piece = &r->text;
        } else {
            const auto* s = event.get_if<E::SignatureDelta>();
            index = s->index;
            piece = &s->signature;
            signature = true;
        }
        auto& entry =
            blocks_.try_emplace(Key{index, 0}, PartialBlock{PartialBlock::Thinking{}}).first->second;
        if (auto* t = std::get_if<PartialBlock::Thinking>(&entry.value)) {
            if (signature)
                t->signature += *piece;
            else
                t->thinking.append(*piece);
        }
    } else if (const auto* e = event.get_if<E::InputJsonDelta>()) {
        // Looks up without creating, unlike the text and thinking branches: the id and name of a
        // tool call come with its start, so a delta alone cannot make one.
        auto it = blocks_.find(Key{e->index, 3});
        if (it == blocks_.end())
            return;
        if (auto* t = std::get_if<PartialBlock::ToolUse>(&it->second.value))
            t->input_json.append(e->partial_json);
    }
}

// Tool calls with streamed JSON are parsed here and not through finish(), which turns unreadable
// input into an empty object without reporting the error. Such a call still yields a block in its
// place, and its error is filed under the tool id.
AccumulatedBlocks StreamBlockAccumulator::finish_with_invalid_tools() && {
    AccumulatedBlocks out;
    out.blocks.reserve(blocks_.size());
    for (auto& [key, partial] : blocks_) {
        if (auto* tool = std::get_if<PartialBlock::ToolUse>(&partial.value);
            tool && !tool->input_json.empty()) {
            auto parsed = parse_tool_input(std::move(tool->input_json).take());
            if (!parsed) {
                // If two failing calls share an id, the error of the later one in key order
                // remains.
                out.invalid_tool_inputs.insert_or_assign(tool->id, parsed.error());
                auto block = std::get<PartialBlock::ToolUse>(std::move(partial.value));
                out.blocks.push_back(ContentBlock::ToolUse{std::move(block.id), std::move(block.name),
                                                           nlohmann::json::object(),
                                                           std::move(block.thought_signature)});
                continue;
            }
            auto block = std::get<PartialBlock::ToolUse>(std::move(partial.value));
            out.blocks.push_back(ContentBlock::ToolUse{std::move(block.id), std::move(block.name),
                                                       std::move(parsed).value(),
                                                       std::move(block.thought_signature)});
            continue;
        }
        ContentBlock block = std::move(partial).finish();
        // Text without content and thinking with neither text nor signature are left out. Thinking
        // with just a signature is kept.
        if (const auto* t = block.get_if<ContentBlock::Text>(); t && t->text.empty())
            continue;
        if (const auto* t = block.get_if<ContentBlock::Thinking>();
            t && t->thinking.empty() && t->signature.empty())
            continue;
        out.blocks.push_back(std::move(block));
    }
    blocks_.clear();
    return out;
}

// Fields that are absent or of the wrong type are skipped, so an item that is not an object gives
// a block with nothing but the provider set.
ContentBlock responses_reasoning_block(const nlohmann::json& item,
                                       core::ResponsesReasoningProvider provider) {
    ContentBlock::ResponsesReasoning block;
    block.provider = provider;
    if (item.is_object()) {
        if (auto it = item.find("summary"); it != item.end() && it->is_array()) {
            // A flag and not a test for an empty summary, so that an empty first text still gets
            // its separator: "" and "b" give "\n\nb".
            bool first = true;
            for (const auto& part : *it) {
                if (!part.is_object())
                    continue;
                auto text = part.find("text");
                if (text == part.end() || !text->is_string())
                    continue;
                if (!first)
                    block.summary += "\n\n";
                first = false;
                block.summary += text->get_ref<const std::string&>();
            }
        }
        if (auto it = item.find("id"); it != item.end() && it->is_string())
            block.item_id = it->get<std::string>();
        // An empty string counts as absent here, while an empty id is kept as it is.
        if (auto it = item.find("encrypted_content");
            it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            block.encrypted_content = it->get<std::string>();
    }
    return block;
}

}  // namespace ostrel::api
