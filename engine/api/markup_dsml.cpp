#include "engine/api/markup_dsml.hpp"

#include <algorithm>
#include <array>

#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace ostrel::api {

namespace utf8 = tolm::base::utf8;

struct DsmlEnvelope {
    std::string_view open;
    std::string_view close;
    std::string_view prefix;  // empty: the body is JSON
};

namespace {

constexpr std::string_view kMarkupDsmlLog = "ostrel_api::protocol::dsml";

// Order matters: on a tie in position the earlier row wins.
constexpr std::array<DsmlEnvelope, 6> kEnvelopes{{
    {"<\xEF\xBD\x9C"
     "DSML\xEF\xBD\x9Ctool_calls>",
     "</\xEF\xBD\x9C"
     "DSML\xEF\xBD\x9Ctool_calls>",
     "\xEF\xBD\x9C"
     "DSML\xEF\xBD\x9C"},
    {"<\xEF\xBD\x9C"
     "DSML\xEF\xBD\x9C"
     "function_calls>",
     "</\xEF\xBD\x9C"
     "DSML\xEF\xBD\x9C"
     "function_calls>",
     "\xEF\xBD\x9C"
     "DSML\xEF\xBD\x9C"},
    {"<|DSML|tool_calls>", "</|DSML|tool_calls>", "|DSML|"},
    {"<|DSML|function_calls>", "</|DSML|function_calls>", "|DSML|"},
    {"<|tool_call|>", "</|tool_call|>", ""},
    {"<|DSML|>", "</|DSML|>", ""},
}};

constexpr std::size_t kLongestOpen = 26;

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void emit_text(std::vector<DsmlSegment>& out, std::string_view text) {
    if (!text.empty())
        out.emplace_back(std::string(text));
}

void warn_envelope(std::string_view message, const DsmlEnvelope& row) {
    tolm::base::log::warn(kMarkupDsmlLog, "{} envelope={}", message, row.open);
}

std::optional<std::string> last_attribute(const SplitTag& tag, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : tag.attributes)
        if (key == name)
            found = value;
    return found;
}

// One markup body: invoke elements only, each holding parameter elements only.
std::optional<std::vector<DsmlToolCall>> parse_markup(std::string_view body, std::string_view prefix) {
    const std::string invoke_head = "<" + std::string(prefix) + "invoke";
    const std::string invoke_close = "</" + std::string(prefix) + "invoke>";
    const std::string param_head = "<" + std::string(prefix) + "parameter";
    const std::string param_close = "</" + std::string(prefix) + "parameter>";

    std::vector<DsmlToolCall> calls;
    std::string_view rest = utf8::trim_start(body);
    while (!rest.empty()) {
        auto invoke = split_tag(rest, invoke_head);
        if (!invoke)
            return std::nullopt;
        auto name = last_attribute(*invoke, "name");
        if (!name || name->empty())
            return std::nullopt;
        std::size_t end = invoke->rest.find(invoke_close);
        if (end == std::string_view::npos)
            return std::nullopt;
        DsmlToolCall call{*name, nlohmann::json::object()};
        std::string_view params = utf8::trim_start(invoke->rest.substr(0, end));
        while (!params.empty()) {
            auto param = split_tag(params, param_head);
            if (!param)
                return std::nullopt;
            std::string key = last_attribute(*param, "name").value_or("");
            std::size_t value_end = param->rest.find(param_close);
            if (value_end == std::string_view::npos)
                return std::nullopt;
            std::string_view raw = param->rest.substr(0, value_end);
            auto as_string = last_attribute(*param, "string");
            nlohmann::json value;
            if (as_string && utf8::equals_ignore_ascii_case(*as_string, "true")) {
                value = std::string(raw);
            } else if (auto decoded = decode_json(raw)) {
                value = std::move(*decoded);
            } else {
                value = std::string(raw);
            }
            call.arguments[key] = std::move(value);
            params = utf8::trim_start(param->rest.substr(value_end + param_close.size()));
        }
        calls.push_back(std::move(call));
        rest = utf8::trim_start(invoke->rest.substr(end + invoke_close.size()));
    }
    if (calls.empty())
        return std::nullopt;
    return calls;
}

std::optional<std::vector<DsmlToolCall>> parse_json_body(std::string_view body) {
    auto value = decode_json(body);
    if (!value)
        return std::nullopt;
    std::vector<DsmlToolCall> calls;
    if (value->is_array()) {
        if (value->empty())
            return std::nullopt;
        for (auto& element : *value) {
            auto call = tool_call_from_json(std::move(element));
            if (!call)
                return std::nullopt;
            calls.push_back(std::move(*call));
        }
        return calls;
    }
    auto call = tool_call_from_json(std::move(*value));
    if (!call)
        return std::nullopt;
    calls.push_back(std::move(*call));
    return calls;
}

std::optional<std::vector<DsmlToolCall>> parse_body(const DsmlEnvelope& row, std::string_view body) {
    return row.prefix.empty() ? parse_json_body(body) : parse_markup(body, row.prefix);
}

// Outside strings drops commas that close nothing; inside strings escapes raw tabs and line breaks.
std::string repair_json(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                out.push_back(c);
                if (i + 1 < text.size())
                    out.push_back(text[++i]);
            } else if (c == '"') {
                in_string = false;
                out.push_back(c);
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                out.push_back(c);
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',') {
            std::size_t j = i + 1;
            while (j < text.size() && is_ascii_space(text[j]))
                ++j;
            if (j < text.size() && (text[j] == '}' || text[j] == ']'))
                continue;
        }
        out.push_back(c);
    }
    return out;
}

std::optional<nlohmann::json> parse_lenient(std::string_view text) {
    tolm::base::JsonParseOptions options;
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto parsed = tolm::base::parse_json(text, options);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

std::optional<nlohmann::json> decode_json(std::string_view text) {
    std::string_view trimmed = utf8::trim(text);
    if (auto value = parse_lenient(trimmed))
        return value;
    return parse_lenient(repair_json(trimmed));
}

std::optional<DsmlToolCall> tool_call_from_json(nlohmann::json value) {
    if (!value.is_object())
        return std::nullopt;
    auto name_it = value.find("name");
    if (name_it == value.end() || !name_it->is_string() || name_it->get_ref<const std::string&>().empty())
        return std::nullopt;
    DsmlToolCall call{name_it->get<std::string>(), nlohmann::json::object()};
    auto args_it = value.find("arguments");
    if (args_it == value.end())
        args_it = value.find("parameters");
    if (args_it == value.end())
        return call;
    if (args_it->is_object()) {
        call.arguments = std::move(*args_it);
        return call;
    }
    if (args_it->is_string()) {
        auto decoded = decode_json(args_it->get_ref<const std::string&>());
        if (!decoded || !decoded->is_object())
            return std::nullopt;
        call.arguments = std::move(*decoded);
        return call;
    }
    return std::nullopt;
}

std::optional<SplitTag> split_tag(std::string_view text, std::string_view head) {
    if (text.size() <= head.size() || text.substr(0, head.size()) != head)
        return std::nullopt;
    char next = text[head.size()];
    if (next != '>' && !is_ascii_space(next))
        return std::nullopt;
    std::size_t gt = text.find('>', head.size());
    if (gt == std::string_view::npos)
        return std::nullopt;
    SplitTag tag;
    tag.rest = text.substr(gt + 1);
    std::string_view attrs = utf8::trim_start(text.substr(head.size(), gt - head.size()));
    while (!attrs.empty()) {
        std::size_t eq = attrs.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view name = utf8::trim_end(attrs.substr(0, eq));
        if (name.empty() || std::any_of(name.begin(), name.end(), is_ascii_space))
            return std::nullopt;
        std::string_view after = utf8::trim_start(attrs.substr(eq + 1));
        if (after.empty() || after.front() != '"')
            return std::nullopt;
        std::size_t quote = after.find('"', 1);
        if (quote == std::string_view::npos)
            return std::nullopt;
        tag.attributes.emplace_back(std::string(name), std::string(after.substr(1, quote - 1)));
        attrs = utf8::trim_start(after.substr(quote + 1));
    }
    return tag;
}

void DsmlStreamParser::push(std::string_view piece, std::vector<DsmlSegment>& out) {
    buffer_.append(piece);
    bool again = true;
    while (again) {
        again = false;
        if (open_ == nullptr)
            scan_outside(out, again);
        else
            scan_inside(out, again);
    }
}

void DsmlStreamParser::scan_outside(std::vector<DsmlSegment>& out, bool& again) {
    const DsmlEnvelope* best = nullptr;
    std::size_t best_pos = std::string::npos;
    for (const auto& row : kEnvelopes) {
        std::size_t pos = buffer_.find(row.open);
        if (pos != std::string::npos && (best == nullptr || pos < best_pos)) {
            best = &row;
            best_pos = pos;
        }
    }
    if (best != nullptr) {
        if (best_pos > 0) {
            emit_text(out, std::string_view(buffer_).substr(0, best_pos));
            buffer_.erase(0, best_pos);
        }
        open_ = best;
        scan_pos_ = best->open.size();
        again = true;
        return;
    }
    // Hold back a tail that may still grow into an opening tag.
    std::string_view view(buffer_);
    std::size_t start = view.size() > kLongestOpen ? view.size() - kLongestOpen : 0;
    start = utf8::ceil_char_boundary(view, start);
    std::size_t hold = view.size();
    for (std::size_t pos = start; pos < view.size(); ++pos) {
        if (!utf8::is_char_boundary(view, pos))
            continue;
        std::string_view tail = view.substr(pos);
        bool candidate = std::any_of(kEnvelopes.begin(), kEnvelopes.end(), [&](const DsmlEnvelope& row) {
            return row.open.size() >= tail.size() && row.open.substr(0, tail.size()) == tail;
        });
        if (candidate) {
            hold = pos;
            break;
        }
    }
    emit_text(out, view.substr(0, hold));
    buffer_.erase(0, hold);
}

void DsmlStreamParser::scan_inside(std::vector<DsmlSegment>& out, bool& again) {
    const DsmlEnvelope& row = *open_;
    std::size_t from = std::max(scan_pos_, row.open.size());
    std::size_t close = buffer_.find(row.close, from);
    std::size_t reopen = buffer_.find(row.open, from);
    if (close != std::string::npos && (reopen == std::string::npos || reopen > close)) {
        std::size_t end = close + row.close.size();
        std::string envelope = buffer_.substr(0, end);
        buffer_.erase(0, end);
        open_ = nullptr;
        scan_pos_ = 0;
        std::string_view body = std::string_view(envelope).substr(row.open.size(), close - row.open.size());
        if (auto calls = parse_body(row, body)) {
            for (auto& call : *calls)
                out.emplace_back(std::move(call));
        } else {
            warn_envelope("malformed DeepSeek DSML tool-call envelope; emitting it as plain text", row);
            out.emplace_back(std::move(envelope));
        }
        again = true;
        return;
    }
    if (reopen != std::string::npos) {
        warn_envelope(
            "unterminated DeepSeek DSML tool-call envelope followed by a new one; emitting it as plain text",
            row);
        emit_text(out, std::string_view(buffer_).substr(0, reopen));
        buffer_.erase(0, reopen);
        scan_pos_ = row.open.size();
        again = true;
        return;
    }
    std::size_t longest = std::max(row.open.size(), row.close.size());
    std::size_t pos = buffer_.size() > longest ? buffer_.size() - longest : 0;
    scan_pos_ = utf8::floor_char_boundary(buffer_, pos);
}

void DsmlStreamParser::finish(std::vector<DsmlSegment>& out) {
    if (open_ != nullptr)
        warn_envelope(
            "DeepSeek DSML tool-call envelope still open at end of stream; emitting it as plain text",
            *open_);
    open_ = nullptr;
    scan_pos_ = 0;
    if (!buffer_.empty()) {
        out.emplace_back(std::move(buffer_));
        buffer_.clear();
    }
}

std::string new_text_tool_call_id() {
    std::string uuid = tolm::base::uuid_v4();
    std::string id = "call_";
    id.reserve(5 + 32);
    for (char c : uuid)
        if (c != '-')
            id.push_back(c);
    return id;
}

bool extract_tool_calls_from_blocks(std::vector<core::ContentBlock>& blocks) {
    std::vector<core::ContentBlock> kept;
    std::vector<core::ContentBlock> calls;
    kept.reserve(blocks.size());
    for (auto& block : blocks) {
        auto* text = block.get_if<core::ContentBlock::Text>();
        if (text == nullptr) {
            kept.push_back(std::move(block));
            continue;
        }
        DsmlStreamParser parser;
        std::vector<DsmlSegment> segments;
        parser.push(text->text, segments);
        parser.finish(segments);
        std::string joined;
        for (auto& segment : segments) {
            if (auto* piece = std::get_if<std::string>(&segment)) {
                joined += *piece;
            } else {
                auto& call = std::get<DsmlToolCall>(segment);
                calls.emplace_back(core::ContentBlock::ToolUse{new_text_tool_call_id(), std::move(call.name),
                                                               std::move(call.arguments), std::nullopt});
            }
        }
        if (!joined.empty())
            kept.push_back(core::ContentBlock::text(std::move(joined)));
    }
    bool found = !calls.empty();
    for (auto& call : calls)
        kept.push_back(std::move(call));
    blocks = std::move(kept);
    return found;
}

}  // namespace ostrel::api
