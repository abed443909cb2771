/*
 * Finds the shipped rules archive, checks it against the digest in SOURCE.txt, unpacks it and
 * makes it the active set. install_bundled drives the whole sequence: a readable set with a
 * greater version is kept, an intact directory of the same version is reused, and otherwise the
 * archive is unpacked into a staging directory that replaces the version directory once it
 * verifies. The store's state row names the active version, and load_active later follows that row
 * back to the directory. Problems with the direct-exceptions list are logged and leave the list
 * empty or unchanged, while problems with the manifest, categories or rule files stop an
 * installation. No lock is taken here, and no state is kept in memory between calls.
 */
#include "src/rules/install.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/archive/tar_zst.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

#ifndef TOLM_RULES_FALLBACK_DIR
#define TOLM_RULES_FALLBACK_DIR ""
#endif

namespace tolm::rules {

namespace utf8 = base::utf8;
namespace {

constexpr std::string_view kTarget = "tolm_lib::rules";
constexpr std::string_view kPrefix = "tolm-rules-";
constexpr std::string_view kSuffix = ".tar.zst";

// Reads a whole file; the error is the system error's text.
base::Result<std::string, std::string> read_file(const fs::path& p) {
    auto bytes = base::read_file(p);
    if (!bytes)
        return base::err(bytes.error().message());
    return std::move(*bytes);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::int64_t clock_ms() {
    // A clock set before 1970 would give a negative time; it is stored as 0.
    return std::max<std::int64_t>(0, base::now_ms());
}

// With a failing store, load_active finds no set, while install_bundled carries on with the
// shipped version and reports the store's error if saving fails as well.
std::optional<RulesState> read_state(StateStore& store) {
    auto row = store.load_rules_state();
    if (!row)
        return std::nullopt;  // a store error counts as no row
    return *row;
}

// The expected digest from SOURCE.txt: the rest of the first line starting with "archive_sha256:".
std::optional<std::string> expected_digest(std::string_view source) {
    std::size_t pos = 0;
    // `<=` lets the loop look at the empty rest after a final newline, or at an empty text. find
    // then returns npos and the loop ends at the break below.
    while (pos <= source.size()) {
        std::size_t nl = source.find('\n', pos);
        std::string_view line =
            source.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos)
            line.remove_suffix(1);
        if (line.rfind("archive_sha256:", 0) == 0) {
            // The label is 15 characters long, so "archive_sha256: ab12" yields "ab12". A label
            // with nothing after it ends the search, even if a later line carries a digest.
            std::string_view rest = utf8::trim(line.substr(15));
            if (rest.empty())
                return std::nullopt;
            return std::string(rest);
        }
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    return std::nullopt;
}

// Compares the text exactly. sha256_hex writes lower-case digits, so SOURCE.txt must do so too.
// The whole archive is held in memory while it is hashed.
base::Result<void, ErrorText> check_archive_digest(const fs::path& archive) {
    auto bytes = read_file(archive);
    if (!bytes)
        return base::err(fmt::format("读取规则归档失败：{}", bytes.error()));
    std::string actual = sha256_hex(*bytes);
    if (!archive.has_parent_path())
        return base::err(ErrorText("规则归档没有父目录"));
    auto source = read_file(archive.parent_path() / "SOURCE.txt");
    if (!source)
        return base::err(fmt::format("读取 SOURCE.txt 失败：{}", source.error()));
    if (!utf8::is_valid(*source)) {
        return base::err(ErrorText("读取 SOURCE.txt 失败：stream did not contain valid UTF-8"));
    }
    auto expected = expected_digest(*source);
    if (!expected)
        return base::err(ErrorText("SOURCE.txt 缺少 archive_sha256"));
    if (*expected != actual) {
        return base::err(fmt::format("规则归档 sha256 不匹配：SOURCE.txt {}，实际 {}", *expected, actual));
    }
    return {};
}

std::map<std::string, std::vector<std::string>> load_direct_exceptions(const fs::path& dir) {
    const fs::path path = dir / "direct-exceptions.json";
    std::map<std::string, std::vector<std::string>> out;
    struct stat st {};
    // Just the plain "does not exist" case is handled here. For other stat errors the read below
    // fails or succeeds by itself and logs its own reason.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        base::log::warn(kTarget, "缺少直连例外清单（{}），直连例外不会生效", path.string());
        return out;
    }
    auto bytes = read_file(path);
    if (!bytes) {
        base::log::warn(kTarget, "读取直连例外清单失败（{}）：{}", path.string(), bytes.error());
        return out;
    }
    auto parsed = parse_direct_exceptions(*bytes);
    if (!parsed) {
        base::log::warn(kTarget, "解析直连例外清单失败（{}）：{}", path.string(), parsed.error().description);
        return out;
    }
    // Raw keys come in byte order, so of two keys that clean to the same code the later one wins.
    for (const auto& [key, list] : parsed->regions) {
        // Assignment replaces the earlier list and does not merge the two: " CN " sorts before
        // "cn", both clean to "cn", and the list written under "cn" is kept.
        out[utf8::to_ascii_lower(utf8::trim(key))] = sanitized_domains(list);
    }
    return out;
}

}  // namespace

bool is_plain_component(std::string_view name) {
    // A NUL is refused because system calls stop reading a path there, so the name checked and the
    // name used would differ.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_safe_item_path(std::string_view file) {
    // A leading '/' must go, because joining an absolute path with fs::path's `/` discards the
    // directory on the left. Subdirectories such as "rules/geosite-cn.srs" are allowed.
    if (file.empty() || file.front() == '/' || file.find('\\') != std::string_view::npos ||
        file.find('\0') != std::string_view::npos) {
        return false;
    }
    // Matches anywhere in the text, so a harmless name such as "a..b" is refused along with real
    // parent steps.
    return file.find("..") == std::string_view::npos;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string hex;
    hex.reserve(64);
    static const char* digits = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        // High half first: the byte 0xA7 becomes "a7" and 0x05 becomes "05", giving 64 characters
        // for the 32-byte digest. The digests in the manifest and SOURCE.txt are compared with
        // this lower-case form.
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// A missing or unreadable folder gives an empty list, which lets bundled_archive try the next one.
// If stepping through the folder fails midway, the paths found so far are returned.
std::vector<fs::path> archive_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name))
            continue;
        // The length check comes first because the subtraction below would wrap for a name shorter
        // than the suffix, and compare would then throw. A name made of just the 19 fixed
        // characters passes here with an empty version; bundled_version refuses it.
        if (name.size() >= kPrefix.size() + kSuffix.size() && name.rfind(kPrefix, 0) == 0 &&
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
            out.push_back(it->path());
        }
    }
    // Directory order is unspecified, and bundled_archive takes the last entry. Within a folder
    // the greatest name as text wins, so versions need a form in which text order is age order, as
    // with 20240101 and 20240201.
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<fs::path> bundled_archive(const std::optional<fs::path>& resource_dir) {
    // The variable takes precedence over the folders, but a value that is not valid UTF-8 or does
    // not lead to a regular file is passed over silently and the search goes on.
    if (const char* env = std::getenv("TOLM_RULES_ARCHIVE"); env && utf8::is_valid(env)) {
        if (is_regular(env))
            return fs::path(env);
    }
    std::vector<fs::path> folders;
    if (resource_dir) {
        folders.push_back(*resource_dir / "resources" / "rules");
        folders.push_back(*resource_dir / "rules");
    }
    // Searched after the resource folders, and just when the build supplies a non-empty path.
    if (std::string_view(TOLM_RULES_FALLBACK_DIR).size() > 0)
        folders.emplace_back(TOLM_RULES_FALLBACK_DIR);
    // The first folder with a match decides, even if a later folder holds a greater version.
    for (const auto& folder : folders) {
        auto files = archive_files(folder);
        if (!files.empty())
            return files.back();
    }
    return std::nullopt;
}

std::optional<std::string> bundled_version(const fs::path& archive) {
    std::string name = archive.filename().string();
    if (name.size() < kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return std::nullopt;
    }
    // For "tolm-rules-20240101.tar.zst" the name has 27 characters, the prefix 11 and the suffix
    // 8, so this takes 8 characters from position 11: "20240101".
    std::string version = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The version names a directory under the rules directory; one that would name the rules directory itself
    // or its parent is refused, since the installation deletes and replaces the version directory.
    if (!is_plain_component(version))
        return std::nullopt;
    return version;
}

// Unfit entries are dropped, not repaired: "*.a.cn", "a.cn/x" and ".a.cn" all vanish. Duplicates
// are found after trimming and lower-casing, so " A.cn" followed by "a.cn" leaves one "a.cn" at
// the first one's place.
std::vector<std::string> sanitized_domains(const std::vector<std::string>& domains) {
    std::vector<std::string> out;
    for (const auto& d : domains) {
        std::string v = utf8::to_ascii_lower(utf8::trim(d));
        if (v.empty() || v.front() == '.' || v.find_first_of(" */") != std::string::npos)
            continue;
        if (std::find(out.begin(), out.end(), v) != out.end())
            continue;
        out.push_back(std::move(v));
    }
    return out;
}

// Parses without hashing the rule files; a caller that needs that assurance must also run
// verify_installed. Manifest and categories are mandatory, whereas a bad exceptions list still
// yields a set.
base::Result<InstalledRules, ErrorText> read_installed(const fs::path& version_dir) {
    InstalledRules set;
    set.dir = version_dir;
    auto manifest_bytes = read_file(version_dir / "manifest.json");
    if (!manifest_bytes)
        return base::err(fmt::format("读取 manifest.json 失败：{}", manifest_bytes.error()));
    auto manifest = parse_manifest(*manifest_bytes);
    if (!manifest)
        return base::err(fmt::format("解析 manifest.json 失败：{}", manifest.error().description));
    set.manifest = std::move(manifest).value();

    auto categories_bytes = read_file(version_dir / "categories.json");
    if (!categories_bytes) {
        return base::err(fmt::format("读取 categories.json 失败：{}", categories_bytes.error()));
    }
    auto cats = parse_categories(*categories_bytes);
    if (!cats)
        return base::err(fmt::format("解析 categories.json 失败：{}", cats.error().description));
    set.categories = std::move(cats->categories);

    set.direct_exceptions = load_direct_exceptions(version_dir);
    return set;
}

base::Result<void, ErrorText> verify_installed(const fs::path& version_dir,
                                               const std::vector<ManifestItem>& items) {
    for (const auto& item : items) {
        // Must come before the join and the read below, since `file` is text taken from the
        // manifest.
        if (!is_safe_item_path(item.file))
            return base::err(fmt::format("{} 文件路径不合法", item.id));
        auto bytes = read_file(version_dir / item.file);
        if (!bytes)
            return base::err(fmt::format("读取 {} 失败：{}", item.id, bytes.error()));
        // The negative case is tested before the cast, which would turn -1 into a huge unsigned
        // number. Checking size first also gives a more telling error and spares the hashing.
        if (item.bytes < 0 || static_cast<std::uint64_t>(item.bytes) != bytes->size()) {
            return base::err(
                fmt::format("{} 大小不匹配：manifest {}，实际 {}", item.id, item.bytes, bytes->size()));
        }
        if (sha256_hex(*bytes) != item.sha256)
            return base::err(fmt::format("{} sha256 不匹配", item.id));
    }
    return {};
}

// The list comes from beside the archive and overwrites one that was unpacked from it. If the
// shipped list is missing, whatever is already in `dir` stays.
void copy_bundled_direct_exceptions(const fs::path& archive, const fs::path& dir) {
    const fs::path source = archive.parent_path() / "direct-exceptions.json";
    if (!is_regular(source)) {
        base::log::warn(kTarget, "随包缺直连例外清单（{}），直连例外不会生效", source.string());
        return;
    }
    const fs::path target = dir / "direct-exceptions.json";
    auto a = read_file(source);
    auto b = read_file(target);
    // Equal contents need no write. If either read fails, for instance because the target does not
    // exist yet, the copy is attempted.
    if (a && b && *a == *b)
        return;
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        base::log::warn(kTarget, "拷贝随包直连例外清单失败：{}", ec.message());
}

base::Result<void, ErrorText> save_state(StateStore& store, const InstalledRules& set,
                                         const std::string& active_version, const std::string& bundled) {
    // Read again from disk because the stored digest covers the raw bytes, which InstalledRules
    // does not keep. `set.dir` must therefore still exist at this point.
    auto manifest = read_file(set.dir / "manifest.json");
    if (!manifest)
        return base::err(fmt::format("读取 manifest.json 失败：{}", manifest.error()));
    RulesState row;
    row.active_version = active_version;
    row.manifest_sha256 = sha256_hex(*manifest);
    row.bundled_version = bundled;
    row.geosite_tag = set.manifest.source.geosite_tag;
    row.geoip_tag = set.manifest.source.geoip_tag;
    row.item_count = static_cast<std::int64_t>(set.manifest.items.size());
    for (const auto& item : set.manifest.items)
        row.total_bytes += item.bytes;
    row.applied_at = clock_ms();
    row.checked_at = clock_ms();
    auto saved = store.save_rules_state(row);
    if (!saved)
        return base::err(saved.error());
    return {};
}

void prune_old_dirs(const fs::path& rules_dir, const std::string& keep) {
    std::error_code ec;
    fs::directory_iterator it(rules_dir, ec);
    if (ec)
        return;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || it->is_symlink(type_ec))
            continue;
        std::string name = it->path().filename().string();
        // Names containing ".tmp-" are staging directories, and one may belong to an installation
        // running in another process.
        if (!utf8::is_valid(name) || name.find(".tmp-") != std::string::npos)
            continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    auto pos = std::find(names.begin(), names.end(), keep);
    // Moves `keep` into the last slot, which the loop below does not reach. If `keep` is absent,
    // the order stays as sorted.
    if (pos != names.end())
        std::iter_swap(pos, names.end() - 1);
    if (names.size() <= 2)
        return;
    // Stops two short of the end: with v1, v2, v3 and v3 as `keep`, i is 0 once and v1 is removed.
    // Writing `i + 2` avoids subtracting from an unsigned size. A directory that cannot be removed
    // is skipped without a message.
    for (std::size_t i = 0; i + 2 < names.size(); ++i) {
        std::error_code rm;
        fs::remove_all(rules_dir / names[i], rm);
    }
}

base::Result<InstalledRules, ErrorText> install_bundled(StateStore& store, const fs::path& data_dir,
                                                        const std::optional<fs::path>& resource_dir) {
    auto archive = bundled_archive(resource_dir);
    if (!archive)
        return base::err(ErrorText("找不到随包规则数据（tolm-rules-*.tar.zst）"));
    auto version = bundled_version(*archive);
    if (!version)
        return base::err(ErrorText("规则归档文件名不合法"));
    // Name and digest are checked before anything under the data directory is created or removed,
    // so a bad archive leaves the installed rules as they were.
    if (auto checked = check_archive_digest(*archive); !checked)
        return base::err(std::move(checked).error());

    const fs::path rules_dir = data_dir / "rules";
    std::error_code ec;
    fs::create_directories(rules_dir, ec);
    if (ec)
        return base::err(fmt::format("创建规则目录失败：{}", ec.message()));

    // Versions compare as text. A greater one is returned without hashing its files or touching
    // the state row. If it cannot be read, the shipped version is installed instead.
    if (auto row = read_state(store); row && row->active_version > *version) {
        // A newer set installed by another build stays in force; a stored version that is not a plain
        // directory name is never joined to a path.
        if (is_plain_component(row->active_version)) {
            if (auto newer = read_installed(rules_dir / row->active_version))
                return newer;
        }
    }

    const fs::path version_dir = rules_dir / *version;
    struct stat st {};
    // A manifest marks the directory as worth checking. Without one, control goes straight to
    // staging, and the old directory is removed just before the rename.
    if (::stat((version_dir / "manifest.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // Runs before the read so that the returned set includes the shipped exceptions, even if
        // that list changed while the rules version did not.
        copy_bundled_direct_exceptions(*archive, version_dir);
        auto set = read_installed(version_dir);
        if (!set)
            return base::err(std::move(set).error());
        if (verify_installed(version_dir, set->manifest.items)) {
            auto row = read_state(store);
            // An existing row for this version is left alone, so its `applied_at` keeps the
            // earlier time when an intact set is reused.
            if (!row || row->active_version != *version) {
                if (auto saved = save_state(store, *set, *version, *version); !saved) {
                    return base::err(std::move(saved).error());
                }
            }
            return set;
        }
        // The files failed verification, so the directory is cleared and the archive is unpacked
        // afresh below.
        fs::remove_all(version_dir, ec);
        if (ec)
            return base::err(fmt::format("清理损坏规则目录失败：{}", ec.message()));
    }

    // Placed beside the version directory so that the rename stays on one file system. The process
    // id keeps concurrent installers apart, and ".tmp-" hides the directory from prune_old_dirs.
    const fs::path staging = rules_dir / fmt::format("{}.tmp-{}", *version, ::getpid());
    // A run that ended early may have left the same name behind, and its files must not mix with
    // the new ones.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec)
        return base::err(fmt::format("创建临时规则目录失败：{}", ec.message()));

    // Called on the spot so that a failure in any of these steps arrives at one place, where the
    // staging directory is removed. The version directory is not replaced until all of them
    // succeed.
    auto staged = [&]() -> base::Result<void, ErrorText> {
        if (auto unpacked = base::archive::unpack_tar_zst(*archive, staging); !unpacked)
            return unpacked;
        copy_bundled_direct_exceptions(*archive, staging);
        auto set = read_installed(staging);
        if (!set)
            return base::err(std::move(set).error());
        return verify_installed(staging, set->manifest.items);
    }();
    if (!staged) {
        fs::remove_all(staging, ec);
        return base::err(std::move(staged).error());
    }

    // A rename cannot replace a non-empty directory, so the old one goes first. The rename
    // overwrites `ec`, but it fails itself if remains of the old directory block it.
    fs::remove_all(version_dir, ec);
    fs::rename(staging, version_dir, ec);
    if (ec)
        return base::err(fmt::format("切换规则目录失败：{}", ec.message()));

    copy_bundled_direct_exceptions(*archive, version_dir);
    // Read again from the final place: a set read from staging would carry the staging path in
    // `dir`, which no longer exists after the rename.
    auto set = read_installed(version_dir);
    if (!set)
        return base::err(std::move(set).error());
    // Saved after the rename so that the row does not name a version before its directory is in
    // place. Pruning waits for the save, so a failed save leaves the older directories there.
    if (auto saved = save_state(store, *set, *version, *version); !saved)
        return base::err(std::move(saved).error());
    prune_old_dirs(rules_dir, *version);
    return set;
}

// Missing row, unusable version name and unreadable directory all give nullopt, and the error text
// is dropped. Files are not hashed here; that was done during installation.
std::optional<InstalledRules> load_active(StateStore& store, const fs::path& data_dir) {
    auto row = read_state(store);
    if (!row || !is_plain_component(row->active_version))
        return std::nullopt;
    auto set = read_installed(data_dir / "rules" / row->active_version);
    if (!set)
        return std::nullopt;
    return std::move(set).value();
}

std::vector<Category> categories(StateStore& store, const fs::path& data_dir) {
    auto set = load_active(store, data_dir);
    // Moving is fine because `set` is this call's own copy. An empty result can mean no active set
    // or a set without categories.
    return set ? std::move(set->categories) : std::vector<Category>{};
}

}  // namespace tolm::rules
