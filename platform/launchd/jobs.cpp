/*
 * A program's path is first traced back to its bundle and checked, directories before file and
 * file before signature; a bundle's property list is read separately and turned into a Plist with
 * defaults for what is optional. JobStore keeps the registrations in memory and is filled by load.
 * Its changes reach the disk only through save, so a caller that adds, removes or edits a job must
 * save afterwards. Lookups hand out pointers into the store's vector, which hold only until jobs
 * are added, removed or loaded again.
 */
#include "platform/launchd/jobs.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"

namespace tolm::launchd {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every directory from the applications folder down to `leaf` must be root's and writable by no one else.
base::Result<void, std::string> root_owned_chain(const fs::path& applications, const fs::path& leaf) {
    const fs::path base = applications.lexically_normal();
    fs::path walk;
    bool inside = false;
    // Paths are compared by whole components, so /optional does not count as /opt. For the folder
    // /opt and the leaf /opt/X.app/Contents/MacOS, the directories checked are /opt, /opt/X.app,
    // Contents and MacOS, but not the root above them.
    for (const auto& part : leaf.lexically_normal()) {
        walk /= part;
        if (!inside && walk == base)
            inside = true;
        if (!inside)
            continue;
        struct stat st {};
        // lstat, so that a symbolic link anywhere on the checked part is refused as no directory
        // instead of leading out of the tree.
        if (::lstat(walk.c_str(), &st) != 0)
            return base::err(fmt::format("{} 不存在", walk.string()));
        if (!S_ISDIR(st.st_mode))
            return base::err(fmt::format("{} 不是目录", walk.string()));
        if (st.st_uid != 0 || (st.st_mode & 022) != 0)
            return base::err(fmt::format("{} 不是只有 root 能改的目录", walk.string()));
    }
    // The folder was never met on the way down, so no directory has been checked at all; without
    // this, such a leaf would pass.
    if (!inside)
        return base::err(fmt::format("{} 不在 {} 下", leaf.string(), applications.string()));
    return {};
}

}  // namespace

fs::path plist_path(const fs::path& bundle, JobKind kind, const std::string& plist_name) {
    return bundle / "Contents" / "Library" / (kind == JobKind::Daemon ? "LaunchDaemons" : "LaunchAgents") /
           plist_name;
}

// A missing label or an unusable BundleProgram fails the whole list. Other entries of the wrong
// type are passed over and leave their defaults.
base::Result<Plist, std::string> read_plist(const fs::path& path) {
    auto text = base::read_file(path);
    if (!text)
        return base::err(fmt::format("读不到 {}：{}", path.string(), text.error().message()));
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("Label") || !j["Label"].is_string())
        return base::err(fmt::format("{} 不是有效的属性列表", path.string()));
    Plist p;
    p.label = j["Label"].get<std::string>();
    if (auto it = j.find("BundleProgram"); it != j.end() && it->is_string())
        p.bundle_program = it->get<std::string>();
    if (auto it = j.find("MachServices"); it != j.end() && it->is_object())
        for (auto s = it->begin(); s != it->end(); ++s)
            p.mach_services.push_back(s.key());
    if (auto it = j.find("EnvironmentVariables"); it != j.end() && it->is_object())
        for (auto e = it->begin(); e != it->end(); ++e)
            if (e->is_string())
                p.environment[e.key()] = e->get<std::string>();
    if (auto it = j.find("KeepAlive"); it != j.end()) {
        if (it->is_boolean() && it->get<bool>()) {
            p.keep_alive = KeepAlive::Always;
        } else if (it->is_object()) {
            // Only an explicit false asks for a restart after failure; {"SuccessfulExit": true},
            // or an object without that key, leaves KeepAlive::Never.
            const auto successful = it->find("SuccessfulExit");
            if (successful != it->end() && successful->is_boolean() && !successful->get<bool>())
                p.keep_alive = KeepAlive::AfterFailure;
        }
    }
    // The program must stay below the bundle: joining an absolute path to the bundle would replace
    // it, and ".." could climb out. The search is for the bare text, so a name such as "a..b" is
    // refused too. A missing BundleProgram is caught here as the empty string.
    if (p.bundle_program.empty() || fs::path(p.bundle_program).is_absolute() ||
        p.bundle_program.find("..") != std::string::npos)
        return base::err(fmt::format("{} 的 BundleProgram 无效", path.string()));
    return p;
}

std::optional<uid_t> Job::uid() const {
    if (domain.rfind("gui/", 0) != 0)
        return std::nullopt;
    // "gui/1001" gives 1001. With no number after the slash, std::stoul throws, and the job counts
    // as having no user.
    try {
        return static_cast<uid_t>(std::stoul(domain.substr(4)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

base::Result<fs::path, std::string> trusted_bundle_of(const fs::path& program, const TrustPolicy& policy) {
    // For /opt/X.app/Contents/MacOS/tool the three steps up give MacOS, Contents and X.app, whose
    // names are checked before the disk is touched.
    const fs::path macos = program.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
        return base::err(fmt::format("{} 不在应用程序包里", program.string()));
    if (auto chain = root_owned_chain(policy.applications, macos); !chain)
        return base::err(chain.error());
    struct stat st {};
    // The chain ended at the MacOS directory, so the program file needs its own check; lstat again
    // refuses a link.
    if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 022) != 0)
        return base::err(fmt::format("{} 不是 root 的程序", program.string()));
    if (auto signed_ok = base::detached_signature_check_cached(program, policy.trusted_keys); !signed_ok)
        return base::err(fmt::format("{}：{}", program.string(), signed_ok.error()));
    return bundle;
}

JobStore::JobStore(fs::path state_file) : state_file_(std::move(state_file)) {}

base::Result<void, std::string> JobStore::load() {
    // Cleared first, so a load that fails leaves an empty store rather than the former jobs.
    jobs_.clear();
    auto text = base::read_file(state_file_);
    if (!text)
        return text.error() == std::errc::no_such_file_or_directory
                   ? base::Result<void, std::string>{}
                   : base::err(fmt::format("读不到 {}：{}", state_file_.string(), text.error().message()));
    json j = json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("jobs") || !j["jobs"].is_array())
        return base::err(fmt::format("{} 已损坏", state_file_.string()));
    for (const auto& e : j["jobs"]) {
        Job job;
        job.label = e.value("label", "");
        job.domain = e.value("domain", "");
        job.bundle = e.value("bundle", "");
        job.plist_name = e.value("plist", "");
        // A record without this field counts as not approved, so a daemon never gains approval
        // from an incomplete entry.
        job.approved = e.value("approved", false);
        if (!job.label.empty() && !job.domain.empty())
            jobs_.push_back(std::move(job));
    }
    return {};
}

base::Result<void, std::string> JobStore::save() const {
    json jobs = json::array();
    for (const auto& job : jobs_)
        jobs.push_back({{"label", job.label},
                        {"domain", job.domain},
                        {"bundle", job.bundle.string()},
                        {"plist", job.plist_name},
                        {"approved", job.approved}});
    // The state directory may not exist before the first save, and the file cannot be written
    // without it.
    if (auto dir = base::ensure_private_dir(state_file_.parent_path()); !dir)
        return base::err(
            fmt::format("创建 {} 失败：{}", state_file_.parent_path().string(), dir.error().message()));
    if (auto written = base::write_file_atomic(state_file_, json{{"jobs", jobs}}.dump(2)); !written)
        return base::err(base::io_error_text(written.error()));
    return {};
}

Job* JobStore::find(const std::string& domain, const std::string& label) {
    for (auto& job : jobs_)
        if (job.domain == domain && job.label == label)
            return &job;
    return nullptr;
}

// Finds a registration without its label, which would have to be read from the property list.
Job* JobStore::find_by_plist(const std::string& domain, const fs::path& bundle,
                             const std::string& plist_name) {
    for (auto& job : jobs_)
        if (job.domain == domain && job.bundle == bundle && job.plist_name == plist_name)
            return &job;
    return nullptr;
}

Job& JobStore::add(Job job) {
    // Keeps one job for each domain and label. The new record replaces the old one whole, its
    // approval included, so a caller that wants to keep the approval must copy it over. The
    // reference returned is good until the vector next changes.
    remove(job.domain, job.label);
    jobs_.push_back(std::move(job));
    return jobs_.back();
}

void JobStore::remove(const std::string& domain, const std::string& label) {
    std::erase_if(jobs_, [&](const Job& j) { return j.domain == domain && j.label == label; });
}

}  // namespace tolm::launchd
