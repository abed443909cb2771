/*
 * Persists the self-update state as two JSON markers and manages the package files next to them.
 * Writes pass through write_marker, which makes the directory first and then replaces the file;
 * reads pass through parse, which picks the read_record overload by record type. Nothing is kept
 * in memory between calls, so each function works from what the given directory holds at that
 * moment. A package path taken from a record is acted on only once resolve_package has tied it to
 * that directory, as clear does before deleting.
 */
#include "src/update/store.hpp"

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace tolm::update::store {

namespace {

constexpr const char* kPending = "pending.json";
constexpr const char* kFailed = "failed.json";

// Each field listed is mandatory and must fit its member's type: a record without "attempts", or
// with -1 there, fails as a whole. Keys not listed are ignored.
base::JsonStatus read_record(const base::JsonNode& node, PendingUpdate& out) {
    return base::JsonRecord("PendingUpdate")
        .required("version", out.version)
        .required("file", out.file)
        .required("size", out.size)
        .required("attempts", out.attempts)
        .required("created_at", out.created_at)
        .required("signature", out.signature)
        .no_array_form()
        .read(node);
}

base::JsonStatus read_record(const base::JsonNode& node, FailedUpdate& out) {
    return base::JsonRecord("FailedUpdate")
        .required("version", out.version)
        .required("at", out.at)
        .no_array_form()
        .read(node);
}

// T needs a default constructor and a read_record overload. Syntax errors and field errors both
// come back as text, ready for a log line.
template <class T>
base::Result<T, std::string> parse(const std::string& text) {
    auto node = base::parse_json_node(text);
    if (!node)
        return base::err(node.error().to_string());
    T out;
    if (auto read = read_record(*node, out); !read)
        return base::err(read.error().to_string());
    return out;
}

base::Result<void, std::error_code> write_marker(const fs::path& dir, const char* name,
                                                 const nlohmann::ordered_json& record) {
    std::error_code ec;
    // The return value is false for a directory that already exists, so only ec tells a real
    // failure.
    fs::create_directories(dir, ec);
    if (ec)
        return base::err(ec);
    if (auto written = base::write_file_atomic(dir / name, record.dump(2)); !written)
        return base::err(written.error().code);
    return {};
}

void remove_marker(const fs::path& path, const char* log_prefix) {
    std::error_code ec;
    // remove also returns false, with ec clear, when there was no file, so false alone is no
    // failure. A marker that is already gone stays silent and clearing twice is harmless.
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        base::log::write(base::log::Level::Warn, kTarget, std::string(log_prefix) + ec.message());
}

bool safe_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Works byte by byte, yet gives one "_" per UTF-8 character: for C3 A9 the lead byte C3 writes "_"
// and A9 is skipped. As "/" is replaced too, the result can't add a path level. Different inputs
// may give the same name: "1+2" and "1/2" both become "1_2".
std::string safe(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue;  // a continuation byte: its character has its "_" already
        out += safe_char(c) ? static_cast<char>(c) : '_';
    }
    return out;
}

}  // namespace

std::string pending_text(const PendingUpdate& p) {
    nlohmann::ordered_json record = {
        {"version", p.version},       {"file", p.file},          {"size", p.size}, {"attempts", p.attempts},
        {"created_at", p.created_at}, {"signature", p.signature}};
    return record.dump(2);
}

std::optional<PendingUpdate> read_pending(const fs::path& dir) {
    auto text = base::read_file(dir / kPending);
    if (!text)
        return std::nullopt;
    // A damaged marker is logged and left on disk; the caller sees the same nullopt as for a
    // missing one.
    auto record = parse<PendingUpdate>(*text);
    if (!record) {
        base::log::warn(kTarget, "自动升级：pending.json 解析失败，按无标记处理：{}", record.error());
        return std::nullopt;
    }
    return *record;
}

base::Result<void, std::error_code> write_pending(const fs::path& dir, const PendingUpdate& pending) {
    // The text is parsed back into an ordered_json, which keeps the key order, and write_marker
    // dumps it with the same indent of 2, so the file holds exactly what pending_text returns.
    return write_marker(dir, kPending, nlohmann::ordered_json::parse(pending_text(pending)));
}

void remove_pending(const fs::path& dir) {
    remove_marker(dir / kPending, "自动升级：删除 pending.json 失败：");
}

// Replaces any earlier record, so a single version is remembered. A write failure is only logged,
// and the caller isn't told.
void record_failed(const fs::path& dir, const std::string& version) {
    const nlohmann::ordered_json record = {{"version", version}, {"at", base::now_ms()}};
    if (auto written = write_marker(dir, kFailed, record); !written)
        base::log::warn(kTarget, "自动升级：记录失败版本失败：{}", written.error().message());
}

std::optional<std::string> failed_version(const fs::path& dir) {
    auto text = base::read_file(dir / kFailed);
    if (!text)
        return std::nullopt;
    auto record = parse<FailedUpdate>(*text);
    if (!record)
        return std::nullopt;
    return record->version;
}

void clear_failed(const fs::path& dir) {
    remove_marker(dir / kFailed, "自动升级：删除失败版本记录失败：");
}

std::optional<fs::path> resolve_package(const fs::path& dir, const PendingUpdate& pending) {
    const fs::path file(pending.file);
    // A relative path would be resolved against the process's working directory, not against
    // `dir`.
    if (!file.is_absolute())
        return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(dir, ec);
    if (ec)
        return std::nullopt;
    // Both sides are canonical before they are compared, so ".." and symlinks can't mislead the
    // check: dir/sub/../a.bin passes, while a link in `dir` to a file elsewhere has the other
    // directory as its parent and is refused. A missing file makes canonical fail and ends here
    // too.
    const fs::path canonical = fs::canonical(file, ec);
    if (ec || !canonical.has_parent_path() || canonical.parent_path() != root)
        return std::nullopt;
    return canonical;
}

std::string package_file_name(std::string_view version, std::string_view target) {
    return "update-" + safe(version) + "-" + safe(target) + ".bin";
}

// The pending marker isn't consulted: a package it still names is deleted as well, so call this
// only when no package has to survive. Subdirectories aren't entered.
void remove_orphan_packages(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("update-") || !(name.ends_with(".bin") || name.ends_with(".bin.tmp")))
            continue;
        // A fresh error code per entry: one file that can't be removed is logged and the loop goes
        // on.
        std::error_code removed;
        if (!fs::remove(entry.path(), removed))
            base::log::warn(kTarget, "自动升级：清理遗留安装包失败：{}",
                            removed ? removed.message() : std::string("file not found"));
    }
}

// The package goes first because the record is what names it. If the process stops in between, the
// marker is still there, and a second call finds no package and removes just the marker.
void clear(const fs::path& dir, const PendingUpdate& pending) {
    if (auto package = resolve_package(dir, pending)) {
        std::error_code ec;
        if (!fs::remove(*package, ec) && ec && ec != std::errc::no_such_file_or_directory)
            base::log::warn(kTarget, "自动升级：删除安装包失败：{}", ec.message());
    }
    remove_pending(dir);
}

}  // namespace tolm::update::store
