// Calls into the page of a web view with arguments that stay the caller's: WebKit reads the GVariant it is
// handed and takes no reference of its own, so a floating value given to it would never be freed (one per
// event sent to the page). The shell's implementation and its tests include this; GTK and WebKit types are
// only named here.
#pragma once

#include <string_view>

typedef struct _GVariant GVariant;
typedef struct _WebKitWebView WebKitWebView;

namespace tolm::shell {

// {"event": event, "payload": payload}, the arguments of the page's event function; `payload` (a string
// GVariant, floating or not) is taken over. The result is floating.
GVariant* event_arguments(std::string_view event, GVariant* payload);

// Runs `body` as an async function in the page with `arguments` (an "a{sv}" GVariant, floating or not),
// without waiting for it; the arguments are taken over and released once WebKit has read them.
void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments);

}  // namespace tolm::shell
