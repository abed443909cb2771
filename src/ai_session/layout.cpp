/*
 * Checks a layout document and rebuilds it in a normal form, or answers with the first reason
 * found to reject it. validate_for() runs validate() and then tests the blocks against the target;
 * validate() walks the blocks and passes their props to normalize_props(), which sends ids through
 * action_card_id() and texts through action_card_text_value(). The result is built afresh from
 * checked values, so its card texts are trimmed and it has no unknown keys. A failure at any step
 * rejects the whole document, and no state is kept between calls.
 */
#include "src/ai_session/layout.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace tolm::ai_session::layout {
namespace {

namespace utf8 = base::utf8;
using Json = nlohmann::json;

// The plain types are entered one by one, so a type added to kPlainBlocks is reported as unknown
// until it is listed here and the array size is raised.
constexpr std::array<std::string_view, 5> kBlockTypes = {kPlainBlocks[0], kPlainBlocks[1], kPlainBlocks[2],
                                                         kPlainBlocks[3], kActionCard};
// Ids are measured in bytes, which equals characters because action_card_id lets only ASCII
// through. The title, detail and label limits are compared with utf8::count of the trimmed text.
constexpr std::size_t kMaxIdChars = 32;
constexpr std::size_t kMaxTitleChars = 40;
constexpr std::size_t kMaxDetailChars = 120;
constexpr std::size_t kMaxLabelChars = 12;
constexpr std::size_t kMaxActions = 3;

// Words that would put a price, a place, a port, an address or a version on a card. Searched in the
// lower-cased text without regard to word boundaries.
constexpr std::array<std::string_view, 36> kForbiddenWords = {
    "价格",   "元",   "美元", "人民币", "月费",     "日费",   "每天", "收费", "免费",
    "余额",   "充值", "端口", "东京",   "洛杉矶",   "新加坡", "香港", "台湾", "日本",
    "美国",   "韩国", "首尔", "伦敦",   "法兰克福", "悉尼",   "欧洲", "亚洲", "北美洲",
    "大洋洲", "¥",    "￥",   "$",      "€",        "usd",    "ip",   "port", "version",
};

base::Unexpected<RejectReason> reject(RejectReason reason) {
    return base::err(reason);
}

// nlohmann keeps three kinds of number: 1 parsed from text is unsigned, a C++ int is signed and
// 1.0 is a float. The first two are accepted; 1.0, true and "1" are not.
bool is_integer_one(const Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() == 1;
    if (v.is_number_integer())
        return v.get<std::int64_t>() == 1;
    return false;
}

// Refuses unknown keys but does not ask for the allowed ones: an empty object passes, so callers
// test for missing members themselves.
bool only_members(const Json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
            return false;
    }
    return true;
}

// Tells an absent key (null pointer) from a key that holds JSON null (pointer to a null value).
// The pointer leads into `object` and lives no longer than that value.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Full Unicode lower-casing could only create one of the ASCII words from two characters outside ASCII:
// the Kelvin sign (to "k") and the capital I with a dot (to "i" and a combining dot). Every other letter
// that lower-cases to ASCII is ASCII already, and no letter lower-cases to one of the other words'
// characters, so this is the full lower-casing as far as the word search can tell.
std::string lower_for_search(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Steps by whole characters, so multi-byte ones are copied unchanged apart from the two
        // special cases.
        auto d = utf8::decode_at(text, pos);
        if (d.scalar == 0x212A)
            out += 'k';
        else if (d.scalar == 0x130)
            out += "i\xCC\x87";
        else if (d.length == 1)
            out += utf8::ascii_lower(text[pos]);
        else
            out.append(text.substr(pos, d.length));
        pos += d.length;
    }
    return out;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Besides white space, the ASCII comma and semicolon, their full-width forms and the Chinese full
// stop end a token, so "新，v2" still yields "v2" as a token of its own.
bool is_token_separator(char32_t c) {
    return utf8::is_whitespace(c) || c == U',' || c == U';' || c == U'\u3002' || c == U'\uFF1B' ||
           c == U'\uFF0C';
}

// Matches "v2" and "V10", but not "v", "view" or "v2x". The length test comes first so that
// token[0] exists.
bool is_version_tag(std::string_view token) {
    if (token.size() < 2 || (token[0] != 'v' && token[0] != 'V'))
        return false;
    return std::all_of(token.begin() + 1, token.end(), is_digit);
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new reason without a name. The last return serves values outside the enumeration.
std::string_view reason_name(RejectReason reason) {
    switch (reason) {
        case RejectReason::BadJson:
            return "bad_json";
        case RejectReason::BadVersion:
            return "bad_version";
        case RejectReason::UnknownBlock:
            return "unknown_block";
        case RejectReason::DuplicateBlock:
            return "duplicate_block";
        case RejectReason::BadProps:
            return "bad_props";
        case RejectReason::TooManyBlocks:
            return "too_many_blocks";
        case RejectReason::BlockNotApplicable:
            return "block_not_applicable";
    }
    return "bad_json";
}

// A null pointer stands for a missing key and is refused like a wrong type, so the result of
// member() can be passed straight in.
Checked<std::string> action_card_id(const Json* value) {
    if (!value || !value->is_string())
        return reject(RejectReason::BadProps);
    const auto& id = value->get_ref<const std::string&>();
    if (id.empty() || id.size() > kMaxIdChars)
        return reject(RejectReason::BadProps);
    for (char c : id) {
        // Other characters are refused, not converted: "card_1" passes, "Card 1" fails on its
        // capital letter.
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '-'))
            return reject(RejectReason::BadProps);
    }
    return id;
}

// Applies its rules to the trimmed text and returns that text with its case kept; the lower-cased
// copy serves the word search alone. When `required` is false, empty text passes, since the loops
// below find nothing in it.
Checked<std::string> action_card_text_value(std::string_view text, bool required, std::size_t max_chars) {
    std::string_view trimmed = utf8::trim(text);
    std::size_t chars = utf8::count(trimmed);
    if (chars > max_chars || (required && chars == 0))
        return reject(RejectReason::BadProps);
    for (std::size_t pos = 0; pos < trimmed.size();) {
        auto d = utf8::decode_at(trimmed, pos);
        char32_t c = d.scalar;
        // ASCII controls, DEL and the range 0x80 to 0x9F; a newline or tab inside the text is
        // enough to refuse it.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return reject(RejectReason::BadProps);
        // These five have a meaning in HTML text or in quoted attributes.
        if (c == U'"' || c == U'&' || c == U'\'' || c == U'<' || c == U'>')
            return reject(RejectReason::BadProps);
        pos += d.length;
    }
    std::string lowered = lower_for_search(trimmed);
    // A plain substring search, so "Tips" is refused for "ip" and "support" for "port".
    for (auto word : kForbiddenWords) {
        if (lowered.find(word) != std::string::npos)
            return reject(RejectReason::BadProps);
    }
    // Finds "1.5" or "2.0.1". Looking at bytes is enough, as no byte of a multi-byte UTF-8
    // character equals an ASCII one. Adding to i instead of subtracting from the size avoids
    // unsigned wrap-around on very short texts.
    for (std::size_t i = 0; i + 2 < trimmed.size(); ++i) {
        if (is_digit(trimmed[i]) && trimmed[i + 1] == '.' && is_digit(trimmed[i + 2]))
            return reject(RejectReason::BadProps);
    }
    // A colon directly before a digit, as in "host:8080", but also "12:30"; "step: 2" passes
    // because of the space.
    for (std::size_t i = 0; i + 1 < trimmed.size(); ++i) {
        if (trimmed[i] == ':' && is_digit(trimmed[i + 1]))
            return reject(RejectReason::BadProps);
    }
    std::size_t start = 0;
    // Runs one step past the last character so that the final token is tested too. In "use v2" the
    // space at 3 closes "use" and moves start to 4; at 6, the end, "v2" is tested and refused.
    for (std::size_t pos = 0; pos <= trimmed.size();) {
        bool end = pos == trimmed.size();
        auto d = end ? utf8::Decoded{} : utf8::decode_at(trimmed, pos);
        if (end || is_token_separator(d.scalar)) {
            if (is_version_tag(trimmed.substr(start, pos - start)))
                return reject(RejectReason::BadProps);
            if (end)
                break;
            start = pos + d.length;
        }
        pos += d.length;
    }
    return std::string(trimmed);
}

// The answer has two levels: an error means the props are refused, while a success holding an
// empty optional means the block is valid and has no props to store.
Checked<std::optional<Json>> normalize_props(std::string_view type, const Json* props) {
    if (type != kActionCard) {
        // For plain blocks {} counts the same as no props, but an explicit null is refused.
        if (!props || (props->is_object() && props->empty()))
            return std::optional<Json>();
        return reject(RejectReason::BadProps);
    }
    if (!props || !props->is_object() || !only_members(*props, {"id", "title", "detail", "actions"}))
        return reject(RejectReason::BadProps);
    auto card_id = action_card_id(member(*props, "id"));
    if (!card_id)
        return reject(RejectReason::BadProps);

    Json out = Json::object();
    out["id"] = *card_id;
    const Json* title = member(*props, "title");
    if (!title || !title->is_string())
        return reject(RejectReason::BadProps);
    auto title_text = action_card_text_value(title->get_ref<const std::string&>(), true, kMaxTitleChars);
    if (!title_text)
        return reject(RejectReason::BadProps);
    out["title"] = std::move(*title_text);

    const Json* detail = member(*props, "detail");
    // An absent, null or blank detail gives the same result, a card without the "detail" key: "
    // " is trimmed to empty, passes as not required and is then not stored.
    if (detail && !detail->is_null()) {
        if (!detail->is_string())
            return reject(RejectReason::BadProps);
        auto detail_text =
            action_card_text_value(detail->get_ref<const std::string&>(), false, kMaxDetailChars);
        if (!detail_text)
            return reject(RejectReason::BadProps);
        if (!detail_text->empty())
            out["detail"] = std::move(*detail_text);
    }

    const Json* actions = member(*props, "actions");
    if (!actions || !actions->is_array() || actions->empty() || actions->size() > kMaxActions)
        return reject(RejectReason::BadProps);
    // Starts with the card's own id, so an action can repeat neither that nor the id of an earlier
    // action.
    std::vector<std::string> used{*card_id};
    Json normalised_actions = Json::array();
    for (const auto& action : *actions) {
        if (!action.is_object() || !only_members(action, {"label", "kind", "id"}))
            return reject(RejectReason::BadProps);
        auto id = action_card_id(member(action, "id"));
        if (!id || std::find(used.begin(), used.end(), *id) != used.end())
            return reject(RejectReason::BadProps);
        // Has to copy the id, since the original is moved into the output further down.
        used.push_back(*id);
        const Json* label = member(action, "label");
        if (!label || !label->is_string())
            return reject(RejectReason::BadProps);
        auto label_text = action_card_text_value(label->get_ref<const std::string&>(), true, kMaxLabelChars);
        if (!label_text)
            return reject(RejectReason::BadProps);
        const Json* kind = member(action, "kind");
        if (!kind || !kind->is_string() ||
            std::find(kActionKinds.begin(), kActionKinds.end(), kind->get_ref<const std::string&>()) ==
                kActionKinds.end())
            return reject(RejectReason::BadProps);
        normalised_actions.push_back(
            Json{{"id", std::move(*id)}, {"label", std::move(*label_text)}, {"kind", *kind}});
    }
    out["actions"] = std::move(normalised_actions);
    return std::optional<Json>(std::move(out));
}

Checked<Json> validate(const Json& document) {
    // Two members with both names present means exactly these keys. The contains() tests must come
    // before the lookups below, because operator[] on a const nlohmann object requires the key to
    // exist.
    if (!document.is_object() || document.size() != 2 || !document.contains("version") ||
        !document.contains("blocks"))
        return reject(RejectReason::BadJson);
    if (!is_integer_one(document["version"]))
        return reject(RejectReason::BadVersion);
    const Json& blocks = document["blocks"];
    if (!blocks.is_array())
        return reject(RejectReason::BadJson);
    // A list that is too long is refused whole, not shortened, and before any block is looked at.
    if (blocks.size() > kMaxBlocks)
        return reject(RejectReason::TooManyBlocks);

    std::vector<std::string_view> seen;
    Json normalised = Json::array();
    for (const auto& block : blocks) {
        if (!block.is_object())
            return reject(RejectReason::BadJson);
        // A stray key beside "type" and "props" is reported as bad props, whereas a missing or
        // non-string type below counts as bad JSON.
        if (!only_members(block, {"type", "props"}))
            return reject(RejectReason::BadProps);
        const Json* type = member(block, "type");
        if (!type || !type->is_string())
            return reject(RejectReason::BadJson);
        const auto& name = type->get_ref<const std::string&>();
        auto known = std::find(kBlockTypes.begin(), kBlockTypes.end(), name);
        if (known == kBlockTypes.end())
            return reject(RejectReason::UnknownBlock);
        // Each type may appear once, so a layout holds at most one action card. The views in
        // `seen` come from the constant table and do not depend on the document.
        if (std::find(seen.begin(), seen.end(), *known) != seen.end())
            return reject(RejectReason::DuplicateBlock);
        seen.push_back(*known);
        auto props = normalize_props(name, member(block, "props"));
        if (!props)
            return reject(props.error());
        Json out{{"type", name}};
        if (*props)
            out["props"] = std::move(**props);
        normalised.push_back(std::move(out));
    }
    return Json{{"blocks", std::move(normalised)}, {"version", 1}};
}

// The general check runs first and its reason is passed on unchanged; it also guarantees that
// every block has a string "type", which the get_ref below relies on.
Checked<Json> validate_for(const LayoutTarget& target, const Json& document) {
    auto layout = validate(document);
    if (!layout)
        return layout;
    for (const auto& block : (*layout)["blocks"]) {
        const auto& type = block["type"].get_ref<const std::string&>();
        // A proxy card needs the "system_proxy" mode, and a source choice fits only while there
        // are no nodes: with node_count 1 it is refused. Other types are not tied to the target.
        if ((type == "proxy_card" && target.connection_mode != "system_proxy") ||
            (type == "source_choice" && target.node_count > 0))
            return reject(RejectReason::BlockNotApplicable);
    }
    return layout;
}

}  // namespace tolm::ai_session::layout
