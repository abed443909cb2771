#include "src/config/validate.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/config/core_run.hpp"

namespace tolm::config::validate {
namespace {

constexpr std::string_view kTarget = "tolm_lib::config::validate";
namespace utf8 = base::utf8;

fs::path config_file(const fs::path& dir, std::string_view id) {
    return dir / fmt::format("profile-{}.json", id);
}
fs::path meta_file(const fs::path& dir, std::string_view id) {
    return dir / fmt::format("profile-{}.meta.json", id);
}

std::string detail_of(const detail::CoreRun& out) {
    std::string err(utf8::trim(utf8::lossy(out.stderr_bytes, base::BadUtf8::PerByte)));
    if (!err.empty())
        return err;
    return std::string(utf8::trim(utf8::lossy(out.stdout_bytes, base::BadUtf8::PerByte)));
}

}  // namespace

bool is_safe_profile_id(std::string_view id) {
    return !id.empty() && id.find('/') == std::string_view::npos && id.find("..") == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::optional<std::string> humanize(std::string_view raw) {
    static const std::pair<const char*, const char*> table[] = {
        {"legacy dns server formats", "DNS 服务器配置用的是旧格式，这个版本的运行时已经不支持"},
        {"default_domain_resolver", "配置缺少默认 DNS 解析器，运行时拒绝启动"},
        {"parse rule-set", "分流规则的数据文件缺失或损坏"},
        {"rule-set:", "分流规则的数据文件缺失或损坏"},
        {"bad tun name", "TUN 接口名不合法"},
        {"operation not permitted", "没有权限创建 TUN 接口，需要管理员授权"},
        {"configure tun interface", "没有权限创建 TUN 接口，需要管理员授权"},
        {"address already in use", "需要的端口已经被别的程序占用"},
        {"unknown field", "配置里有这个版本的运行时无法识别的字段"},
    };
    const std::string lower = utf8::to_ascii_lower(raw);
    for (const auto& [needle, result] : table) {
        if (lower.find(needle) != std::string::npos)
            return std::string(result);
    }
    return std::nullopt;
}

std::string truncate(std::string_view s, std::size_t max_chars) {
    const std::string_view head = utf8::truncate(s, max_chars);
    return head.size() == s.size() ? std::string(s) : std::string(head) + "…";
}

base::Result<void, RuntimeError> check(const fs::path& core_binary, const fs::path& config_path,
                                       std::chrono::milliseconds timeout,
                                       const base::CancellationToken& cancel) {
    auto run = detail::run_core(core_binary.string(), {"check", "-c", config_path.string()}, timeout, cancel);
    if (run.outcome == detail::CoreRun::Outcome::TimedOut) {
        return base::err(RuntimeError::process(fmt::format("{} check 超时（10 秒）", core_binary.string())));
    }
    if (run.outcome == detail::CoreRun::Outcome::NotStarted) {
        return base::err(RuntimeError::process(
            fmt::format("failed to run {} check: {}", core_binary.string(), run.error)));
    }
    if (run.success)
        return {};
    const std::string detail = detail_of(run);
    const std::string shortened = truncate(detail, 2000);
    auto explanation = humanize(detail);
    std::string message = explanation ? fmt::format("{}\n\n{}", *explanation, shortened) : shortened;
    return base::err(RuntimeError::config_invalid(std::move(message)));
}

base::Result<fs::path, RuntimeError> install_profile(const fs::path& core_binary, const fs::path& dir,
                                                     std::string_view profile_id,
                                                     const nlohmann::json& config,
                                                     const std::optional<std::string>& etag,
                                                     std::chrono::milliseconds timeout,
                                                     const base::CancellationToken& cancel) {
    // The id becomes part of a file name: one that could leave the directory is refused.
    if (!is_safe_profile_id(profile_id)) {
        return base::err(RuntimeError::config(fmt::format("invalid profile id: {}", profile_id)));
    }
    if (auto made = base::ensure_private_dir(dir); !made)
        return base::err(RuntimeError::io_error(dir, made.error()));

    std::string bytes;
    try {
        bytes = config.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return base::err(RuntimeError::config(fmt::format("serialize config: {}", e.what())));
    }
    const fs::path path = config_file(dir, profile_id);
    if (auto written = base::write_file_atomic(path, bytes); !written)
        return base::err(RuntimeError::io_error(written.error().path, written.error().code));

    if (auto checked = check(core_binary, path, timeout, cancel); !checked) {
        std::error_code ignored;
        fs::remove(path, ignored);
        base::log::info(kTarget, "active_config removed path={} reason=check_failed", path.string());
        return base::err(std::move(checked).error());
    }

    if (auto mode = base::set_mode(path, 0600); !mode)
        return base::err(RuntimeError::io_error(path, mode.error()));
    base::log::info(kTarget, "active_config path={} mode=0600", path.string());

    nlohmann::json meta = {{"etag", etag ? nlohmann::json(*etag) : nlohmann::json(nullptr)},
                           {"profile_id", profile_id},
                           {"schema", 1},
                           {"written_at", base::format_rfc3339(base::now_ms())}};
    const fs::path meta_path = meta_file(dir, profile_id);
    std::string meta_text;
    try {
        meta_text = meta.dump(2);
    } catch (const nlohmann::json::exception& e) {  // an etag that is not UTF-8
        return base::err(
            RuntimeError::state_file(fmt::format("serialize {}: {}", meta_path.string(), e.what())));
    }
    if (auto written = base::write_file_atomic(meta_path, meta_text); !written)
        return base::err(RuntimeError::io_error(written.error().path, written.error().code));
    return path;
}

void remove_profile_config(const fs::path& dir, std::string_view profile_id) {
    if (!is_safe_profile_id(profile_id)) {
        base::log::warn(kTarget, "删除配置文件失败 {}：{}", (dir / "profile-?.json").string(),
                        "invalid profile id");
        return;
    }
    for (const fs::path& p : {config_file(dir, profile_id), meta_file(dir, profile_id)}) {
        std::error_code ec;
        if (fs::remove(p, ec)) {
            base::log::info(kTarget, "active_config removed path={}", p.string());
        } else if (ec && ec != std::errc::no_such_file_or_directory) {
            base::log::warn(kTarget, "删除配置文件失败 {}：{}", p.string(), ec.message());
        }
    }
}

base::Result<std::size_t, std::string> remove_all_profile_configs_checked(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            return std::size_t{0};
        return base::err(fmt::format("读取配置目录失败：{}", ec.message()));
    }
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec))
            continue;
        const std::string name = it->path().filename().string();
        if (!utf8::is_valid(name) || name.rfind("profile-", 0) != 0 || name.size() < 5 ||
            name.compare(name.size() - 5, 5, ".json") != 0) {
            continue;
        }
        std::error_code rm;
        if (!fs::remove(it->path(), rm) && rm) {
            return base::err(fmt::format("删除 {} 失败：{}", it->path().string(), rm.message()));
        }
        ++removed;
    }
    return removed;
}

std::size_t remove_all_profile_configs(const fs::path& dir) {
    auto r = remove_all_profile_configs_checked(dir);
    if (!r) {
        base::log::warn(kTarget, "清空明文配置失败：{}", r.error());
        return 0;
    }
    if (*r != 0)
        base::log::info(kTarget, "active_config removed count={}", *r);
    return *r;
}

}  // namespace tolm::config::validate
