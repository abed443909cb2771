/*
 * Keeps sing-box versions in directories under runtime/ and a JSON state file saying which one is
 * active. A start goes through select_runtime: it verifies the active install, and otherwise
 * install_bundled_as copies the shipped executable into a staging directory, checks the copy and
 * passes it to activate. There directories are swapped by renames and the state file is written
 * last, so a failure before that write can be undone. cleanup_staging deals with set-aside
 * directories that an interrupted swap left behind. The disk holds all shared state, and it is
 * read again for each operation.
 */
#include "src/runtime/install.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/runtime/fsutil.hpp"

namespace tolm::runtime::install {

namespace {

constexpr const char* kLogTarget = "tolm_lib::runtime::install";
// Set-aside copies are named ".previous-<version>-<16 hex digits>". activate builds the name and
// cleanup_staging takes it apart, so the two must change together.
constexpr std::string_view kPreviousPrefix = ".previous-";
// The trailing space belongs to the match: lines are trimmed first, so a line with nothing after
// "version" does not match.
constexpr std::string_view kVersionLinePrefix = "sing-box version ";
// Values in this range were written as seconds by older releases.
constexpr std::int64_t kLastSecondsTimestamp = 99'999'999'999;

using base::err;
using base::Result;
using json = nlohmann::json;

// A version names a directory of its own under runtime/, so it must be one plain path component.
bool is_plain_dir_name(const std::string& version) {
    // "." would name runtime/ itself and ".." the data directory, and activate renames or removes
    // whatever the name leads to. A slash would reach into another directory, and a NUL would cut
    // the path short in system calls.
    return !version.empty() && version != "." && version != ".." && version.find('/') == std::string::npos &&
           version.find('\0') == std::string::npos;
}

// Follows symbolic links, and counts any error, such as a missing file or an unreadable directory,
// as "not a file".
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Looks at the entry itself without following links, so a dangling symbolic link still counts as
// present and activate moves it aside.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Drops the error because it serves rollback and clean-up, where the caller already has an earlier
// failure to report or nobody to report to.
void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void rename_quietly(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
}

std::string random_hex16() {
    // Zero-padded to 16 digits and free of dashes, which lets cleanup_staging take the last dash
    // as the end of the version.
    return fmt::format("{:016x}", base::random_u64());
}

// The executable's place inside the version directory: its path below the staging directory, or "sing-box".
fs::path relative_binary(const fs::path& staging, const fs::path& executable) {
    // Works on the text of the paths and does not resolve links. With staging "/d/s", the
    // executable "/d/s/bin/sing-box" gives "bin/sing-box", while "/opt/sing-box" gives a path
    // starting with ".." and falls back to the plain name.
    const fs::path rel = executable.lexically_normal().lexically_relative(staging.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..")
        return "sing-box";
    return rel;
}

std::string process_failure_text(const base::ProcessError& e) {
    // The launcher's "failed to spawn" wording is reserved for start failures of a launch; here only the
    // system's own text goes into the message.
    if (e.kind == base::ProcessErrorKind::spawn_failed && !e.detail.empty())
        return e.detail;
    return e.message();
}

}  // namespace

std::string default_source() {
    return "installed";
}

nlohmann::ordered_json to_json(const InstalledRuntime& r) {
    nlohmann::ordered_json j;
    j["version"] = r.version;
    j["dir"] = r.dir.string();
    j["binary"] = r.binary.string();
    // An absent license is written as null, so the key is present in every record.
    j["license"] = r.license ? nlohmann::ordered_json(r.license->string()) : nlohmann::ordered_json(nullptr);
    j["sha256"] = r.sha256;
    j["installed_at"] = r.installed_at;
    j["source"] = r.source;
    return j;
}

nlohmann::ordered_json to_json(const RuntimeStateFile& state) {
    nlohmann::ordered_json j;
    j["schema"] = state.schema;
    j["active_version"] = state.active_version ? nlohmann::ordered_json(*state.active_version)
                                               : nlohmann::ordered_json(nullptr);
    // Created explicitly as an object, so that a store without installs is written as {} and not
    // as null.
    auto installs = nlohmann::ordered_json::object();
    for (const auto& [version, record] : state.installs)
        installs[version] = to_json(record);
    j["installs"] = std::move(installs);
    return j;
}

base::JsonStatus json_read(const base::JsonNode& node, InstalledRuntime& out) {
    // The paths are read as strings first and reach `out` only after the whole record has been
    // accepted.
    std::string dir;
    std::string binary;
    std::optional<std::string> license;
    std::optional<std::string> source;
    auto read = base::JsonRecord("InstalledRuntime")
                    .required("version", out.version)
                    .required("dir", dir)
                    .required("binary", binary)
                    .optional("license", license)
                    .required("sha256", out.sha256)
                    .required("installed_at", out.installed_at)
                    .optional("source", source)
                    .no_array_form()
                    .read(node);
    if (!read)
        return read;
    out.dir = dir;
    out.binary = binary;
    out.license = license ? std::optional<fs::path>(*license) : std::nullopt;
    out.source = source ? *source : default_source();
    return {};
}

base::JsonStatus json_read(const base::JsonNode& node, RuntimeStateFile& out) {
    return base::JsonRecord("RuntimeStateFile")
        .defaulted("schema", out.schema)
        .optional("active_version", out.active_version)
        .defaulted("installs", out.installs)
        .no_array_form()
        .read(node);
}

Result<RuntimeStateFile, std::string> state_from_json(const json& value) {
    auto state = base::json_from_value<RuntimeStateFile>(value);
    if (!state)
        return err(state.error().to_string());
    return std::move(state).value();
}

Result<std::string, RuntimeError> read_binary_version(const fs::path& executable,
                                                      std::chrono::milliseconds timeout,
                                                      const base::CancellationToken& token) {
    std::string program = executable.string();
    if (program.find('/') == std::string::npos)
        program = "./" + program;  // a bare name would be looked up in a search path
    base::ProcessOptions options;
    // Without input the program cannot sit waiting on the caller's terminal.
    options.stdin_mode = base::Input::null;
    options.stdout_cap = 1024 * 1024;
    options.stderr_cap = 1024 * 1024;
    options.timeout = timeout;
    options.cancel = token;
    auto out = base::run(program, {"version"}, options);
    if (!out)
        return err(RuntimeError::process(fmt::format("failed to run {} version: {}", executable.string(),
                                                     process_failure_text(out.error()))));
    // A program that started but ended badly is an error even if it printed a version line; its
    // output is not looked at.
    if (!out->status.success())
        return err(RuntimeError::process(
            fmt::format("{} version exited with {}", executable.string(), out->status.text())));

    // Lossy decoding lets stray non-UTF-8 bytes elsewhere in the output pass without hiding the
    // version line.
    const std::string text = base::utf8::lossy(out->stdout_bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // When no newline is left, nl is npos and substr takes everything that remains, so a last
        // line without a line end is still examined. `rest` then becomes empty and the loop stops.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = base::utf8::trim(line);
        // The first matching line wins: "sing-box version 1.2.3" returns "1.2.3". Anything further
        // on the same line would be returned with it.
        if (line.starts_with(kVersionLinePrefix))
            return std::string(base::utf8::trim(line.substr(kVersionLinePrefix.size())));
    }
    // The program ran but named no version. This is not an error here, so callers have to test for
    // an empty string.
    return std::string();
}

Installer::Installer(fs::path data_dir, InstallerSettings settings)
    : data_dir_(std::move(data_dir)), settings_(std::move(settings)) {}

Result<RuntimeStateFile, RuntimeError> Installer::read_state() const {
    const fs::path path = state_path();
    auto value = fsutil::read_json(path);
    if (!value)
        return err(std::move(value).error());
    // No state file means a first run: schema 1, no active version and no installs.
    if (!value->has_value())
        return RuntimeStateFile{};
    auto state = state_from_json(**value);
    if (!state)
        return err(RuntimeError::state_file(fmt::format("parse {}: {}", path.string(), state.error())));
    // Brings old second-based times to milliseconds: 1,700,000,000 becomes 1,700,000,000,000,
    // which lies above the limit and is not scaled again on a later read. Zero and negative values
    // are left alone. The change is made in memory and reaches the disk with the next activation.
    for (auto& [version, record] : state->installs)
        if (record.installed_at >= 1 && record.installed_at <= kLastSecondsTimestamp)
            record.installed_at *= 1000;
    return std::move(state).value();
}

Result<std::optional<InstalledRuntime>, RuntimeError> Installer::active() const {
    auto state = read_state();
    if (!state)
        return err(std::move(state).error());
    if (!state->active_version)
        return std::optional<InstalledRuntime>{};
    auto it = state->installs.find(*state->active_version);
    // An active version without a record, or whose executable has gone, is reported as "none" and
    // not as an error. That lets select_runtime go on to the shipped copy.
    if (it == state->installs.end() || !is_file(it->second.binary))
        return std::optional<InstalledRuntime>{};
    return std::optional<InstalledRuntime>{it->second};
}

Result<InstalledRuntime, RuntimeError> Installer::activate(const fs::path& staging,
                                                           const fs::path& executable,
                                                           const std::string& version, std::string sha256,
                                                           const std::string& origin) const {
    // Must come before any path is built from the version, since the directory of that name is
    // about to be moved or replaced.
    if (!is_plain_dir_name(version))
        return err(RuntimeError::state_file("invalid runtime version: " + version));
    // Worked out before the move: afterwards `executable` points into a directory that no longer
    // exists, and only the relative part is of use.
    const fs::path rel = relative_binary(staging, executable);
    const fs::path target = runtime_dir() / version;
    if (auto made = fsutil::ensure_dir(runtime_dir()); !made)
        return err(std::move(made).error());

    // The backup stays in the same directory as the target, so setting it aside is a plain rename.
    // The random suffix keeps it apart from a copy left by an earlier interrupted run.
    const fs::path backup = runtime_dir() / fmt::format("{}{}-{}", kPreviousPrefix, version, random_hex16());
    bool backed_up = false;
    std::error_code ec;
    // A rename cannot replace a directory that has contents, so an earlier copy of the version has
    // to leave first. If that move fails nothing has changed yet, and there is nothing to undo.
    if (path_exists(target)) {
        fs::rename(target, backup, ec);
        if (ec)
            return err(RuntimeError::io_error(target, ec));
        backed_up = true;
    }
    // Puts the earlier copy back after the new directory has gone (or never arrived).
    auto undo = [&](bool remove_target) {
        // The flag is false when the staging rename itself failed, because then no new directory
        // stands at `target`. In the other cases the new one must go first, or the backup could
        // not be renamed back.
        if (remove_target)
            remove_tree_quietly(target);
        if (backed_up)
            rename_quietly(backup, target);
    };

    // Needs staging on the same file system as runtime/, since a rename does not copy across file
    // systems. After it succeeds, the staging path is gone and the files belong to the store.
    fs::rename(staging, target, ec);
    if (ec) {
        undo(false);
        return err(RuntimeError::io_error(target, ec));
    }

    const fs::path binary = target / rel;
    // Tests the final location, so a staging directory that never held the executable is turned
    // down before it is recorded.
    if (!is_file(binary)) {
        undo(true);
        return err(RuntimeError::state_file("installed binary is missing at " + binary.string()));
    }

    InstalledRuntime record;
    record.version = version;
    record.dir = target;
    record.binary = binary;
    // The first name found in this order is recorded; with none of them the field stays empty.
    for (const char* name : {"LICENSE", "LICENSE.txt", "LICENSE.md"}) {
        if (is_file(target / name)) {
            record.license = target / name;
            break;
        }
    }
    record.sha256 = std::move(sha256);
    // A clock set before 1970 would give a negative time, which is recorded as 0.
    record.installed_at = std::max<std::int64_t>(0, base::now_ms());
    record.source = origin;

    // The whole state is read and one entry changed, so the records of other versions survive the
    // rewrite.
    auto state = read_state();
    if (!state) {
        // The state file still describes the store as it was; keep the store matching it.
        undo(true);
        return err(std::move(state).error());
    }
    state->schema = 1;
    state->installs[version] = record;
    state->active_version = version;
    // Up to this write the old state file is in force and the swap is rolled back on failure. Once
    // it succeeds the new version is active, so no step after it may call undo.
    if (auto written = fsutil::write_atomic_json(state_path(), to_json(*state)); !written) {
        undo(true);
        return err(std::move(written).error());
    }
    // The result is ignored because the activation already stands; a backup that could not be
    // deleted is picked up by cleanup_staging.
    if (backed_up)
        (void)fsutil::remove_dir_if_exists(backup);
    return record;
}

void Installer::cleanup_staging() const {
    (void)fsutil::remove_dir_if_exists(runtime_dir() / ".staging");
    std::error_code ec;
    // On a first run runtime/ does not exist, the iterator reports an error and there is nothing
    // to clean.
    fs::directory_iterator it(runtime_dir(), ec);
    if (ec)
        return;
    // Collected first: the loop renames and removes entries of the directory it lists.
    std::vector<fs::path> previous;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const std::string name = base::utf8::lossy(it->path().filename().string());
        if (name.size() >= kPreviousPrefix.size() && name.starts_with(kPreviousPrefix))
            previous.push_back(it->path());
    }
    for (const fs::path& entry : previous) {
        const std::string name = base::utf8::lossy(entry.filename().string());
        const std::string rest = name.substr(kPreviousPrefix.size());
        // A version may contain dashes, so the split is at the last one:
        // "1.12.0-beta.1-00ff00ff00ff00ff" gives version "1.12.0-beta.1". A name with no dash
        // cannot be assigned to a version and is left in place.
        const auto dash = rest.rfind('-');
        if (dash == std::string::npos)
            continue;
        const std::string version = rest.substr(0, dash);
        const fs::path version_dir = runtime_dir() / version;
        std::error_code status_ec;
        // If the version directory is missing, the swap stopped between its two renames and the
        // backup goes back. If it is present, the backup is surplus and is removed. The check is
        // made per entry, so with two backups of one missing version the first is restored and the
        // second deleted.
        const bool present = fs::exists(fs::status(version_dir, status_ec)) && !status_ec;
        if (!present) {
            std::error_code rename_ec;
            fs::rename(entry, version_dir, rename_ec);
            if (!rename_ec) {
                base::log::warn(kLogTarget, "恢复了中断换装前的运行时 {}", version);
                continue;
            }
        }
        remove_tree_quietly(entry);
    }
}

std::optional<fs::path> Installer::bundled_runtime_path() {
    std::error_code ec;
    // On Linux this link leads to the running program's own file, so the search does not depend on
    // the working directory or on how the program was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        const fs::path dir = exe.parent_path();
        // The places are tried in this order and the first one holding a regular file wins.
        for (const fs::path& place :
             {dir / ".." / "Resources" / "runtime" / "sing-box", dir / "resources" / "runtime" / "sing-box",
              dir / "runtime" / "sing-box"})
            if (is_file(place))
                return place;
    }
#ifdef TOLM_RUNTIME_RESOURCES_FALLBACK_DIR
    // Development builds run from the build tree, where the build puts the signed copy.
    const fs::path fallback = fs::path(TOLM_RUNTIME_RESOURCES_FALLBACK_DIR) / "runtime" / "sing-box";
    if (is_file(fallback))
        return fallback;
#endif
    return std::nullopt;
}

std::optional<fs::path> Installer::shipped_runtime_path() const {
    // A configured resources directory replaces the search: when it lacks the file the answer is
    // "none", with no look beside the program.
    if (!settings_.resources_dir)
        return bundled_runtime_path();
    const fs::path place = *settings_.resources_dir / "runtime" / "sing-box";
    if (is_file(place))
        return place;
    return std::nullopt;
}

std::optional<std::string> Installer::bundled_version() const {
    const auto path = shipped_runtime_path();
    // The signature is verified before the version is read, because reading the version executes
    // the file. Keep this order.
    if (!path || !signature::verify_bundled_runtime(*path, settings_.signature))
        return std::nullopt;
    auto version = read_binary_version(*path);
    if (!version || version->empty())
        return std::nullopt;
    return std::move(version).value();
}

Result<InstalledRuntime, RuntimeError> Installer::install_bundled_as(const std::string& origin) const {
    const auto shipped = shipped_runtime_path();
    if (!shipped)
        return err(RuntimeError::unavailable("安装包里没有运行时（sing-box）"));
    // Comes before read_binary_version for the same reason as in bundled_version: an executable
    // that fails the check must not be run.
    if (auto verified = signature::verify_bundled_runtime(*shipped, settings_.signature); !verified) {
        base::log::warn(kLogTarget, "随包运行时验签失败：{}", verified.error());
        return err(RuntimeError::unavailable("随包运行时验签未通过：" + verified.error()));
    }
    auto version = read_binary_version(*shipped);
    if (!version)
        return err(std::move(version).error());
    // The version becomes a directory name and a key in the state file, so an executable that
    // reports none cannot be installed.
    if (version->empty())
        return err(RuntimeError::unavailable("随包运行时没有报告版本号"));

    auto state = read_state();
    if (!state)
        return err(std::move(state).error());
    // Reuse needs all of it: the same version active, the same origin, the file in place and its
    // signature valid. If one fails, the version is installed again over itself; a copy recorded
    // as "installed" is thus replaced when the origin asked for is "bundled".
    if (state->active_version == *version) {
        auto it = state->installs.find(*version);
        if (it != state->installs.end() && it->second.source == origin && is_file(it->second.binary) &&
            signature::verify_installed_runtime(it->second.binary, settings_.signature))
            return it->second;
    }

    if (auto made = fsutil::ensure_dir(data_dir_); !made)
        return err(std::move(made).error());
    // Staging lies inside runtime/ so that activate can move it into place with a rename.
    const fs::path staging = runtime_dir() / (".bundled-" + random_hex16());
    if (auto removed = fsutil::remove_dir_if_exists(staging); !removed)
        return err(std::move(removed).error());
    if (auto made = fsutil::ensure_dir(staging); !made)
        return err(std::move(made).error());

    // On this platform the signature travels beside the executable, so the copy takes both files.
    const fs::path staged = staging / "sing-box";
    // The second target is derived from the staged executable's path, which keeps the signature
    // where later verification of the installed copy looks for it.
    for (const auto& [from, to] :
         {std::pair{*shipped, staged},
          std::pair{signature::signature_path(*shipped), signature::signature_path(staged)}}) {
        std::error_code ec;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            if (auto removed = fsutil::remove_dir_if_exists(staging); !removed)
                return err(std::move(removed).error());
            return err(RuntimeError::state_file(
                fmt::format("写入随包运行时失败 {}：{}", to.string(), ec.message())));
        }
    }
    // The copy must be executable before its version can be read below, whatever mode the shipped
    // file has.
    if (auto exec = fsutil::set_executable(staged); !exec) {
        (void)fsutil::remove_dir_if_exists(staging);
        return err(std::move(exec).error());
    }
    // Hashes the staged copy, not the shipped file, so the recorded digest describes the bytes
    // that are installed.
    auto digest = fsutil::sha256_file(staged);
    if (!digest) {
        (void)fsutil::remove_dir_if_exists(staging);
        return err(RuntimeError::state_file(
            fmt::format("计算随包运行时哈希失败 {}：{}", staged.string(), digest.error().message())));
    }
    // Runs the copy as a last test before the swap. It has to report the version read from the
    // shipped file, because directory and state entry are named after that; a shipped file
    // replaced between the two reads would show up here.
    auto staged_version = read_binary_version(staged);
    if (!staged_version || *staged_version != *version) {
        if (auto removed = fsutil::remove_dir_if_exists(staging); !removed)
            return err(std::move(removed).error());
        if (!staged_version)
            return err(std::move(staged_version).error());
        return err(RuntimeError::process(
            fmt::format("installed binary reports {}, expected {}", *staged_version, *version)));
    }

    base::log::info(kLogTarget, "已从随包资源安装运行时 {}（签名校验通过，未联网）", *version);
    auto activated = activate(staging, staged, *version, std::move(digest).value(), origin);
    if (!activated)
        (void)fsutil::remove_dir_if_exists(staging);  // still there when the swap never happened
    return activated;
}

Result<InstalledRuntime, RuntimeError> Installer::select_runtime() const {
    auto current = active();
    // An unreadable state file ends the selection with an error. The shipped copy is not installed
    // in that case, as activate would need the same file.
    if (!current)
        return err(std::move(current).error());
    if (*current) {
        const InstalledRuntime& record = **current;
        auto verified = signature::verify_installed_runtime(record.binary, settings_.signature);
        // active() checks only that the file exists, so the signature is verified here each time
        // before the record is handed out to be run.
        if (verified)
            return record;
        base::log::warn(kLogTarget, "已安装的运行时 {} 未通过校验（{}），改用随包运行时", record.version,
                        verified.error());
    }
    // Reached when nothing usable is active or when verification failed. The shipped copy is then
    // installed and becomes the active version, so the next call finds it through active().
    return install_bundled_as("bundled");
}

}  // namespace tolm::runtime::install
