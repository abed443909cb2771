// A private desktop for tests of windows: an Xvfb display (a free display number, held by the server's lock
// file, which tests in other namespaces see too) and a session bus of its own, named by DISPLAY and
// DBUS_SESSION_BUS_ADDRESS for the test and the programs it starts, as `dbus-run-session` under `xvfb-run`
// would give them. Helpers take screenshots and play the user with xdotool. Everything is stopped when the
// fixture goes, or when the thread that made it ends (the test program died, say): a Desktop lives on the
// thread that made it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {

// A method call through gdbus on the bus `bus` ("--session", or "--address" and the address); its answer.
std::optional<std::string> gdbus_call(const std::vector<std::string>& bus, const std::string& dest,
                                      const std::string& path, const std::string& method,
                                      const std::vector<std::string>& args = {});

// A label or a button of a program's accessibility tree: where it is on the accessibility bus, its role and
// name.
struct Accessible {
    std::vector<std::string> bus;
    std::string dest;
    std::string path;
    std::string role;
    std::string name;
};

// The labels and buttons of the windows of the programs named `application`, in the order of the
// accessibility tree, read from the desktop's accessibility bus (which GTK joins by itself), the way a screen
// reader reads them.
std::vector<Accessible> accessibles(const std::string& application);

// Presses the button labelled `label` of a program named `application` (in any of its windows, a native
// dialog's among them) the way assistive technology does, once the button is there: no keyboard focus to
// wait for, which a busy desktop may give late.
bool press_accessible_button(const std::string& application, const std::string& label,
                             std::chrono::milliseconds timeout);

class Desktop {
  public:
    Desktop();
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // False when Xvfb or the bus could not be started (the reason is in error()).
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    const std::string& display() const { return display_; }
    // What Xvfb has written, and whether it still runs: for failure messages.
    std::string log();

    // The whole screen as a PNG file (ImageMagick's import).
    bool screenshot(const std::filesystem::path& png) const;
    // The colour of one pixel of a PNG file as ImageMagick names it ("srgb(232,244,242)").
    std::optional<std::string> pixel(const std::filesystem::path& png, int x, int y) const;
    // Takes screenshots into `png` until the pixel at (x, y) has `colour` or the time-out passes.
    bool wait_for_pixel(const std::filesystem::path& png, int x, int y, const std::string& colour,
                        std::chrono::milliseconds timeout) const;
    // Runs xdotool with these arguments; its standard output, or nothing when it failed.
    std::optional<std::string> xdotool(const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Ids of the visible windows whose title matches the regular expression, polling until at least one
    // shows or the time-out passes.
    std::vector<std::string> wait_for_window(const std::string& title_regex,
                                             std::chrono::milliseconds timeout) const;
    // Waits until no visible window matches.
    bool wait_for_no_window(const std::string& title_regex, std::chrono::milliseconds timeout) const;
    // {width, height} of a window, from xdotool getwindowgeometry.
    std::optional<std::pair<int, int>> window_size(const std::string& id) const;
    // The WM_NORMAL_HINTS a window declares, as xprop prints them.
    std::optional<std::string> size_hints(const std::string& id) const;

  private:
    std::string log_text() const;

    bool ready_ = false;
    std::string error_;
    std::string display_;
    int display_number_ = -1;
    std::string notes_;  // what the start met on its way, for failure messages
    TempDir log_dir_;
    base::Child xvfb_;
    base::Child bus_;
    std::optional<ScopedEnv> display_env_;
    std::optional<ScopedEnv> bus_env_;
};

}  // namespace tolm::testing
