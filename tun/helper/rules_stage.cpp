/*
 * Turns the rule archive shipped in the bundle into a checked directory under the trust root, and
 * maps rule-set ids to the files in it. ensure_rules_staged drives the work: the archive's bytes
 * must match the digest built into the helper, are unpacked into a staging directory, pass
 * verify_staged_rules there and only then replace the current rules. record_rules publishes the
 * outcome under rules_lock. rule_index later reads the published manifest from disk and applies
 * the same path checks as the staging did.
 */
#include "tun/helper/rules_stage.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/archive/tar_zst.hpp"
#include "base/fs.hpp"
#include "tun/helper/runtime_stage.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

using nlohmann::json;

ProtocolError unusable(const std::string& text) {
    return protocol_error(kRuleSetMissing, fmt::format("规则数据不可用：{}", text));
}

ProtocolError bad_item(const std::string& text) {
    return protocol_error(kRuleSetMissing, fmt::format("规则清单项不合法：{}", text));
}

// A missing key, a value that is not text and an item that is not an object all give an empty
// string, which validate_rule_item and the digest check then refuse, so callers need no type
// checks of their own.
std::string text_of(const json& item, const char* key) {
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compares whole components: "a/../b" is caught, while a file named "a..b" is not.
bool has_dotdot_component(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..")
            return true;
    return false;
}

// The newest archive of the bundle (greatest name).
std::optional<fs::path> bundled_archive() {
    auto exe = own_executable();
    if (!exe || !exe->parent_path().has_parent_path())
        return std::nullopt;
    // From Contents/MacOS/<helper> this leads to Contents/Resources/resources/rules.
    const fs::path dir = exe->parent_path().parent_path() / "Resources" / "resources" / "rules";
    std::optional<fs::path> best;
    std::error_code ec;
    // With the error code passed, a directory that cannot be opened gives an empty loop, and so no
    // archive, instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("tolm-rules-", 0) != 0 || name.size() < 8 ||
            name.compare(name.size() - 8, 8, ".tar.zst") != 0)
            continue;
        // All entries share one directory, so the file name decides, compared as text and not by
        // number.
        if (!best || entry.path() > *best)
            best = entry.path();
    }
    return best;
}

}  // namespace

// Works on the names alone and opens nothing, so it can run before an item's file is touched. The
// id is held to a stricter rule than the file: ".." anywhere in it is refused, and so is either
// kind of slash, whereas the file may lie in subdirectories.
base::Result<void, ProtocolError> validate_rule_item(const fs::path& dir, const std::string& id,
                                                     const std::string& file) {
    if (id.empty() || file.empty())
        return base::err(bad_item("id 或 file 为空"));
    if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
        id.find("..") != std::string::npos)
        return base::err(bad_item(fmt::format("id 含路径成分：{}", id)));
    const fs::path f(file);
    if (f.is_absolute())
        return base::err(bad_item(fmt::format("file 是绝对路径：{}", file)));
    if (has_dotdot_component(f))
        return base::err(bad_item(fmt::format("file 含 ..：{}", file)));
    // Checks the joined result as well as its parts: with dir "/r" and file "geo/a.srs" the path
    // is "/r/geo/a.srs" and rel is "geo/a.srs"; a path outside dir would give a rel that starts
    // with "..".
    const fs::path joined = (dir / f).lexically_normal();
    const auto rel = joined.lexically_relative(dir.lexically_normal());
    if (rel.empty() || has_dotdot_component(rel))
        return base::err(bad_item(fmt::format("file 跑出规则目录：{}", file)));
    return {};
}

// One bad item refuses the whole directory. For each item the path is validated before the file is
// read, and the digest's form before it is compared.
base::Result<std::string, ProtocolError> verify_staged_rules(const fs::path& dir) {
    auto text = base::read_file(dir / "manifest.json");
    if (!text)
        return base::err(unusable(fmt::format("归档里没有 manifest.json：{}", text.error().message())));
    json manifest;
    try {
        manifest = json::parse(*text);
    } catch (const json::parse_error& e) {
        return base::err(unusable(fmt::format("清单不是合法 JSON：{}", e.what())));
    }
    if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
        return base::err(unusable("清单缺少 version"));
    if (!manifest.contains("items") || !manifest["items"].is_array())
        return base::err(unusable("清单缺少 items"));
    if (manifest["items"].empty())
        return base::err(unusable("清单是空的"));
    for (const auto& item : manifest["items"]) {
        const std::string id = text_of(item, "id"), file = text_of(item, "file"),
                          sha = text_of(item, "sha256");
        if (auto ok = validate_rule_item(dir, id, file); !ok)
            return base::err(ok.error());
        if (!is_full_sha256(sha))
            return base::err(unusable(fmt::format("{} 的哈希不是完整 sha256", id)));
        auto content = base::read_file(dir / file);
        if (!content)
            return base::err(unusable(fmt::format("读取 {} 失败：{}", file, content.error().message())));
        if (!hash_matches(*content, sha))
            return base::err(unusable(fmt::format("{} 的哈希与清单不符", file)));
    }
    return manifest["version"].get<std::string>();
}

base::Result<void, ProtocolError> Supervisor::ensure_rules_staged() {
    if (auto trusted = ensure_bundle_trusted([this](std::string_view line) { note(line); }); !trusted)
        return base::err(trusted.error());
    auto archive = bundled_archive();
    if (!archive)
        return base::err(unusable("安装包里没有 tolm-rules-*.tar.zst"));
    auto pin = identity::rules_archive_sha256();
    if (!pin)
        return base::err(unusable("这份构建里没有随包规则（构建时没找到归档）"));
    auto content = base::read_file(*archive);
    if (!content)
        return base::err(unusable(content.error().message()));
    if (!hash_matches(*content, *pin))
        return base::err(unusable("规则归档的哈希与编译进 helper 的值不符"));
    const fs::path current = rules_dir();
    // The marker is the last thing written below and goes away with the old directory, so a
    // matching one means that an earlier run got through every step for this same archive.
    // Unpacking is then skipped.
    if (auto marker = base::read_file(current / ".archive-sha256"); marker && *marker == *pin)
        return {};
    const fs::path staging = trust_root / "rules" / "staging";
    std::error_code ec;
    // Leftovers of an interrupted or refused run are cleared first, or files absent from this
    // archive could end up among the published rules.
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec)
        return base::err(unusable(fmt::format("创建临时目录失败：{}", ec.message())));
    // The proven bytes are what is unpacked: they go to a root-only file first, not read again from the
    // bundle.
    const fs::path proven = trust_root / "rules" / "proven.tar.zst";
    if (auto w = write_private(proven, *content); !w) {
        fs::remove_all(staging, ec);
        return base::err(unusable(fmt::format("展开归档失败：{}", w.error())));
    }
    auto unpacked = base::archive::unpack_tar_zst(proven, staging);
    // Removed whether or not the unpacking worked; the archive's copy is not needed past this
    // point.
    fs::remove(proven, ec);
    if (!unpacked) {
        fs::remove_all(staging, ec);
        return base::err(unusable(fmt::format("展开归档失败：{}", unpacked.error())));
    }
    // Runs on the staging directory while the current one is untouched, so a refusal here leaves
    // the earlier rules in place.
    auto version = verify_staged_rules(staging);
    if (!version)
        return base::err(version.error());
    // A rename cannot replace a directory that still has entries, so the old rules have to go
    // first.
    fs::remove_all(current, ec);
    fs::rename(staging, current, ec);
    if (ec)
        return base::err(unusable(fmt::format("替换规则目录失败：{}", ec.message())));
    if (auto w = write_private(current / ".version", *version); !w)
        return base::err(unusable(fmt::format("写版本标记失败：{}", w.error())));
    // Must stay the last write: if it came before the version and the helper stopped in between,
    // the next start would take the unfinished directory for a complete one.
    if (auto w = write_private(current / ".archive-sha256", *pin); !w)
        return base::err(unusable(fmt::format("写归档哈希失败：{}", w.error())));
    return {};
}

void Supervisor::record_rules(const base::Result<void, ProtocolError>& outcome,
                              std::chrono::milliseconds elapsed) {
    {
        // The state is replaced as a whole, so a success also clears the message and code of an
        // earlier failure. The lock is released before the note is written.
        std::lock_guard lock(rules_lock);
        if (outcome)
            rules = RulesState{RulesState::Kind::Ready, {}, {}};
        else
            rules = RulesState{RulesState::Kind::Failed, outcome.error().message, outcome.error().code};
    }
    note(fmt::format("规则预置{} 耗时={}ms", outcome ? "完成" : "失败", elapsed.count()));
}

// Reads the manifest anew on each call and gives an empty index when it is absent or malformed.
// File digests are not computed again here; that was done before the directory was published.
std::map<std::string, fs::path> Supervisor::rule_index() {
    std::map<std::string, fs::path> index;
    const fs::path current = rules_dir();
    auto text = base::read_file(current / "manifest.json");
    if (!text)
        return index;
    // Parsing without exceptions: malformed text yields a discarded value, which is not an object
    // and so fails the next test.
    json manifest = json::parse(*text, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("items") || !manifest["items"].is_array())
        return index;
    for (const auto& item : manifest["items"]) {
        const std::string id = text_of(item, "id"), file = text_of(item, "file");
        // Unlike in staging, a bad item is skipped and the others stay usable. If an id occurs
        // twice, the later item wins.
        if (!validate_rule_item(current, id, file))
            continue;
        index[id] = current / file;
    }
    return index;
}

}  // namespace tolm::tun::helper
