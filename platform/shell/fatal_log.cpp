/*
 * Hooks GLib's structured log so that a registered callback sees the text of a fatal message
 * before GLib's default writer handles it. The callback sits in a global under a mutex, and the
 * writer takes its own reference before calling it.
 */
#include "platform/shell/fatal_log.hpp"

#include <glib.h>

#include <memory>
#include <mutex>

namespace tolm::shell {

namespace {

using FatalCallback = std::function<void(const std::string&)>;

std::mutex g_mu;
// Shared ownership keeps a callback alive while it runs, even if another thread replaces it
// meanwhile.
std::shared_ptr<const FatalCallback> g_on_fatal;

std::string message_of(const GLogField* fields, gsize n_fields) {
    for (gsize i = 0; i < n_fields; ++i) {
        if (g_strcmp0(fields[i].key, "MESSAGE") != 0 || fields[i].value == nullptr)
            continue;
        const auto* text = static_cast<const char*>(fields[i].value);
        // In GLib a negative length marks a NUL-terminated value; otherwise the field may lack a
        // terminator and the length counts.
        return fields[i].length < 0 ? std::string(text)
                                    : std::string(text, static_cast<std::size_t>(fields[i].length));
    }
    return "(no message)";
}

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields,
                           gpointer user_data) {
    if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0) {
        std::shared_ptr<const FatalCallback> callback;
        {
            // Held only for the copy: a callback that logs a fatal message or registers a new
            // callback would otherwise deadlock on this mutex.
            std::lock_guard lock(g_mu);
            callback = g_on_fatal;
        }
        if (callback && *callback) {
            // An exception must not unwind through GLib's C frames.
            try {
                (*callback)(message_of(fields, n_fields));
            } catch (...) {
                // The message is still written and the process still ends.
            }
        }
    }
    return g_log_writer_default(level, fields, n_fields, user_data);
}

}  // namespace

void on_fatal_glib_message(std::function<void(const std::string& message)> on_fatal) {
    {
        // Stored before the writer is installed, so the first fatal message already finds it.
        std::lock_guard lock(g_mu);
        g_on_fatal = std::make_shared<const FatalCallback>(std::move(on_fatal));
    }
    static std::once_flag installed;
    // GLib accepts a writer function only once in a process.
    std::call_once(installed, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
}

}  // namespace tolm::shell
