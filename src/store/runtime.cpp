#include "src/store/runtime.hpp"

#include "src/store/sql.hpp"

namespace tolm::store::runtime {

StoreResult<std::vector<RuntimeVersionRow>> list_versions(Conn& conn) {
    return detail::guarded([&]() -> StoreResult<std::vector<RuntimeVersionRow>> {
        SQLite::Statement st(
            conn.db(),
            "SELECT version, path, binary_path, sha256, state, installed_at FROM runtime_versions "
            "ORDER BY installed_at ASC");
        std::vector<RuntimeVersionRow> out;
        while (st.executeStep()) {
            out.push_back(RuntimeVersionRow{detail::col_text(st, 0), detail::col_text(st, 1),
                                            detail::col_text(st, 2), detail::col_text(st, 3),
                                            detail::col_text(st, 4), detail::col_i64(st, 5)});
        }
        return out;
    });
}

}  // namespace tolm::store::runtime
