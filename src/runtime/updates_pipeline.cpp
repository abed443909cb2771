#include "src/runtime/updates_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "base/guard.hpp"
#include "base/ids.hpp"
#include "src/runtime/fsutil.hpp"

namespace tolm::runtime::updates {

namespace {

// How long one wait for the body may last before the cancel flag is looked at again.
constexpr std::chrono::milliseconds kCancelPoll{250};

UpdateError cancelled() {
    return UpdateError::make(update_code::CANCELLED, "已取消");
}

std::optional<std::uint64_t> declared_length(const base::HttpStream& stream) {
    auto text = stream.header("content-length");
    if (!text)
        return std::nullopt;
    std::uint64_t n = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, n);
    if (ec != std::errc() || p != end)
        return std::nullopt;
    return n;
}

std::string status_text(int status) {
    std::string_view reason = base::http_reason_phrase(status);
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// libcurl reports a body that stopped before its declared length as an error ("transfer closed with N bytes
// remaining to read"); for the download that is a short body, which the length check reports with both
// counts, not a broken connection.
bool is_short_body(const base::HttpError& e) {
    return e.code == base::HttpErrorCode::receive_failed &&
           e.detail.find("transfer closed with") != std::string::npos;
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string new_job_id() {
    return fmt::format("core-{:016x}", base::random_u64());
}

std::optional<fs::path> locate_binary(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "sing-box", ec))
        return dir / "sing-box";
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::nullopt;
        std::error_code type_ec;
        const fs::file_status status = it->symlink_status(type_ec);
        if (type_ec)
            return std::nullopt;
        if (!fs::is_directory(status))
            continue;
        const fs::path candidate = it->path() / "sing-box";
        std::error_code file_ec;
        if (fs::is_regular_file(candidate, file_ec))
            return candidate;
    }
    return std::nullopt;
}

UpdateError write_error(const std::error_code& ec) {
    const bool os_error = ec.category() == std::system_category() || ec.category() == std::generic_category();
    if (os_error && (ec.value() == 28 || ec.value() == 112))
        return UpdateError::make(update_code::DISK_FULL, "磁盘空间不足：" + ec.message());
    return UpdateError::make(update_code::INTERNAL, "写入临时文件失败：" + ec.message());
}

UpdateError internal(const RuntimeError& e) {
    return UpdateError::make(update_code::INTERNAL, e.display());
}

UpdateResult<std::string> download(const DownloadContext& ctx, const std::string& job_id,
                                   const base::Url& url, const fs::path& archive,
                                   const std::atomic<bool>& cancel) {
    base::HttpRequest request;
    request.method = "GET";
    request.url = url.text;
    auto stream = ctx.http.open_stream(request);
    if (!stream) {
        const auto code = stream.error().code;
        const bool unreachable = code == base::HttpErrorCode::timeout ||
                                 code == base::HttpErrorCode::connect_failed ||
                                 code == base::HttpErrorCode::resolve_failed;
        if (unreachable)
            return base::err(UpdateError::make(update_code::NETWORK_UNREACHABLE,
                                               "无法连接更新服务：" + stream.error().message()));
        return base::err(UpdateError::source("请求更新服务失败：" + stream.error().message()));
    }
    if (stream->status() < 200 || stream->status() > 299)
        return base::err(UpdateError::source("下载地址返回 HTTP " + status_text(stream->status())));
    const std::optional<std::uint64_t> total = declared_length(*stream);

    base::UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return base::err(write_error(last_error()));
    auto discard = base::make_scope_guard([&] {
        file.reset();
        std::error_code ignored;
        fs::remove(archive, ignored);
    });

    std::uint64_t received = 0;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
        if (cancel.load())
            return base::err(cancelled());
        auto piece = stream->next_chunk(std::chrono::steady_clock::now() + kCancelPoll);
        if (!piece) {
            if (total && received < *total && is_short_body(piece.error()))
                break;
            return base::err(UpdateError::source("下载中断：" + piece.error().message()));
        }
        if (piece->kind == base::StreamRead::Kind::end)
            break;
        if (piece->kind == base::StreamRead::Kind::deadline || piece->bytes.empty())
            continue;
        const std::uint64_t size = piece->bytes.size();
        received = size > std::numeric_limits<std::uint64_t>::max() - received
                       ? std::numeric_limits<std::uint64_t>::max()
                       : received + size;
        if (total && received > *total)
            return base::err(UpdateError::source("下载内容超过服务端声明的长度，已停止"));
        if (!write_all(file.get(), piece->bytes))
            return base::err(write_error(last_error()));
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress >= ctx.progress_interval) {
            ctx.jobs->emit_progress(job_id, "downloading", received, total);
            last_progress = now;
        }
    }
    if (::fsync(file.get()) != 0)
        return base::err(write_error(last_error()));
    if (::close(file.release()) != 0)
        return base::err(write_error(last_error()));
    if (total && received != *total)
        return base::err(
            UpdateError::source(fmt::format("下载不完整（期望 {} 字节，实际 {}）", *total, received)));
    discard.dismiss();

    ctx.jobs->emit_progress(job_id, "downloading", received, total);
    auto digest = fsutil::sha256_file(archive);
    if (!digest)
        return base::err(
            UpdateError::make(update_code::INTERNAL, "计算下载文件哈希失败：" + digest.error().message()));
    return std::move(digest).value();
}

}  // namespace tolm::runtime::updates
