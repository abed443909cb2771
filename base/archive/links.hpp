// The link rules of every unpacking of an untrusted archive: a link's target text may neither start at the
// root nor climb above the destination, and once the whole archive is down, every link written is resolved on
// disk and removed when it leads out. The checks look at paths only; what an entry is refused with (the
// text, the error record) is the unpacker's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace tolm::base::archive {

// A path text split on "/" with empty components dropped ("." and ".." kept as they are); `rooted` tells
// whether the text started at the root. The parts are views into the text.
struct PathParts {
    bool rooted = false;
    std::vector<std::string_view> parts;
};
PathParts split_components(std::string_view text);

// Why a link target is refused.
enum class LinkEscape { Absolute, Climbs };

// Checks the text of a link target against the cleaned relative path of the link itself: nothing when it is
// relative and its ".." steps stay at or below the destination. Looks at the texts only.
std::optional<LinkEscape> link_target_escape(const std::filesystem::path& entry, std::string_view target);

// The text check of one link target cannot see the links that other entries made (with "s -> ." at the top,
// "c -> s/.." climbs out), so once a whole archive is down, each link of `links` (paths relative to `root`)
// that is a symbolic link is resolved on disk, following every link on the way. Each one that leads outside
// `root` is removed, so that no way out is left behind. Returns the first one removed (in the order given),
// nothing when all stay inside, or the error of resolving `root` itself.
Result<std::optional<std::filesystem::path>, std::error_code> remove_links_outside(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& links);

}  // namespace tolm::base::archive
