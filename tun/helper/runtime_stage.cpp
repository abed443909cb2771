#include "tun/helper/runtime_stage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "base/detached_signature.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "tun/helper/trust.hpp"
#include "tun/identity/identity.hpp"

namespace tolm::tun::helper {
namespace {

using nlohmann::json;

ProtocolError missing(std::string message) {
    return protocol_error(kRuntimeMissing, std::move(message));
}

std::string temp_name(std::string_view stem) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return fmt::format(".{}.tmp.{:016x}", stem, random());
}

// The seal's fields, read from the file's own metadata (links not followed).
base::Result<json, std::string> identity_of(const fs::path& executable, const std::string& digest) {
    struct stat st {};
    if (::lstat(executable.c_str(), &st) != 0)
        return base::err(std::string(std::strerror(errno)));
    const __int128 mtime_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return json{
        {"digest", digest},
        {"size", static_cast<std::uint64_t>(st.st_size)},
        {"dev", static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(st.st_dev)))},
        {"ino", static_cast<std::uint64_t>(st.st_ino)},
        {"mtime_ns", static_cast<std::int64_t>(mtime_ns)}};
}

// Writes `bytes` to a fresh temporary name in `dir` and renames it to `target`.
base::Result<void, std::string> write_then_rename(const fs::path& dir, const fs::path& target,
                                                  std::string_view stem, std::string_view bytes) {
    const fs::path temp = dir / temp_name(stem);
    if (auto w = write_private(temp, bytes); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temp.c_str());
        return base::err(why);
    }
    return {};
}

}  // namespace

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes)
        out += fmt::format("{:02x}", b);
    return out;
}

base::Result<void, std::string> write_private(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return base::err(ec.message());
    }
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return base::err(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::err(std::string(std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0)
        return base::err(std::string(std::strerror(errno)));
    if (::close(fd.release()) != 0)
        return base::err(std::string(std::strerror(errno)));
    return {};
}

base::Result<void, ProtocolError> verify_staged_runtime_file(const fs::path& executable,
                                                             const std::string& digest) {
    if (auto ok = verify_file(executable, 0, 0755, digest); !ok)
        return base::err(missing(fmt::format("运行时校验未通过：{}", ok.error().display())));
    return {};
}

base::Result<void, ProtocolError> verify_staged_runtime_seal(const fs::path& executable,
                                                             const std::string& digest) {
    if (auto ok = verify_file(executable, 0, 0755, std::nullopt); !ok)
        return base::err(missing(fmt::format("运行时校验未通过：{}", ok.error().display())));
    if (!executable.has_parent_path())
        return base::err(missing("运行时路径没有父目录"));
    const fs::path seal = executable.parent_path() / ".seal";
    if (auto ok = verify_file(seal, 0, 0600, std::nullopt); !ok)
        return base::err(missing(fmt::format("运行时封条不可信：{}", ok.error().display())));
    auto text = base::read_file(seal);
    if (!text)
        return base::err(missing(fmt::format("读取运行时封条失败：{}", text.error().message())));
    json parsed = json::parse(*text, nullptr, false);
    const auto is_u64 = [&](const char* k) { return parsed.contains(k) && parsed[k].is_number_unsigned(); };
    if (!parsed.is_object() || !parsed.contains("digest") || !parsed["digest"].is_string() ||
        !is_u64("size") || !is_u64("dev") || !is_u64("ino") || !parsed.contains("mtime_ns") ||
        !parsed["mtime_ns"].is_number_integer())
        return base::err(missing("运行时封条损坏：字段缺失或类型不对"));
    auto now = identity_of(executable, digest);
    if (!now)
        return base::err(missing(fmt::format("读取运行时信息失败：{}", now.error())));
    if (parsed["digest"] != (*now)["digest"] || parsed["size"] != (*now)["size"] ||
        parsed["dev"] != (*now)["dev"] || parsed["ino"] != (*now)["ino"] ||
        parsed["mtime_ns"].get<std::int64_t>() != (*now)["mtime_ns"].get<std::int64_t>())
        return base::err(missing("运行时与封条不一致"));
    return {};
}

void Supervisor::seal_staged(const fs::path& dir, const fs::path& executable, const std::string& digest) {
    auto seal = identity_of(executable, digest);
    if (!seal) {
        note(fmt::format("[warn] 写入运行时封条失败（下次连接会重新全量校验）：{}", seal.error()));
        return;
    }
    if (auto w = write_then_rename(dir, dir / ".seal", "seal", seal->dump()); !w)
        note(fmt::format("[warn] 写入运行时封条失败（下次连接会重新全量校验）：{}", w.error()));
}

void prune_staged_runtimes(const fs::path& runtime_dir, const std::string& keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(runtime_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name == keep || !is_full_sha256(name) || !entry.is_directory(ec) || entry.is_symlink(ec))
            continue;
        fs::remove_all(entry.path(), ec);
    }
}

base::Result<fs::path, ProtocolError> Supervisor::resolve_runtime() {
    std::lock_guard staging(runtime_stage_lock);
    std::optional<Prewarmed> cached;
    {
        std::lock_guard lock(prewarmed_lock);
        cached = prewarmed;
    }
    if (cached) {
        if (verify_staged_runtime_seal(cached->path, cached->digest))
            return cached->path;
        note(
            fmt::format("[warn] 预热缓存失效（staged 可能被删或被换），重新校验：{}", cached->path.string()));
        std::lock_guard lock(prewarmed_lock);
        prewarmed.reset();
    }
    auto exe = own_executable();
    if (!exe || !exe->has_parent_path() || !exe->parent_path().has_parent_path())
        return base::err(missing("安装包里没有运行时，TUN 无法启动"));
    const fs::path bundled = exe->parent_path().parent_path() / "Resources" / "runtime" / "sing-box";
    std::error_code ec;
    if (!fs::is_regular_file(bundled, ec))
        return base::err(missing("安装包里没有运行时，TUN 无法启动"));

    auto clock = Clock::now();
    if (auto trusted = ensure_bundle_trusted([this](std::string_view line) { note(line); }); !trusted)
        return base::err(trusted.error());
    note(fmt::format("[runtime] bundle_verify={}ms", elapsed_ms(clock)));

    clock = Clock::now();
    std::string content;
    {
        const auto read_failed = [](const std::string& inner) {
            return base::err(missing(fmt::format("读取安装包内的运行时失败：{}", inner)));
        };
        base::UniqueFd fd(::open(bundled.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd)
            return read_failed(std::strerror(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return read_failed(std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            return read_failed("不是普通文件");
        if (static_cast<std::uint64_t>(st.st_size) > kMaxRuntimeBytes)
            return read_failed(fmt::format("文件过大：{} 字节", st.st_size));
        content.reserve(static_cast<std::size_t>(st.st_size));
        char buf[65536];
        while (true) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return read_failed(std::strerror(errno));
            }
            if (n == 0)
                break;
            content.append(buf, static_cast<std::size_t>(n));
            if (content.size() > kMaxRuntimeBytes)
                return read_failed("文件在读取过程中超过了上限");
        }
    }
    note(fmt::format("[runtime] read={}ms bytes={}", elapsed_ms(clock), content.size()));

    clock = Clock::now();
    const std::string digest = base::sha256_hex(content);
    note(fmt::format("[runtime] sha256={}ms digest={}", elapsed_ms(clock), digest.substr(0, 12)));
    if (auto pin = identity::runtime_sha256(); pin && *pin != digest)
        note(fmt::format("[warn] 包内运行时哈希与构建期不一致（包内 {} / 构建期 {}）", digest.substr(0, 12),
                         pin->substr(0, 12)));

    const fs::path dir = trust_root / "runtime" / digest;
    const fs::path executable = dir / "sing-box";
    bool ready = false;
    if (fs::exists(executable, ec)) {
        clock = Clock::now();
        const bool sealed = bool(verify_staged_runtime_seal(executable, digest));
        note(fmt::format("[runtime] seal_verify={}ms sealed={}", elapsed_ms(clock), sealed));
        if (sealed) {
            ready = true;
        } else {
            clock = Clock::now();
            const bool reused =
                bool(verify_file(executable, 0, 0755, digest)) &&
                bool(static_requirement_check(executable, false, requirement_text("sing-box"), 1));
            note(fmt::format("[runtime] reuse_verify={}ms reused={}", elapsed_ms(clock), reused));
            if (reused) {
                seal_staged(dir, executable, digest);
                ready = true;
            } else {
                fs::remove_all(dir, ec);
            }
        }
    }
    if (!ready) {
        clock = Clock::now();
        fs::create_directories(dir, ec);
        if (ec)
            return base::err(missing(ec.message()));
        ::chmod(dir.c_str(), 0700);
        if (auto w = write_then_rename(dir, executable, "sing-box", content); !w)
            return base::err(missing(w.error()));
        // The signature travels with the copy: it is what the copy is checked against.
        auto signature = base::read_file(base::detached_signature_path(bundled));
        if (signature) {
            if (auto w = write_then_rename(dir, base::detached_signature_path(executable), "sing-box-sig",
                                           *signature);
                !w)
                return base::err(missing(w.error()));
        }
        note(fmt::format("[runtime] write={}ms", elapsed_ms(clock)));
        clock = Clock::now();
        if (auto ok = static_requirement_check(executable, false, requirement_text("sing-box"), 1); !ok) {
            fs::remove_all(dir, ec);
            return base::err(missing(fmt::format("运行时签名校验未通过：{}", ok.error())));
        }
        note(fmt::format("[runtime] code_sign={}ms", elapsed_ms(clock)));
        clock = Clock::now();
        if (auto ok = set_mode(executable); !ok) {
            fs::remove_all(dir, ec);
            return base::err(ok.error());
        }
        if (auto ok = verify_staged_runtime_file(executable, digest); !ok) {
            fs::remove_all(dir, ec);
            return base::err(ok.error());
        }
        note(fmt::format("[runtime] staged_verify={}ms", elapsed_ms(clock)));
        seal_staged(dir, executable, digest);
    }
    const std::string name = executable.parent_path().filename().string();
    if (is_full_sha256(name)) {
        std::lock_guard lock(prewarmed_lock);
        prewarmed = Prewarmed{executable, name};
    }
    return executable;
}

}  // namespace tolm::tun::helper
