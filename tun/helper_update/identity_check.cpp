#include "tun/helper_update/identity_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/system_command.hpp"
#include "base/utf8.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper_update {
namespace {

constexpr std::string_view kIdentityCheckLog = "tolm_tun::helper_update::macos";

std::string applescript_string(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return "\"" + out + "\"";
}

}  // namespace

base::Result<std::string, std::string> helper_file_build(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return base::err(fmt::format("读不到文件：{}", std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return base::err(std::string("不是普通文件"));
    if ((st.st_mode & 0111) == 0)
        return base::err(std::string("没有可执行权限"));
    if (auto ok = base::detached_signature_check(path, identity::signing_keys()); !ok)
        return base::err(ok.error());
    auto digest = base::sha256_file(path);
    if (!digest)
        return base::err(std::string("取不到 cdhash"));
    return *digest;
}

std::optional<std::string> running_helper_build(const backend::TunSnapshot& status) {
    if (!status.helper_pid) {
        base::log::warn(kIdentityCheckLog, "读取运行中 helper 的代码签名失败 pid={} status={} null={}", 0, -1,
                        true);
        return std::nullopt;
    }
    if (!status.helper_build)
        base::log::warn(kIdentityCheckLog, "运行中 helper 的签名对不上 identifier={} team={}", "None",
                        "None");
    return status.helper_build;
}

bool cdhash_eq(const std::string& a, const std::string& b) {
    const std::string x = base::utf8::to_ascii_lower(base::utf8::trim(a));
    const std::string y = base::utf8::to_ascii_lower(base::utf8::trim(b));
    return !x.empty() && !y.empty() && x == y;
}

std::string admin_restart_script() {
    const std::string command =
        fmt::format("/bin/launchctl kickstart -k system/{}", identity::mach_service());
    return fmt::format("do shell script {} with prompt {} with administrator privileges",
                       applescript_string(command), applescript_string(kAdminPrompt));
}

bool run_admin_restart() {
    auto ran =
        base::run_system_command("osascript", {"-e", admin_restart_script()}, std::chrono::minutes(10));
    if (!ran) {
        base::log::warn(kIdentityCheckLog, "调用 osascript 失败：{}", ran.error().message());
        return false;
    }
    const std::string err = base::utf8::lossy(ran->stderr_bytes);
    if (err.find("-128") != std::string::npos || err.find("User canceled") != std::string::npos)
        base::log::info(kIdentityCheckLog, "管理员授权被用户取消（-128），本次不自动重试；界面可重试授权");
    else
        base::log::info(kIdentityCheckLog, "管理员重启 helper 结束 exit={}",
                        ran->status.exited ? std::to_string(ran->status.code) : "None");
    return ran->status.success();
}

}  // namespace tolm::tun::helper_update
