// Test double of base::FileCalls: passes every call to the real system but fails the chosen one (its n-th
// time) with the chosen error, and counts the calls. Put it in place with base::ScopedFileCalls.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/fs.hpp"

namespace tolm::base {

class FailingFileCalls final : public FileCalls {
  public:
    enum class Call : std::size_t {
        open,
        read,
        write,
        fsync,
        fchmod,
        close,
        rename,
        unlink,
        openat,
        renameat,
        unlinkat,
        mkdirat,
        fstat,
        fstatat,
        count_
    };

    // Fails the `nth` (from 1) call of kind `which` with `code`; the calls before and after it go through.
    FailingFileCalls(Call which, std::error_code code, int nth = 1) : which_(which), code_(code), nth_(nth) {}
    // Fails nothing; only counts (and, with short writes, writes at most one byte per call).
    FailingFileCalls() : which_(Call::count_), nth_(0) {}

    // Makes each write accept one byte at most, as a pipe or a full disk may.
    void short_writes() { short_writes_ = true; }
    int count(Call c) const { return counts_[static_cast<std::size_t>(c)]; }

    Result<int, std::error_code> open(const std::filesystem::path& p, int flags, unsigned mode) override {
        if (fails(Call::open))
            return err(code_);
        return real().open(p, flags, mode);
    }
    Result<std::size_t, std::error_code> read(int fd, char* buf, std::size_t len) override {
        if (fails(Call::read))
            return err(code_);
        auto got = real().read(fd, buf, len);
        if (got && after_read)
            after_read(*got);
        return got;
    }
    // Told the size of every successful read.
    std::function<void(std::size_t)> after_read;
    Result<std::size_t, std::error_code> write(int fd, const char* buf, std::size_t len) override {
        if (fails(Call::write))
            return err(code_);
        return real().write(fd, buf, short_writes_ && len > 1 ? 1 : len);
    }
    std::error_code fsync(int fd) override { return fails(Call::fsync) ? code_ : real().fsync(fd); }
    std::error_code fchmod(int fd, unsigned mode) override {
        return fails(Call::fchmod) ? code_ : real().fchmod(fd, mode);
    }
    // A failed close still releases the descriptor, as the system's does.
    std::error_code close(int fd) override {
        const bool fail = fails(Call::close);
        const auto ec = real().close(fd);
        return fail ? code_ : ec;
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        return fails(Call::rename) ? code_ : real().rename(from, to);
    }
    std::error_code unlink(const std::filesystem::path& p) override {
        return fails(Call::unlink) ? code_ : real().unlink(p);
    }
    Result<int, std::error_code> openat(int dir_fd, const std::filesystem::path& name, int flags,
                                        unsigned mode) override {
        if (fails(Call::openat))
            return err(code_);
        return real().openat(dir_fd, name, flags, mode);
    }
    std::error_code renameat(int from_dir, const std::filesystem::path& from, int to_dir,
                             const std::filesystem::path& to) override {
        if (fails(Call::renameat))
            return code_;
        const auto ec = real().renameat(from_dir, from, to_dir, to);
        if (!ec && after_renameat)
            after_renameat();
        return ec;
    }
    // Told of every successful renameat (a file put in place).
    std::function<void()> after_renameat;
    std::error_code unlinkat(int dir_fd, const std::filesystem::path& name) override {
        return fails(Call::unlinkat) ? code_ : real().unlinkat(dir_fd, name);
    }
    std::error_code mkdirat(int dir_fd, const std::filesystem::path& name, unsigned mode) override {
        return fails(Call::mkdirat) ? code_ : real().mkdirat(dir_fd, name, mode);
    }
    Result<FileStat, std::error_code> fstat(int fd) override {
        if (fails(Call::fstat))
            return err(code_);
        return real().fstat(fd);
    }
    Result<FileStat, std::error_code> fstatat(int dir_fd, const std::filesystem::path& name,
                                              bool follow_links) override {
        if (fails(Call::fstatat))
            return err(code_);
        return real().fstatat(dir_fd, name, follow_links);
    }

  private:
    static FileCalls& real() { return real_file_calls(); }
    bool fails(Call c) {
        const int n = ++counts_[static_cast<std::size_t>(c)];
        return c == which_ && n == nth_;
    }

    Call which_;
    std::error_code code_;
    int nth_;
    bool short_writes_ = false;
    std::array<int, static_cast<std::size_t>(Call::count_)> counts_{};
};

}  // namespace tolm::base
