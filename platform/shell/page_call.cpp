#include "platform/shell/page_call.hpp"

#include <webkit2/webkit2.h>

#include <string>

namespace tolm::shell {

GVariant* event_arguments(std::string_view event, GVariant* payload) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    const std::string name(event);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_ref_sink(payload);
    g_variant_builder_add(&builder, "{sv}", "payload", payload);
    g_variant_unref(payload);
    return g_variant_builder_end(&builder);
}

void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments) {
    // Ours from here on, whether it came floating or not: WebKit does not sink a floating value, it reads
    // it (or keeps a reference of its own), so ours is dropped once the call is made.
    g_variant_ref_sink(arguments);
    webkit_web_view_call_async_javascript_function(view, body.data(), static_cast<gssize>(body.size()),
                                                   arguments, nullptr, nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
}

}  // namespace tolm::shell
