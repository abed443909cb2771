// For the store's tests and benchmarks: raw SQL on a borrowed connection (to lay out fixtures and look at
// rows the modules do not expose), the chat high-water mark forgotten on purpose, the sqlite3 command-line
// tool run as a child process, and a fresh store.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::test {

inline void exec(Conn& conn, const std::string& sql) {
    conn.db().exec(sql);
}

// Makes the next chat append read the newest stored time from the table again.
inline void forget_chat_high_water(Conn& conn) {
    conn.chat_high_water.reset();
}

inline std::int64_t scalar(Conn& conn, const std::string& sql) {
    SQLite::Statement st(conn.db(), sql);
    st.executeStep();
    return st.getColumn(0).getInt64();
}

inline std::string text(Conn& conn, const std::string& sql) {
    SQLite::Statement st(conn.db(), sql);
    if (!st.executeStep() || st.getColumn(0).isNull())
        return "<null>";
    return st.getColumn(0).getString();
}

// Runs the sqlite3 tool on a database file and returns its standard output; fails the test on an error.
inline std::string sqlite3_cli(const std::filesystem::path& db, const std::string& sql) {
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const std::string path = db.string();
    const char* argv[] = {"sqlite3", "-batch", path.c_str(), sql.c_str(), nullptr};
    pid_t pid = 0;
    const int rc =
        posix_spawn(&pid, "/usr/bin/sqlite3", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot run sqlite3: " << rc;
        return {};
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sqlite3 failed on: " << sql;
    return text;
}

inline Store memory_store() {
    auto s = Store::open_in_memory();
    if (!s)
        throw std::runtime_error(s.error().display());
    return std::move(*s);
}

}  // namespace tolm::store::test
