#include "engine/core/json_doc.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

#include "base/json_record.hpp"
#include "base/utf8.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace utf8 = tolm::base::utf8;
namespace {

// A char iterator that publishes how far the parser has read, so that the tree can record where each value
// ends.
class CountingIter {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIter() = default;
    CountingIter(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
    reference operator*() const { return *p_; }
    CountingIter& operator++() {
        ++p_;
        if (cursor_)
            *cursor_ = p_;
        return *this;
    }
    CountingIter operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    bool operator==(const CountingIter& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIter& o) const { return p_ != o.p_; }

  private:
    const char* p_ = nullptr;
    const char** cursor_ = nullptr;
};

class TreeBuilder {
  public:
    using json = nlohmann::json;
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    TreeBuilder(const char* begin, const char* const* cursor) : begin_(begin), cursor_(cursor) {}

    bool null() { return leaf(Node{}); }
    bool boolean(bool v) {
        Node n;
        n.kind = Node::Kind::Bool;
        n.b = v;
        return leaf(std::move(n));
    }
    bool number_integer(number_integer_t v) {
        Node n;
        if (v >= 0) {
            n.kind = Node::Kind::UInt;
            n.u = static_cast<std::uint64_t>(v);
        } else {
            n.kind = Node::Kind::Int;
            n.i = v;
        }
        return leaf(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) {
        Node n;
        n.kind = Node::Kind::UInt;
        n.u = v;
        return leaf(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) {
        if (!std::isfinite(v)) {
            out_of_range_ = true;
            return false;
        }
        Node n;
        n.kind = Node::Kind::Float;
        n.f = v;
        return leaf(std::move(n));
    }
    bool string(string_t& v) {
        Node n;
        n.kind = Node::Kind::String;
        n.s = std::move(v);
        return leaf(std::move(n));
    }
    bool binary(binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Node::Kind::Object); }
    bool key(string_t& k) {
        stack_.back()->members.emplace_back(std::move(k), Node{});
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Node::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    Node root;
    std::string error_;
    bool too_deep_ = false;
    bool out_of_range_ = false;

  private:
    std::size_t here() const { return static_cast<std::size_t>(*cursor_ - begin_); }
    Node* slot() {
        if (stack_.empty())
            return &root;
        Node* top = stack_.back();
        if (top->kind == Node::Kind::Array) {
            top->items.emplace_back();
            return &top->items.back();
        }
        return &top->members.back().second;
    }
    bool leaf(Node&& n) {
        n.offset = here();
        *slot() = std::move(n);
        return true;
    }
    bool open(Node::Kind k) {
        if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
            too_deep_ = true;
            return false;
        }
        Node* n = slot();
        n->kind = k;
        stack_.push_back(n);
        return true;
    }
    bool close() {
        stack_.back()->offset = here();
        stack_.pop_back();
        return true;
    }
    const char* begin_;
    const char* const* cursor_;
    std::vector<Node*> stack_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] " and may quote what was last read;
// the quote can hold a secret from a settings file, so it goes.
std::string clean_parse_message(std::string m) {
    if (auto p = m.find("] "); m.rfind("[json.exception", 0) == 0 && p != std::string::npos)
        m.erase(0, p + 2);
    if (auto p = m.find("; last read: "); p != std::string::npos)
        m.erase(p);
    // "parse error at line 1, column 5: <what>" reads better as "<what> at line 1 column 5".
    constexpr std::string_view lead = "parse error at line ";
    if (m.rfind(lead, 0) == 0) {
        auto comma = m.find(", column ");
        auto colon = m.find(": ", lead.size());
        if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
            std::string line = m.substr(lead.size(), comma - lead.size());
            std::string col = m.substr(comma + 9, colon - comma - 9);
            return fmt::format("{} at line {} column {}", m.substr(colon + 2), line, col);
        }
    }
    return m;
}

void line_col(std::string_view text, std::size_t offset, std::size_t& line, std::size_t& col) {
    line = 1;
    std::size_t last_nl = std::string::npos;
    offset = std::min(offset, text.size());
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            last_nl = i;
        }
    col = last_nl == std::string::npos ? offset : offset - last_nl - 1;
}

}  // namespace

tolm::base::Result<Node, JsonError> parse_json_doc(std::string_view text) {
    const char* cursor = text.data();
    TreeBuilder builder(text.data(), &cursor);
    CountingIter first(text.data(), &cursor), last(text.data() + text.size(), nullptr);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true,
                                       false);
    } catch (const std::exception& e) {
        return tolm::base::err(JsonError{clean_parse_message(e.what())});
    }
    if (!ok) {
        if (builder.too_deep_ || builder.out_of_range_) {
            std::size_t line, col;
            line_col(text, static_cast<std::size_t>(cursor - text.data()), line, col);
            return tolm::base::err(JsonError{fmt::format(
                "{} at line {} column {}",
                builder.too_deep_ ? "recursion limit exceeded" : "number out of range", line, col)});
        }
        return tolm::base::err(JsonError{clean_parse_message(builder.error_)});
    }
    return std::move(builder.root);
}

namespace {
std::string clean_utf8(const std::string& s) {
    return utf8::lossy(s, tolm::base::BadUtf8::PerByte);
}

Node node_from_value_at(const nlohmann::json& v, int depth) {
    using T = nlohmann::json::value_t;
    Node n;
    if ((v.is_array() || v.is_object()) && depth >= kMaxJsonDepth)
        throw ReadError{"recursion limit exceeded", std::string::npos};
    switch (v.type()) {
        case T::null:
        case T::discarded:
        case T::binary:
            break;
        case T::boolean:
            n.kind = Node::Kind::Bool;
            n.b = v.get<bool>();
            break;
        case T::number_integer: {
            auto i = v.get<std::int64_t>();
            if (i >= 0) {
                n.kind = Node::Kind::UInt;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Node::Kind::Int;
                n.i = i;
            }
            break;
        }
        case T::number_unsigned:
            n.kind = Node::Kind::UInt;
            n.u = v.get<std::uint64_t>();
            break;
        case T::number_float:
            n.kind = Node::Kind::Float;
            n.f = v.get<double>();
            break;
        case T::string:
            n.kind = Node::Kind::String;
            n.s = clean_utf8(v.get_ref<const std::string&>());
            break;
        case T::array:
            n.kind = Node::Kind::Array;
            n.items.reserve(v.size());
            for (const auto& e : v)
                n.items.push_back(node_from_value_at(e, depth + 1));
            break;
        case T::object:
            n.kind = Node::Kind::Object;
            for (auto it = v.begin(); it != v.end(); ++it)
                n.members.emplace_back(clean_utf8(it.key()), node_from_value_at(it.value(), depth + 1));
            break;
    }
    return n;
}
}  // namespace

Node node_from_value(const nlohmann::json& v) {
    return node_from_value_at(v, 0);
}

nlohmann::json node_to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return n.b;
        case Node::Kind::Int:
            return n.i;
        case Node::Kind::UInt:
            return n.u;
        case Node::Kind::Float:
            return n.f;
        case Node::Kind::String:
            return n.s;
        case Node::Kind::Array: {
            auto a = nlohmann::json::array();
            for (const auto& e : n.items)
                a.push_back(node_to_value(e));
            return a;
        }
        case Node::Kind::Object: {
            auto o = nlohmann::json::object();
            for (const auto& [k, v] : n.members)
                o[k] = node_to_value(v);
            return o;
        }
    }
    return nullptr;
}

void fail(const Node& at, std::string message) {
    throw ReadError{std::move(message), at.offset};
}

std::string describe_kind(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return fmt::format("boolean `{}`", n.b);
        case Node::Kind::Int:
            return fmt::format("integer `{}`", n.i);
        case Node::Kind::UInt:
            return fmt::format("integer `{}`", n.u);
        case Node::Kind::Float:
            return "floating point number";
        case Node::Kind::String:
            return "string";
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
    }
    return "value";
}

void fail_type(const Node& at, std::string_view expected) {
    fail(at, fmt::format("invalid type: {}, expected {}", describe_kind(at), expected));
}

std::string with_position(std::string_view text, const ReadError& e) {
    if (e.offset == std::string::npos)
        return e.message;
    std::size_t line, col;
    line_col(text, e.offset, line, col);
    return fmt::format("{} at line {} column {}", e.message, line, col);
}

bool read_bool(const Node& n) {
    if (n.kind != Node::Kind::Bool)
        fail_type(n, "a boolean");
    return n.b;
}

std::string read_string(const Node& n) {
    if (n.kind != Node::Kind::String)
        fail_type(n, "a string");
    return n.s;
}

namespace {
std::uint64_t read_unsigned(const Node& n, std::uint64_t max, std::string_view expected) {
    if (n.kind == Node::Kind::UInt) {
        if (n.u > max)
            fail(n, fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
        return n.u;
    }
    if (n.kind == Node::Kind::Int)
        fail(n, fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
    fail_type(n, expected);
}
}  // namespace

std::uint64_t read_u64(const Node& n) {
    return read_unsigned(n, UINT64_MAX, "u64");
}
std::uint32_t read_u32(const Node& n) {
    return static_cast<std::uint32_t>(read_unsigned(n, UINT32_MAX, "u32"));
}
std::uint16_t read_u16(const Node& n) {
    return static_cast<std::uint16_t>(read_unsigned(n, UINT16_MAX, "u16"));
}
std::uint8_t read_u8(const Node& n) {
    return static_cast<std::uint8_t>(read_unsigned(n, UINT8_MAX, "u8"));
}

double read_f64(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Float:
            return n.f;
        case Node::Kind::UInt:
            return static_cast<double>(n.u);
        case Node::Kind::Int:
            return static_cast<double>(n.i);
        default:
            fail_type(n, "f64");
    }
}

std::vector<std::string> read_string_list(const Node& n) {
    if (!n.is_array())
        fail_type(n, "a sequence");
    std::vector<std::string> out;
    out.reserve(n.items.size());
    for (const auto& e : n.items)
        out.push_back(read_string(e));
    return out;
}

std::string expected_one_of(const std::string_view* names, std::size_t n) {
    return tolm::base::json_one_of({names, n});
}

// A unit enumeration: a string, or an object with one member named after the value whose value is null
// (or, where allowed, an empty object).
std::size_t read_unit_variant(const Node& n, const std::string_view* names, std::size_t count,
                              bool allow_empty_obj) {
    auto lookup = [&](const std::string& s, const Node& at) -> std::size_t {
        for (std::size_t i = 0; i < count; ++i)
            if (s == names[i])
                return i;
        fail(at, fmt::format("unknown variant `{}`, expected {}", s, expected_one_of(names, count)));
    };
    if (n.is_string())
        return lookup(n.s, n);
    if (n.is_object()) {
        if (n.members.size() != 1)
            fail(n, fmt::format("invalid length {}, expected map with a single key", n.members.size()));
        std::size_t idx = lookup(n.members[0].first, n);
        const Node& v = n.members[0].second;
        if (!(v.is_null() || (allow_empty_obj && v.is_object() && v.members.empty())))
            fail_type(v, "unit variant");
        return idx;
    }
    fail_type(n, "string or map");
}

FieldReader::FieldReader(const Node& n, std::string_view expecting, std::initializer_list<Field> fields,
                         std::size_t min_array)
    : node_(n), slots_(fields.size(), nullptr) {
    for (const auto& f : fields)
        names_.push_back(f.name);
    if (n.is_object()) {
        for (const auto& [k, v] : n.members) {
            std::size_t idx = 0;
            bool found = false;
            for (const auto& f : fields) {
                if (k == f.name || (!f.alias.empty() && k == f.alias)) {
                    found = true;
                    break;
                }
                ++idx;
            }
            if (!found)
                continue;
            if (slots_[idx])
                fail(v, fmt::format("duplicate field `{}`", names_[idx]));
            slots_[idx] = &v;
        }
    } else if (n.is_array()) {
        if (n.items.size() > fields.size()) {
            if (min_array == fields.size())
                fail(n, fmt::format("invalid length {}, expected {} with {} element{}", n.items.size(),
                                    expecting, fields.size(), fields.size() == 1 ? "" : "s"));
            fail(n, fmt::format("invalid length {}, expected {} with at most {} elements", n.items.size(),
                                expecting, fields.size()));
        }
        if (n.items.size() < min_array)
            fail(n, fmt::format("invalid length {}, expected {} with {} element{}", n.items.size(), expecting,
                                min_array, min_array == 1 ? "" : "s"));
        for (std::size_t i = 0; i < n.items.size(); ++i)
            slots_[i] = &n.items[i];
    } else {
        fail_type(n, expecting);
    }
}

const Node& FieldReader::required(std::size_t i) const {
    if (!slots_[i])
        fail(node_, fmt::format("missing field `{}`", names_[i]));
    return *slots_[i];
}

}  // namespace ostrel::core
