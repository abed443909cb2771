// The page's context menu without navigation, on WebKit's own menu items under a real display.
#include "platform/shell/context_menu.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <vector>

#include "testing/desktop.hpp"

namespace tolm::shell {
namespace {

// The menu's items as their stock actions (a separator is WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION).
std::vector<WebKitContextMenuAction> actions(WebKitContextMenu* menu) {
    std::vector<WebKitContextMenuAction> out;
    for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next)
        out.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data)));
    return out;
}

WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& items) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (auto a : items)
        webkit_context_menu_append(menu, a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                             ? webkit_context_menu_item_new_separator()
                                             : webkit_context_menu_item_new_from_stock_action(a));
    return menu;
}

TEST(ContextMenu, NavigationGoesAndWhatATextFieldOrASelectionOffersStays) {
    testing::Desktop desktop;
    ASSERT_TRUE(desktop.ready()) << desktop.error();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    constexpr auto kSep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
    constexpr auto kBack = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK;
    constexpr auto kForward = WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD;
    constexpr auto kStop = WEBKIT_CONTEXT_MENU_ACTION_STOP;
    constexpr auto kReload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD;
    constexpr auto kCut = WEBKIT_CONTEXT_MENU_ACTION_CUT;
    constexpr auto kCopy = WEBKIT_CONTEXT_MENU_ACTION_COPY;
    constexpr auto kPaste = WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    constexpr auto kSelectAll = WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
    struct Case {
        std::vector<WebKitContextMenuAction> offered;
        std::vector<WebKitContextMenuAction> kept;
        bool empty;
    };
    for (const Case& c : {
             // The page itself: nothing is left, so no menu shows.
             Case{{kBack, kForward, kStop, kReload}, {}, true},
             // A text field keeps its editing items, without a separator left over.
             Case{{kCut, kCopy, kPaste, kSep, kSelectAll}, {kCut, kCopy, kPaste, kSep, kSelectAll}, false},
             // Selected text on the page: copy stays; the separators around the navigation go.
             Case{{kBack, kForward, kReload, kSep, kCopy, kSep}, {kCopy}, false},
             Case{{kCopy, kSep, kBack, kSep, kSelectAll}, {kCopy, kSep, kSelectAll}, false},
         }) {
        WebKitContextMenu* menu = menu_of(c.offered);
        EXPECT_EQ(strip_navigation(menu), c.empty);
        EXPECT_EQ(actions(menu), c.kept);
        g_object_unref(menu);
    }
}

}  // namespace
}  // namespace tolm::shell
