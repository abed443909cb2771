#include "testing/desktop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <regex>
#include <thread>

#include "base/fs.hpp"
#include "base/ids.hpp"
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

// A desktop's servers end with the program that made them, also when it dies without running its
// destructors (a crash, a kill, a failed check that ends it): setpriv has the kernel send them SIGTERM, on
// which each removes what it made (a display's lock and socket), when the thread that started them ends.
base::Result<base::Child, base::ProcessError> spawn_ending_with_us(const std::string& program,
                                                                   const std::vector<std::string>& args,
                                                                   const base::ProcessOptions& options) {
    std::vector<std::string> line = {"--pdeathsig", "TERM", program};
    line.insert(line.end(), args.begin(), args.end());
    return base::Child::spawn("setpriv", line, options);
}

// Displays are numbered from here, away from a desktop's own (:0, :1...).
constexpr int kFirstDisplay = 100;
constexpr int kDisplays = 900;

// Whether the X server of display `number` takes connections on its socket in this network namespace.
bool takes_connections(int number) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    // An abstract socket: its name starts with a zero byte.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) == 0;
}

// Whether an X client opens display `number` and reads its size: a server that takes connections on its
// socket but is not the one that holds the number's lock answers none.
bool opens_for_a_client(int number) {
    auto options = quiet_child();
    options.timeout = std::chrono::seconds(20);
    options.set_env.emplace_back("DISPLAY", ":" + std::to_string(number));
    auto ran = base::run("xdotool", {"getdisplaygeometry"}, options);
    return ran && ran->status.success();
}

// Who holds display `number`'s lock file, for failure messages: the process it names and its command line.
std::string lock_holder(int number) {
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const auto text = base::read_file(lock);
    if (!text)
        return lock + " is missing";
    std::string pid = *text;
    pid.erase(0, pid.find_first_not_of(' '));
    pid.erase(pid.find_last_not_of(" \n") + 1);
    auto cmdline = base::read_file("/proc/" + pid + "/cmdline").value_or("(no such process here)");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    return lock + " names pid " + pid + ": " + cmdline;
}

enum class Start { listening, taken, silent };

// Waits for an Xvfb started on display `number`: it listens, or it ended because another server holds the
// number, or it says nothing for a minute.
Start wait_for_display(base::Child& xvfb, int number) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (xvfb.try_wait().value_or(std::nullopt))
            return Start::taken;
        if (takes_connections(number))
            return Start::listening;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Start::silent;
}

}  // namespace

// Xvfb's own choice of a number (-displayfd) tries each number's abstract socket, which belongs to the
// network namespace, and writes no lock file: tests in namespaces of their own then took the same number
// and replaced each other's socket file in the shared /tmp/.X11-unix, which the sandboxed web processes
// connect through. A number given on the command line is claimed with /tmp/.X<n>-lock, which every
// namespace sees: a server that finds it held ends at once, and the next number is tried.
Desktop::Desktop() {
    auto options = quiet_child();
    options.stdout_mode = base::Output::null;
    options.stderr_mode = base::Output::file;
    options.stderr_path = (log_dir_.path() / "desktop.log").string();
    // Each try starts at another number, so that desktops made at the same time seldom meet.
    const auto first = base::random_u64();
    for (int attempt = 0; attempt < 40 && display_.empty(); ++attempt) {
        const int number = kFirstDisplay + static_cast<int>((first + attempt) % kDisplays);
        // -noreset: without it the server resets whenever its last client leaves (a program that just
        // ended) and refuses connections for a moment, so a window started in that moment never shows.
        auto xvfb = spawn_ending_with_us(
            "Xvfb",
            {":" + std::to_string(number), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
            options);
        if (!xvfb) {
            error_ = "Xvfb: " + xvfb.error().message();
            return;
        }
        xvfb_ = std::move(*xvfb);
        switch (wait_for_display(xvfb_, number)) {
            case Start::listening:
                if (opens_for_a_client(number)) {
                    display_ = ":" + std::to_string(number);
                    display_number_ = number;
                } else {
                    // A server that takes connections but opens for no client (a program started on such a
                    // display once said it could not open it): noted, and the next number is tried.
                    notes_ +=
                        fmt::format("display :{} opened for no client; {}\n", number, lock_holder(number));
                    xvfb_.terminate(std::chrono::seconds(5));
                }
                break;
            case Start::taken:
                break;
            case Start::silent:
                xvfb_.terminate(std::chrono::seconds(5));
                error_ = "Xvfb did not open display :" + std::to_string(number) + ": " + log_text();
                return;
        }
    }
    if (display_.empty()) {
        error_ = "Xvfb found no free display: " + notes_ + log_text();
        return;
    }
    display_env_.emplace("DISPLAY", display_.c_str());

    options = quiet_child();
    auto bus = spawn_ending_with_us("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, options);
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

std::string Desktop::log() {
    const bool runs = xvfb_.valid() && xvfb_.try_wait().value_or(std::nullopt) == std::nullopt;
    std::string text = "display " + display_ + (runs ? " runs" : " has ended");
    if (display_number_ >= 0)
        text += std::string(opens_for_a_client(display_number_) ? ", opens" : ", opens for no client") +
                " now; " + lock_holder(display_number_);
    return notes_ + text + "; Xvfb wrote:\n" + log_text();
}

std::string Desktop::log_text() const {
    return base::read_file(log_dir_.path() / "desktop.log").value_or("");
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

std::optional<std::string> gdbus_call(const std::vector<std::string>& bus, const std::string& dest,
                                      const std::string& path, const std::string& method,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> all{"call"};
    all.insert(all.end(), bus.begin(), bus.end());
    all.insert(all.end(), {"--dest", dest, "--object-path", path, "--method", method, "--"});
    all.insert(all.end(), args.begin(), args.end());
    base::ProcessOptions o;
    o.search_path = {"/usr/bin", "/bin"};
    o.timeout = std::chrono::seconds(60);
    auto ran = base::run("gdbus", all, o);
    EXPECT_TRUE(ran && ran->status.success())
        << method << ": " << (ran ? ran->stderr_bytes : ran.error().message());
    if (!ran || !ran->status.success())
        return std::nullopt;
    return ran->stdout_bytes;
}

namespace {

// The first string of a value gdbus printed ("('text',)", "(<\"it's\">,)"), its escapes undone.
std::optional<std::string> printed_string(const std::optional<std::string>& printed) {
    if (!printed)
        return std::nullopt;
    const auto open = printed->find_first_of("'\"");
    if (open == std::string::npos)
        return std::nullopt;
    std::string text;
    for (std::size_t i = open + 1; i < printed->size(); ++i) {
        const char c = (*printed)[i];
        if (c == (*printed)[open])
            return text;
        if (c == '\\' && i + 1 < printed->size()) {
            const char next = (*printed)[++i];
            text += next == 'n' ? '\n' : next == 't' ? '\t' : next;
            continue;
        }
        text += c;
    }
    return std::nullopt;
}

}  // namespace

std::vector<Accessible> accessibles(const std::string& application) {
    std::vector<Accessible> found;
    const auto address =
        printed_string(gdbus_call({"--session"}, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"));
    if (!address)
        return found;
    const std::vector<std::string> bus{"--address", *address};
    // (bus name, object path) pairs; gdbus writes the type before the first one only.
    const std::regex child(R"(\('([^']+)', (?:objectpath )?'([^']+)'\))");
    const auto children = [&](const std::string& dest, const std::string& path) {
        std::vector<std::pair<std::string, std::string>> listed;
        const auto text = gdbus_call(bus, dest, path, "org.a11y.atspi.Accessible.GetChildren");
        if (!text)
            return listed;
        for (std::sregex_iterator it(text->begin(), text->end(), child), end; it != end; ++it)
            listed.emplace_back((*it)[1].str(), (*it)[2].str());
        return listed;
    };
    const auto name = [&](const std::string& dest, const std::string& path) {
        return printed_string(gdbus_call(bus, dest, path, "org.freedesktop.DBus.Properties.Get",
                                         {"org.a11y.atspi.Accessible", "Name"}))
            .value_or("");
    };
    // Depth first, from the applications of that name; a bound in case a page's tree is in it too.
    std::vector<std::pair<std::string, std::string>> todo;
    for (const auto& app : children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"))
        if (name(app.first, app.second) == application)
            todo.push_back(app);
    for (int seen = 0; !todo.empty() && seen < 2000; ++seen) {
        const auto [dest, path] = todo.back();
        todo.pop_back();
        const auto role =
            printed_string(gdbus_call(bus, dest, path, "org.a11y.atspi.Accessible.GetRoleName")).value_or("");
        if (role == "label" || role == "push button")
            found.push_back({bus, dest, path, role, name(dest, path)});
        const auto below = children(dest, path);
        todo.insert(todo.end(), below.rbegin(), below.rend());
    }
    return found;
}

bool press_accessible_button(const std::string& application, const std::string& label,
                             std::chrono::milliseconds timeout) {
    for (const auto deadline = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(500)))
        for (const auto& a : accessibles(application))
            if (a.role == "push button" && a.name == label)
                return gdbus_call(a.bus, a.dest, a.path, "org.a11y.atspi.Action.DoAction", {"0"}).has_value();
    return false;
}

}  // namespace tolm::testing
