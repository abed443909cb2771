#include "engine/query/auto_dream.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "engine/core/base_names.hpp"
#include "engine/query/agent_tool.hpp"

namespace ostrel::query {

namespace {

// Whole seconds since the epoch of a file time; nothing when it lies before the epoch.
std::optional<std::uint64_t> epoch_secs(fs::file_time_type t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(t).time_since_epoch())
                          .count();
    if (secs < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(secs);
}

}  // namespace

std::uint64_t now_secs() {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string consolidation_state_text(const ConsolidationState& state) {
    nlohmann::ordered_json j;
    j["last_consolidated_at"] =
        state.last_consolidated_at ? nlohmann::ordered_json(*state.last_consolidated_at) : nullptr;
    j["lock_etag"] = state.lock_etag ? nlohmann::ordered_json(*state.lock_etag) : nullptr;
    return j.dump(2);
}

std::optional<ConsolidationState> parse_consolidation_state(std::string_view text) {
    auto parsed = tolm::base::parse_json(text);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    ConsolidationState state;
    if (auto it = parsed->find("last_consolidated_at"); it != parsed->end() && !it->is_null()) {
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return std::nullopt;
        state.last_consolidated_at = it->get<std::uint64_t>();
    }
    if (auto it = parsed->find("lock_etag"); it != parsed->end() && !it->is_null()) {
        if (!it->is_string())
            return std::nullopt;
        state.lock_etag = it->get<std::string>();
    }
    return state;
}

AutoDream::AutoDream(fs::path memory_dir, fs::path transcripts_dir)
    : memory_dir_(std::move(memory_dir)),
      transcripts_dir_(std::move(transcripts_dir)),
      lock_path_(memory_dir_ / ".consolidation_lock"),
      state_path_(memory_dir_ / ".consolidation_state.json") {}

ConsolidationState AutoDream::load_state() const {
    auto text = tolm::base::read_file(state_path_);
    if (!text)
        return {};
    return parse_consolidation_state(*text).value_or(ConsolidationState{});
}

bool AutoDream::time_gate_passes(std::optional<std::uint64_t> last) const {
    if (!last)
        return true;
    const std::uint64_t now = now_secs();
    const double hours = now > *last ? static_cast<double>(now - *last) / 3600.0 : 0.0;
    return hours >= kMinHours;
}

tolm::base::Result<bool, std::error_code> AutoDream::session_gate_passes(
    std::optional<std::uint64_t> last) const {
    const std::uint64_t since = last.value_or(0);
    std::error_code ec;
    if (!fs::exists(transcripts_dir_, ec) || ec)
        return false;
    fs::directory_iterator it(transcripts_dir_, ec);
    if (ec)
        return tolm::base::err(ec);
    std::uint64_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return tolm::base::err(ec);
        (void)fs::symlink_status(it->path(), ec);
        if (ec)
            return tolm::base::err(ec);
        const auto mtime = fs::last_write_time(it->path(), ec);
        if (ec) {
            ec.clear();
            continue;
        }
        if (auto secs = epoch_secs(mtime); secs && *secs > since && ++count >= kMinSessions)
            return true;
    }
    if (ec)
        return tolm::base::err(ec);
    return false;
}

tolm::base::Result<bool, std::error_code> AutoDream::acquire_lock() const {
    std::error_code ec;
    bool free = true;
    if (fs::exists(lock_path_, ec) && !ec) {
        const auto mtime = fs::last_write_time(lock_path_, ec);
        if (!ec) {
            const auto now = fs::file_time_type::clock::now();
            // A lock modified in the future is held until the clock has passed it by more than an hour.
            free = mtime <= now && std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count() >
                                       static_cast<std::int64_t>(kLockStaleSecs);
        }
    }
    if (!free)
        return false;
    if (auto r = tolm::base::ensure_dir(lock_path_.parent_path()); !r)
        return tolm::base::err(r.error());
    if (auto r = tolm::base::write_file_atomic(lock_path_, std::to_string(now_secs())); !r)
        return tolm::base::err(r.error().code);
    return true;
}

std::string AutoDream::consolidation_prompt() const {
    const std::string memory = memory_dir_.string();
    const std::string transcripts = transcripts_dir_.string();
    return fmt::format(
        "# Dream: Memory Consolidation\n\n"
        "You are performing a dream — a reflective pass over your memory files. Synthesize what you have "
        "learned recently into durable, well-organized memories so that future sessions can orient "
        "quickly.\n\n"
        "Memory directory: `{0}`\n\n"
        "Session transcripts: `{1}` (large JSONL files — grep narrowly, do not read whole files)\n\n"
        "---\n\n"
        "## Phase 1 — Orient\n\n"
        "- List the memory directory to see what already exists.\n"
        "- Read `MEMORY.md`, the index.\n"
        "- Skim existing topic files so you improve them rather than creating duplicates.\n\n"
        "## Phase 2 — Gather recent signal\n\n"
        "Look for new information worth persisting:\n\n"
        "1. Daily logs under `logs/YYYY/MM/YYYY-MM-DD.md`, if present.\n"
        "2. Existing memories that drifted: facts that contradict what you see now.\n"
        "3. Transcript search — grep narrowly for specific terms: `grep -rn \"<narrow term>\" {1}/ "
        "--include=\"*.jsonl\" | tail -50`\n\n"
        "Do not exhaustively read transcripts. Look only for things you already suspect matter.\n\n"
        "## Phase 3 — Consolidate\n\n"
        "For each thing worth remembering, write or update a memory file. Focus on:\n\n"
        "- Merging new signal into existing topic files rather than creating near-duplicates\n"
        "- Converting relative dates to absolute dates\n"
        "- Deleting contradicted facts\n\n"
        "## Phase 4 — Prune and index\n\n"
        "Keep `MEMORY.md` under 200 lines and about 25 KB. It is an index, not a dump: one entry per memory, "
        "in the form `[Title](file.md) — one-line hook`.\n\n"
        "- Remove pointers to stale, wrong, or superseded memories\n"
        "- Shorten verbose entries; move detail into topic files\n"
        "- Add pointers to newly important memories\n"
        "- Resolve contradictions\n\n"
        "---\n\n"
        "Return a brief summary of what you consolidated, updated, or pruned. If nothing changed, say so.\n\n"
        "Tool constraints: use only read-only Bash commands (ls, find, grep, cat, stat, wc, head, tail). "
        "Anything that writes, redirects to a file, or modifies state will be denied.",
        memory, transcripts);
}

tolm::base::Result<std::optional<ConsolidationTask>, std::error_code> AutoDream::maybe_trigger() const {
    const auto state = load_state();
    if (!time_gate_passes(state.last_consolidated_at))
        return std::optional<ConsolidationTask>{};
    auto sessions = session_gate_passes(state.last_consolidated_at);
    if (!sessions)
        return tolm::base::err(sessions.error());
    if (!*sessions)
        return std::optional<ConsolidationTask>{};
    auto locked = acquire_lock();
    if (!locked)
        return tolm::base::err(locked.error());
    if (!*locked)
        return std::optional<ConsolidationTask>{};
    return std::optional<ConsolidationTask>{
        ConsolidationTask{consolidation_prompt(), memory_dir_, state_path_, lock_path_}};
}

void finish_consolidation(const ConsolidationTask& task) {
    const std::string text = consolidation_state_text(ConsolidationState{now_secs(), std::nullopt});
    (void)tolm::base::ensure_dir(task.state_path.parent_path());
    (void)tolm::base::write_file_atomic(task.state_path, text);
    std::error_code ec;
    fs::remove(task.lock_path, ec);
}

void run_consolidation(const tools::Tool& agent, const ConsolidationTask& task,
                       const tools::ToolContext& ctx) {
    nlohmann::json input = {
        {"description", "memory consolidation"},
        {"prompt", task.prompt},
        {"max_turns", 20},
        {"system_prompt",
         "You are performing automatic memory consolidation. Complete the task and return a brief summary."},
        {"run_in_background", true},
        {"isolation", nullptr},
    };
    // In the background the tool returns once the sub-agent has started; its result is not read.
    (void)agent.execute(std::move(input), tools::ToolContext(ctx));
    finish_consolidation(task);
}

void start_consolidation(const ConsolidationTask& task, const tools::ToolContext& ctx) {
    (void)tolm::base::spawn([task, ctx]() { run_consolidation(AgentTool(), task, ctx); });
}

}  // namespace ostrel::query
