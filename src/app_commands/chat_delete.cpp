/*
 * Passes three gates in order: a running request, a missing store, then the cascade delete. Memory
 * is touched only once the store has answered, so a refused or failed delete leaves the session
 * and its questions as they were.
 */
#include "src/app_commands/chat_delete.hpp"

#include "base/log.hpp"
#include "src/app_commands/request_slots.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"

namespace tolm::app_commands {

errors::CommandResult chat_delete(const RequestSlots& slots, const std::string& session_id,
                                  const ChatForget& forget) {
    if (slots.request_in_flight(session_id))
        return base::err(errors::value("PRECONDITION_FAILED", errors::reason("active_request")));
    auto store = store::GLOBAL.get();
    if (!store)
        return base::err(errors::value("INTERNAL", errors::reason("store_unavailable")));
    // The lambda ends the life of conn before any callback runs.
    auto deleted = [&] {
        auto conn = store->conn();
        return store::chat::delete_session_cascade(*conn, session_id);
    }();
    if (!deleted) {
        base::log::warn("tolm_lib::agent::commands", "删除会话失败：{}", deleted.error().display());
        return base::err(errors::store_error_value(deleted.error()));
    }
    if (!*deleted) {
        // Either callback may be left empty; calling an empty std::function would throw
        // std::bad_function_call.
        if (forget.cleanup_questions)
            forget.cleanup_questions(session_id);
        return base::err(errors::value("NOT_FOUND", errors::reason("session_gone")));
    }
    if (forget.drop_session)
        forget.drop_session(session_id);
    if (forget.cleanup_questions)
        forget.cleanup_questions(session_id);
    return nlohmann::json{{"ok", true}};
}

}  // namespace tolm::app_commands
