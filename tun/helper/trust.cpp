/*
 * Decides whether files, directories and the application bundle may be used by a privileged
 * process, by looking at type, owner, permission bits, content hash and detached signature. The
 * path checks all start from lstat_path and stop at the first failure, returned as a TrustError
 * that display() turns into text. ensure_bundle_trusted joins the parts: it finds the bundle from
 * the running executable, checks its directories and place, then its signatures, and hands back
 * the bundle path or a ProtocolError for the user.
 */
#include "tun/helper/trust.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

TrustError trust_error(TrustError::Kind kind, const fs::path& path) {
    TrustError e;
    e.kind = kind;
    e.path = path;
    return e;
}

TrustError message_error(std::string text) {
    TrustError e;
    e.message = std::move(text);
    return e;
}

// Expects the result of lstat: with stat, a link to a directory would look like the directory
// itself and the Symlink case could not arise.
TrustError not_a_dir(const struct ::stat& st, const fs::path& path) {
    return trust_error(S_ISLNK(st.st_mode) ? TrustError::Kind::Symlink : TrustError::Kind::NotDirectory,
                       path);
}

// Whether `path` starts with `base`, whole components.
bool under(const fs::path& path, const fs::path& base) {
    // Comparing components rather than characters keeps "/optional/x" from counting as under
    // "/opt". Nothing is resolved here, neither links nor "..", which is why verify_bundle passes
    // canonical paths.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty())
            continue;
        if (p == path.end() || *p != *b)
            return false;
    }
    return true;
}

}  // namespace

std::string TrustError::display() const {
    switch (kind) {
        case Kind::Missing:
            return fmt::format("路径不存在：{}", path.string());
        case Kind::NotDirectory:
            return fmt::format("不是目录：{}", path.string());
        case Kind::Symlink:
            return fmt::format("是软链接，拒绝使用：{}", path.string());
        case Kind::WrongOwner:
            return fmt::format("属主不对（uid {}，应为 {}）：{}", actual, expected, path.string());
        case Kind::GroupOtherWritable:
            return fmt::format("group/other 有写权限：{}", path.string());
        case Kind::NotRegularFile:
            return fmt::format("不是普通文件：{}", path.string());
        case Kind::WrongMode:
            return fmt::format("权限位不对（{:o}，应为 {:o}）：{}", actual, expected, path.string());
        case Kind::HashMismatch:
            return fmt::format("内容哈希不匹配：{}", path.string());
        case Kind::Message:
            return message;
    }
    return message;
}

// Only the last component is left unfollowed; links earlier in the path are still resolved by the
// system. Callers that care about those must check each level, as verify_chain_from does from its
// base down.
base::Result<struct ::stat, TrustError> lstat_path(const fs::path& path) {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return st;
    if (errno == ENOENT)
        return base::err(trust_error(TrustError::Kind::Missing, path));
    return base::err(message_error(fmt::format("{}: {}", path.string(), std::strerror(errno))));
}

bool is_full_sha256(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

bool hash_matches(std::string_view bytes, std::string_view expected) {
    if (expected.size() != 64)
        return false;
    // Digests written in capitals are accepted too. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    std::string lower(expected);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return base::sha256_hex(bytes) == lower;
}

base::Result<void, TrustError> verify_file(const fs::path& path, uid_t uid, std::uint32_t mode,
                                           const std::optional<std::string>& digest) {
    auto st = lstat_path(path);
    if (!st)
        return base::err(st.error());
    if (!S_ISREG(st->st_mode))
        return base::err(trust_error(
            S_ISLNK(st->st_mode) ? TrustError::Kind::Symlink : TrustError::Kind::NotRegularFile, path));
    if (st->st_uid != uid) {
        TrustError e = trust_error(TrustError::Kind::WrongOwner, path);
        e.actual = st->st_uid;
        e.expected = uid;
        return base::err(e);
    }
    // The nine permission bits must match exactly, so a stricter mode fails as well: 0600 is
    // refused where 0644 is expected.
    if ((st->st_mode & 0777) != mode) {
        TrustError e = trust_error(TrustError::Kind::WrongMode, path);
        e.actual = st->st_mode & 0777;
        e.expected = mode;
        return base::err(e);
    }
    // The content is read last, once the cheaper checks have passed, and not at all when no digest
    // is given.
    if (digest) {
        auto content = base::read_file(path);
        if (!content)
            return base::err(message_error(fmt::format("{}: {}", path.string(), content.error().message())));
        if (!hash_matches(*content, *digest))
            return base::err(trust_error(TrustError::Kind::HashMismatch, path));
    }
    return {};
}

base::Result<void, TrustError> verify_plain_dir(const fs::path& path) {
    auto st = lstat_path(path);
    if (!st)
        return base::err(st.error());
    if (!S_ISDIR(st->st_mode))
        return base::err(not_a_dir(*st, path));
    // 022 is the write bit of group and of others: 0755 passes, 0775 leaves 020 and is refused.
    // The owner is not part of this check.
    if ((st->st_mode & 022) != 0)
        return base::err(trust_error(TrustError::Kind::GroupOtherWritable, path));
    return {};
}

base::Result<void, TrustError> verify_chain_from(const fs::path& base, const fs::path& leaf, uid_t uid) {
    if (!base.is_absolute() || !leaf.is_absolute())
        return base::err(message_error(fmt::format("必须是绝对路径：{} / {}", base.string(), leaf.string())));
    if (!under(leaf, base))
        return base::err(message_error(fmt::format("{} 不在 {} 之下", leaf.string(), base.string())));
    std::vector<fs::path> chain;
    // Collects the leaf, the base and each directory between. For base /var/lib/tolm and leaf
    // /var/lib/tolm/rules/current that is current, rules, tolm; what lies above the base is not
    // examined.
    for (fs::path p = leaf;; p = p.parent_path()) {
        chain.push_back(p);
        if (p.lexically_normal() == base.lexically_normal())
            break;
        // The parent of the root is the root itself, so without this test a climb that misses the
        // base would never end.
        if (p == p.parent_path())
            return base::err(message_error(fmt::format("{} 不在 {} 之下", leaf.string(), base.string())));
    }
    // Goes from the base down, so the error names the outermost bad directory. Each level matters:
    // whoever can write to a directory can rename or replace what is in it, however strict the
    // modes below.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto st = lstat_path(*it);
        if (!st)
            return base::err(st.error());
        if (!S_ISDIR(st->st_mode))
            return base::err(not_a_dir(*st, *it));
        if (st->st_uid != uid) {
            TrustError e = trust_error(TrustError::Kind::WrongOwner, *it);
            e.actual = st->st_uid;
            e.expected = uid;
            return base::err(e);
        }
        if ((st->st_mode & 022) != 0)
            return base::err(trust_error(TrustError::Kind::GroupOtherWritable, *it));
    }
    return {};
}

base::Result<void, TrustError> verify_bundle(const fs::path& app, const fs::path& root) {
    for (const fs::path& dir : {app, app / "Contents", app / "Contents" / "Resources"})
        if (auto ok = verify_plain_dir(dir); !ok)
            return ok;
    std::error_code ec;
    const fs::path canonical_app = fs::canonical(app, ec);
    if (ec)
        return base::err(message_error(fmt::format("{}: {}", app.string(), ec.message())));
    // Both sides are resolved before they are compared. If /opt were a link to /data/opt, the
    // application would resolve to /data/opt/X.app and would not be found under the plain "/opt".
    // A root that cannot be resolved is compared as given.
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec)
        canonical_root = root;
    if (!under(canonical_app, canonical_root))
        return base::err(
            message_error(fmt::format("App 不在 {} 下：{}", root.string(), canonical_app.string())));
    return {};
}

std::string requirement_text(std::string_view identifier) {
    return fmt::format("anchor apple generic and identifier \"{}\" and certificate leaf[subject.OU] = \"{}\"",
                       identifier, identity::team_id());
}

// The verdict comes from detached signatures checked against identity::signing_keys(): a single
// file has its own, and for a directory each regular file directly in Contents/MacOS must pass,
// the .sig files themselves excepted.
base::Result<void, std::string> static_requirement_check(const fs::path& path, bool is_directory,
                                                         std::string_view requirement, std::uint32_t) {
    if (requirement.find('\0') != std::string_view::npos)
        return base::err(std::string("requirement 含空字节"));
    const std::string_view keys = identity::signing_keys();
    if (!is_directory)
        return base::detached_signature_check_cached(path, keys);
    std::error_code ec;
    bool any = false;
    for (const auto& entry : fs::directory_iterator(path / "Contents" / "MacOS", ec)) {
        if (!entry.is_regular_file(ec) || entry.path().extension() == ".sig")
            continue;
        any = true;
        if (auto ok = base::detached_signature_check_cached(entry.path(), keys); !ok)
            return base::err(fmt::format("{}：{}", entry.path().filename().string(), ok.error()));
    }
    // A directory that cannot be opened yields no entries, just like an empty one. Without this
    // test either would pass with nothing verified.
    if (ec || !any)
        return base::err(std::string("读不到代码签名（OSStatus -67068）"));
    return {};
}

std::optional<fs::path> own_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return exe;
}

base::Result<fs::path, ProtocolError> ensure_bundle_trusted(
    const std::function<void(std::string_view)>& note) {
    const std::string text_a =
        "Tolm 需要从「应用程序」文件夹里打开。请先把 Tolm 拖进「应用程序」，再从那里启动。";
    const std::string text_b = "Tolm 的安装包不完整或被改动过，请重新下载安装。";
    // The exact cause goes to the note alone, while the caller gets a general sentence: text_a
    // when the location or layout is wrong, text_b when a signature fails.
    const auto refuse = [&](const std::string& detail, const std::string& user_text) {
        note(fmt::format("[warn] App bundle 不可信，拒绝从里面取运行时：{}", detail));
        return base::err(protocol_error(kRuntimeMissing, user_text));
    };
    auto exe = own_executable();
    if (!exe)
        return refuse(fmt::format("读取当前可执行文件失败：{}", std::strerror(errno)), text_a);
    // Three steps up from X.app/Contents/MacOS/program: MacOS, Contents, X.app. A shallow path
    // such as /usr/bin/program ends at "/", which is its own parent, and the next test refuses it.
    const fs::path app = exe->parent_path().parent_path().parent_path();
    if (exe->parent_path().parent_path().parent_path() ==
        exe->parent_path().parent_path().parent_path().parent_path())
        return refuse(fmt::format("无法从 {} 定位 App bundle", exe->string()), text_a);
    if (auto ok = verify_bundle(app, kApplicationsRoot); !ok)
        return refuse(fmt::format("{}：{}", app.string(), ok.error().display()), text_a);
    if (auto ok =
            static_requirement_check(app, true, requirement_text(identity::installed().app_bundle_id), 25);
        !ok)
        return refuse(fmt::format("{}：签名校验失败：{}", app.string(), ok.error()), text_b);
    return app;
}

}  // namespace tolm::tun::helper
