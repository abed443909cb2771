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
    const auto first = chunk.find('\n');
    if (first == std::string_view::npos)
        return hold(chunk);
    chunk_.assign(chunk);
    cut(first, lines);
}

void SseByteDecoder::push(std::string&& chunk, std::vector<std::string_view>& lines) {
    if (too_long_)
        return;
    const auto first = chunk.find('\n');
    if (first == std::string::npos)
        return hold(chunk);
    chunk_ = std::move(chunk);
    cut(first, lines);
}

void SseByteDecoder::hold(std::string_view chunk) {
    if (chunk.size() > kMaxLineBytes - buffer_.size())
        return overflow();
    buffer_.append(chunk);
}

void SseByteDecoder::cut(std::size_t first, std::vector<std::string_view>& lines) {
    std::string_view chunk(chunk_);
    // The line the buffer holds ends in this chunk; it was unfinished until now, so the cap holds for it too.
    if (!buffer_.empty() && first > kMaxLineBytes - buffer_.size())
        return overflow();
    const auto last = chunk.rfind('\n');
    if (chunk.size() - last - 1 > kMaxLineBytes)
        return overflow();
    std::string_view rest = chunk.substr(0, last + 1);
    if (!buffer_.empty()) {
        // The held bytes start the first line; swapping keeps both buffers' capacity.
        head_.swap(buffer_);
        head_.append(chunk.substr(0, first));
        if (!utf8::is_valid(head_))
            head_ = utf8::lossy(head_);
        lines.push_back(head_);
        rest.remove_prefix(first + 1);
    }
    buffer_.assign(chunk.substr(last + 1));

    if (!utf8::is_valid(rest)) {
        repaired_ = utf8::lossy(rest);
        rest = repaired_;
    }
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
    if (!take_line(line))
        return std::nullopt;
    return SseFrame{data_, has_event_ ? std::optional<std::string>(event_) : std::nullopt};
}

bool SseLineParser::take_line(std::string_view line) {
    if (completed_) {
        data_.clear();
        event_.clear();
        has_event_ = false;
        completed_ = false;
    }
    if (line.empty()) {
        completed_ = !data_.empty() || has_event_;
        return completed_;
    }
    if (line.size() < 5)
        return false;
    if (line.size() >= 6 && line.starts_with("event:")) {
        event_.assign(utf8::trim(line.substr(6)));
        has_event_ = true;
        return false;
    }
    if (line.starts_with("data:")) {
        if (!data_.empty())
            data_.push_back('\n');
        data_.append(utf8::trim(line.substr(5)));
    }
    return false;
}

}  // namespace ostrel::api
