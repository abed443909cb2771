/*
 * Turns the dispatcher's command table into a TypeScript module for the page, and checks recorded
 * answers and the page's call sites against the same table. Both the sample rejections in the
 * module and the call-site check run admit, which decodes a payload and then asks the owner of
 * each word set, so they hold what admit really answers. The checking functions return their
 * findings as text, and an empty list means that nothing was found. contract_module pastes reply
 * and payload shapes without checking them, so shape_table_errors should come back empty for a
 * registry before its module is used.
 */
#include "src/commands/contract.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "src/app_tools/display.hpp"
#include "src/commands/events.hpp"
#include "src/nodes/methods.hpp"

namespace tolm::commands {

namespace {

using nlohmann::json;

// These words end up as the `type` of each rule in COMMANDS, so they must stay the same as the
// ArgType union that contract_module writes out as plain text. A new enumerator needs a word here
// and a member there.
std::string_view type_word(ArgType type) {
    switch (type) {
        case ArgType::Text:
            return "text";
        case ArgType::U16:
            return "u16";
        case ArgType::U32:
            return "u32";
        case ArgType::I64:
            return "i64";
        case ArgType::Bool:
            return "bool";
        case ArgType::Texts:
            return "texts";
        case ArgType::Any:
            return "any";
    }
    // Reached only by a value outside the cases above. The switch has no default, which lets a
    // compiler with switch warnings point at an enumerator that was added without a case.
    return "any";
}

// The three integer types all become `number`, so the TypeScript type does not carry their ranges;
// the page finds those only through the type word in COMMANDS.
std::string ts_type(const ArgSpec& spec) {
    // A word set wins over the declared type. The bare set name resolves in the module because
    // word_constant exports a type under that name, which also means that the name has to be a
    // valid TypeScript identifier.
    if (spec.words)
        return std::string(spec.words->name);
    switch (spec.type) {
        case ArgType::Text:
            return "string";
        case ArgType::U16:
        case ArgType::U32:
        case ArgType::I64:
            return "number";
        case ArgType::Bool:
            return "boolean";
        case ArgType::Texts:
            return "string[]";
        case ArgType::Any:
            return "unknown";
    }
    return "unknown";
}

// The word sets of the table in the order they first appear.
std::vector<const Words*> word_sets(const Registry& registry) {
    // Sets are told apart by address, not by name. Arguments that share a set must point at the
    // same Words object: two objects with one name would both be listed and would export the same
    // type twice. The order follows the table, so the generated text is the same on each run.
    std::vector<const Words*> sets;
    for (const auto& entry : registry.entries())
        for (const auto& spec : entry.args)
            if (spec.words && std::find(sets.begin(), sets.end(), spec.words) == sets.end())
                sets.push_back(spec.words);
    return sets;
}

// Payloads whose answers the page's stand-in backend must give as the dispatcher does: each decoding rule
// and each kind of refusal once.
const std::vector<std::pair<std::string_view, json>>& decoding_samples() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. Several samples sit in pairs around a limit: 4294967295 is the largest 32-bit
    // unsigned value and 4294967296 the one after it, while 65535 still fits 16 bits and 70000
    // does not. A sample whose command is not in the registry is passed over by contract_module.
    static const std::vector<std::pair<std::string_view, json>> samples{
        {"net_repair", json::object()},
        {"net_repair", {{"action", nullptr}}},
        {"net_repair", {{"action", 5}}},
        {"net_repair", {{"action", true}}},
        {"net_repair", {{"action", json::array()}}},
        {"net_repair", {{"action", json::object()}}},
        {"net_repair", {{"action", "flush_dns"}, {"port", 70000}}},
        {"net_repair", {{"action", "flush_dns"}, {"port", -1}}},
        {"net_repair", {{"action", "flush_dns"}, {"port", "80"}}},
        {"net_repair", {{"action", "flush_dns"}, {"port", 80.5}}},
        {"net_repair", {{"action", "flush_dns"}, {"port", nullptr}}},
        {"net_repair", {{"action", "repair_network"}}},
        {"net_repair", {{"action", "clear_proxy"}, {"port", 65535}}},
        {"category_list", {{"limit", 4294967296}}},
        {"category_list", {{"limit", 4294967295}, {"query", nullptr}}},
        {"my_server_topup", {{"denomination", 1.5}}},
        {"my_server_topup", {{"denomination", -9007199254740991}}},
        {"app_update_check", {{"manual", "yes"}}},
        {"route_targets_set", {{"configId", "c"}, {"categories", "a"}}},
        {"route_targets_set", {{"configId", "c"}, {"categories", json::array({"a", 1})}}},
        {"route_targets_set", {{"configId", "c"}, {"categories", json::array({"a", "b"})}}},
        {"config_set_mode", {{"configId", "c"}, {"mode", "proxy"}}},
        {"config_set_mode", {{"configId", "c"}, {"mode", "system_proxy"}}},
        {"route_set_mode", {{"mode", "proxy_selected"}}},
        {"route_set_mode", {{"mode", "smart"}}},
        {"quit_decision", {{"action", "later"}}},
        {"app_language_set", json::object()},
        {"app_language_set", {{"language", 3}}},
        {"app_language_set", {{"language", "en"}}},
        {"mobile_clients_qr", json::object()},
        {"mobile_clients_qr", {{"client", "singbox"}}},
        {"llm_provider_save", {{"name", "n"}, {"protocol", "grpc"}, {"model", "m"}}},
        {"proxy_port_set", {{"port", nullptr}}},
        {"proxy_port_set", json::object()},
        {"ai_send_message", {{"sessionId", "s"}, {"hidden", nullptr}}},
        {"os_platform", {{"unused", 1}}},
    };
    return samples;
}

// A JSON value as TypeScript source (JSON is valid TypeScript).
std::string ts(const json& value) {
    // Indent -1 keeps the value on one line, and `false` leaves non-ASCII text as UTF-8. The
    // replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
    // and end the generation.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Going through a JSON string escapes quotes, backslashes and control characters, so the text
// cannot end the literal early.
std::string quoted(std::string_view text) {
    return ts(json(std::string(text)));
}

// A constant of word sets ({name: [words]}) with a type of each set's words.
std::string word_constant(std::string_view what, std::string_view constant,
                          const std::vector<WordList>& sets) {
    // For a constant WORDS with a set `W` of the words a and b this gives `W: ["a","b"],` and
    // `export type W = (typeof WORDS.W)[number];`, that is "a" | "b". The `as const` is what keeps
    // the words as literal types; without it W would be plain `string`.
    std::string out =
        fmt::format("/** {}, each the owning module's own list. */\nexport const {} = {{\n", what, constant);
    for (const auto& set : sets)
        out += fmt::format("  {}: {},\n", set.name,
                           ts(json(std::vector<std::string>(set.words.begin(), set.words.end()))));
    out += "} as const;\n";
    // A second pass over the sets, since the type lines can only follow once the constant's object
    // is closed.
    for (const auto& set : sets)
        out += fmt::format("export type {0} = (typeof {1}.{0})[number];\n", set.name, constant);
    return out;
}

}  // namespace

// Returns the argument object the body gets, or the rejection as JSON. Decoding comes first, so a
// payload with both a decoding fault and a word outside its set is answered with the decoding
// error.
base::Result<json, json> admit(const Entry& entry, Payload payload) {
    // Such a command gets its object untouched, without decoding or word checks, and so is never
    // refused here. A payload that holds no JSON value becomes null, which the body has to expect.
    if (entry.whole_payload) {
        auto* object = std::get_if<json>(&payload);
        return object ? std::move(*object) : json();
    }
    auto decoded = decode_args(entry.name, entry.args, std::move(payload));
    if (!decoded)
        return base::err(json(decoded.error()));
    // Arguments are checked in the order they are declared and the first refusal ends the check,
    // so reordering an entry's arguments can change which error the page sees.
    for (const auto& spec : entry.args) {
        if (!spec.words)
            continue;
        const auto it = decoded->find(std::string(spec.key));
        // A key that is left out and one that is null both reach the owner as a null pointer, so
        // it cannot tell them apart. A null JSON answer means the word, or its absence, is
        // accepted. The owner is asked for absent optional arguments too.
        json refusal = spec.words->refusal(it == decoded->end() || it->is_null() ? nullptr : &*it);
        if (!refusal.is_null())
            return base::err(std::move(refusal));
    }
    // The object is moved out only here, after the loop, because the checks above point into it.
    return std::move(decoded).value();
}

// An entry without a declared shape counts as a fault, so a forgotten declaration cannot pass as a
// reply that fits.
std::vector<std::string> reply_faults(const Entry& entry, const json& value) {
    if (entry.reply.empty())
        return {fmt::format("`{}` declares no reply shape", entry.name)};
    return shape_faults(entry.reply, value, shape_names());
}

// Goes through the named shapes, the event payloads and the command replies, and gathers each
// error instead of stopping at the first, so one run shows them all.
std::vector<std::string> shape_table_errors(const Registry& registry) {
    std::vector<std::string> errors;
    auto check = [&](std::string_view what, std::string_view shape) {
        if (auto error = shape_error(shape, shape_names()))
            errors.push_back(fmt::format("{}: {}", what, *error));
    };
    for (const auto& named : named_shapes())
        check(fmt::format("the shape {}", named.name), named.shape);
    for (const auto& row : event_table())
        check(fmt::format("the event {}", row.event.name()), row.payload);
    for (const auto& entry : registry.entries()) {
        if (entry.reply.empty())
            errors.push_back(fmt::format("`{}` declares no reply shape", entry.name));
        else
            check(fmt::format("the reply of {}", entry.name), entry.reply);
    }
    return errors;
}

// `file` must be a JSON object, since value() throws on other kinds; a `name` that is not a string
// makes it throw as well. A string `command` is looked at before `event`, so a file that has both
// is judged as a reply only.
std::vector<std::string> check_recorded(const Registry& registry, const json& file) {
    const std::string source = file.value("name", std::string("?"));
    if (const auto command = file.find("command"); command != file.end() && command->is_string()) {
        const Entry* entry = registry.find(command->get<std::string>());
        if (!entry)
            return {fmt::format("{}: `{}` is not a command of the table", source, command->dump())};
        // value() returns a copy, and binding it to a const reference keeps that copy alive to the
        // end of the block. A file without `reply` is checked as if the reply were null, which
        // fits only if the shape allows null.
        const json& reply = file.value("reply", json());
        std::vector<std::string> faults;
        // An error reply is kept as {"error": value}: a command error value, or the dispatcher's text for
        // arguments it could not decode.
        if (reply.is_object() && reply.size() == 1 && reply.contains("error")) {
            // Free text has no shape to compare with, so any string is accepted. Because an object
            // whose single key is `error` is taken as a refusal, a command's success reply must
            // not have that form; one with further keys is checked as a normal reply.
            if (reply["error"].is_string())
                return {};
            // "ErrorValue" is looked up among the named shapes, so renaming that shape means
            // changing it here too.
            for (auto& fault : shape_faults("ErrorValue", reply["error"], shape_names()))
                faults.push_back(fmt::format("{}: the error of {}: {}", source, entry->name, fault));
            return faults;
        }
        for (auto& fault : reply_faults(*entry, reply))
            faults.push_back(fmt::format("{}: the reply of {}: {}", source, entry->name, fault));
        return faults;
    }
    if (const auto name = file.find("event"); name != file.end() && name->is_string()) {
        const auto event = base::find_ui_event(name->get<std::string>());
        if (!event)
            return {fmt::format("{}: `{}` is not an event of the table", source, name->get<std::string>())};
        std::vector<std::string> faults;
        // As with replies, a missing payload is checked as null.
        for (auto& fault : event_payload_faults(*event, file.value("payload", json())))
            faults.push_back(fmt::format("{}: the payload of {}: {}", source, event->name(), fault));
        return faults;
    }
    return {fmt::format("{}: neither a reply nor an event", source)};
}

// Builds the module as one string in a fixed order, from the registry and the constant tables
// alone. JSON objects print their keys sorted, so an unchanged table gives identical text and a
// difference in the generated file means a change in the tables.
std::string contract_module(const Registry& registry) {
    std::string out;
    out +=
        "// Generated by tolm-contract (src/bin/tolm-contract) from the dispatcher's command table: do not "
        "edit;\n"
        "// scripts/contract writes it again. The commands, their arguments and word sets, and what the\n"
        "// dispatcher answers before a command's body acts.\n\n";

    const auto sets = word_sets(registry);
    // Copies the argument sets into the WordList form, so that word_constant can serve both these
    // and the reply sets further down.
    std::vector<WordList> arguments;
    for (const Words* set : sets)
        arguments.push_back({set->name, {set->values.begin(), set->values.end()}});
    out += word_constant("The word sets of the arguments", "WORDS", arguments);
    out += "export type WordSet = keyof typeof WORDS;\n\n";

    out +=
        "/** The arguments each command decodes (an optional one may be left out or null). */\n"
        "export interface CommandArgs {\n";
    for (const auto& entry : registry.entries()) {
        // The test for the whole payload comes before the one for an empty argument list: such a
        // command may declare no arguments and still take any keys, whereas `Record<string,
        // never>` makes the page's compiler reject every key.
        if (entry.whole_payload) {
            out += fmt::format("  {}: Record<string, unknown>;\n", entry.name);
            continue;
        }
        if (entry.args.empty()) {
            out += fmt::format("  {}: Record<string, never>;\n", entry.name);
            continue;
        }
        std::string fields;
        for (const auto& spec : entry.args) {
            if (!fields.empty())
                fields += "; ";
            // For a required text `a` and an optional u32 `b` the line reads `{ a: string; b?:
            // number | null }`. The optional form allows both leaving the key out and null, as
            // admit treats the two alike for word sets.
            fields += spec.required ? fmt::format("{}: {}", spec.key, ts_type(spec))
                                    : fmt::format("{}?: {} | null", spec.key, ts_type(spec));
        }
        out += fmt::format("  {}: {{ {} }};\n", entry.name, fields);
    }
    out += "}\nexport type CommandName = keyof CommandArgs;\n\n";

    // This text is appended as it is, so its braces are single. In the blocks that pass through
    // fmt::format a literal brace has to be doubled; moving text from one kind to the other means
    // changing the braces.
    out +=
        "export type ArgType = 'text' | 'u16' | 'u32' | 'i64' | 'bool' | 'texts' | 'any';\n"
        "export interface ArgRule {\n  key: string;\n  type: ArgType;\n  required: boolean;\n"
        "  words?: WordSet;\n}\n"
        "export interface CommandRule {\n  /** Answered on the delivering thread. */\n  sync: boolean;\n"
        "  /** The body reads the argument object itself. */\n  wholePayload: boolean;\n"
        "  args: readonly ArgRule[];\n}\n\n"
        "/** How the dispatcher decodes each command's arguments, in decoding order. */\n"
        "export const COMMANDS: { readonly [C in CommandName]: CommandRule } = {\n";
    for (const auto& entry : registry.entries()) {
        json args = json::array();
        // An array keeps the declared order, which is the order in which admit checks the words.
        // `words` is set only for an argument with a word set, matching the optional field of
        // ArgRule.
        for (const auto& spec : entry.args) {
            json rule{{"key", spec.key}, {"type", type_word(spec.type)}, {"required", spec.required}};
            if (spec.words)
                rule["words"] = spec.words->name;
            args.push_back(std::move(rule));
        }
        out += fmt::format("  {}: {{ sync: {}, wholePayload: {}, args: {} }},\n", entry.name,
                           entry.mode == Mode::Sync, entry.whole_payload, ts(args));
    }
    out += "};\n\n";

    out +=
        "/** What the owner of a word set answers for a word outside it, for a word it refuses by name, and\n"
        " * for an absent argument (null: absent is taken). */\n"
        "export interface Refusal {\n  other: unknown;\n  retired: Readonly<Record<string, unknown>>;\n"
        "  absent: unknown;\n}\n"
        "export const REFUSALS: { readonly [W in WordSet]: Refusal } = {\n";
    for (const Words* set : sets) {
        // A lone control character stands for every word outside a set, so no set may contain it.
        // The owner's answer to this one value is what the page gets for all unlisted words.
        const json outside("\x01");
        json retired = json::object();
        // Retired words each get an entry of their own, because the owner may answer them
        // differently from an unknown word.
        for (std::string_view word : set->retired) {
            const json value(std::string{word});
            retired[std::string(word)] = set->refusal(&value);
        }
        // The null pointer asks about an absent argument, just as admit does, and a null answer is
        // printed as `null`.
        out += fmt::format("  {}: {{ other: {}, retired: {}, absent: {} }},\n", set->name,
                           ts(set->refusal(&outside)), ts(retired), ts(set->refusal(nullptr)));
    }
    out += "};\n\n";

    out +=
        "/** The dispatcher's own answers to sample payloads: null where it lets the payload through, else "
        "its\n"
        " * rejection. */\n"
        "export const DECODING_SAMPLES: readonly { command: CommandName; payload: Record<string, unknown>; "
        "rejection: unknown }[] = [\n";
    for (const auto& [command, payload] : decoding_samples()) {
        const Entry* entry = registry.find(command);
        if (!entry)
            continue;
        // admit consumes its payload, so it is given a copy; the samples are shared and are
        // printed on the next line.
        auto admitted = admit(*entry, Payload{payload});
        out += fmt::format("  {{ command: {}, payload: {}, rejection: {} }},\n", quoted(command), ts(payload),
                           admitted ? std::string("null") : ts(admitted.error()));
    }
    out += "];\n\n";

    out +=
        "/** The codes of the error values each command may answer with; the page has a text for every one. "
        "*/\n"
        "export const COMMAND_ERRORS: { readonly [C in CommandName]: readonly string[] } = {\n";
    // A command that declares no codes still gets an empty array, because the mapped type of
    // COMMAND_ERRORS demands a key for each command.
    for (const auto& entry : registry.entries()) {
        json codes = json::array();
        for (std::string_view code : entry.errors)
            codes.push_back(std::string(code));
        out += fmt::format("  {}: {},\n", entry.name, ts(codes));
    }
    out += "};\n\n";

    json facts = json::array();
    for (std::string_view key : app_tools::display::fact_key_names())
        facts.push_back(std::string(key));
    out += fmt::format(
        "/** The facts a tool card can show. */\nexport const FACT_KEYS = {} as const;\n"
        "export type FactKey = (typeof FACT_KEYS)[number];\n\n",
        ts(facts));
    // The names of these sets become exported types next to those of WORDS and the named shapes,
    // all in one module. A name may therefore appear in only one of the three groups.
    out +=
        word_constant("The word sets of the replies and payloads", "REPLY_WORDS", reply_word_sets()) + "\n";
    out += fmt::format(
        "/** The Shadowsocks methods a node may have, and those of them the bundled proxy core dials. */\n"
        "export const NODE_METHODS = {} as const;\nexport const BUNDLED_CORE_METHODS = {} as const;\n\n",
        ts(json(nodes::kShadowsocksMethods)), ts(json(nodes::kBundledCoreMethods)));
    out += "/** The shapes the replies and the event payloads share. */\n";
    // The shape text is itself TypeScript type syntax and is pasted unchanged. The order of the
    // shapes does not matter, since a type alias may refer to one declared later.
    for (const auto& named : named_shapes())
        out += fmt::format("export type {} = {};\n", named.name, named.shape);

    out += "\n/** The value each command answers on success. */\nexport interface CommandReplies {\n";
    // An entry with an empty reply would come out as `name: ;`, which is not valid TypeScript;
    // shape_table_errors reports such an entry. Command names are written bare here, so they must
    // be valid property names.
    for (const auto& entry : registry.entries())
        out += fmt::format("  {}: {};\n", entry.name, entry.reply);
    out += "}\n\n";

    json events = json::array();
    for (const auto& row : event_table())
        events.push_back(std::string(row.event.name()));
    out += fmt::format(
        "/** Every event the backend sends the page. */\nexport const EVENT_NAMES = {} as const;\n"
        "export type EventName = (typeof EVENT_NAMES)[number];\n"
        "/** Each event's payload. */\nexport interface EventPayloads {{\n",
        ts(events));
    // Event names are quoted, unlike command names, so they may hold characters that a bare
    // property name cannot.
    for (const auto& row : event_table())
        out += fmt::format("  {}: {};\n", quoted(row.event.name()), row.payload);
    out += "}\n";
    return out;
}

namespace {

// A value of `kind` as the decoder would see one; nothing for a kind it cannot stand for.
std::optional<json> sample_of(std::string_view kind) {
    // The number sample is 1, which fits each of the integer types, so "any number" tests the kind
    // of value and not its range. The array sample holds a string so that it can pass for a list
    // of texts.
    if (kind == "string")
        return json("any text");
    if (kind == "number")
        return json(1);
    if (kind == "boolean")
        return json(true);
    if (kind == "array")
        return json::array({"any text"});
    if (kind == "object")
        return json::object();
    return std::nullopt;
}

// A value the dispatcher takes for `spec`.
json neutral(const ArgSpec& spec) {
    // Takes the first word, so a set must not be empty and its owner must accept that word;
    // otherwise faults would be reported at arguments that are fine.
    if (spec.words)
        return std::string(spec.words->values.front());
    switch (spec.type) {
        case ArgType::Text:
        case ArgType::Any:
            return "text";
        case ArgType::U16:
        case ArgType::U32:
        case ArgType::I64:
            return 1;
        case ArgType::Bool:
            return true;
        case ArgType::Texts:
            return json::array({"text"});
    }
    return nullptr;
}

// One value that a call site may send for a key. `shown` and `from` serve only the wording of a
// fault.
struct Candidate {
    std::optional<json> value;  // nothing: the key is left out
    std::string shown;
    std::string from;
};

// Each item is read as one of three forms: `absent` true, a literal `value`, or a kind named by
// `any`, tried in that order. Faults are appended to the caller's list, and `where` starts their
// text.
std::vector<Candidate> candidates_of(const json& list, const ArgSpec* spec, std::vector<std::string>& faults,
                                     std::string_view where) {
    std::vector<Candidate> out;
    for (const auto& c : list) {
        const std::string from = c.value("from", std::string());
        if (c.value("absent", false)) {
            out.push_back({std::nullopt, "left out", from});
        } else if (c.contains("value")) {
            // contains() is also true for a literal null, so a null that the page sends is tried
            // as a value and not mistaken for a missing one.
            out.push_back({c["value"], c["value"].dump(), from});
        } else {
            const std::string kind = c.value("any", std::string("unknown"));
            auto sample = sample_of(kind);
            if (!sample) {
                // Only an argument of type Any can take a value of unknown kind without a fault.
                // In either case there is nothing concrete to try, so no candidate is added.
                if (!spec || spec->type != ArgType::Any)
                    faults.push_back(fmt::format("{} ({}): sends a value of no known kind", where, from));
                continue;
            }
            // A boolean gives two candidates, false here and true from the sample, so both values
            // are put to the dispatcher.
            if (kind == "boolean")
                out.push_back({json(false), "any boolean", from});
            out.push_back({std::move(sample), "any " + kind, from});
        }
    }
    return out;
}

}  // namespace

// Each site names a command and, for each argument key, the list of values it may send. A site
// whose command or arguments cannot be read is reported and skipped, and the others are still
// checked.
std::vector<std::string> check_call_sites(const Registry& registry, const json& sites) {
    std::vector<std::string> faults;
    for (const auto& site : sites) {
        const std::string where = site.value("site", std::string("?"));
        const std::string command = site.value("command", std::string());
        const Entry* entry = registry.find(command);
        if (!entry) {
            faults.push_back(fmt::format("{}: `{}` is not a command of the dispatcher", where, command));
            continue;
        }
        const auto args = site.find("args");
        if (args == site.end() || !args->is_object()) {
            faults.push_back(fmt::format("{}: the arguments of `{}` could not be read", where, command));
            continue;
        }
        // admit never refuses these commands, so there is nothing to compare.
        if (entry->whole_payload)
            continue;
        std::map<std::string, std::vector<Candidate>> keys;
        for (const auto& item : args->items()) {
            const std::string key = item.key();
            const json& list = item.value();
            const auto spec = std::find_if(entry->args.begin(), entry->args.end(),
                                           [&](const ArgSpec& s) { return s.key == key; });
            const std::string at = fmt::format("{}: `{}` `{}`", where, command, key);
            // Reported here because the key is not put into `keys` and so takes no part in the
            // trial payloads below.
            if (spec == entry->args.end()) {
                faults.push_back(fmt::format("{}: not an argument of the command, which never reads it", at));
                continue;
            }
            // The key is stored even if no candidate came back, so that the site still counts as
            // sending it when required arguments are looked for.
            keys[key] = candidates_of(list, &*spec, faults, at);
        }
        // Each candidate in turn, with every other argument at a value the dispatcher takes, so that a
        // fault is told at the key that has it.
        json base = json::object();
        // Only keys the site sends get a neutral value. Optional ones it never sends stay out of
        // the base, so the trials also show whether the dispatcher accepts their absence.
        for (const auto& spec : entry->args) {
            if (keys.contains(std::string(spec.key)))
                base[std::string(spec.key)] = neutral(spec);
            else if (spec.required)
                faults.push_back(
                    fmt::format("{}: `{}` never sends the required `{}`", where, command, spec.key));
        }
        // With three candidates for one key and two for another this makes five trials, not the
        // six of all combinations. Faults come out in alphabetical order of the keys, as the map
        // sorts them.
        for (const auto& [key, list] : keys) {
            for (const auto& c : list) {
                json payload = base;
                // A candidate without a value removes the neutral one again, so the trial really
                // lacks the key.
                if (c.value)
                    payload[key] = *c.value;
                else
                    payload.erase(key);
                auto admitted = admit(*entry, Payload{payload});
                if (!admitted)
                    faults.push_back(fmt::format("{}: `{}` `{}` {} ({}): refused with {}", where, command,
                                                 key, c.shown, c.from, admitted.error().dump()));
            }
        }
        // With no known keys the loop above runs no trial, so the empty object is tried once. This
        // finds a word set that refuses an absent argument even when the argument is declared
        // optional.
        if (keys.empty()) {
            auto admitted = admit(*entry, Payload{json::object()});
            if (!admitted)
                faults.push_back(fmt::format("{}: `{}` without arguments: refused with {}", where, command,
                                             admitted.error().dump()));
        }
    }
    return faults;
}

}  // namespace tolm::commands
