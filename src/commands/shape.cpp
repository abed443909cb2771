/*
 * Checks JSON values against shapes written in a small type notation, and checks the shapes
 * themselves. A recursive-descent parser turns the text into a tree of nodes; a checker then first
 * makes sure that the names in the tree can be looked up, and after that walks tree and value side
 * by side, adding one line per mismatch to a list owned by the caller. Named shapes are parsed
 * when first met and kept in a cache that the checkers made for union alternatives share.
 * Mismatches and parse errors are returned as text, not thrown.
 */
#include "src/commands/shape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tolm::commands {

namespace {

using nlohmann::json;

struct Node;
struct Field {
    std::string key;
    bool optional = false;
    std::shared_ptr<Node> type;
};

struct Node {
    enum class Kind { String, Number, Boolean, Null, Unknown, Literal, Array, Union, Object, Record, Name };
    Kind kind = Kind::Unknown;
    std::string text;  // the literal's word, the name
    // Array and Record hold exactly one item, the element or value type; a Union holds two or
    // more.
    std::vector<std::shared_ptr<Node>> items;
    std::vector<Field> fields;
    // A view, not a copy: the text given to the parser must outlive the node. It is read when a
    // union is named in a message.
    std::string_view source;  // the shape's text this node was read from
};

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Parses the entire text or returns null. The error is tested as well as the node, because an
    // unterminated word still yields a node. For `string foo` the type ends after `string`, the
    // blank is skipped, and the error is "unexpected text at 7".
    std::shared_ptr<Node> whole() {
        auto node = type();
        skip();
        if (node && pos_ != text_.size())
            fail("unexpected text");
        return error_.empty() ? node : nullptr;
    }
    const std::string& error() const { return error_; }

  private:
    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    bool eat(char c) {
        skip();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    void fail(std::string_view what) {
        // Only the first failure is kept. Outer rules also call this while unwinding, and their
        // vaguer message must not replace the one from the place where parsing really stopped.
        if (error_.empty())
            error_ = fmt::format("{} at {} in `{}`", what, pos_, text_);
    }
    // Returns an empty string, without failing, when no letter, digit or underscore follows;
    // callers turn that into their own error.
    std::string identifier() {
        skip();
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }
    std::string quoted() {
        // at the opening quote
        const std::size_t start = ++pos_;
        while (pos_ < text_.size() && text_[pos_] != '\'')
            ++pos_;
        if (pos_ == text_.size()) {
            fail("unterminated word");
            return {};
        }
        // The length is taken from the old position and the closing quote is then stepped over.
        // There are no escapes, so a word cannot contain a quote.
        return std::string(text_.substr(start, pos_++ - start));
    }

    // Reads one or more members joined by `|`. A single member is returned as it is, so a Union
    // node has at least two items.
    std::shared_ptr<Node> type() {
        skip();
        const std::size_t start = pos_;
        auto first = member();
        if (!first)
            return nullptr;
        if (!eat('|'))
            return first;
        auto node = std::make_shared<Node>();
        node->kind = Node::Kind::Union;
        node->items.push_back(std::move(first));
        do {
            auto next = member();
            if (!next)
                return nullptr;
            node->items.push_back(std::move(next));
        } while (eat('|'));
        // The failed search for another `|` has already skipped the blanks behind the last member,
        // so they are cut off again to keep them out of messages.
        std::size_t end = pos_;
        while (end > start && std::isspace(static_cast<unsigned char>(text_[end - 1])))
            --end;
        node->source = text_.substr(start, end - start);
        return node;
    }

    // Reads an atom and wraps it once per `[]`, so `string[][]` is an array of arrays. The suffix
    // binds tighter than `|`: `string | null[]` accepts a string or an array of nulls, and
    // `(string | null)[]` is needed for an array of either.
    std::shared_ptr<Node> member() {
        skip();
        const std::size_t start = pos_;
        auto node = atom();
        while (node) {
            skip();
            if (text_.substr(pos_, 2) != "[]")
                break;
            pos_ += 2;
            auto array = std::make_shared<Node>();
            array->kind = Node::Kind::Array;
            array->items.push_back(std::move(node));
            array->source = text_.substr(start, pos_ - start);
            node = std::move(array);
        }
        return node;
    }

    std::shared_ptr<Node> atom() {
        skip();
        const std::size_t start = pos_;
        auto node = std::make_shared<Node>();
        if (pos_ == text_.size()) {
            fail("a type expected");
            return nullptr;
        }
        if (text_[pos_] == '\'') {
            node->kind = Node::Kind::Literal;
            node->text = quoted();
        } else if (eat('(')) {
            node = type();
            if (!node || !eat(')')) {
                fail("`)` expected");
                return nullptr;
            }
            // The inner node is returned without a wrapper, and its source leaves out the
            // parentheses. A parenthesised union inside another union therefore stays a nested
            // item.
            return node;
        } else if (eat('{')) {
            node->kind = Node::Kind::Object;
            // Testing for the brace before each field admits both `{}` and a separator after the
            // last field.
            while (!eat('}')) {
                Field field;
                skip();
                field.key = pos_ < text_.size() && text_[pos_] == '\'' ? quoted() : identifier();
                if (field.key.empty()) {
                    fail("a key expected");
                    return nullptr;
                }
                // The mark belongs to the key, before the colon: `a?: string` allows the key to be
                // absent, while a null value would need `string | null`.
                field.optional = eat('?');
                if (!eat(':')) {
                    fail("`:` expected");
                    return nullptr;
                }
                field.type = type();
                if (!field.type)
                    return nullptr;
                node->fields.push_back(std::move(field));
                if (!eat(';') && !eat(',')) {
                    if (!eat('}')) {
                        fail("`;` or `}` expected");
                        return nullptr;
                    }
                    // The closing brace has been consumed here, so the loop must not look for it
                    // again.
                    break;
                }
            }
        } else {
            const std::string word = identifier();
            if (word.empty()) {
                fail("a type expected");
                return nullptr;
            }
            if (word == "string") {
                node->kind = Node::Kind::String;
            } else if (word == "number") {
                node->kind = Node::Kind::Number;
            } else if (word == "boolean") {
                node->kind = Node::Kind::Boolean;
            } else if (word == "null") {
                node->kind = Node::Kind::Null;
            } else if (word == "unknown") {
                node->kind = Node::Kind::Unknown;
            } else if (word == "Record") {
                node->kind = Node::Kind::Record;
                if (!eat('<') || identifier() != "string" || !eat(',')) {
                    fail("`Record<string, T>` expected");
                    return nullptr;
                }
                auto value = type();
                if (!value || !eat('>')) {
                    fail("`>` expected");
                    return nullptr;
                }
                node->items.push_back(std::move(value));
            } else {
                // Any other word parses as a name, so a misspelt `strng` is no syntax error; it
                // shows up as an unknown name when the tree is resolved.
                node->kind = Node::Kind::Name;
                node->text = word;
            }
        }
        node->source = text_.substr(start, pos_ - start);
        return node;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

std::string shown(const json& value) {
    // The replace handler keeps dump from throwing on invalid UTF-8, so a faulty value can still
    // be reported. Text over 80 bytes is cut to 77 plus three dots.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return text.size() > 80 ? text.substr(0, 77) + "..." : text;
}

// Holds references to the name lookup and the fault list, so both must outlive it. Faults are
// appended and existing ones are left alone.
class Checker {
  public:
    Checker(const ShapeNames& names, std::vector<std::string>& faults) : names_(names), faults_(faults) {}

    // Whether the names of `node` are known (a fault for each unknown one).
    bool resolve(const Node& node, int depth = 0) {
        if (node.kind == Node::Kind::Name) {
            // Depth counts steps from name to name, not nesting inside one shape. The limit ends
            // the walk for a shape that refers to itself, which is allowed; names beyond it count
            // as known here and are looked up again when a value reaches them.
            if (depth > 32)
                return true;
            const std::size_t before = faults_.size();
            auto named = lookup(node.text);
            if (!named) {
                if (faults_.size() == before)  // else the named shape itself is at fault
                    faults_.push_back(fmt::format("unknown name `{}`", node.text));
                return false;
            }
            return named->node ? resolve(*named->node, depth + 1) : true;
        }
        bool ok = true;
        for (const auto& item : node.items)
            ok = resolve(*item, depth) && ok;
        for (const auto& field : node.fields)
            ok = resolve(*field.type, depth) && ok;
        return ok;
    }

    // Compares a value with a node and appends each mismatch with its path. The path is empty at
    // the root, printed as ".", and grows with each step, as in `.items[2].id`.
    void check(const Node& node, const json& value, const std::string& at) {
        auto expected = [&](std::string_view what) {
            faults_.push_back(
                fmt::format("at {}: expected {}, got {}", at.empty() ? "." : at, what, shown(value)));
        };
        switch (node.kind) {
            case Node::Kind::String:
                if (!value.is_string())
                    expected("string");
                return;
            case Node::Kind::Number:
                if (!value.is_number())
                    expected("number");
                return;
            case Node::Kind::Boolean:
                if (!value.is_boolean())
                    expected("boolean");
                return;
            case Node::Kind::Null:
                if (!value.is_null())
                    expected("null");
                return;
            case Node::Kind::Unknown:
                return;
            case Node::Kind::Literal:
                // The type test must come first, since get_ref throws when the value is not a
                // string.
                if (!value.is_string() || value.get_ref<const std::string&>() != node.text)
                    expected(fmt::format("'{}'", node.text));
                return;
            case Node::Kind::Array:
                if (!value.is_array())
                    return expected("an array");
                for (std::size_t i = 0; i < value.size(); ++i)
                    check(*node.items[0], value[i], fmt::format("{}[{}]", at, i));
                return;
            case Node::Kind::Record:
                if (!value.is_object())
                    return expected("an object");
                for (const auto& item : value.items())
                    check(*node.items[0], item.value(), fmt::format("{}.{}", at, item.key()));
                return;
            case Node::Kind::Object: {
                if (!value.is_object())
                    return expected("an object");
                for (const auto& field : node.fields) {
                    const auto it = value.find(field.key);
                    // A key that is present is checked even when optional: `{ a?: string }` with a
                    // null `a` gives "at .a: expected string, got null".
                    if (it != value.end())
                        check(*field.type, *it, fmt::format("{}.{}", at, field.key));
                    else if (!field.optional)
                        faults_.push_back(fmt::format("at {}.{}: missing", at, field.key));
                }
                // Shapes are closed, so a key the shape doesn't list is a fault as well.
                for (const auto& item : value.items())
                    if (std::none_of(node.fields.begin(), node.fields.end(),
                                     [&](const Field& f) { return f.key == item.key(); }))
                        faults_.push_back(fmt::format("at {}.{}: not a key of the shape", at, item.key()));
                return;
            }
            case Node::Kind::Union: {
                // The alternatives of the value's JSON kind; the faults of the only one, else one line.
                std::vector<std::string> best;
                std::size_t candidates = 0;
                for (const auto& item : node.items) {
                    std::vector<std::string> faults;
                    // Each alternative writes to its own list, so the faults of one that failed
                    // don't show when a later one matches.
                    Checker inner(names_, faults);
                    // Shares the parsed names, so an alternative needn't parse them again. The
                    // pointer is already set if resolving the shape met a name.
                    inner.cache_ = cache_;
                    inner.check(*item, value, at);
                    if (faults.empty())
                        return;
                    if (fits_kind(*item, value)) {
                        ++candidates;
                        best = std::move(faults);
                    }
                }
                // For `{ a: string } | null` and {"a": 1} just the object fits the kind, so the
                // precise "at .a: expected string, got 1" is passed on. For `'a' | 'b'` and "c"
                // both fit, so the whole union is quoted instead, as it is when none fits.
                if (candidates == 1)
                    faults_.insert(faults_.end(), best.begin(), best.end());
                else
                    expected(std::string(node.source));
                return;
            }
            case Node::Kind::Name: {
                auto named = lookup(node.text);
                if (!named) {
                    faults_.push_back(fmt::format("at {}: unknown name `{}`", at, node.text));
                    return;
                }
                // A null node means the name stands for a list of words, and the value must then
                // be one of those strings.
                if (named->node)
                    return check(*named->node, value, at);
                if (!value.is_string() ||
                    std::find(named->words.begin(), named->words.end(),
                              value.get_ref<const std::string&>()) == named->words.end())
                    expected(fmt::format("a word of {}", node.text));
                return;
            }
        }
    }

  private:
    struct Resolved {
        std::shared_ptr<Node> node;  // a named shape
        std::vector<std::string_view> words;
    };

    // Whether `value` is of the JSON kind `node` describes (names and unions: any kind).
    bool fits_kind(const Node& node, const json& value) {
        switch (node.kind) {
            case Node::Kind::String:
            case Node::Kind::Literal:
                return value.is_string();
            case Node::Kind::Number:
                return value.is_number();
            case Node::Kind::Boolean:
                return value.is_boolean();
            case Node::Kind::Null:
                return value.is_null();
            case Node::Kind::Array:
                return value.is_array();
            case Node::Kind::Object:
            case Node::Kind::Record:
                return value.is_object();
            case Node::Kind::Name: {
                auto named = lookup(node.text);
                if (!named)
                    return true;
                return named->node ? fits_kind(*named->node, value) : value.is_string();
            }
            default:
                // Unknown and nested unions land here and count as fitting any value.
                return true;
        }
    }

    // Finds a name in the cache or asks the lookup function, parsing its shape on first use. An
    // empty result has two causes: a shape that doesn't parse has added a fault, an unknown name
    // has not, and resolve tells them apart by the size of the list. Failures aren't cached.
    std::optional<Resolved> lookup(const std::string& name) {
        if (!cache_)
            cache_ = std::make_shared<std::vector<std::pair<std::string, Resolved>>>();
        for (const auto& [known, resolved] : *cache_)
            if (known == name)
                return resolved;
        auto found = names_(name);
        if (!found)
            return std::nullopt;
        Resolved resolved;
        // An empty shape text marks the name as a word list.
        if (!found->shape.empty()) {
            Parser parser(found->shape);
            resolved.node = parser.whole();
            if (!resolved.node) {
                faults_.push_back(fmt::format("the shape `{}`: {}", name, parser.error()));
                return std::nullopt;
            }
        } else {
            resolved.words = found->words;
        }
        cache_->emplace_back(name, resolved);
        return resolved;
    }

    const ShapeNames& names_;
    std::vector<std::string>& faults_;
    std::shared_ptr<std::vector<std::pair<std::string, Resolved>>> cache_;
};

}  // namespace

// An empty result means the value fits. A shape that doesn't parse gives its single error, and one
// with unknown names gives those faults, both without looking at the value.
std::vector<std::string> shape_faults(std::string_view shape, const json& value, const ShapeNames& names) {
    std::vector<std::string> faults;
    Parser parser(shape);
    auto node = parser.whole();
    if (!node)
        return {parser.error()};
    Checker checker(names, faults);
    if (!checker.resolve(*node))
        return faults;
    checker.check(*node, value, "");
    return faults;
}

std::optional<std::string> shape_error(std::string_view shape, const ShapeNames& names) {
    Parser parser(shape);
    auto node = parser.whole();
    if (!node)
        return parser.error();
    std::vector<std::string> faults;
    Checker checker(names, faults);
    // A false result comes with at least one fault in the list, so front() has an element to
    // return.
    if (!checker.resolve(*node))
        return faults.front();
    return std::nullopt;
}

}  // namespace tolm::commands
