#include "engine/tools/shell_state.hpp"

#include <array>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/core/markup.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

// Sessions spread over a few independently locked shards, so that lookups from many calls at once rarely
// wait on each other.
constexpr std::size_t kShards = 16;

struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<SharedShellState>> states;
};

std::array<Shard, kShards>& registry() {
    static std::array<Shard, kShards> shards;
    return shards;
}

}  // namespace

std::shared_ptr<SharedShellState> session_shell_state(const std::string& session_id) {
    auto& shard = registry()[std::hash<std::string>{}(session_id) % kShards];
    std::lock_guard lock(shard.mu);
    auto& slot = shard.states[session_id];
    if (!slot)
        slot = std::make_shared<SharedShellState>();
    return slot;
}

std::string completion_notice(std::string_view tag,
                              const std::vector<std::pair<std::string, std::string>>& attributes,
                              std::string_view body) {
    std::string out = "<";
    out.append(tag);
    for (const auto& [name, value] : attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        for (std::size_t i = 0; i < value.size();) {
            const auto d = utf8::decode_at(value, i);
            const char32_t c = d.scalar;
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
                out += ' ';
            else if (c == U'&')
                out += "&amp;";
            else if (c == U'"')
                out += "&quot;";
            else if (c == U'<')
                out += "&lt;";
            else
                out.append(value, i, d.length);
            i += d.length;
        }
        out += '"';
    }
    out += ">\n";
    out += core::escape_markup(utf8::trim_end(body));
    out += "\n</";
    out.append(tag);
    out += '>';
    return out;
}

}  // namespace ostrel::tools
