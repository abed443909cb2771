// Test-only: puts a goal row into a goal database, as the goal commands outside the engine do (the goal
// store itself never inserts one).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/goal.hpp"

namespace ostrel::query::test {

inline void insert_goal(const std::filesystem::path& db, const std::string& session,
                        const std::string& status, std::uint32_t turns, std::optional<std::uint64_t> budget) {
    (void)core::GoalStore::open(db);  // creates the table
    SQLite::Database raw(db.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement q(raw,
                        "INSERT INTO goals (id, session_id, objective, status, token_budget, turns_used, "
                        "created_at_ms, updated_at_ms) VALUES (?1, ?2, 'ship it', ?3, ?4, ?5, 1, 1)");
    q.bind(1, "g-" + session);
    q.bind(2, session);
    q.bind(3, status);
    if (budget)
        q.bind(4, static_cast<std::int64_t>(*budget));
    else
        q.bind(4);
    q.bind(5, turns);
    q.exec();
}

}  // namespace ostrel::query::test
