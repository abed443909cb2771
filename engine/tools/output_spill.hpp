// Bounded capture of command output: the first bytes and the most recent bytes stay in memory, and once
// anything has to be dropped from the middle the complete output is written to a spill file instead (the
// head, then every byte evicted from the tail, then the tail when the caller finishes the spill). Spilling
// never fails a tool call: disk problems are logged at debug level and only cost the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guard.hpp"
#include "base/result.hpp"

namespace ostrel::tools {

// What the shell tools keep in memory per command.
inline constexpr std::size_t kShellHeadLimit = 65536;
inline constexpr std::size_t kShellTailLimit = 1048576;

// A spill file being written: created exclusively (mode 0600, directories 0700), written through an 8 KiB
// buffer. Dropping it flushes what is buffered (errors ignored) and closes it; the file stays.
class SpillFile {
  public:
    static tolm::base::Result<SpillFile, std::string> create(const std::filesystem::path& path);

    SpillFile(SpillFile&&) noexcept = default;
    SpillFile& operator=(SpillFile&&) noexcept = default;
    ~SpillFile();

    tolm::base::Result<void, std::string> write(std::string_view bytes);
    tolm::base::Result<void, std::string> flush();
    const std::filesystem::path& path() const { return path_; }

  private:
    SpillFile(std::filesystem::path path, tolm::base::UniqueFd fd);
    std::filesystem::path path_;
    tolm::base::UniqueFd fd_;
    std::string buffer_;
};

// The end of a capture. Complete: `head` is the whole output. Truncated: `head`, the kept `tail`, the spill
// file when one is being written, and how many bytes were dropped between them.
struct Captured {
    bool truncated = false;
    std::string head;
    std::string tail;
    std::optional<SpillFile> spill;
    std::uint64_t omitted = 0;
};

class OutputAccumulator {
  public:
    OutputAccumulator(std::size_t head_limit, std::size_t tail_limit,
                      std::optional<std::filesystem::path> spill_path);

    void push(std::string_view bytes);
    // Hands over what was captured and leaves the accumulator empty.
    Captured finish();

  private:
    void evict(std::string_view bytes);
    void start_spill();
    void spill(std::string_view bytes);

    std::size_t head_limit_;
    std::size_t tail_limit_;
    std::string head_;
    // The tail as a ring of `tail_limit_` bytes: `tail_size_` bytes from `tail_start_` on, wrapping.
    std::vector<char> ring_;
    std::size_t tail_start_ = 0;
    std::size_t tail_size_ = 0;
    std::optional<std::filesystem::path> spill_path_;
    std::optional<SpillFile> spill_;
    std::uint64_t omitted_ = 0;
};

// Writes `bytes` to a new spill file at `path`; its path, or nothing when that failed.
std::optional<std::filesystem::path> spill_bytes(const std::filesystem::path& path, std::string_view bytes);
// Completes a spill with the tail and closes it; its path, or nothing without a file or when writing failed.
std::optional<std::filesystem::path> finish_spill(std::optional<SpillFile> spill, std::string_view bytes);
// `text` + "\n\n" + label + ": " + path with a path; the text unchanged without one.
std::string with_output_trailer(std::string text, const std::optional<std::filesystem::path>& path,
                                std::string_view label);

namespace detail {
// The week-old files of the spill directory are swept once per process; tests start over.
void reset_spill_sweep();
}  // namespace detail

}  // namespace ostrel::tools
