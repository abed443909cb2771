/*
 * Carries out one open call, either for real or as a record for tests. The arguments are checked
 * first, so a bad call is refused the same way in both modes and leaves no record. With a state
 * folder the call is appended to the record and may get a staged failure as its answer. Otherwise
 * a reveal goes to the file manager over D-Bus and anything else to xdg-open, which also steps in
 * when the file manager gives no answer.
 */
#include "platform/open/open_tool.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/process.hpp"

namespace tolm::open_tool {

namespace fs = std::filesystem;

namespace {

Outcome usage() {
    return {1, "usage: open [-R] PATH_OR_URL"};
}

// A staged failure of the test record, if any.
std::optional<Outcome> staged_failure(const fs::path& dir) {
    auto text = base::read_file(dir / "open.json");
    if (!text)
        return std::nullopt;
    // Parses without exceptions: broken JSON gives a discarded value, which is not an object, so
    // it counts as no staged failure.
    auto state = nlohmann::json::parse(*text, nullptr, false);
    if (!state.is_object() || !state.contains("fail") || !state["fail"].is_object())
        return std::nullopt;
    const auto& fail = state["fail"];
    // Missing members fall back, so {"fail": {}} gives exit code 1 and "open failed".
    return Outcome{fail.value("exit_code", 1), fail.value("message", std::string("open failed"))};
}

Outcome record(const fs::path& dir, const std::vector<std::string>& args) {
    std::error_code ec;
    // The error code is not read here; a folder that cannot be made shows up as a failed stream
    // below.
    fs::create_directories(dir, ec);
    std::ofstream out(dir / "open.jsonl", std::ios::app);
    out << nlohmann::json{{"args", args}}.dump() << "\n";
    if (!out)
        return {1, "cannot write the open record in " + dir.string()};
    // Looked up after the line is written, so a run that is told to fail is in the record too.
    if (auto failure = staged_failure(dir))
        return *failure;
    return {};
}

Outcome xdg_open(const std::string& target) {
    base::ProcessOptions options;
    options.timeout = std::chrono::minutes(2);
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
    // Splits PATH by hand and drops empty parts: "/a::/b" gives "/a" and "/b".
    for (std::size_t start = 0; start <= dirs.size();) {
        const auto colon = dirs.find(':', start);
        const std::string dir =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!dir.empty())
            options.search_path.push_back(dir);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    auto ran = base::run("xdg-open", {target}, options);
    if (!ran)
        return {1, ran.error().message()};
    // A program that did not exit by itself, such as one ended by a signal, has no exit code to
    // pass on, so 1 is used.
    if (!ran->status.success())
        return {ran->status.exited ? ran->status.code : 1,
                fmt::format("xdg-open {}: {}", ran->status.text(), ran->stderr_bytes)};
    return {};
}

bool show_in_file_manager(const fs::path& path) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Owns the bytes that uris points to, so it has to outlive the call's arguments.
    const std::string uri = file_uri(path);
    const char* uris[] = {uri.c_str(), nullptr};
    // "^as" reads uris up to its null entry. The call takes over the floating reference of the new
    // variant, so nothing here releases it. The wait for an answer ends after 5000 ms.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

std::string file_uri(const fs::path& absolute) {
    std::string out = "file://";
    // Works on unsigned bytes because isalnum is undefined for negative values. A space (0x20)
    // becomes "%20", and a multi-byte UTF-8 character becomes one escape per byte.
    for (unsigned char c : absolute.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

Outcome run(const std::vector<std::string>& args, const std::optional<fs::path>& state_dir) {
    const bool reveal = !args.empty() && args[0] == "-R";
    if (args.size() != (reveal ? 2u : 1u) || args.back().empty())
        return usage();
    // Comes before the existence check, so a recorded path need not exist.
    if (state_dir)
        return record(*state_dir, args);
    if (!reveal)
        return xdg_open(args[0]);
    std::error_code ec;
    const fs::path path = fs::absolute(args[1], ec);
    if (ec || !fs::exists(path, ec))
        return {1, fmt::format("The file {} does not exist.", args[1])};
    if (show_in_file_manager(path))
        return {};
    // The fallback opens the folder without selecting the file: "/a/b.log" opens "/a".
    return xdg_open(path.has_parent_path() ? path.parent_path().string() : path.string());
}

}  // namespace tolm::open_tool
