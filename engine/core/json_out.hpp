// Byte-exact JSON output for the engine's records: string escaping, numbers, JSON values, and the indented
// form of the settings file. The compact writers are templates over a sink (a growing string or the message
// hash) so that both forms run the same code and produce the same bytes.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.hpp"

namespace ostrel::core {

// Appends to a std::string; the other sink is HashWriter (hash_writer.hpp).
struct StringSink {
    std::string& out;
    void append(const char* data, std::size_t n) { out.append(data, n); }
    void append(std::string_view s) { out.append(s); }
    void push(char c) { out.push_back(c); }
};

// Writes s as a JSON string: only '"', '\\' and bytes below 0x20 are escaped (short forms for \b \t \n \f
// \r, else \u00xx in lower case); everything else goes out as its UTF-8 bytes. Each byte that does not start
// a well-formed UTF-8 sequence is written as U+FFFD (one per byte, unlike the shared writer, which replaces a
// whole broken sequence at once: message hashes depend on this form), so the output is always valid JSON.
template <class Sink>
void write_json_string(Sink& out, std::string_view s) {
    out.push('"');
    tolm::base::escape_json_string(
        s, [&out](std::string_view piece) { out.append(piece); }, tolm::base::BadUtf8::PerByte);
    out.push('"');
}

template <class Sink>
void write_u64(Sink& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
template <class Sink>
void write_i64(Sink& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Shortest text that reads back as the same value; a whole number keeps ".0"; not finite gives "null".
template <class Sink, class F>
void write_float(Sink& out, F v) {
    if (!std::isfinite(v)) {
        out.append("null", 4);
        return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf - 2, v);
    std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(t);
    if (t.find_first_of(".e") == std::string_view::npos)
        out.append(".0", 2);
}

// A JSON value in compact form; objects come out in key order (the value's own order).
template <class Sink>
void write_json_value(Sink& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded:
            out.append("null", 4);
            break;
        case T::boolean:
            if (v.get<bool>())
                out.append("true", 4);
            else
                out.append("false", 5);
            break;
        case T::number_integer:
            write_i64(out, v.get<std::int64_t>());
            break;
        case T::number_unsigned:
            write_u64(out, v.get<std::uint64_t>());
            break;
        case T::number_float:
            write_float(out, v.get<double>());
            break;
        case T::string:
            write_json_string(out, v.get_ref<const std::string&>());
            break;
        case T::binary:
            out.append("[]", 2);
            break;
        case T::array: {
            out.push('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first)
                    out.push(',');
                first = false;
                write_json_value(out, e);
            }
            out.push(']');
            break;
        }
        case T::object: {
            out.push('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first)
                    out.push(',');
                first = false;
                write_json_string(out, it.key());
                out.push(':');
                write_json_value(out, it.value());
            }
            out.push('}');
            break;
        }
    }
}

inline std::string to_compact(const nlohmann::json& v) {
    std::string s;
    StringSink sink{s};
    write_json_value(sink, v);
    return s;
}

// A compact JSON object written member by member into a string: "{" before the first member, "," between
// members, "}" from end(). Keys are the record's fixed ASCII names and are written as they stand.
class CompactObject {
  public:
    explicit CompactObject(std::string& out) : out_(out), sink_{out} {}

    // The key and its colon; the caller writes the value.
    void key(std::string_view k) {
        out_.push_back(first_ ? '{' : ',');
        first_ = false;
        out_.push_back('"');
        out_.append(k);
        out_.append("\":", 2);
    }
    void string(std::string_view k, std::string_view v) {
        key(k);
        write_json_string(sink_, v);
    }
    // null when absent.
    void opt_string(std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v)
            write_json_string(sink_, *v);
        else
            out_.append("null", 4);
    }
    void u64(std::string_view k, std::uint64_t v) {
        key(k);
        write_u64(sink_, v);
    }
    void opt_u64(std::string_view k, const std::optional<std::uint64_t>& v) {
        key(k);
        if (v)
            write_u64(sink_, *v);
        else
            out_.append("null", 4);
    }
    void f64(std::string_view k, double v) {
        key(k);
        write_float(sink_, v);
    }
    void boolean(std::string_view k, bool v) {
        key(k);
        out_.append(v ? std::string_view("true") : std::string_view("false"));
    }
    void strings(std::string_view k, const std::vector<std::string>& list) {
        key(k);
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out_.push_back(',');
            write_json_string(sink_, list[i]);
        }
        out_.push_back(']');
    }
    void end() { out_.append(first_ ? "{}" : "}"); }

  private:
    std::string& out_;
    StringSink sink_;
    bool first_ = true;
};

// The indented form: two spaces per level, ": " after a key, "{}" / "[]" for empty containers, the closing
// bracket on its own line, no line break at the end.
class PrettyWriter {
  public:
    PrettyWriter() = default;
    // The sink points into this object.
    PrettyWriter(const PrettyWriter&) = delete;
    PrettyWriter& operator=(const PrettyWriter&) = delete;

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k) {
        element();
        write_json_string(sink_, k);
        out_.append(": ", 2);
        pending_key_ = true;
    }
    void string(std::string_view s) {
        element();
        write_json_string(sink_, s);
    }
    void null() {
        element();
        out_.append("null");
    }
    void boolean(bool b) {
        element();
        out_.append(b ? "true" : "false");
    }
    void u64(std::uint64_t v) {
        element();
        write_u64(sink_, v);
    }
    template <class F>
    void floating(F v) {
        element();
        write_float(sink_, v);
    }
    void opt_string(const std::optional<std::string>& s) { s ? string(*s) : null(); }
    // The member only when the value is present (records that leave absent fields out).
    void member_if(std::string_view k, const std::optional<std::string>& s) {
        if (s) {
            key(k);
            string(*s);
        }
    }
    void string_list(const std::vector<std::string>& list) {
        begin_array();
        for (const auto& s : list)
            string(s);
        end_array();
    }
    void value(const nlohmann::json& v);
    std::string take() { return std::move(out_); }
    const std::string& text() const { return out_; }

  private:
    void element() {
        if (pending_key_) {
            pending_key_ = false;
            return;
        }
        if (!stack_.empty()) {
            if (!stack_.back())
                out_.push_back(',');
            stack_.back() = false;
            newline();
        }
    }
    void open(char c) {
        element();
        out_.push_back(c);
        stack_.push_back(true);
    }
    void close(char c) {
        bool empty = stack_.back();
        stack_.pop_back();
        if (!empty)
            newline();
        out_.push_back(c);
    }
    void newline() {
        out_.push_back('\n');
        out_.append(stack_.size() * 2, ' ');
    }
    std::string out_;
    StringSink sink_{out_};
    std::vector<bool> stack_;  // per open container: still empty
    bool pending_key_ = false;
};

inline void PrettyWriter::value(const nlohmann::json& v) {
    if (v.is_array()) {
        begin_array();
        for (const auto& e : v)
            value(e);
        end_array();
    } else if (v.is_object()) {
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            value(it.value());
        }
        end_object();
    } else {
        element();
        write_json_value(sink_, v);
    }
}

}  // namespace ostrel::core
