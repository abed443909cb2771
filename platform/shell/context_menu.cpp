/*
 * Filters a WebKit context menu in place, in one pass that picks the items to drop and a second
 * that removes them. The caller learns from the result whether there is still a menu to show.
 */
#include "platform/shell/context_menu.hpp"

#include <webkit2/webkit2.h>

#include <vector>

namespace tolm::shell {

namespace {

bool is_navigation(WebKitContextMenuItem* item) {
    switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool strip_navigation(WebKitContextMenu* menu) {
    // The menu owns its list; the items to drop are collected first.
    std::vector<WebKitContextMenuItem*> drop;
    bool after_item = false;  // a kept item stands before this point
    // The separator kept since the last kept item, or null. In Copy, separator, Back, separator,
    // Select All, the first separator is held here, the second is dropped as its double, and
    // Select All confirms the first.
    WebKitContextMenuItem* separator = nullptr;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
        if (is_navigation(item)) {
            drop.push_back(item);
        } else if (webkit_context_menu_item_is_separator(item)) {
            // Navigation items do not set after_item, so a separator behind them at the top counts
            // as leading.
            if (!after_item || separator != nullptr)
                drop.push_back(item);
            else
                separator = item;
        } else {
            after_item = true;
            separator = nullptr;
        }
    }
    // No kept item followed this separator, so it would trail.
    if (separator != nullptr)
        drop.push_back(separator);
    // Removing during the walk would take away the list node that the loop still has to step from.
    for (auto* item : drop)
        webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace tolm::shell
