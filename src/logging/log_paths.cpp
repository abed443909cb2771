#include "src/logging/log_paths.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

namespace tolm::logging {
namespace fs = std::filesystem;

fs::path dated_log_path(const fs::path& dir, std::string_view prefix, const base::CivilDate& date) {
    return dir / fmt::format("{}-{}.log", prefix, base::format_date(date));
}

fs::path rotated_log_path(const fs::path& dir, std::string_view prefix, const base::CivilDate& date,
                          std::uint32_t number) {
    return dir / fmt::format("{}-{}.{}.log", prefix, base::format_date(date), number);
}

std::size_t cleanup_prefixed(const fs::path& dir, std::string_view prefix, std::uint32_t days,
                             const base::CivilDate& today) {
    const std::uint32_t keep = days < 2 ? 1 : days;
    const base::CivilDate cutoff = base::add_days(today, -static_cast<std::int64_t>(keep - 1));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return 0;
    const std::string head = std::string(prefix) + "-";
    constexpr std::string_view kTail = ".log";
    std::size_t deleted = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        if (name.size() < head.size() + 4 || name.compare(0, head.size(), head) != 0 ||
            !std::string_view(name).ends_with(kTail))
            continue;
        const std::string_view stem =
            std::string_view(name).substr(head.size(), name.size() - head.size() - kTail.size());
        const auto date = base::parse_date(stem.substr(0, stem.find('.')));
        if (!date || !(*date < cutoff))
            continue;
        std::error_code rm_ec;
        if (fs::remove(it->path(), rm_ec) && !rm_ec)
            ++deleted;
    }
    return deleted;
}

std::size_t cleanup_prefixed(const fs::path& dir, std::string_view prefix, std::uint32_t days,
                             const base::Clock& clock) {
    return cleanup_prefixed(dir, prefix, days, clock.local_date());
}

std::string short_path(const fs::path& path) {
    // Components as the path's reader sees them: separators collapsed, "." dropped except in front.
    std::vector<std::string> parts;
    for (const auto& part : path) {
        std::string s = part.string();
        if (s.empty() || (s == "." && !parts.empty()))
            continue;
        parts.push_back(std::move(s));
    }
    const std::size_t from = parts.size() > 2 ? parts.size() - 2 : 0;
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        // The root is itself a "/", so joining it with another would print "//name".
        if (!out.empty() && out != "/")
            out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace tolm::logging
