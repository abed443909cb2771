#include "src/runtime/fsutil.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"

namespace tolm::runtime::fsutil {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::uint64_t random_u64() {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
        // The suffix only has to avoid collisions between concurrent writers; fall back to the OS source.
        std::FILE* f = std::fopen("/dev/urandom", "rb");
        if (f != nullptr) {
            if (std::fread(&v, sizeof v, 1, f) != 1)
                v = static_cast<std::uint64_t>(::getpid());
            std::fclose(f);
        }
    }
    return v;
}

fs::path temp_path_for(const fs::path& target) {
    std::string name = target.filename().string();
    if (name.empty())
        name = "state";
    return target.parent_path() / fmt::format(".{}.tmp-{:016x}", name, random_u64());
}

// Steps shared by both writers: checks the parent, creates it and forms the temporary path.
Result<fs::path, RuntimeError> prepare(const fs::path& target) {
    if (target.empty() || target == target.root_path()) {
        return base::err(RuntimeError::state_file(target.string() + " has no parent"));
    }
    fs::path parent = target.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return base::err(RuntimeError::io_error(parent, ec));
    }
    return temp_path_for(target);
}

Result<void, RuntimeError> write_fd_all(int fd, std::string_view bytes, const fs::path& temp) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::err(RuntimeError::io_error(temp, last_error()));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return base::err(RuntimeError::io_error(temp, last_error()));
    return {};
}

Result<void, RuntimeError> write_impl(const fs::path& target, std::string_view bytes,
                                      bool exclusive_private) {
    auto temp = prepare(target);
    if (!temp)
        return base::err(std::move(temp).error());
    const fs::path& t = *temp;

    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive_private ? O_EXCL : O_TRUNC);
    int fd = ::open(t.c_str(), flags, exclusive_private ? 0600 : 0666);
    if (fd < 0)
        return base::err(RuntimeError::io_error(t, last_error()));

    auto fail = [&](RuntimeError e) -> Result<void, RuntimeError> {
        std::error_code ignored;
        fs::remove(t, ignored);
        return base::err(std::move(e));
    };

    auto written = write_fd_all(fd, bytes, t);
    if (!written) {
        ::close(fd);
        return fail(std::move(written).error());
    }
    if (::close(fd) != 0)
        return fail(RuntimeError::io_error(t, last_error()));

    if (!exclusive_private) {
        struct stat st {};
        if (::stat(t.c_str(), &st) != 0)
            return fail(RuntimeError::io_error(t, last_error()));
        if (::chmod(t.c_str(), 0600) != 0)
            return fail(RuntimeError::io_error(t, last_error()));
    }
    if (::rename(t.c_str(), target.c_str()) != 0)
        return fail(RuntimeError::io_error(target, last_error()));
    return {};
}

template <class J>
Result<void, RuntimeError> write_json_impl(const fs::path& target, const J& value) {
    std::string text;
    try {
        text = value.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return base::err(
            RuntimeError::state_file(fmt::format("serialize {}: {}", target.string(), e.what())));
    }
    return write_atomic(target, text);
}

Result<void, RuntimeError> set_mode(const fs::path& p, mode_t mode) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return base::err(RuntimeError::io_error(p, last_error()));
    if (::chmod(p.c_str(), mode) != 0)
        return base::err(RuntimeError::io_error(p, last_error()));
    return {};
}

}  // namespace

Result<void, RuntimeError> write_atomic(const fs::path& target, std::string_view bytes) {
    return write_impl(target, bytes, false);
}

Result<void, RuntimeError> write_atomic_private(const fs::path& target, std::string_view bytes) {
    return write_impl(target, bytes, true);
}

Result<void, RuntimeError> write_atomic_json(const fs::path& target, const nlohmann::json& value) {
    return write_json_impl(target, value);
}

Result<void, RuntimeError> write_atomic_json(const fs::path& target, const nlohmann::ordered_json& value) {
    return write_json_impl(target, value);
}

Result<std::optional<nlohmann::json>, RuntimeError> read_json(const fs::path& path) {
    auto read = base::read_file(path);
    if (!read) {
        if (read.error() == std::errc::no_such_file_or_directory)
            return std::optional<nlohmann::json>{};
        return base::err(RuntimeError::io_error(path, read.error()));
    }
    // A free-form value: a repeated key keeps its last occurrence; record readers decide about their own.
    base::JsonParseOptions options;
    options.duplicates = base::DuplicateKeys::LastWins;
    auto parsed = base::parse_json(*read, options);
    if (!parsed)
        return base::err(
            RuntimeError::state_file(fmt::format("parse {}: {}", path.string(), parsed.error().to_string())));
    return std::optional<nlohmann::json>{std::move(parsed).value()};
}

Result<void, RuntimeError> ensure_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return base::err(RuntimeError::io_error(dir, ec));
    return {};
}

Result<void, RuntimeError> ensure_private_dir(const fs::path& dir) {
    auto made = ensure_dir(dir);
    if (!made)
        return made;
    return set_mode(dir, 0700);
}

Result<void, RuntimeError> set_private(const fs::path& file) {
    return set_mode(file, 0600);
}

Result<void, RuntimeError> set_executable(const fs::path& file) {
    return set_mode(file, 0755);
}

Result<void, RuntimeError> remove_dir_if_exists(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return base::err(RuntimeError::io_error(dir, ec));
    return {};
}

Result<std::string, std::error_code> sha256_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return base::err(last_error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(262144, 0);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            auto ec = last_error();
            ::close(fd);
            return base::err(ec);
        }
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string hex;
    hex.reserve(64);
    for (unsigned i = 0; i < len; ++i)
        hex += fmt::format("{:02x}", md[i]);
    return hex;
}

}  // namespace tolm::runtime::fsutil
