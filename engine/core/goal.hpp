// The goal store: session goals in the SQLite database "goals.sqlite" of the engine home, keyed by session
// id. It reads a session's goal, changes its status, counts turns and time against it, and renders the two
// texts through which an active goal reaches the model. Rows come into the file from outside; the store
// never inserts one. A store owns one connection; open one per use. Writes never wait for a lock held by
// someone else: they fail at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ostrel::core {

enum class GoalStatus : std::uint8_t { Active, Paused, BudgetLimited, Complete };

// "active", "paused", "budget_limited", "complete".
std::string_view to_string(GoalStatus status);
// The status whose word is exactly `text`.
std::optional<GoalStatus> goal_status_from_str(std::string_view text);

struct Goal {
    std::string id;
    std::string session_id;
    std::string objective;
    GoalStatus status = GoalStatus::Active;
    std::optional<std::uint64_t> token_budget;
    std::int64_t tokens_used = 0;
    std::uint64_t time_used_secs = 0;
    std::uint32_t turns_used = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    // "59s", "1m0s", "25h1m".
    std::string elapsed_display() const;
    bool operator==(const Goal&) const = default;
};

struct GoalError {
    enum class Kind : std::uint8_t { Database, ObjectiveTooLong };
    Kind kind = Kind::Database;
    std::string message;    // SQLite's text
    std::uint64_t len = 0;  // ObjectiveTooLong
    std::uint64_t max = 0;

    // "Goal DB error: {message}" / "Objective too long: {len} chars (max {max})".
    std::string to_string() const;
};

class GoalStore {
  public:
    // Opens (creating when missing) the database at `path` and creates the table and its index when missing.
    static tolm::base::Result<GoalStore, GoalError> open(const std::filesystem::path& path);
    // "goals.sqlite" in the engine home, which it does not create; nothing on any failure.
    static std::optional<GoalStore> open_default();

    GoalStore(GoalStore&&) noexcept;
    GoalStore& operator=(GoalStore&&) noexcept;
    ~GoalStore();

    // The first row of the session; nothing on any failure or a row that does not read.
    std::optional<Goal> get_goal(std::string_view session_id) const;
    std::optional<Goal> get_active_goal(std::string_view session_id) const;
    // Every row of the session; none is success.
    tolm::base::Result<void, GoalError> set_status(std::string_view session_id, GoalStatus status);
    tolm::base::Result<void, GoalError> record_turn(std::string_view session_id, std::uint64_t elapsed_secs);

  private:
    struct Impl;
    explicit GoalStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The user message that continues work on the goal after a turn.
std::string goal_continuation_message(const Goal& goal);
// The system-prompt addendum that describes the active goal.
std::string goal_system_prompt_addendum(const Goal& goal);

}  // namespace ostrel::core
