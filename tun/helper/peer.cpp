#include "tun/helper/peer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/guard.hpp"
#include "base/json.hpp"
#include "base/peer_check.hpp"
#include "base/process_hold.hpp"

namespace tolm::tun::helper {

namespace fs = std::filesystem;

base::Result<fs::path, std::string> application_program(const fs::path& helper_program,
                                                        std::string_view bundle_id) {
    const fs::path contents = helper_program.parent_path().parent_path();
    if (helper_program.parent_path().filename() != "MacOS" || contents.filename() != "Contents")
        return base::err(fmt::format("{} 不在应用程序包里", helper_program.string()));
    const fs::path info = contents / "Info.plist";
    auto text = base::read_file(info);
    if (!text)
        return base::err(fmt::format("读不到 {}：{}", info.string(), text.error().message()));
    auto doc = base::parse_json(*text);
    const std::string* id = doc ? base::json_text_member(*doc, "CFBundleIdentifier") : nullptr;
    const std::string* exe = doc ? base::json_text_member(*doc, "CFBundleExecutable") : nullptr;
    if (id == nullptr || exe == nullptr || exe->empty() || exe->find('/') != std::string::npos ||
        *exe == "." || *exe == "..")
        return base::err(fmt::format("{} 不是有效的属性列表", info.string()));
    if (*id != bundle_id)
        return base::err(fmt::format("{} 属于 {}，不是 {}", info.string(), *id, bundle_id));
    return contents / "MacOS" / *exe;
}

base::Result<void, std::string> check_peer(int proc_dir, pid_t pid, const PeerPolicy& policy) {
    const auto deadline = std::chrono::steady_clock::now() + base::kJudgementBudget;
    if (policy.application.empty())
        return base::err(std::string("找不到应用的主程序"));
    if (pid <= 0 || proc_dir < 0)
        return base::err(std::string("读不到对端身份"));
    base::UniqueFd exe(::openat(proc_dir, "exe", O_RDONLY | O_CLOEXEC));
    struct stat running {
    }, application{};
    if (!exe || ::fstat(exe.get(), &running) != 0)
        return base::err(fmt::format("读不到 pid {} 的程序", pid));

    // The program first: nothing of a stranger is read.
    if (::lstat(policy.application.c_str(), &application) != 0 || !S_ISREG(application.st_mode) ||
        running.st_dev != application.st_dev || running.st_ino != application.st_ino) {
        char named[4096];
        const ssize_t n = ::readlinkat(proc_dir, "exe", named, sizeof named);
        return base::err(
            fmt::format("pid {} 的程序 {} 不是 {}", pid,
                        std::string_view(named, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                        policy.application.string()));
    }
    // What it is and what it loaded before its threads (base/peer_check.hpp), whose reading costs the more
    // the more it runs: a process that maps code of its own is refused at once, however many threads it
    // keeps busy.
    if (const auto refused = base::refused_at_a_glance(proc_dir, pid, policy.namespaces))
        return base::err(refused->why);
    if (const auto refused = base::refused_for_its_code(proc_dir, pid, running))
        return base::err(refused->why);
    // Traced, or open to its user (a tracer from before its exec may have turned its own call that closes it
    // into one that opens it): any process of that user may then make it send what it likes.
    if (const auto steerable = base::steerable_by_its_user(proc_dir, pid, deadline))
        return base::err(*steerable);
    if (auto signed_ok =
            base::detached_signature_check_cached_fd(exe.get(), policy.application, policy.trusted_keys);
        !signed_ok)
        return base::err(fmt::format("{}：{}", policy.application.string(), signed_ok.error()));
    // The same process still: it did not end while it was looked at.
    if (!base::read_proc_file(proc_dir, "status", 64 * 1024))
        return base::err(fmt::format("pid {} 已结束", pid));
    return {};
}

}  // namespace tolm::tun::helper
