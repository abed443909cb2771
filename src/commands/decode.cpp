/*
 * Turns what the page sent with a command into an object of checked arguments, or into the one
 * text that rejects the call. decode_args walks the specs in order and sends each present value
 * through check, which compares its JSON type and, for integers, its range; the first failure is
 * worded by invalid_args_text and ends the walk. The opt_ readers then work on the object that
 * comes out and rely on those checks having run. Nothing is shared between calls, so decoding can
 * run on several threads at once.
 */
#include "src/commands/decode.hpp"

#include <fmt/format.h>

#include <limits>

namespace tolm::commands {

namespace {

// The right-hand side of "expected ..." in the rejection texts. The return after the switch serves
// a value outside the enumerators.
std::string_view expected_name(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return "a string";
        case ArgType::U16:
            return "u16";
        case ArgType::U32:
            return "u32";
        case ArgType::I64:
            return "i64";
        case ArgType::Bool:
            return "a boolean";
        case ArgType::Texts:
            return "a sequence of strings";
        case ArgType::Any:
            return "any value";
    }
    return "a value";
}

// How the JSON reader names a value it did not expect: "integer `70000`", "string \"x\"", "null"...
std::string unexpected(const nlohmann::json& v) {
    if (v.is_string())
        return fmt::format("string {}", v.dump());
    if (v.is_boolean())
        return fmt::format("boolean `{}`", v.dump());
    // Also true for unsigned numbers, so 70000 and -1 both read as an integer. A float such as 1.0
    // goes on to the next test and is named a floating point even though its value is whole.
    if (v.is_number_integer())
        return fmt::format("integer `{}`", v.dump());
    if (v.is_number_float())
        return fmt::format("floating point `{}`", v.dump());
    if (v.is_array())
        return "sequence";
    if (v.is_object())
        return "map";
    return "null";
}

// For values of the wrong JSON type; a right type with a number out of range is worded "invalid
// value" by check_integer instead.
std::string type_error(const nlohmann::json& v, ArgType type) {
    return fmt::format("invalid type: {}, expected {}", unexpected(v), expected_name(type));
}

// An integer in [lo, hi], or the reader's error.
std::optional<std::string> check_integer(const nlohmann::json& v, ArgType type, std::int64_t lo,
                                         std::uint64_t hi) {
    // Unsigned values go first because is_number_integer holds for them too, and reading one above
    // the int64 maximum as int64 would wrap to a negative number. For U16, 70000 is above 65535
    // and gives "invalid value: integer `70000`, expected u16".
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > hi)
            return fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected_name(type));
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        // The n >= 0 test guards the cast: -5 cast to uint64 becomes a huge number, and an I64
        // argument would then refuse each negative value. For U16 and U32, lo is 0, so -5 fails at
        // the first half.
        if (n < lo || (n >= 0 && static_cast<std::uint64_t>(n) > hi))
            return fmt::format("invalid value: integer `{}`, expected {}", v.dump(), expected_name(type));
        return std::nullopt;
    }
    return type_error(v, type);
}

// Nothing when `v` has the declared type, else the reader's error.
std::optional<std::string> check(const nlohmann::json& v, ArgType type) {
    switch (type) {
        case ArgType::Text:
            return v.is_string() ? std::nullopt : std::optional(type_error(v, type));
        case ArgType::U16:
            return check_integer(v, type, 0, std::numeric_limits<std::uint16_t>::max());
        case ArgType::U32:
            return check_integer(v, type, 0, std::numeric_limits<std::uint32_t>::max());
        case ArgType::I64:
            return check_integer(v, type, std::numeric_limits<std::int64_t>::min(),
                                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        case ArgType::Bool:
            return v.is_boolean() ? std::nullopt : std::optional(type_error(v, type));
        case ArgType::Texts:
            if (!v.is_array())
                return type_error(v, type);
            // The first item that is not a string decides the text, and it is described by itself,
            // not as part of the list: ["a", 3] gives "invalid type: integer `3`, expected a
            // string". An empty array passes.
            for (const auto& item : v)
                if (!item.is_string())
                    return type_error(item, ArgType::Text);
            return std::nullopt;
        case ArgType::Any:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}

// Keys of the payload that no spec names are dropped without an error, so a handler sees declared
// keys only.
base::Result<nlohmann::json, std::string> decode_args(std::string_view command,
                                                      std::span<const ArgSpec> specs, Payload payload) {
    nlohmann::json out = nlohmann::json::object();
    // Without specs there is nothing to read, so a bytes payload passes here too and yields an
    // empty object.
    if (specs.empty())
        return out;
    // Raw bytes hold no keys, so the call is refused in the name of the first spec, even when that
    // argument is optional.
    auto* object = std::get_if<nlohmann::json>(&payload);
    if (object == nullptr)
        return base::err(
            invalid_args_text(command, specs.front().key, bytes_payload_reason(command, specs.front().key)));
    for (const auto& spec : specs) {
        const std::string key(spec.key);
        // JSON that is not an object, such as a list or a number, counts as having no keys:
        // optional arguments are skipped and the first required one is reported missing.
        const auto it = object->is_object() ? object->find(key) : object->end();
        // An "any value" argument keeps an explicit null: the handler tells it from a missing key itself.
        if (it == object->end() || (it->is_null() && (spec.required || spec.type != ArgType::Any))) {
            // For a required argument null counts as missing, except for type Any: there null
            // passes but gets no entry in the result, and opt_any reads the absent key as null
            // again. An optional Any with null does not enter this branch and is stored as null.
            if (spec.required && !(spec.type == ArgType::Any && it != object->end()))
                return base::err(invalid_args_text(command, key, missing_key_reason(command, key)));
            continue;
        }
        if (auto error = check(*it, spec.type))
            return base::err(invalid_args_text(command, key, *error));
        // The move leaves null behind in the payload, so a key listed twice in the specs would
        // look null the second time.
        out[key] = std::move(*it);
    }
    return out;
}

std::optional<std::string> opt_text(const nlohmann::json& args, std::string_view key) {
    const auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string text(const nlohmann::json& args, std::string_view key) {
    return opt_text(args, key).value_or("");
}

std::optional<std::vector<std::string>> opt_texts(const nlohmann::json& args, std::string_view key) {
    const auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_array())
        return std::nullopt;
    // The conversion throws when an item is not a string; decode_args has refused such lists for
    // Texts arguments before a handler reads them.
    return it->get<std::vector<std::string>>();
}

std::optional<bool> opt_bool(const nlohmann::json& args, std::string_view key) {
    const auto it = args.find(std::string(key));
    if (it == args.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// Returns a copy. A missing key and a stored null look the same here; a handler that must tell
// them apart has to look the key up in args.
nlohmann::json opt_any(const nlohmann::json& args, std::string_view key) {
    const auto it = args.find(std::string(key));
    return it == args.end() ? nlohmann::json() : *it;
}

}  // namespace tolm::commands
