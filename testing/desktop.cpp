#include "testing/desktop.hpp"

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "base/system_command.hpp"
#include "testing/lines.hpp"

namespace tolm::testing {

namespace {

base::ProcessOptions quiet_child() {
    base::ProcessOptions options;
    options.search_path = base::system_command_path();
    options.stdout_mode = base::Output::pipe;
    options.stderr_mode = base::Output::null;
    return options;
}

std::optional<std::string> run_tool(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) {
    auto options = quiet_child();
    options.timeout = timeout;
    auto ran = base::run(program, args, options);
    if (!ran || !ran->status.success())
        return std::nullopt;
    return ran->stdout_bytes;
}

}  // namespace

Desktop::Desktop() {
    auto options = quiet_child();
    auto xvfb = base::Child::spawn(
        "Xvfb", {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, options);
    if (!xvfb) {
        error_ = "Xvfb: " + xvfb.error().message();
        return;
    }
    xvfb_ = std::move(*xvfb);
    LineReader xvfb_out(xvfb_.take_stdout());
    auto number = xvfb_out.next(std::chrono::seconds(60));
    if (!number || number->empty()) {
        error_ = "Xvfb did not name its display";
        return;
    }
    display_ = ":" + *number;
    display_env_.emplace("DISPLAY", display_.c_str());

    auto bus = base::Child::spawn("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, options);
    if (!bus) {
        error_ = "dbus-daemon: " + bus.error().message();
        return;
    }
    bus_ = std::move(*bus);
    LineReader bus_out(bus_.take_stdout());
    auto address = bus_out.next(std::chrono::seconds(60));
    if (!address || address->empty()) {
        error_ = "dbus-daemon did not print its address";
        return;
    }
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", address->c_str());
    ready_ = true;
}

Desktop::~Desktop() {
    if (bus_.valid())
        bus_.terminate(std::chrono::seconds(5));
    if (xvfb_.valid())
        xvfb_.terminate(std::chrono::seconds(5));
}

bool Desktop::screenshot(const std::filesystem::path& png) const {
    return run_tool("import", {"-display", display_, "-window", "root", png.string()},
                    std::chrono::seconds(60))
        .has_value();
}

std::optional<std::string> Desktop::pixel(const std::filesystem::path& png, int x, int y) const {
    return run_tool("convert", {png.string(), "-format", fmt::format("%[pixel:p{{{},{}}}]", x, y), "info:"},
                    std::chrono::seconds(60));
}

bool Desktop::wait_for_pixel(const std::filesystem::path& png, int x, int y, const std::string& colour,
                             std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (screenshot(png) && pixel(png, x, y) == colour)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

std::optional<std::string> Desktop::xdotool(const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) const {
    return run_tool("xdotool", args, timeout);
}

std::vector<std::string> Desktop::wait_for_window(const std::string& title_regex,
                                                  std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::vector<std::string> ids;
        if (auto out = xdotool({"search", "--onlyvisible", "--name", title_regex})) {
            std::size_t start = 0;
            while (start < out->size()) {
                const auto nl = out->find('\n', start);
                const auto id = out->substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                if (!id.empty())
                    ids.push_back(id);
                if (nl == std::string::npos)
                    break;
                start = nl + 1;
            }
        }
        if (!ids.empty() || std::chrono::steady_clock::now() >= deadline)
            return ids;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

bool Desktop::wait_for_no_window(const std::string& title_regex, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!xdotool({"search", "--onlyvisible", "--name", title_regex}))
            return true;  // xdotool search fails when nothing matches
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

std::optional<std::pair<int, int>> Desktop::window_size(const std::string& id) const {
    auto out = xdotool({"getwindowgeometry", id});
    if (!out)
        return std::nullopt;
    std::smatch m;
    static const std::regex geometry(R"(Geometry:\s*(\d+)x(\d+))");
    if (!std::regex_search(*out, m, geometry))
        return std::nullopt;
    return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
}

std::optional<std::string> Desktop::size_hints(const std::string& id) const {
    return run_tool("xprop", {"-display", display_, "-id", id, "WM_NORMAL_HINTS"}, std::chrono::seconds(20));
}

}  // namespace tolm::testing
