#include "platform/shell/opener.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/system_command.hpp"

namespace tolm::shell {

ShellResult<void> open_url_with_system(const std::string& url) {
    // A browser that is already open answers at once; a cold one may take a while to hand the URL over.
    auto ran = base::run_system_command("open", {url}, std::chrono::minutes(2));
    if (!ran)
        return base::err(ran.error().message());
    if (!ran->status.success())
        return base::err(fmt::format("open: {}", ran->status.text()));
    return {};
}

}  // namespace tolm::shell
