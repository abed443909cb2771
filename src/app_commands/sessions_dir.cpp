#include "src/app_commands/sessions_dir.hpp"

#include "base/fs.hpp"
#include "src/runtime/data_dir.hpp"

namespace tolm::app_commands {

namespace fs = std::filesystem;

fs::path sessions_dir() {
    return runtime::default_app_data_dir() / "sessions";
}

base::Result<void, std::string> ensure_sessions_dir(const fs::path& dir) {
    std::error_code ec;
    const auto status = fs::symlink_status(dir, ec);
    if (!ec && fs::is_symlink(status))
        return base::err("会话目录是符号链接，不使用：" + dir.string());
    if (!ec && fs::exists(status) && !fs::is_directory(status))
        return base::err("会话目录不是目录：" + dir.string());
    if (auto made = base::ensure_private_dir(dir); !made)
        return base::err(base::io_error_text(dir, made.error().message()));
    return {};
}

}  // namespace tolm::app_commands
