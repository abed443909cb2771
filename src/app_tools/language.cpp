#include "src/app_tools/language.hpp"

#include "src/i18n/i18n.hpp"
#include "src/store/db.hpp"
#include "src/store/settings.hpp"

namespace tolm::app_tools {

std::string ui_language() {
    std::string stored = "system";
    if (const auto store = store::GLOBAL.get()) {
        auto guard = store->conn();
        stored = store::settings::app_language(*guard);
    }
    return i18n::resolve_with_tag(stored, i18n::system_language_tag());
}

}  // namespace tolm::app_tools
