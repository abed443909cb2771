#include "engine/tools/output_spill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/log.hpp"
#include "engine/core/base_names.hpp"

namespace ostrel::tools {

namespace {

constexpr const char* kOutputSpillLog = "ostrel_tools::output_spill";
constexpr std::size_t kWriteBuffer = 8192;
constexpr std::chrono::seconds kSweepAge{604800};

std::atomic<bool> g_swept{false};

std::string errno_text() {
    return std::strerror(errno);
}

// mkdir -p with mode 0700 for what it creates.
tolm::base::Result<void, std::string> make_dirs(const fs::path& dir) {
    if (dir.empty())
        return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return err(dir.string() + ": " + std::strerror(ENOTDIR));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = make_dirs(dir.parent_path()); !r)
            return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err(dir.string() + ": " + errno_text());
    return {};
}

// Removes the regular files of `dir` last modified more than a week ago (whole seconds).
void sweep(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    for (const auto& entry : it) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::chrono::seconds modified(st.st_mtim.tv_sec);
        if (modified <= now && now - modified > kSweepAge)
            ::unlink(entry.path().c_str());
    }
}

}  // namespace

void detail::reset_spill_sweep() {
    g_swept = false;
}

// ---------------------------------------------------------------------------------------------------------

SpillFile::SpillFile(fs::path path, tolm::base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {
    buffer_.reserve(kWriteBuffer);
}

SpillFile::~SpillFile() {
    if (fd_)
        (void)flush();
}

tolm::base::Result<SpillFile, std::string> SpillFile::create(const fs::path& path) {
    if (path.has_parent_path()) {
        if (auto r = make_dirs(path.parent_path()); !r)
            return err(r.error());
        if (!g_swept.exchange(true))
            sweep(path.parent_path());
    }
    tolm::base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd)
        return err(errno_text());
    return SpillFile(path, std::move(fd));
}

tolm::base::Result<void, std::string> SpillFile::write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= kWriteBuffer) {
        buffer_.append(bytes);
        return {};
    }
    if (auto r = flush(); !r)
        return r;
    if (bytes.size() < kWriteBuffer) {
        buffer_.append(bytes);
        return {};
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return err(errno_text());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

tolm::base::Result<void, std::string> SpillFile::flush() {
    std::string_view pending = buffer_;
    while (!pending.empty()) {
        const ssize_t n = ::write(fd_.get(), pending.data(), pending.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            buffer_.clear();
            return err(errno_text());
        }
        pending.remove_prefix(static_cast<std::size_t>(n));
    }
    buffer_.clear();
    return {};
}

// ---------------------------------------------------------------------------------------------------------

OutputAccumulator::OutputAccumulator(std::size_t head_limit, std::size_t tail_limit,
                                     std::optional<fs::path> spill_path)
    : head_limit_(head_limit),
      tail_limit_(tail_limit),
      ring_(tail_limit),
      spill_path_(std::move(spill_path)) {}

void OutputAccumulator::push(std::string_view bytes) {
    if (head_.size() < head_limit_) {
        const std::size_t room = head_limit_ - head_.size();
        const std::size_t take = std::min(room, bytes.size());
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
    }
    if (bytes.empty())
        return;
    if (tail_limit_ == 0) {
        start_spill();
        evict(bytes);
        return;
    }
    if (tail_size_ + bytes.size() > tail_limit_) {
        std::size_t excess = tail_size_ + bytes.size() - tail_limit_;
        start_spill();
        // The oldest bytes of the ring go first, in order (the ring may hand them over in two pieces)...
        const std::size_t from_ring = std::min(excess, tail_size_);
        if (from_ring > 0) {
            const std::size_t first = std::min(from_ring, tail_limit_ - tail_start_);
            evict(std::string_view(ring_.data() + tail_start_, first));
            if (from_ring > first)
                evict(std::string_view(ring_.data(), from_ring - first));
            tail_start_ = (tail_start_ + from_ring) % tail_limit_;
            tail_size_ -= from_ring;
            excess -= from_ring;
        }
        // ...then, when the input alone is longer than the tail, its own oldest bytes.
        if (excess > 0) {
            evict(bytes.substr(0, excess));
            bytes.remove_prefix(excess);
        }
    }
    // Append what is left at the ring's end.
    while (!bytes.empty()) {
        const std::size_t end = (tail_start_ + tail_size_) % tail_limit_;
        const std::size_t chunk = std::min(bytes.size(), tail_limit_ - end);
        std::memcpy(ring_.data() + end, bytes.data(), chunk);
        tail_size_ += chunk;
        bytes.remove_prefix(chunk);
    }
}

void OutputAccumulator::evict(std::string_view bytes) {
    spill(bytes);
    omitted_ += bytes.size();
}

void OutputAccumulator::start_spill() {
    if (!spill_path_)
        return;
    const fs::path path = std::move(*spill_path_);
    spill_path_.reset();
    auto file = SpillFile::create(path);
    if (!file) {
        tolm::base::log::debug(kOutputSpillLog, "spill file unavailable path={} error={}", path.string(),
                               file.error());
        return;
    }
    if (auto r = file->write(head_); !r) {
        tolm::base::log::debug(kOutputSpillLog, "spill file unavailable path={} error={}", path.string(),
                               r.error());
        return;
    }
    spill_ = std::move(*file);
}

void OutputAccumulator::spill(std::string_view bytes) {
    if (!spill_)
        return;
    if (auto r = spill_->write(bytes); !r) {
        tolm::base::log::debug(kOutputSpillLog, "spill write failed path={} error={}",
                               spill_->path().string(), r.error());
        spill_.reset();
    }
}

Captured OutputAccumulator::finish() {
    Captured out;
    std::string tail;
    tail.reserve(tail_size_);
    const std::size_t first = std::min(tail_size_, tail_limit_ - tail_start_);
    tail.append(ring_.data() + tail_start_, first);
    tail.append(ring_.data(), tail_size_ - first);
    if (omitted_ == 0) {
        out.head = std::move(head_);
        out.head.append(tail);
    } else {
        out.truncated = true;
        out.head = std::move(head_);
        out.tail = std::move(tail);
        out.spill = std::move(spill_);
        out.omitted = omitted_;
    }
    head_.clear();
    spill_.reset();
    tail_start_ = tail_size_ = 0;
    omitted_ = 0;
    return out;
}

std::optional<fs::path> finish_spill(std::optional<SpillFile> spill, std::string_view bytes) {
    if (!spill)
        return std::nullopt;
    auto written = spill->write(bytes);
    if (written)
        written = spill->flush();
    if (!written) {
        tolm::base::log::debug(kOutputSpillLog, "spill write failed path={} error={}", spill->path().string(),
                               written.error());
        return std::nullopt;
    }
    return spill->path();
}

std::optional<fs::path> spill_bytes(const fs::path& path, std::string_view bytes) {
    auto file = SpillFile::create(path);
    if (!file) {
        tolm::base::log::debug(kOutputSpillLog, "spill file unavailable path={} error={}", path.string(),
                               file.error());
        return std::nullopt;
    }
    return finish_spill(std::move(*file), bytes);
}

std::string with_output_trailer(std::string text, const std::optional<fs::path>& path,
                                std::string_view label) {
    if (!path)
        return text;
    text.append("\n\n");
    text.append(label);
    text.append(": ");
    text.append(path->string());
    return text;
}

}  // namespace ostrel::tools
