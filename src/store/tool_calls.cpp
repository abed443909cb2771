/*
 * Keeps one row per tool call: begin inserts it, finish fills in the outcome under the same id,
 * and redact_history later rewrites stored arguments in bulk. JSON goes through configs::json_text
 * before it is bound, and a value that fails there is returned as an error instead of being
 * written. The SQL runs inside detail::guarded, so callers get database failures as a StoreResult.
 */
#include "src/store/tool_calls.hpp"

#include <utility>
#include <vector>

#include "base/log.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "src/store/sql.hpp"

namespace tolm::store::tool_calls {

StoreResult<void> begin(Conn& conn, const ToolCallStart& call) {
    // Converted before the statement exists, so a failure leaves no row behind. Null arguments are
    // stored as the text null, not as SQL NULL.
    auto args = configs::json_text("参数", call.args);
    if (!args)
        return base::err(args.error());
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "INSERT INTO tool_calls (id, session_id, request_id, tool_name, args_json, approved, "
            "is_error, created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, NULL, 0, ?6)");
        st.bind(1, call.id);
        detail::bind_opt(st, 2, call.session_id);
        detail::bind_opt(st, 3, call.request_id);
        st.bind(4, call.tool_name);
        st.bind(5, *args);
        st.bind(6, now_ms());
        st.exec();
        return {};
    });
}

StoreResult<void> finish(Conn& conn, const std::string& id, const nlohmann::json& result, bool is_error) {
    auto textual = configs::json_text("结果", result);
    if (!textual)
        return base::err(textual.error());
    return detail::guarded([&]() -> StoreResult<void> {
        SQLite::Statement st(
            conn.db(),
            "UPDATE tool_calls SET result_json = ?1, is_error = ?2, finished_at = ?3 WHERE id = ?4");
        st.bind(1, *textual);
        st.bind(2, is_error ? 1 : 0);
        st.bind(3, now_ms());
        st.bind(4, id);
        // exec gives the number of rows changed, so 0 means the id matched nothing. A call that is
        // already finished matches again and has its outcome overwritten.
        if (st.exec() == 0)
            return base::err(StoreError::not_found(id));
        return {};
    });
}

StoreResult<std::int64_t> redact_history(Conn& conn, const Redactor& redact) {
    return detail::guarded([&]() -> StoreResult<std::int64_t> {
        // Only the rows that change are kept in memory; the SELECT is finished before the first UPDATE.
        std::vector<std::pair<std::string, std::string>> pending;
        {
            SQLite::Statement st(conn.db(), "SELECT id, tool_name, args_json FROM tool_calls");
            while (st.executeStep()) {
                std::string id = detail::col_text(st, 0);
                const std::string tool = detail::col_text(st, 1);
                const std::string args_text = detail::col_text(st, 2);
                // With exceptions turned off, text that is not JSON yields a discarded value
                // instead of a throw.
                nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
                if (args.is_discarded())
                    continue;
                nlohmann::json redacted = redact(tool, args);
                // Compares values, not text, so a row whose masked form differs only in spacing or
                // key order is not rewritten.
                if (redacted == args)
                    continue;
                auto textual = configs::json_text("参数", redacted);
                if (!textual)
                    return base::err(textual.error());
                pending.emplace_back(std::move(id), std::move(*textual));
            }
        }
        std::int64_t total = 0;
        SQLite::Statement up(conn.db(), "UPDATE tool_calls SET args_json = ?1 WHERE id = ?2");
        for (const auto& [id, textual] : pending) {
            // The statement is reused for each row, and SQLite rejects a bind on a statement that
            // has run and was not reset.
            up.reset();
            up.bind(1, textual);
            up.bind(2, id);
            total += up.exec();
        }
        return total;
    });
}

void redact_history_at_startup(const Store& store, const Redactor& redact) {
    // Must live until the pass is over, since *guard is the connection redact_history works on.
    auto guard = store.conn();
    auto total = redact_history(*guard, redact);
    if (!total) {
        base::log::warn("tolm_lib", "审计参数打码失败：{}", total.error().display());
    } else if (*total > 0) {
        base::log::info("tolm_lib", "审计参数打码：清理历史行 {} 条", *total);
    }
}

}  // namespace tolm::store::tool_calls
