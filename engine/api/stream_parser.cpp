#include "engine/api/stream_parser.hpp"

#include "base/utf8.hpp"

namespace ostrel::api {

namespace utf8 = tolm::base::utf8;

std::vector<std::string> SseByteDecoder::push(std::string_view chunk) {
    std::vector<std::string_view> views;
    push(chunk, views);
    return {views.begin(), views.end()};
}

void SseByteDecoder::push(std::string_view chunk, std::vector<std::string_view>& lines) {
    if (too_long_)
        return;
    // The buffer never holds a line feed between calls, so only the new chunk needs searching.
    const auto last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
        if (chunk.size() > kMaxLineBytes - buffer_.size()) {
            overflow();
            return;
        }
        buffer_.append(chunk);
        return;
    }
    // The line the buffer holds ends in this chunk; it was unfinished until now, so the cap holds for it too.
    if (!buffer_.empty() && chunk.find('\n') > kMaxLineBytes - buffer_.size()) {
        overflow();
        return;
    }
    if (chunk.size() - last - 1 > kMaxLineBytes) {
        overflow();
        return;
    }
    lines_.assign(buffer_);
    lines_.append(chunk.substr(0, last + 1));
    buffer_.assign(chunk.substr(last + 1));

    if (!utf8::is_valid(lines_))
        lines_ = utf8::lossy(lines_);
    std::string_view rest(lines_);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // The text ends with a line feed, so every piece found here is a whole line.
        lines.push_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
}

void SseByteDecoder::overflow() {
    too_long_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
}

std::optional<SseFrame> SseLineParser::feed_line(std::string_view line) {
    if (line.empty()) {
        if (data_.empty() && !event_)
            return std::nullopt;
        SseFrame frame{std::move(data_), std::move(event_)};
        data_.clear();
        event_.reset();
        return frame;
    }
    if (line.size() < 5)
        return std::nullopt;
    if (line.size() >= 6 && line.starts_with("event:")) {
        event_ = std::string(utf8::trim(line.substr(6)));
        return std::nullopt;
    }
    if (line.starts_with("data:")) {
        if (!data_.empty())
            data_.push_back('\n');
        data_.append(utf8::trim(line.substr(5)));
    }
    return std::nullopt;
}

}  // namespace ostrel::api
