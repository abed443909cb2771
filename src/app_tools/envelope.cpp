/*
 * Carries the outcome of a tool call from the tool to the model and the display. A tool builds a
 * ToolOutcome with success or fail and may chain the with_ methods; finish then adjusts it, parks
 * a copy in a process-wide registry and returns the text and metadata. The take functions later
 * remove parked copies, oldest first, and drain_session drops what a session left behind. The
 * registry is shared between threads under one mutex. Apart from this, redact_args and
 * args_preview mask argument values, both deciding through is_sensitive_field.
 */
#include "src/app_tools/envelope.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "base/utf8.hpp"

namespace tolm::app_tools::envelope {
namespace {

using Json = nlohmann::json;

// Names match exactly, and order doesn't matter. A failed call of a listed tool is still reported
// as having changed nothing, so a tool that can change something doesn't belong here.
constexpr std::array<std::string_view, 17> kReadonlyTools = {"JobGet",
                                                             "DiagRun",
                                                             "RouteGet",
                                                             "MyServers",
                                                             "HttpCheck",
                                                             "RuntimeLogs",
                                                             "ConfigDetail",
                                                             "NetConfigGet",
                                                             "OpenSettings",
                                                             "LlmProviders",
                                                             "RuntimeStatus",
                                                             "ServerOptions",
                                                             "MyServerWallet",
                                                             "MyServerFailure",
                                                             "CoreListVersions",
                                                             "DefaultProfileStatus",
                                                             "read_public_issue_wall"};
// Searched for anywhere in the lowercased field name, so entries must be lowercase. Matching is
// broad: "author" is masked because it contains "auth".
constexpr std::array<std::string_view, 10> kSensitiveFragments = {
    "key", "token", "secret", "password", "uuid", "private_key", "short_id", "auth", "apikey", "api_key"};
constexpr std::size_t kPreviewEntries = 8;
constexpr std::size_t kPreviewChars = 200;

struct Parked {
    // Kept with the outcome because a queue keyed by tool-use id doesn't tell which session it
    // belongs to, and drain_session needs that.
    std::string session_id;
    ToolOutcome outcome;
};

// The parked outcomes: by tool-use id, or by "session::tool" for calls without one.
struct Registry {
    std::mutex mu;
    // The transparent comparator lets find take a string_view without building a string. Each
    // queue holds outcomes in the order they were finished.
    std::map<std::string, std::deque<Parked>, std::less<>> queues;
};

Registry& registry() {
    // Never deleted, so it stays usable while other statics are destroyed at exit. Its
    // initialisation is thread-safe by the language rules.
    static auto* r = new Registry();
    return *r;
}

// Session "s1" and tool "JobGet" give "s1::JobGet". finish and take_outcome must both build the
// key here, or parked outcomes wouldn't be found.
std::string session_key(std::string_view session_id, std::string_view tool_name) {
    std::string key(session_id);
    key += "::";
    key += tool_name;
    return key;
}

std::optional<ToolOutcome> take_front(std::string_view key) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.queues.find(key);
    if (it == r.queues.end())
        return std::nullopt;
    std::optional<ToolOutcome> out;
    if (!it->second.empty()) {
        out = std::move(it->second.front().outcome);
        it->second.pop_front();
    }
    // Removing an emptied queue keeps the map from growing by one entry for each finished call.
    if (it->second.empty())
        r.queues.erase(it);
    return out;
}

// Accepts null and returns null for a missing member, so callers can descend without a schema. The
// pointer refers into the schema and lives no longer than it does.
const Json* sub_schema(const Json* schema, const char* member) {
    if (!schema || !schema->is_object())
        return nullptr;
    auto it = schema->find(member);
    return it == schema->end() ? nullptr : &*it;
}

// The schema of one property: schema["properties"][key] when "properties" is an object.
const Json* property_schema(const Json* schema, std::string_view key) {
    const Json* properties = sub_schema(schema, "properties");
    if (!properties || !properties->is_object())
        return nullptr;
    auto it = properties->find(key);
    return it == properties->end() ? nullptr : &*it;
}

}  // namespace

OrvenError OrvenError::make(std::string code, std::string message) {
    OrvenError e;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

// Callable only on a temporary or a moved object, because it moves itself into the result;
// with_display and with_next work the same way.
OrvenError OrvenError::with_details(Json value) && {
    details = std::move(value);
    return std::move(*this);
}

Json OrvenError::to_json() const {
    return Json{{"code", code},
                {"contract_version", contract_version},
                {"details", details ? *details : Json()},
                {"message", message},
                {"request_id", request_id},
                {"retryable", retryable}};
}

Json NextAction::to_json() const {
    return Json{{"args", args}, {"label", label}, {"tool", tool}};
}

ToolOutcome ToolOutcome::success(std::string summary, std::optional<Json> data) {
    ToolOutcome o;
    o.summary = std::move(summary);
    o.data = std::move(data);
    return o;
}

ToolOutcome ToolOutcome::fail(OrvenError error) {
    ToolOutcome o;
    o.ok = false;
    // Must copy the message before error is moved from on the next line.
    o.summary = error.message;
    o.error = std::move(error);
    return o;
}

// Replaces the whole display, including any actions set before. finish may still override changed
// and shorten the facts.
ToolOutcome ToolOutcome::with_display(std::vector<display::Fact> facts, display::Changed changed) && {
    display = display::Display{std::move(facts), {}, changed};
    return std::move(*this);
}

ToolOutcome ToolOutcome::with_next(NextAction action) && {
    next_actions.push_back(std::move(action));
    return std::move(*this);
}

FinishedResult finish(const CallKey& call, std::string_view tool_name, ToolOutcome outcome) {
    // The tool's own changed value survives only when a call fails and its tool isn't listed as
    // readonly.
    if (outcome.ok || is_readonly(tool_name))
        outcome.display.changed = display::Changed::None;
    // Keeps the first kMaxFacts facts. Trimming before parking means the parked copy is trimmed
    // too.
    if (outcome.display.facts.size() > kMaxFacts)
        outcome.display.facts.resize(kMaxFacts);
    {
        auto& r = registry();
        // A call with an id can be fetched only through take_outcome_for_call, one without only
        // through take_outcome. Calls sharing a key queue up behind each other.
        std::string key = call.tool_use_id ? *call.tool_use_id : session_key(call.session_id, tool_name);
        std::lock_guard lock(r.mu);
        r.queues[key].push_back(Parked{call.session_id, outcome});
    }

    FinishedResult result;
    result.content = outcome.summary;
    // The hint is appended only when details is an object whose "hint" is a string; other shapes
    // leave the summary alone. Summary "A" with hint "B" reads "A 建议：B".
    if (!outcome.ok && outcome.error && outcome.error->details && outcome.error->details->is_object()) {
        auto hint = outcome.error->details->find("hint");
        if (hint != outcome.error->details->end() && hint->is_string()) {
            result.content += " 建议：";
            result.content += hint->get<std::string>();
        }
    }
    result.is_error = !outcome.ok;
    auto next = Json::array();
    for (const auto& a : outcome.next_actions)
        next.push_back(a.to_json());
    // Absent data or error is written as null, so the envelope has the same members for successes
    // and failures.
    Json envelope{{"contract_version", kContractVersion},
                  {"data", outcome.data ? *outcome.data : Json()},
                  {"duration_ms", 0},
                  {"error", outcome.error ? outcome.error->to_json() : Json()},
                  {"next_actions", std::move(next)},
                  {"ok", outcome.ok},
                  {"request_id", ""},
                  {"summary", outcome.summary}};
    result.metadata = Json{{"orven", std::move(envelope)}};
    return result;
}

// Taking removes the outcome: a second call gets the next one in the queue, or nothing.
std::optional<ToolOutcome> take_outcome(std::string_view session_id, std::string_view tool_name) {
    return take_front(session_key(session_id, tool_name));
}

std::optional<ToolOutcome> take_outcome_for_call(std::string_view tool_use_id) {
    return take_front(tool_use_id);
}

std::size_t drain_session(std::string_view session_id) {
    auto& r = registry();
    std::size_t dropped = 0;
    std::lock_guard lock(r.mu);
    // Visits every queue, since those keyed by tool-use id can't be found from the session. erase
    // returns the next iterator, which keeps the loop valid after a removal.
    for (auto it = r.queues.begin(); it != r.queues.end();) {
        auto& queue = it->second;
        auto before = queue.size();
        std::erase_if(queue, [&](const Parked& p) { return p.session_id == session_id; });
        dropped += before - queue.size();
        it = queue.empty() ? r.queues.erase(it) : std::next(it);
    }
    return dropped;
}

// A schema mark of true is enough by itself, but false gives no exemption: "api_key" marked false
// is still masked by its name.
bool is_sensitive_field(const Json* schema, std::string_view key) {
    const Json* property = property_schema(schema, key);
    if (property && property->is_object()) {
        auto mark = property->find("sensitive");
        if (mark != property->end() && mark->is_boolean() && mark->get<bool>())
            return true;
    }
    std::string lowered = base::utf8::to_ascii_lower(key);
    return std::any_of(kSensitiveFragments.begin(), kSensitiveFragments.end(),
                       [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
}

// Walks value and schema together, with array elements sharing the "items" schema. A sensitive key
// hides its whole value, even an object or array. Without a schema, names alone decide.
Json redact_args(const Json* schema, const Json& value) {
    if (value.is_array()) {
        const Json* items = sub_schema(schema, "items");
        auto out = Json::array();
        for (const auto& element : value)
            out.push_back(redact_args(items, element));
        return out;
    }
    if (value.is_object()) {
        auto out = Json::object();
        for (const auto& [key, child] : value.items()) {
            if (is_sensitive_field(schema, key))
                out[key] = "***";
            else
                out[key] = redact_args(property_schema(schema, key), child);
        }
        return out;
    }
    return value;
}

// Returns nothing for a non-object, for empty arguments, or when the entries walked were all
// masked.
std::optional<Json> args_preview(const Json* schema, const Json& args) {
    if (!args.is_object())
        return std::nullopt;
    auto out = Json::object();
    bool shown = false;
    std::size_t walked = 0;
    for (const auto& [key, value] : args.items()) {
        // Masked entries count too, so the ninth entry ends the loop whatever came before. Entries
        // come in key order, not in the order they were sent.
        if (walked++ == kPreviewEntries)
            break;
        if (is_sensitive_field(schema, key)) {
            out[key] = "***";
            continue;
        }
        shown = true;
        if (value.is_string()) {
            const auto& text = value.get_ref<const std::string&>();
            // A text counted as 200 is shown whole; at 201 it is cut and gets the ellipsis.
            if (base::utf8::count(text) > kPreviewChars) {
                std::string cut(base::utf8::truncate(text, kPreviewChars));
                cut += "…";
                out[key] = std::move(cut);
                continue;
            }
        }
        out[key] = value;
    }
    if (out.empty() || !shown)
        return std::nullopt;
    return out;
}

bool is_readonly(std::string_view tool_name) {
    return std::find(kReadonlyTools.begin(), kReadonlyTools.end(), tool_name) != kReadonlyTools.end();
}

}  // namespace tolm::app_tools::envelope
