#include "engine/api/stream_parser.hpp"

#include "base/utf8.hpp"

namespace ostrel::api {

namespace utf8 = tolm::base::utf8;

std::vector<std::string> SseByteDecoder::push(std::string_view chunk) {
    std::vector<std::string> lines;
    push(chunk, lines);
    return lines;
}

void SseByteDecoder::push(std::string_view chunk, std::vector<std::string>& lines) {
    // The buffer never holds a line feed between calls, so only the new chunk needs searching.
    const auto last = chunk.rfind('\n');
    if (last == std::string_view::npos) {
        buffer_.append(chunk);
        return;
    }
    std::string complete;
    if (buffer_.empty()) {
        complete.assign(chunk.substr(0, last + 1));
    } else {
        buffer_.append(chunk.substr(0, last + 1));
        complete.swap(buffer_);
    }
    buffer_.assign(chunk.substr(last + 1));

    if (!utf8::is_valid(complete))
        complete = utf8::lossy(complete);
    std::string_view rest(complete);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // The text ends with a line feed, so every piece found here is a whole line.
        lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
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
