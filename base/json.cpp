/*
 * Parses JSON text into nlohmann's sorted and ordered values or into JsonNode, and lets a caller
 * pull values out of a text step by step. One recursive-descent Parser, a template over the output
 * type, does the reading for all of them; a failure is thrown as ParseFailure and turned into a
 * JsonError by parse_into or read_json. JsonReader drives the same parser through JsonReaderState,
 * which records the containers entered and whether a value is waiting, so a value must be
 * announced before it is read. JsonNodeBuilder writes the private parts of a JsonNode for the
 * parser and for conversion from built values.
 */
#include "base/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>

#include "base/decimal.hpp"
#include "base/json_pull.hpp"
#include "base/utf8.hpp"

namespace tolm::base {

std::string JsonError::to_string() const {
    if (!has_position())
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

// Builds JsonNode internals; the parser and from_value are its only users.
struct JsonNodeBuilder {
    // kind_ says which part of the node is in use, so the value setters write it along with the
    // value. content_ holds text at index 0, elements at 1 and members at 2, and the JsonNode
    // accessors rely on kind_ and that index agreeing.
    static void set_null(JsonNode& n) { n.kind_ = JsonNode::Kind::Null; }
    static void set_bool(JsonNode& n, bool v) {
        n.kind_ = JsonNode::Kind::Bool;
        n.scalar_.b = v;
    }
    static void set_unsigned(JsonNode& n, std::uint64_t v) {
        n.kind_ = JsonNode::Kind::Unsigned;
        n.scalar_.u = v;
    }
    static void set_signed(JsonNode& n, std::int64_t v) {
        n.kind_ = JsonNode::Kind::Signed;
        n.scalar_.i = v;
    }
    static void set_float(JsonNode& n, double v) {
        n.kind_ = JsonNode::Kind::Float;
        n.scalar_.d = v;
    }
    static void set_string(JsonNode& n, std::string v) {
        n.kind_ = JsonNode::Kind::String;
        n.content_.emplace<0>(std::move(v));
    }
    // Replaces the content with an empty vector and returns a reference for the caller to fill;
    // the reference lasts until the node's content is replaced again.
    static std::vector<JsonNode>& set_array(JsonNode& n) {
        n.kind_ = JsonNode::Kind::Array;
        return n.content_.emplace<1>();
    }
    static std::vector<JsonMember>& set_object(JsonNode& n) {
        n.kind_ = JsonNode::Kind::Object;
        return n.content_.emplace<2>();
    }
    static void set_span(JsonNode& n, JsonPos begin, JsonPos end) {
        n.begin_ = begin;
        n.end_ = end;
    }

    // How from_value checks a value: unchecked (the zero value: depth_left 0, no repair) or as a text would
    // be. No member initialisers: clang cannot use them in the default argument below, inside this class.
    struct Checks {
        std::uint32_t depth_left;
        const BadUtf8* repair;
    };

    static std::string checked_text(const std::string& s, const Checks& checks) {
        // Only text that fails the check is repaired, so valid strings are copied as they are.
        // Without a repair mode the check itself is skipped.
        if (checks.repair == nullptr || utf8::is_valid(s))
            return s;
        return utf8::lossy(s, *checks.repair);
    }

    // False when the value nests deeper than checks allow.
    template <class BasicJson>
    static bool from_value(JsonNode& n, const BasicJson& v, Checks checks = {}) {
        // The test on repair comes before the decrement, so an unchecked conversion has no depth
        // limit even though its depth_left is 0. With checks on and depth_left 2, [[1]] passes and
        // [[[1]]] fails at the innermost array. checks is passed by value, so siblings start from
        // the same count.
        if ((v.is_array() || v.is_object()) && checks.repair != nullptr && checks.depth_left-- == 0)
            return false;
        switch (v.type()) {
            case nlohmann::json::value_t::boolean:
                set_bool(n, v.template get<bool>());
                break;
            case nlohmann::json::value_t::number_unsigned:
                set_unsigned(n, v.template get<std::uint64_t>());
                break;
            case nlohmann::json::value_t::number_integer: {
                auto i = v.template get<std::int64_t>();
                // The parser stores non-negative integers as Unsigned, so a signed 5 built in code
                // is stored the same way. Signed then holds only negative values.
                if (i >= 0) {
                    set_unsigned(n, static_cast<std::uint64_t>(i));
                } else {
                    set_signed(n, i);
                }
                break;
            }
            case nlohmann::json::value_t::number_float:
                set_float(n, v.template get<double>());
                break;
            case nlohmann::json::value_t::string:
                set_string(n, checked_text(v.template get_ref<const std::string&>(), checks));
                break;
            case nlohmann::json::value_t::array: {
                auto& items = set_array(n);
                items.resize(v.size());
                std::size_t i = 0;
                for (const auto& item : v) {
                    if (!from_value(items[i++], item, checks))
                        return false;
                }
                break;
            }
            case nlohmann::json::value_t::object: {
                auto& members = set_object(n);
                members.reserve(v.size());
                for (auto it = v.begin(); it != v.end(); ++it) {
                    members.push_back(JsonMember{checked_text(it.key(), checks), JsonPos{}, JsonNode{}});
                    // The member goes in with an empty node first and is filled in place. The
                    // recursion writes only inside that node, so the reference from back() stays
                    // valid during the call.
                    if (!from_value(members.back().value, it.value(), checks))
                        return false;
                }
                break;
            }
            default:  // null, discarded, binary
                set_null(n);
                break;
        }
        return true;
    }
};

namespace {

constexpr std::uint32_t kDepthCeiling = 4096;  // keeps a huge setting from overflowing the stack

// The syntax failures the parser can report. code_text gives each its message and code_category
// sorts it into end of text or syntax; a code added without a message would come out as "invalid
// JSON".
enum class Code {
    EofValue,
    EofList,
    EofObject,
    EofString,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedIdent,
    ExpectedValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicode,
    ControlCharacter,
    KeyMustBeString,
    LoneLeadingSurrogate,
    UnexpectedEndOfHexEscape,
    TrailingComma,
    TrailingCharacters,
    RecursionLimit,
    ValueLimit,
};

const char* code_text(Code c) {
    switch (c) {
        case Code::EofValue:
            return "EOF while parsing a value";
        case Code::EofList:
            return "EOF while parsing a list";
        case Code::EofObject:
            return "EOF while parsing an object";
        case Code::EofString:
            return "EOF while parsing a string";
        case Code::ExpectedColon:
            return "expected `:`";
        case Code::ExpectedListCommaOrEnd:
            return "expected `,` or `]`";
        case Code::ExpectedObjectCommaOrEnd:
            return "expected `,` or `}`";
        case Code::ExpectedIdent:
            return "expected ident";
        case Code::ExpectedValue:
            return "expected value";
        case Code::InvalidEscape:
            return "invalid escape";
        case Code::InvalidNumber:
            return "invalid number";
        case Code::NumberOutOfRange:
            return "number out of range";
        case Code::InvalidUnicode:
            return "invalid unicode code point";
        case Code::ControlCharacter:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Code::KeyMustBeString:
            return "key must be a string";
        case Code::LoneLeadingSurrogate:
            return "lone leading surrogate in hex escape";
        case Code::UnexpectedEndOfHexEscape:
            return "unexpected end of hex escape";
        case Code::TrailingComma:
            return "trailing comma";
        case Code::TrailingCharacters:
            return "trailing characters";
        case Code::RecursionLimit:
            return "recursion limit exceeded";
        case Code::ValueLimit:
            return "value limit exceeded";
    }
    return "invalid JSON";
}

// Separates a text that stopped too early from one that is malformed where it was read: [1 gives
// Eof, while [1 2] gives Syntax. A code not listed here counts as Syntax.
JsonErrorCategory code_category(Code c) {
    switch (c) {
        case Code::EofValue:
        case Code::EofList:
        case Code::EofObject:
        case Code::EofString:
            return JsonErrorCategory::Eof;
        default:
            return JsonErrorCategory::Syntax;
    }
}

// Thrown inside the parser only; parse_* turn it into a JsonError.
struct ParseFailure {
    JsonError error;
};

JsonPos position_of(std::string_view text, std::size_t consumed) {
    JsonPos pos{1, 0};
    for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            pos.column = 0;
        } else {
            ++pos.column;
        }
    }
    return pos;
}

enum class Target { Sorted, Ordered, Node };

template <class Out>
constexpr Target target_of() {
    // Lets the parser pick its storage code at compile time; a type other than JsonNode or
    // ordered_json counts as Sorted.
    if constexpr (std::is_same_v<Out, JsonNode>) {
        return Target::Node;
    } else if constexpr (std::is_same_v<Out, nlohmann::ordered_json>) {
        return Target::Ordered;
    } else {
        return Target::Sorted;
    }
}

// p_ is the single cursor. parse_value expects it on the first byte of the value, with whitespace
// already skipped, and leaves it just past the last one. The pointers refer to the caller's text,
// which must outlive the parser. After a throw the cursor and the depth count are not restored.
template <class Out>
class Parser {
    friend struct ::tolm::base::JsonReaderState;
    friend class ::tolm::base::JsonReader;

  public:
    // Both budgets hold one more than the limit because they are tested after the decrement, where
    // 0 means exceeded. A max_depth of 2 stores 3: the second nested container brings it to 1 and
    // the third to 0, which fails. A max_values of 0 means no limit and is stored as the largest
    // 64-bit number.
    Parser(std::string_view text, const JsonParseOptions& options)
        : text_(text),
          begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          line_start_(text.data()),
          depth_left_(std::min(options.max_depth, kDepthCeiling) + 1),
          values_left_(options.max_values == 0 ? std::numeric_limits<std::uint64_t>::max()
                                               : std::uint64_t{options.max_values} + 1),
          duplicates_(options.duplicates),
          replace_lone_surrogates_(options.lone_surrogates == LoneSurrogates::Replace) {}

    void parse_document(Out& out) {
        // parse_value does not skip whitespace around the value, so it is skipped here on both
        // sides. Anything left after the one value is an error.
        skip_ws();
        parse_value(out);
        skip_ws();
        if (p_ != end_)
            fail_peek(Code::TrailingCharacters);
    }

    // Errors for a duplicate key found while building a JSON value.
    JsonError duplicate_error(std::string_view key, std::size_t consumed) const {
        // consumed reaches just past the key's closing quote, so in {"a":1,"a":2} the second key
        // is reported at column 10.
        JsonPos pos = position_of(text_, consumed);
        return JsonError{JsonErrorCategory::Data, fmt::format("duplicate field `{}`", key), pos.line,
                         pos.column};
    }

  private:
    static constexpr Target kTarget = target_of<Out>();

    [[noreturn]] void fail_at(Code code, std::size_t consumed) const {
        JsonPos pos = position_of(text_, consumed);
        throw ParseFailure{JsonError{code_category(code), code_text(code), pos.line, pos.column}};
    }
    // The error is about the byte at p_ (or the end of the text).
    [[noreturn]] void fail_peek(Code code) const {
        // Counts the byte at p_ as consumed so that the column names that byte: for [1,] p_ is at
        // offset 3 and the error says column 4. At the end of the text there is no such byte, and
        // the column stays on the last one.
        std::size_t at = static_cast<std::size_t>(p_ - begin_);
        fail_at(code, p_ < end_ ? at + 1 : at);
    }
    // The error is about what was consumed up to p_.
    [[noreturn]] void fail_here(Code code) const { fail_at(code, static_cast<std::size_t>(p_ - begin_)); }

    // A cheap position for spans, taken from counters kept while parsing instead of a recount.
    // Only skip_ws moves line_, which is enough because a raw newline inside a string is rejected
    // as a control character.
    JsonPos here() const { return JsonPos{line_, static_cast<std::uint32_t>(p_ - line_start_)}; }

    void skip_ws() {
        while (p_ < end_) {
            char c = *p_;
            if (c == ' ' || c == '\t' || c == '\r') {
                ++p_;
            } else if (c == '\n') {
                ++p_;
                ++line_;
                line_start_ = p_;
            } else {
                break;
            }
        }
    }

    // Spends one level of depth. Callers do this before consuming the opening bracket, so the
    // error points at it. leave gives the level back once the container is closed.
    void enter() {
        if (--depth_left_ == 0)
            fail_peek(Code::RecursionLimit);
    }
    void leave() { ++depth_left_; }

    void parse_value(Out& out) {
        if (p_ == end_)
            fail_peek(Code::EofValue);
        // Each value parsed here costs one from the budget, a container as well as the values
        // inside it; object keys cost nothing.
        if (--values_left_ == 0)
            fail_peek(Code::ValueLimit);
        // A node's span starts before its first byte and ends after its last. In [1] the element
        // runs from column 1 to column 2, counting the bytes before each point.
        [[maybe_unused]] JsonPos start;
        if constexpr (kTarget == Target::Node)
            start = here();
        switch (*p_) {
            case '{':
                parse_object(out);
                break;
            case '[':
                parse_array(out);
                break;
            case '"': {
                ++p_;
                std::string s;
                parse_string(s);
                set_string(out, std::move(s));
                break;
            }
            case 't':
                expect_ident("true");
                set_bool(out, true);
                break;
            case 'f':
                expect_ident("false");
                set_bool(out, false);
                break;
            case 'n':
                expect_ident("null");
                set_null(out);
                break;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                parse_number(out);
                break;
            default:
                fail_peek(Code::ExpectedValue);
        }
        if constexpr (kTarget == Target::Node)
            JsonNodeBuilder::set_span(out, start, here());
    }

    // Reads the rest of true, false or null. A cut-off word is an early end, and a wrong letter is
    // reported at that letter: nulx fails at column 4. What follows the word is left to the caller
    // to check.
    void expect_ident(std::string_view word) {
        ++p_;  // first letter already matched
        for (std::size_t i = 1; i < word.size(); ++i) {
            if (p_ == end_)
                fail_here(Code::EofValue);
            if (*p_ != word[i]) {
                ++p_;
                fail_here(Code::ExpectedIdent);
            }
            ++p_;
        }
    }

    void parse_array(Out& out) {
        enter();
        ++p_;
        if constexpr (kTarget == Target::Node) {
            // Children gather on a stack shared by the whole parse; each array then gets one exact allocation
            // instead of a growing vector of large nodes.
            const std::size_t mark = item_stack_.size();
            // A nested array pushes its children above its own mark and erases back to it before
            // returning. When this call ends, the entries from mark upwards are therefore exactly
            // this array's elements.
            parse_elements([&] {
                JsonNode child;
                parse_value(child);
                item_stack_.push_back(std::move(child));
            });
            auto& items = JsonNodeBuilder::set_array(out);
            items.reserve(item_stack_.size() - mark);
            std::move(item_stack_.begin() + static_cast<std::ptrdiff_t>(mark), item_stack_.end(),
                      std::back_inserter(items));
            item_stack_.erase(item_stack_.begin() + static_cast<std::ptrdiff_t>(mark), item_stack_.end());
        } else {
            auto& items = begin_array(out);
            parse_elements([&] {
                // The element is created first and parsed in place. The nested parse touches only
                // that element and not items, so the reference from back() holds until it returns.
                items.emplace_back();
                parse_value(items.back());
            });
        }
        leave();
    }

    // Handles the brackets and commas for both kinds of array storage; on_element must consume
    // exactly one value. p_ is past the opening bracket on entry and past the closing one on
    // return. The error for a cut-off text depends on what was due: [1 gives EofList, while [1,
    // gives EofValue.
    template <class OnElement>
    void parse_elements(const OnElement& on_element) {
        skip_ws();
        if (p_ == end_)
            fail_peek(Code::EofList);
        if (*p_ == ']') {
            ++p_;
            return;
        }
        for (;;) {
            on_element();
            skip_ws();
            if (p_ == end_)
                fail_peek(Code::EofList);
            if (*p_ == ']') {
                ++p_;
                return;
            }
            if (*p_ != ',')
                fail_peek(Code::ExpectedListCommaOrEnd);
            ++p_;
            skip_ws();
            if (p_ == end_)
                fail_peek(Code::EofValue);
            // Without this test the bracket would reach parse_value and be reported as a missing
            // value instead of a trailing comma.
            if (*p_ == ']')
                fail_peek(Code::TrailingComma);
        }
    }

    void parse_object(Out& out) {
        enter();
        ++p_;
        if constexpr (kTarget == Target::Node) {
            const std::size_t mark = member_stack_.size();
            // Nodes keep every duplicate key in the order read, and duplicates_ is not consulted
            // here. The stack works as in parse_array, with mark as this object's base.
            parse_members([&](std::string&& key, JsonPos key_pos, std::size_t) {
                JsonMember member{std::move(key), key_pos, JsonNode{}};
                parse_value(member.value);
                member_stack_.push_back(std::move(member));
            });
            auto& members = JsonNodeBuilder::set_object(out);
            members.reserve(member_stack_.size() - mark);
            std::move(member_stack_.begin() + static_cast<std::ptrdiff_t>(mark), member_stack_.end(),
                      std::back_inserter(members));
            member_stack_.erase(member_stack_.begin() + static_cast<std::ptrdiff_t>(mark),
                                member_stack_.end());
        } else {
            auto& members = begin_object(out);
            parse_members([&](std::string&& key, JsonPos, std::size_t key_end) {
                // The key goes in with null before its value is parsed. On a duplicate the error
                // takes the name from it->first, since key may already have been moved from. When
                // duplicates are accepted the old value is reset and parsed over, so {"a":1,"a":2}
                // ends with 2, and an ordered object keeps it at the place of the first a.
                auto [it, inserted] = members.emplace(std::move(key), nullptr);
                if (!inserted) {
                    if (duplicates_ == DuplicateKeys::Error)
                        throw ParseFailure{duplicate_error(it->first, key_end)};
                    it->second = nullptr;
                }
                parse_value(it->second);
            });
        }
        leave();
    }

    // The object counterpart of parse_elements. on_member gets the key, the position just after
    // its closing quote and the byte offset there. It is called with the whitespace after the
    // colon skipped, and must consume the value.
    template <class OnMember>
    void parse_members(const OnMember& on_member) {
        skip_ws();
        if (p_ == end_)
            fail_peek(Code::EofObject);
        if (*p_ == '}') {
            ++p_;
            return;
        }
        if (*p_ != '"')
            fail_peek(Code::KeyMustBeString);
        for (;;) {
            ++p_;  // opening quote
            std::string key;
            parse_string(key);
            std::size_t key_end = static_cast<std::size_t>(p_ - begin_);
            JsonPos key_pos = here();
            skip_ws();
            if (p_ == end_)
                fail_peek(Code::EofObject);
            if (*p_ != ':')
                fail_peek(Code::ExpectedColon);
            ++p_;
            skip_ws();
            on_member(std::move(key), key_pos, key_end);
            skip_ws();
            if (p_ == end_)
                fail_peek(Code::EofObject);
            if (*p_ == '}') {
                ++p_;
                return;
            }
            if (*p_ != ',')
                fail_peek(Code::ExpectedObjectCommaOrEnd);
            ++p_;
            skip_ws();
            if (p_ == end_)
                fail_peek(Code::EofValue);
            // Tested before the quote check so that {"a":1,} is called a trailing comma and not a
            // bad key.
            if (*p_ == '}')
                fail_peek(Code::TrailingComma);
            if (*p_ != '"')
                fail_peek(Code::KeyMustBeString);
        }
    }

    // ---- target adapters ----

    static void set_null(Out& out) {
        // These adapters hide the difference between nlohmann values, which take plain assignment,
        // and JsonNode, whose private fields are set through the builder. if constexpr matters:
        // the builder branch would not compile for an nlohmann type.
        if constexpr (kTarget == Target::Node) {
            JsonNodeBuilder::set_null(out);
        } else {
            out = nullptr;
        }
    }
    static void set_bool(Out& out, bool v) {
        if constexpr (kTarget == Target::Node) {
            JsonNodeBuilder::set_bool(out, v);
        } else {
            out = v;
        }
    }
    static void set_unsigned(Out& out, std::uint64_t v) {
        if constexpr (kTarget == Target::Node) {
            JsonNodeBuilder::set_unsigned(out, v);
        } else {
            out = v;
        }
    }
    static void set_signed(Out& out, std::int64_t v) {
        if constexpr (kTarget == Target::Node) {
            JsonNodeBuilder::set_signed(out, v);
        } else {
            out = v;
        }
    }
    static void set_float(Out& out, double v) {
        if constexpr (kTarget == Target::Node) {
            JsonNodeBuilder::set_float(out, v);
        } else {
            out = v;
        }
    }
    static void set_string(Out& out, std::string&& v) {
        if constexpr (kTarget == Target::Node) {
            JsonNodeBuilder::set_string(out, std::move(v));
        } else {
            out = std::move(v);
        }
    }
    static auto& begin_array(Out& out) {
        if constexpr (kTarget == Target::Node) {
            return JsonNodeBuilder::set_array(out);
        } else {
            // The value must become an array before get_ref can hand out its storage. The returned
            // reference points into out and is lost if out is assigned again.
            out = Out::array();
            return out.template get_ref<typename Out::array_t&>();
        }
    }
    static auto& begin_object(Out& out) {
        if constexpr (kTarget == Target::Node) {
            return JsonNodeBuilder::set_object(out);
        } else {
            out = Out::object();
            return out.template get_ref<typename Out::object_t&>();
        }
    }
    // ---- strings ----

    // p_ is just after the opening quote; leaves p_ after the closing quote.
    void parse_string(std::string& out) {
        // Scans without copying at first: a string with no escapes is taken in one assign. That
        // replaces whatever out held, which lets next_member be called with the same key string
        // again and again.
        const char* start = p_;
        // Fast path: plain ASCII and valid UTF-8 without escapes.
        for (;;) {
            if (p_ == end_)
                fail_here(Code::EofString);
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out.assign(start, p_);
                ++p_;
                return;
            }
            if (c == '\\')
                break;
            if (c < 0x20) {
                ++p_;
                fail_here(Code::ControlCharacter);
            }
            if (c < 0x80) {
                ++p_;
            } else {
                skip_utf8();
            }
        }
        // Reached at the first backslash. What was scanned so far is kept, and from here on text
        // is added in runs between escapes.
        out.assign(start, p_);
        for (;;) {
            if (p_ == end_)
                fail_here(Code::EofString);
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                ++p_;
                parse_escape(out);
                continue;
            }
            if (c < 0x20) {
                ++p_;
                fail_here(Code::ControlCharacter);
            }
            // The run ends before a quote, backslash or control byte, which the outer loop then
            // handles. The byte at p_ is none of these now, so a run holds at least one character
            // and the loop moves on.
            const char* run = p_;
            while (p_ < end_) {
                c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                if (c < 0x80) {
                    ++p_;
                } else {
                    skip_utf8();
                }
            }
            out.append(run, p_);
        }
    }

    // One UTF-8 encoded character at p_ (first byte >= 0x80); fails on anything ill-formed.
    void skip_utf8() {
        // Reads ahead without passing the end: 0x100 lies outside the byte range, so it marks a
        // missing byte and fits none of the lead-byte ranges below.
        auto byte = [&](std::ptrdiff_t i) -> unsigned {
            return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0x100;
        };
        unsigned b0 = byte(0);
        std::ptrdiff_t len = 0;
        // The first continuation byte has a narrower range after four lead bytes: E0 and F0 would
        // otherwise allow overlong forms, ED the surrogates U+D800 to U+DFFF, and F4 values above
        // U+10FFFF. For example E0 80 80 fails at its second byte, because 80 is below A0.
        unsigned lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            if (b0 == 0xE0)
                lo = 0xA0;
            if (b0 == 0xED)
                hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            if (b0 == 0xF0)
                lo = 0x90;
            if (b0 == 0xF4)
                hi = 0x8F;
        } else {
            // 80 to C1 and F5 to FF cannot start a character: they are continuation bytes, leads
            // of overlong forms or beyond the Unicode range.
            ++p_;
            fail_here(Code::InvalidUnicode);
        }
        for (std::ptrdiff_t i = 1; i < len; ++i) {
            unsigned b = byte(i);
            // A character cut off by the end of the text counts as an early end, not as bad UTF-8.
            if (b == 0x100) {
                p_ = end_;
                fail_here(Code::EofString);
            }
            unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
            if (b < l || b > h) {
                // Moves past the bad byte so that the reported column includes it.
                p_ += i + 1;
                fail_here(Code::InvalidUnicode);
            }
        }
        p_ += len;
    }

    // Needs four more bytes before it looks at them, so a shorter tail is an early end even if it
    // holds a character that is no hex digit. The digits 00e9 build up as 0, 0, 14 and 233.
    unsigned parse_hex4() {
        if (end_ - p_ < 4) {
            p_ = end_;
            fail_here(Code::EofString);
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_++;
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail_here(Code::InvalidEscape);
            }
            v = v * 16 + d;
        }
        return v;
    }

    // The character a one-letter escape after a backslash stands for (every escape but `u`).
    char simple_escape(char c) {
        switch (c) {
            case '"':
            case '\\':
            case '/':
                return c;
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            default:
                fail_here(Code::InvalidEscape);
        }
    }

    // Whether "\\u" and four hex digits naming a low surrogate come next (nothing is consumed).
    bool low_surrogate_escape_follows() const {
        // Six bytes are needed: the backslash, the u and four digits. Because p_ does not move,
        // parse_escape can replace a lone high surrogate and leave what follows to be read on its
        // own.
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u')
            return false;
        const auto low = parse_hex(std::string_view(p_ + 2, 4), 0xFFFF);
        return low && *low >= 0xDC00 && *low <= 0xDFFF;
    }

    // p_ is just after the backslash.
    void parse_escape(std::string& out) {
        if (p_ == end_)
            fail_here(Code::EofString);
        char c = *p_++;
        if (c != 'u') {
            out.push_back(simple_escape(c));
            return;
        }
        unsigned cp = parse_hex4();
        if (replace_lone_surrogates_ && cp >= 0xD800 && cp <= 0xDFFF &&
            (cp >= 0xDC00 || !low_surrogate_escape_follows())) {
            utf8::append(out, utf8::kReplacement);
            return;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            fail_here(Code::LoneLeadingSurrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs its second half at once. With replacement on, the look-ahead
            // above has already found it, so these failures belong to the strict mode.
            if (p_ == end_)
                fail_here(Code::EofString);
            if (*p_ != '\\') {
                ++p_;
                fail_here(Code::UnexpectedEndOfHexEscape);
            }
            ++p_;
            if (p_ == end_)
                fail_here(Code::EofString);
            if (*p_ != 'u') {
                ++p_;
                fail_here(Code::UnexpectedEndOfHexEscape);
            }
            ++p_;
            unsigned low = parse_hex4();
            if (low < 0xDC00 || low > 0xDFFF)
                fail_here(Code::LoneLeadingSurrogate);
            // Joins the two halves. For D83D and DE00, 0x3D shifted left by 10 is 0xF400; adding
            // 0x200 and 0x10000 gives U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
    }

    // ---- numbers ----

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON number grammar by hand while collecting the integer value, then stores an
    // exact 64-bit integer when one fits and a double otherwise. The hand check is needed because
    // from_chars also accepts forms that JSON forbids, such as 01 or -.5.
    void parse_number(Out& out) {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
            if (p_ == end_)
                fail_here(Code::EofValue);
            if (!is_digit(*p_)) {
                ++p_;
                fail_here(Code::InvalidNumber);
            }
        }
        std::uint64_t mantissa = 0;
        bool overflow = false;
        const char* int_start = p_;
        // A leading zero must stand alone: 0 and 0.5 pass, 01 fails. There is a digit at p_ in
        // either case, known from parse_value's dispatch or from the check after the minus sign.
        if (*p_ == '0') {
            ++p_;
            if (p_ < end_ && is_digit(*p_))
                fail_peek(Code::InvalidNumber);
        } else {
            while (p_ < end_ && is_digit(*p_)) {
                unsigned d = static_cast<unsigned>(*p_ - '0');
                // Tests before multiplying whether the next digit still fits. For
                // 18446744073709551615 the last step compares 1844674407370955161 with an equal
                // bound and passes; a final 6 lowers the bound by one and sets overflow. The flag
                // stays set, and the wrapped mantissa is then not used.
                if (mantissa > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                    overflow = true;
                mantissa = mantissa * 10 + d;
                ++p_;
            }
        }
        const char* int_end = p_;
        bool is_float = false;
        if (p_ < end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_)
                fail_peek(Code::EofValue);
            if (!is_digit(*p_))
                fail_peek(Code::InvalidNumber);
            while (p_ < end_ && is_digit(*p_))
                ++p_;
        }
        long exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            bool exp_negative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                exp_negative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_)
                fail_here(Code::InvalidNumber);
            if (!is_digit(*p_)) {
                ++p_;
                fail_here(Code::InvalidNumber);
            }
            while (p_ < end_ && is_digit(*p_)) {
                // The exponent stops growing once it reaches 100000, far outside a double's range,
                // so a long run of digits cannot overflow long. The stored value comes from
                // from_chars; this number only helps to tell overflow from underflow.
                if (exponent < 100000)
                    exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exp_negative)
                exponent = -exponent;
        }
        // "-0" is kept as the float -0.0 so that every integer node has an exact, signed-as-written value.
        if (!is_float && !overflow && !(negative && mantissa == 0)) {
            // An integer beyond the 64-bit ranges, such as 18446744073709551616 or
            // -9223372036854775809, is not an error. It falls through to the code below and is
            // stored as a double.
            if (!negative) {
                set_unsigned(out, mantissa);
                return;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (mantissa <= kMinMagnitude) {
                // 2^63 itself does not fit in int64_t, so the lowest value is written directly;
                // negating the cast magnitude works for the smaller ones.
                set_signed(out, mantissa == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                          : -static_cast<std::int64_t>(mantissa));
                return;
            }
        }
        double value = 0;
        // Reads the whole token again from start, sign included. from_chars ignores the locale, so
        // the decimal point is a dot whatever the process has set.
        auto [ptr, ec] = std::from_chars(start, p_, value);
        if (ec == std::errc::result_out_of_range) {
            // from_chars reports both overflow and underflow; only overflow is an error, tiny values are
            // zero.
            long magnitude = exponent;
            // Estimates the power of ten from the digits before the point, or the zeros right
            // after it, plus the exponent. 1e400 gives 400 + 1 = 401 and is too large; 0.001e-400
            // gives -400 - 2 = -402 and becomes zero. A value out of a double's range is far from
            // 1, so the sign of the estimate is enough to decide.
            const char* d = int_start;
            while (d < int_end && *d == '0')
                ++d;
            if (d < int_end) {
                magnitude += static_cast<long>(int_end - d);
            } else if (int_end < p_ && *int_end == '.') {
                const char* f = int_end + 1;
                while (f < p_ && *f == '0') {
                    --magnitude;
                    ++f;
                }
            }
            if (magnitude > 0)
                fail_here(Code::NumberOutOfRange);
            // Underflow keeps the sign: -1e-400 becomes -0.0.
            value = negative ? -0.0 : 0.0;
        } else if (ec != std::errc() || ptr != p_) {
            fail_here(Code::InvalidNumber);
        }
        if (!std::isfinite(value))
            fail_here(Code::NumberOutOfRange);
        set_float(out, value);
    }

    std::string_view text_;
    const char* begin_;
    const char* p_;
    const char* end_;
    std::uint32_t line_ = 1;
    // Moves together with line_ in skip_ws; the column in here() is the distance from this point
    // to p_.
    const char* line_start_;
    std::uint32_t depth_left_;
    std::uint64_t values_left_;
    DuplicateKeys duplicates_;
    bool replace_lone_surrogates_;
    // Finished children of node containers that are still being read, the innermost container's on
    // top. parse_array and parse_object remember the size on entry and cut back to it when done,
    // so both stacks are empty again after a complete parse.
    std::vector<JsonNode> item_stack_;
    std::vector<JsonMember> member_stack_;
};

// The common frame of the whole-document functions. The caller gets a value only if the entire
// text was consumed; on a ParseFailure the partly filled out is dropped and the error is moved
// into the result.
template <class Out>
Result<Out, JsonError> parse_into(std::string_view text, const JsonParseOptions& options) {
    Out out;
    try {
        Parser<Out> parser(text, options);
        parser.parse_document(out);
    } catch (ParseFailure& failure) {
        return err(std::move(failure.error));
    }
    return out;
}

// Rebuilds the tree recursively and drops the positions. Whether keys end up sorted or in node
// order follows from BasicJson.
template <class BasicJson>
BasicJson node_to_json(const JsonNode& n) {
    switch (n.kind()) {
        case JsonNode::Kind::Null:
            return nullptr;
        case JsonNode::Kind::Bool:
            return n.as_bool();
        case JsonNode::Kind::Unsigned:
            return n.as_u64();
        case JsonNode::Kind::Signed:
            return n.as_i64();
        case JsonNode::Kind::Float:
            return n.as_double();
        case JsonNode::Kind::String:
            return n.as_string();
        case JsonNode::Kind::Array: {
            BasicJson out = BasicJson::array();
            auto& items = out.template get_ref<typename BasicJson::array_t&>();
            items.reserve(n.items().size());
            for (const auto& item : n.items())
                items.push_back(node_to_json<BasicJson>(item));
            return out;
        }
        case JsonNode::Kind::Object: {
            BasicJson out = BasicJson::object();
            // Assignment by key leaves one entry per key, so where a node holds duplicates the
            // last value wins.
            for (const auto& m : n.members())
                out[m.key] = node_to_json<BasicJson>(m.value);
            return out;
        }
    }
    return nullptr;
}

}  // namespace

// What a JsonReader walks with: the parser over the text and the containers entered so far.
struct JsonReaderState {
    // One container being read. pending enforces the reading order: advance sets it when it
    // announces a value, claim clears it when that value is read or entered, and peek refuses to
    // go on without it.
    struct Frame {
        bool object = false;
        bool first = true;     // nothing read inside yet
        bool pending = false;  // a member or element was announced and its value not read yet
    };

    // The containers entered, innermost last. Readers of small frequent documents (a stream's events) enter
    // only a few levels: those are held here without an allocation.
    class Frames {
      public:
        bool empty() const { return size_ == 0; }
        // With 8 frames the last is inline_[7]; with 9 it is deeper_.back(). Callers check empty
        // first, since size_ 0 has no last frame. Frames in deeper_ may move when it grows, so a
        // reference must not be kept across push_back.
        Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : deeper_.back(); }
        void push_back(Frame frame) {
            if (size_ < kInline)
                inline_[size_] = frame;
            else
                deeper_.push_back(frame);
            ++size_;
        }
        void pop_back() {
            // Tests the size before the decrement, to match push_back, which uses deeper_ only
            // when the inline slots are full.
            if (size_ > kInline)
                deeper_.pop_back();
            --size_;
        }

      private:
        static constexpr std::size_t kInline = 8;
        std::array<Frame, kInline> inline_;
        std::vector<Frame> deeper_;
        std::size_t size_ = 0;
    };

    JsonReaderState(std::string_view text, const JsonParseOptions& options) : parser(text, options) {}

    Parser<nlohmann::json> parser;
    Frames frames;
    bool started = false;  // the document's value has been read or entered

    // The value about to be read is the announced one.
    void claim() {
        // Inside a container the frame tracks the waiting value; at the top level started does.
        // started is set in both cases, and read_json uses it to see whether the document's value
        // was touched at all.
        if (!frames.empty())
            frames.back().pending = false;
        started = true;
    }
    Frame& top(bool object) {
        // Catches a wrong sequence of calls, such as next_element inside an object. That is a
        // mistake in the calling code and not in the text, so it is a logic_error, which read_json
        // does not turn into a JsonError.
        if (frames.empty() || frames.back().object != object)
            throw std::logic_error(object ? "JsonReader: not inside an object"
                                          : "JsonReader: not inside an array");
        return frames.back();
    }
    JsonReader reader() { return JsonReader(*this); }
    static JsonPos position(JsonReader& reader) { return reader.state_.parser.here(); }
    void expect_end() {
        parser.skip_ws();
        if (parser.p_ != parser.end_)
            parser.fail_peek(Code::TrailingCharacters);
    }
    void leave_container() {
        // Undoes what JsonReader::enter did, dropping the frame and giving back the depth level.
        // p_ must be on the closing bracket, which is consumed here.
        ++parser.p_;
        frames.pop_back();
        parser.leave();
    }
};

// Names the type of the waiting value from its first byte and consumes only the whitespace before
// it, so it can be called repeatedly. The rest of the value is not checked yet: tru is a Bool here
// and fails when it is read.
JsonReader::Type JsonReader::peek() {
    // At the top level a value waits until the document's one value has been started; inside a
    // container, only after advance has announced one.
    if (state_.frames.empty() ? state_.started : !state_.frames.back().pending)
        throw std::logic_error("JsonReader: no value announced to read");
    auto& p = state_.parser;
    p.skip_ws();
    if (p.p_ == p.end_)
        p.fail_peek(Code::EofValue);
    switch (*p.p_) {
        case '{':
            return Type::Object;
        case '[':
            return Type::Array;
        case '"':
            return Type::String;
        case 't':
        case 'f':
            return Type::Bool;
        case 'n':
            return Type::Null;
        case '-':
            return Type::Number;
        default:
            if (*p.p_ >= '0' && *p.p_ <= '9')
                return Type::Number;
            p.fail_peek(Code::ExpectedValue);
    }
}

bool JsonReader::begin_object() {
    return enter(Type::Object);
}

bool JsonReader::begin_array() {
    return enter(Type::Array);
}

// A value of another type returns false and stays unread, so the caller can try something else or
// let it be skipped. On a match the value is claimed before the new frame is pushed, because claim
// works on the innermost frame, which must still be the parent's. The depth spent here also counts
// against values parsed further inside.
bool JsonReader::enter(Type type) {
    if (peek() != type)
        return false;
    state_.claim();
    state_.parser.enter();
    ++state_.parser.p_;
    state_.frames.push_back({type == Type::Object, true, false});
    return true;
}

// Moves to the next member or element, or leaves the container at its closing bracket. A value
// that was announced but not read is skipped first, so a body can ignore what it does not need.
bool JsonReader::advance(bool object) {
    if (state_.top(object).pending)
        skip();
    auto& frame = state_.top(object);
    auto& p = state_.parser;
    const char close = object ? '}' : ']';
    p.skip_ws();
    if (p.p_ == p.end_)
        p.fail_peek(object ? Code::EofObject : Code::EofList);
    if (*p.p_ == close) {
        // Pops the entry that frame refers to, so frame must not be used after this.
        state_.leave_container();
        return false;
    }
    // A comma is due before an entry unless it is the first, and a closing bracket right after
    // that comma is an error.
    if (!frame.first) {
        if (*p.p_ != ',')
            p.fail_peek(object ? Code::ExpectedObjectCommaOrEnd : Code::ExpectedListCommaOrEnd);
        ++p.p_;
        p.skip_ws();
        if (p.p_ == p.end_)
            p.fail_peek(Code::EofValue);
        if (*p.p_ == close)
            p.fail_peek(Code::TrailingComma);
    }
    frame.first = false;
    frame.pending = true;
    return true;
}

// Reads the key and its colon and stops there; peek later skips the whitespace before the value.
// key is overwritten for a member and left unchanged when the object has ended.
bool JsonReader::next_member(std::string& key) {
    if (!advance(true))
        return false;
    auto& p = state_.parser;
    if (*p.p_ != '"')
        p.fail_peek(Code::KeyMustBeString);
    ++p.p_;
    p.parse_string(key);
    p.skip_ws();
    if (p.p_ == p.end_)
        p.fail_peek(Code::EofObject);
    if (*p.p_ != ':')
        p.fail_peek(Code::ExpectedColon);
    ++p.p_;
    return true;
}

bool JsonReader::next_element() {
    return advance(false);
}

bool JsonReader::read_string(std::string& out) {
    if (peek() != Type::String)
        return false;
    // The value is claimed and the opening quote passed before the read, since parse_string starts
    // just after the quote. For another type the early return above leaves the value waiting.
    state_.claim();
    ++state_.parser.p_;
    state_.parser.parse_string(out);
    return true;
}

nlohmann::json JsonReader::value() {
    // Called for its order check and its whitespace skip, since parse_value looks at the byte
    // under p_ directly. The type it returns is not needed.
    peek();
    state_.claim();
    nlohmann::json out;
    state_.parser.parse_value(out);
    return out;
}

// Parses the value in full and throws the result away, so syntax errors in ignored parts are still
// found, as are duplicate keys when the options forbid them.
void JsonReader::skip() {
    value();
}

JsonPos json_reader_position(JsonReader& reader) {
    return JsonReaderState::position(reader);
}

// Lets a reading body reject a value for its meaning, with the reader's current position in the
// error. It must be called from within read_json, which catches the ParseFailure and returns it as
// a JsonError.
void json_reader_fail(JsonReader& reader, std::string message) {
    JsonPos pos = JsonReaderState::position(reader);
    throw ParseFailure{JsonError{JsonErrorCategory::Data, std::move(message), pos.line, pos.column}};
}

Result<void, JsonError> read_json(std::string_view text, const std::function<void(JsonReader&)>& body,
                                  const JsonParseOptions& options) {
    try {
        JsonReaderState state(text, options);
        // The reader works on state, which lives only for this call, so body must not keep the
        // reader for later.
        JsonReader reader = state.reader();
        body(reader);
        std::string key;
        // body may stop early. Open containers are read to their ends from the innermost outwards,
        // and an inner loop ends when its container is popped. If body takes only id from
        // {"id":1,"x":[1,]}, the call still fails on the trailing comma.
        while (!state.frames.empty()) {
            if (state.frames.back().object) {
                while (reader.next_member(key)) {
                }
            } else {
                while (reader.next_element()) {
                }
            }
        }
        // A body that read nothing leaves the whole value, which is parsed here so that the text
        // is still checked.
        if (!state.started)
            reader.skip();
        state.expect_end();
    } catch (ParseFailure& failure) {
        return err(std::move(failure.error));
    }
    return {};
}

// Keys come out sorted, since nlohmann::json stores objects in a std::map by default;
// parse_json_ordered keeps the order of the text.
Result<nlohmann::json, JsonError> parse_json(std::string_view text, const JsonParseOptions& options) {
    return parse_into<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json, JsonError> parse_json_ordered(std::string_view text,
                                                             const JsonParseOptions& options) {
    return parse_into<nlohmann::ordered_json>(text, options);
}

// Nodes also keep the positions of values and keys, as well as duplicate keys.
Result<JsonNode, JsonError> parse_json_node(std::string_view text, const JsonParseOptions& options) {
    return parse_into<JsonNode>(text, options);
}

JsonNode JsonNode::from_value(const nlohmann::json& value) {
    JsonNode n;
    // Without checks there is no depth limit and no UTF-8 repair, so from_value cannot return
    // false and its result is ignored. No span is set either, because there is no text to point
    // into.
    JsonNodeBuilder::from_value(n, value);
    return n;
}

JsonNode JsonNode::from_value(const nlohmann::ordered_json& value) {
    JsonNode n;
    JsonNodeBuilder::from_value(n, value);
    return n;
}

Result<JsonNode, JsonError> json_node_from_value(const nlohmann::json& value, std::uint32_t max_depth,
                                                 BadUtf8 bad) {
    JsonNode n;
    // Passing the address of bad turns the checks on; it is a parameter, so it stays valid for the
    // whole conversion. The depth is capped by the same ceiling as in the parser, so a converted
    // value nests no deeper than a parsed one could.
    if (!JsonNodeBuilder::from_value(n, value, {std::min(max_depth, kDepthCeiling), &bad}))
        return err(JsonError{JsonErrorCategory::Data, "recursion limit exceeded"});
    return n;
}

// The pointer leads into object and lasts only as long as that member does. A missing key and a
// value that is not an object both give null, while a member holding JSON null gives a pointer to
// it.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* json_text_member(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = json_member(object, key);
    return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string_view json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::number_float:
            return "floating-point number";
        case nlohmann::json::value_t::number_integer:
            // A parsed non-negative integer is unsigned; one built in code may be signed.
            return value.get<std::int64_t>() < 0 ? "negative integer" : "number";
        default:
            return "number";
    }
}

// A node of another kind gives a shared empty value instead of an error. It is static because the
// function returns a reference, which must outlive the call; items and members work the same way.
const std::string& JsonNode::as_string() const {
    static const std::string kEmpty;
    return kind_ == Kind::String ? std::get<0>(content_) : kEmpty;
}

const std::vector<JsonNode>& JsonNode::items() const {
    static const std::vector<JsonNode> kEmpty;
    return kind_ == Kind::Array ? std::get<1>(content_) : kEmpty;
}

const std::vector<JsonMember>& JsonNode::members() const {
    static const std::vector<JsonMember> kEmpty;
    return kind_ == Kind::Object ? std::get<2>(content_) : kEmpty;
}

double JsonNode::as_double() const {
    switch (kind_) {
        case Kind::Unsigned:
            // A double has 53 bits of precision, so larger integers may be rounded:
            // 9007199254740993 comes back as 9007199254740992.
            return static_cast<double>(scalar_.u);
        case Kind::Signed:
            return static_cast<double>(scalar_.i);
        case Kind::Float:
            return scalar_.d;
        default:
            return 0;
    }
}

// A linear search in stored order, so the first of several equal keys is found. The pointer leads
// into this node and is valid only while its members stay unchanged.
const JsonNode* JsonNode::find(std::string_view key) const {
    if (kind_ != Kind::Object)
        return nullptr;
    for (const auto& m : members()) {
        if (m.key == key)
            return &m.value;
    }
    return nullptr;
}

nlohmann::json JsonNode::to_json() const {
    return node_to_json<nlohmann::json>(*this);
}

// Members keep the node's order here, while to_json sorts them by key.
nlohmann::ordered_json JsonNode::to_ordered_json() const {
    return node_to_json<nlohmann::ordered_json>(*this);
}

}  // namespace tolm::base
