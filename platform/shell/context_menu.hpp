// The page's context menu as a desktop window offers it: no navigation (Back, Forward, Stop, Reload), since
// the window's page is the application itself and not a site; what WebKit offers for the text, link or field
// under the pointer (a text field's editing items among them) stays. Internal to the shell and its tests.
#pragma once

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace tolm::shell {

// Takes the navigation items out of `menu`, and the separators that would then lead, trail or double up.
// True when nothing is left to show.
bool strip_navigation(WebKitContextMenu* menu);

}  // namespace tolm::shell
