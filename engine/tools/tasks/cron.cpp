/*
 * Keeps scheduled prompts in one process-wide map and lets three tools add, remove and list them.
 * Each tool calls ensure_store_loaded before it touches the map, so entries from the file are in
 * place first. Create checks the expression, asks permission and then inserts. When a durable
 * entry is added or removed, persist_tasks_to_disk rewrites the whole file under the same write
 * lock, so file writes follow the order of the changes. The validity check and the readable
 * description both split expressions with cron_fields.
 */
#include "engine/tools/tasks/cron.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/decimal.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/settings.hpp"
#include "engine/tools/tasks/tool_text.hpp"
#include "engine/tools/tool_context.hpp"

namespace ostrel::tools::tasks {

namespace {

namespace utf8 = tolm::base::utf8;

constexpr std::string_view kCronLog = "ostrel_tools::cron";
// The refusal text in CronCreateTool::execute spells this number out, so change both together.
constexpr std::size_t kMaxCronJobs = 50;
// Seven days of 86400 seconds.
constexpr std::uint64_t kDurableMaxAgeSecs = 604800;
constexpr std::string_view kPersistedText = "Persisted to ~/.ostrel/scheduled_tasks.json";

// mu guards tasks and bad_file, load_mu guards loaded. Where both are held, load_mu is taken
// first; keep that order, or two threads can deadlock.
struct CronStore {
    std::shared_mutex mu;
    std::unordered_map<std::string, CronTask> tasks;

    std::mutex load_mu;
    bool loaded = false;
    // The file did not parse: it is moved aside before the first rewrite.
    bool bad_file = false;
};

CronStore& cron_store() {
    static CronStore store;
    return store;
}

// Splits on runs of Unicode white space, so " 1\t2  3 4 5 " gives five fields and blank text gives
// none. The results are views into text, which must outlive them.
std::vector<std::string_view> cron_fields(std::string_view text) {
    constexpr std::size_t kNone = std::string_view::npos;
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    std::size_t start = kNone;
    while (pos < text.size()) {
        const auto d = utf8::decode_at(text, pos);
        // Steps at least one byte, since a zero length would loop forever. Bytes that do not
        // decode count as part of a field.
        const std::size_t len = d.length == 0 ? 1 : d.length;
        const bool space = d.valid && utf8::is_whitespace(d.scalar);
        if (space && start != kNone) {
            fields.push_back(text.substr(start, pos - start));
            start = kNone;
        } else if (!space && start == kNone) {
            start = pos;
        }
        pos += len;
    }
    // A field that runs to the end of the text has no space after it to close it.
    if (start != kNone)
        fields.push_back(text.substr(start));
    return fields;
}

// An optional "+" and ASCII digits, at most 4294967295.
std::optional<std::uint64_t> cron_number(std::string_view text) {
    return tolm::base::parse_decimal(text, 4294967295ULL);
}

bool cron_field_valid(std::string_view field, std::uint64_t low, std::uint64_t high) {
    if (field == "*")
        return true;
    if (field.starts_with("*/"))
        return cron_number(field.substr(2)).has_value();
    std::size_t start = 0;
    while (true) {
        const std::size_t dash = field.find('-', start);
        // For "1-5" the first round reads "1" up to the dash and the second reads "5" to the end.
        // An empty part, as before the dash in "-5", is no number and fails the field.
        const auto part =
            cron_number(field.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (!part || *part < low || *part > high)
            return false;
        if (dash == std::string_view::npos)
            return true;
        start = dash + 1;
    }
}

std::string two_wide(std::string_view field) {
    return utf8::count(field) < 2 ? "0" + std::string(field) : std::string(field);
}

// Writes the store's durable entries (the caller holds the store's write lock).
tolm::base::Result<void, std::string> persist_tasks_to_disk(CronStore& store) {
    // The map is unordered, so the order of entries in the file is unspecified.
    std::vector<CronTask> durable;
    for (const auto& [id, task] : store.tasks)
        if (task.durable)
            durable.push_back(task);
    const fs::path path = scheduled_tasks_path();
    if (!path.has_parent_path())
        return tolm::base::err(std::string("No parent directory"));
    if (auto made = tolm::base::ensure_dir(path.parent_path()); !made)
        return tolm::base::err(tolm::base::io_error_text(path.parent_path(), made.error().message()));
    // The move must come before the write below, which would otherwise replace the unparsed text.
    if (store.bad_file) {
        fs::path aside = path;
        aside += ".bad-" + std::to_string(unix_secs_now());
        std::error_code ec;
        fs::rename(path, aside, ec);
        // A file that has vanished leaves nothing to keep, so only other errors stop the write.
        // Returning here leaves bad_file set, and the next rewrite tries the move again.
        if (ec && ec != std::errc::no_such_file_or_directory)
            return tolm::base::err(tolm::base::io_error_text(path, ec.message()));
        if (!ec)
            tolm::base::log::warn(kCronLog, "scheduled_tasks.json did not parse; kept as {}", aside.string());
        // Cleared so that later rewrites do not move the good file aside too.
        store.bad_file = false;
    }
    if (auto written = tolm::base::write_file_atomic(path, scheduled_tasks_text(durable)); !written)
        return tolm::base::err(tolm::base::io_error_text(written.error()));
    return {};
}

struct CronCreateInput {
    std::string cron;
    std::string prompt;
    bool recurring = true;
    bool durable = false;
};
struct CronDeleteInput {
    std::string id;
};

// Field order matters: the input may also be an array read by position, so a third element of
// false sets recurring.
JsonStatus json_read(const tolm::base::JsonNode& node, CronCreateInput& out) {
    return JsonRecord("CronCreateInput")
        .required("cron", out.cron)
        .required("prompt", out.prompt)
        .defaulted("recurring", out.recurring)
        .defaulted("durable", out.durable)
        .read(node);
}

JsonStatus json_read(const tolm::base::JsonNode& node, CronDeleteInput& out) {
    return JsonRecord("CronDeleteInput").required("id", out.id).read(node);
}

nlohmann::json described(std::string_view type, std::string_view description) {
    return {{"type", type}, {"description", description}};
}

}  // namespace

// All six keys are required, and one entry without created_at makes the whole file count as
// unparsed. Unknown extra keys are accepted.
JsonStatus json_read(const tolm::base::JsonNode& node, CronTask& out) {
    return JsonRecord("CronTask")
        .required("id", out.id)
        .required("cron", out.cron)
        .required("prompt", out.prompt)
        .required("recurring", out.recurring)
        .required("durable", out.durable)
        .required("created_at", out.created_at)
        .read(node);
}

bool is_valid_cron(std::string_view expression) {
    const auto fields = cron_fields(expression);
    if (fields.size() != 5)
        return false;
    // Minute, hour, day of month, month, day of week, in the order of the fields. Both 0 and 7
    // pass for the last one, as cron takes either for Sunday.
    static constexpr std::pair<std::uint64_t, std::uint64_t> kRanges[] = {
        {0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
    for (std::size_t i = 0; i < 5; ++i)
        if (!cron_field_valid(fields[i], kRanges[i].first, kRanges[i].second))
            return false;
    return true;
}

// The rules are tried from the top and the first match wins, so their order decides the text. The
// expression is not validated here; callers that need that use is_valid_cron first.
std::string cron_to_human(std::string_view expression) {
    const auto f = cron_fields(expression);
    if (f.size() != 5)
        return std::string(expression);
    // Compares the raw text, not the fields: with two spaces after the first star it does not
    // match and ends up as "at minute * of every hour".
    if (expression == "* * * * *")
        return "every minute";
    if (f[0].starts_with("*/"))
        return "every " + std::string(f[0].substr(2)) + " minutes";
    if (f[2] == "*" && f[3] == "*" && f[4] == "*") {
        if (f[1] == "*")
            return "at minute " + std::string(f[0]) + " of every hour";
        // "0 9 * * *" gives "daily at 09:00"; the hour is the second field, hence the swapped
        // order.
        return "daily at " + two_wide(f[1]) + ":" + two_wide(f[0]);
    }
    return "cron(" + std::string(expression) + ")";
}

fs::path scheduled_tasks_path() {
    return core::Settings::config_dir() / "scheduled_tasks.json";
}

std::string scheduled_tasks_text(const std::vector<CronTask>& durable) {
    // The ordered type keeps keys as inserted; plain nlohmann::json would sort them by name.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : durable) {
        nlohmann::ordered_json j;
        j["id"] = t.id;
        j["cron"] = t.cron;
        j["prompt"] = t.prompt;
        j["recurring"] = t.recurring;
        j["durable"] = t.durable;
        j["created_at"] = t.created_at;
        list.push_back(std::move(j));
    }
    return pretty_json(list);
}

void ensure_store_loaded() {
    auto& store = cron_store();
    // Held for the whole load, so a second thread arriving meanwhile waits until the entries are
    // in the map instead of seeing it half filled.
    std::lock_guard init(store.load_mu);
    if (store.loaded)
        return;
    // Set before reading, so every early return below also counts as loaded and the file is not
    // read again in this process.
    store.loaded = true;
    auto text = tolm::base::read_file(scheduled_tasks_path());
    if (!text || !utf8::is_valid(*text))
        return;
    auto entries = tolm::base::json_from_text<std::vector<CronTask>>(*text);
    if (!entries) {
        const std::string error = entries.error().to_string();
        tolm::base::log::debug(kCronLog, "Failed to parse scheduled_tasks.json: {}", error);
        std::unique_lock lock(store.mu);
        // Only a mark: the file stays where it is until the next rewrite by persist_tasks_to_disk.
        store.bad_file = true;
        return;
    }
    const std::uint64_t now = unix_secs_now();
    std::unique_lock lock(store.mu);
    for (auto& entry : *entries) {
        // The values are unsigned, so a created_at ahead of the clock would wrap to a huge age; it
        // counts as new instead.
        const std::uint64_t age = entry.created_at > now ? 0 : now - entry.created_at;
        // An age of exactly 604800 is kept and 604801 is dropped. A dropped entry stays in the
        // file until the next rewrite.
        if (age > kDurableMaxAgeSecs) {
            tolm::base::log::debug(kCronLog, "Cron task {} expired, skipping on load", entry.id);
            continue;
        }
        // Copied, not moved, so that the stored task keeps its own id. When two entries share an
        // id, the later one in the file replaces the earlier.
        std::string id = entry.id;
        store.tasks.insert_or_assign(std::move(id), std::move(entry));
    }
}

// Clears memory only; the file stays, and the next ensure_store_loaded reads it again.
void reset_cron_store_for_tests() {
    auto& store = cron_store();
    std::lock_guard init(store.load_mu);
    std::unique_lock lock(store.mu);
    store.tasks.clear();
    store.loaded = false;
    store.bad_file = false;
}

// ---- CronCreate ----

std::string CronCreateTool::description() const {
    return "Schedule a recurring or one-shot prompt using a standard 5-field cron expression in local time: "
           "\"M H DoM Mon DoW\". Examples:\n"
           "- \"*/5 * * * *\" = every 5 minutes\n"
           "- \"30 14 * * 1\" = every Monday at 14:30\n"
           "- \"0 9 15 * *\" = 15th of each month at 09:00\n"
           "Use recurring=false for one-shot (fires once then auto-deletes).\n"
           "Use durable=true to persist across sessions.";
}

nlohmann::json CronCreateTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"cron", "prompt"})},
        {"properties",
         {
             {"cron", described("string", "5-field cron expression: M H DoM Mon DoW")},
             {"prompt", described("string", "The prompt to run at each scheduled time")},
             {"recurring",
              described("boolean", "true (default) = repeat on every match; false = fire once then delete")},
             {"durable",
              described("boolean",
                        "true = persist to .ostrel/scheduled_tasks.json; false (default) = session only")},
         }},
    };
}

ToolResult CronCreateTool::execute(nlohmann::json input, const ToolContext& ctx) const {
    auto parsed = read_tool_input<CronCreateInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    CronCreateInput& in = *parsed;
    // Checked before the permission question, so the user is not asked about an expression that
    // would be refused anyway.
    if (!is_valid_cron(in.cron))
        return ToolResult::error("Invalid cron expression '" + in.cron +
                                 "'. Expected 5 fields: M H DoM Mon DoW.");
    const std::string human = cron_to_human(in.cron);
    const std::string question =
        fmt::format("Install {} scheduled task ({}) that will run prompt: {}",
                    in.durable ? "durable" : "session", human, utf8::truncate(in.prompt, 120));
    // Asked before the store's lock is taken, so other cron calls are not blocked while an answer
    // is awaited. A refusal leaves the store untouched.
    if (auto refused = ctx.check_permission("CronCreate", question, false))
        return ToolResult::error(refused->display());

    ensure_store_loaded();
    auto& store = cron_store();
    std::unique_lock lock(store.mu);
    // Tested under the same write lock as the insert, so two concurrent creates cannot both take
    // the last place. Session and durable entries count alike.
    if (store.tasks.size() >= kMaxCronJobs)
        return ToolResult::error("Too many scheduled jobs (max 50). Cancel one first.");
    // The values follow the field order of CronTask. The id is the first eight characters of a
    // UUID.
    CronTask task{
        tolm::base::uuid_v4().substr(0, 8), in.cron, in.prompt, in.recurring, in.durable, unix_secs_now()};
    const std::string id = task.id;
    store.tasks.insert_or_assign(id, std::move(task));
    std::string persistence =
        in.durable ? std::string(kPersistedText) : "Session-only (dies when Ostrel exits)";
    // A failed write does not undo the insert: the task stays in memory and the answer gives the
    // error in place of the persisted text.
    if (in.durable)
        if (auto persisted = persist_tasks_to_disk(store); !persisted) {
            tolm::base::log::debug(kCronLog, "Failed to persist cron task to disk: {}", persisted.error());
            persistence = "Not persisted: " + persisted.error();
        }
    // The rest uses only local copies, so the lock need not cover the formatting.
    lock.unlock();
    if (in.recurring)
        return ToolResult::success(
            fmt::format("Scheduled recurring job {} ({}). {}", id, human, persistence));
    return ToolResult::success(fmt::format(
        "Scheduled one-shot task {} ({}). {}. Will fire once then auto-delete.", id, human, persistence));
}

// ---- CronDelete ----

std::string CronDeleteTool::description() const {
    return "Cancel a scheduled cron task by its ID. Use CronList to find the ID.";
}

nlohmann::json CronDeleteTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", nlohmann::json::array({"id"})},
        {"properties", {{"id", described("string", "The cron task ID to delete")}}},
    };
}

ToolResult CronDeleteTool::execute(nlohmann::json input, const ToolContext&) const {
    auto parsed = read_tool_input<CronDeleteInput>(input);
    if (!parsed)
        return std::move(parsed).error();
    const std::string& id = parsed->id;
    ensure_store_loaded();
    auto& store = cron_store();
    std::unique_lock lock(store.mu);
    auto it = store.tasks.find(id);
    if (it == store.tasks.end())
        return ToolResult::error("Cron task '" + id + "' not found.");
    // Read before the erase, which invalidates the iterator.
    const bool durable = it->second.durable;
    store.tasks.erase(it);
    // Removing an entry not marked durable leaves the file as it is.
    if (durable)
        if (auto persisted = persist_tasks_to_disk(store); !persisted)
            tolm::base::log::debug(kCronLog, "Failed to update scheduled_tasks.json after delete: {}",
                                   persisted.error());
    return ToolResult::success("Deleted cron task '" + id + "'.");
}

// ---- CronList ----

std::string CronListTool::description() const {
    return "List all currently scheduled cron tasks.";
}

nlohmann::json CronListTool::input_schema() const {
    return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

ToolResult CronListTool::execute(nlohmann::json, const ToolContext&) const {
    ensure_store_loaded();
    auto& store = cron_store();
    // Shared, so listings can run side by side. It must last until the text is built, because rows
    // holds pointers into the map.
    std::shared_lock lock(store.mu);
    if (store.tasks.empty())
        return ToolResult::success("No scheduled cron tasks.");
    std::vector<const CronTask*> rows;
    for (const auto& [id, task] : store.tasks)
        rows.push_back(&task);
    // Oldest first, since the map has no useful order. Tasks created in the same second keep
    // whatever order the map gave them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CronTask* a, const CronTask* b) { return a->created_at < b->created_at; });
    std::string text = "Scheduled tasks (" + std::to_string(rows.size()) + "):\n\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const CronTask& t = *rows[i];
        // The length is counted in bytes: a prompt of 60 is shown whole, one of 61 is cut and gets
        // an ellipsis.
        std::string preview =
            t.prompt.size() <= 60 ? t.prompt : std::string(byte_preview(t.prompt, 60)) + "\u2026";
        text += fmt::format("{}{} | {} | {} | recurring={} | durable={} | prompt: {}", i == 0 ? "" : "\n",
                            t.id, t.cron, cron_to_human(t.cron), t.recurring, t.durable, preview);
    }
    return ToolResult::success(std::move(text));
}

}  // namespace ostrel::tools::tasks
