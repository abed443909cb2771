// A small W3C WebDriver client for tests of the real window: starts Debian's WebKitWebDriver on a free
// loopback port, opens sessions that launch a program (the driver starts it with the arguments given, in the
// environment of the test), and finds, clicks, types into and reads the page's elements, runs scripts and
// plays pointer drags. Waits poll generously: they are for slow machines, not for timing. The driver's
// output, and that of the programs it starts, goes to a log of its own, which a failed session start
// shows before its one retry. A driver can also attach to a program that runs already: WebKit ends a
// session when the page's web process dies, and the program it drove goes on without one.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "testing/temp_home.hpp"

namespace tolm::testing {

class WebSession;

class WebDriver {
  public:
    // Starts the driver; ready() says whether it answers.
    WebDriver();
    // A driver whose sessions attach to a program that runs already: `target` is its WebKit inspector
    // server ("127.0.0.1:port"), which the program's WEBKIT_INSPECTOR_SERVER names.
    explicit WebDriver(std::string target);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    static constexpr const char* kProgram = "/usr/bin/WebKitWebDriver";

    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }

    // A session whose browser is `binary` started with `args` (the driver waits for its automation to
    // come up). A start that fails is shown with the driver's log, its program is stopped and the driver
    // started anew, and the session is asked for once more.
    base::Result<WebSession, std::string> open(const std::string& binary,
                                               const std::vector<std::string>& args);
    // A session of the program a target driver attaches to.
    base::Result<WebSession, std::string> attach();

    // One request to the driver: the "value" of its answer, or the driver's error text.
    base::Result<nlohmann::json, std::string> request(
        const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
        std::chrono::milliseconds timeout = std::chrono::seconds(180)) const;

    // What the driver and the programs it started have written so far.
    std::string log() const;

  private:
    bool start();
    // Stops the driver and whatever it started.
    void stop();
    base::Result<WebSession, std::string> start_session(const std::string& binary,
                                                        const std::vector<std::string>& args);

    bool ready_ = false;
    std::string error_;
    std::string target_;
    std::uint16_t port_ = 0;
    // Requests go over kept connections: the driver never closes one its client closed, so that a long
    // run of requests on connections of their own would use up its file descriptors.
    static base::HttpClientOptions pooled() {
        base::HttpClientOptions options;
        options.connection_pool = base::make_connection_pool();
        return options;
    }
    base::HttpClient client_{pooled()};
    base::Child driver_;
    TempDir log_dir_;
};

class WebSession {
  public:
    WebSession(const WebDriver* driver, std::string id) : driver_(driver), id_(std::move(id)) {}
    WebSession(WebSession&& other) noexcept;
    WebSession& operator=(WebSession&&) = delete;
    WebSession(const WebSession&) = delete;
    ~WebSession();

    // Ends the session (the driver stops the program if it still runs).
    void close();

    // A command of this session (path after /session/{id}).
    base::Result<nlohmann::json, std::string> command(const std::string& method, const std::string& path,
                                                      const nlohmann::json& body = nullptr) const;

    // The first element matching the CSS selector, now.
    std::optional<std::string> find(const std::string& css) const;
    // Polls until the first element matching the selector holds `text` in its text (empty: any text).
    std::optional<std::string> wait_for(const std::string& css, const std::string& text = "",
                                        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Polls until the first element matching the selector reads exactly `text` (spaces around it aside).
    std::optional<std::string> wait_for_exact(
        const std::string& css, const std::string& text,
        std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Polls until no element matches the selector.
    bool wait_gone(const std::string& css,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // The element's rendered text, as the page's innerText reads it ("" when it is gone).
    std::string text(const std::string& element) const;
    bool click(const std::string& element) const;
    bool type(const std::string& element, const std::string& keys) const;
    // {x, y, width, height} in page pixels.
    std::optional<nlohmann::json> rect(const std::string& element) const;

    // Runs the script (a function body; `arguments` holds args) and returns its value.
    base::Result<nlohmann::json, std::string> execute(
        const std::string& script, const nlohmann::json& args = nlohmann::json::array()) const;
    // Runs an asynchronous script: its last argument is the callback that returns the value.
    base::Result<nlohmann::json, std::string> execute_async(
        const std::string& script, const nlohmann::json& args = nlohmann::json::array()) const;

    // Presses the mouse at (x, y) of the page, moves by dx pixels in `steps` steps and lets go.
    bool drag(int x, int y, int dx, int steps = 8) const;

    // Polls until the first element matching the selector has a text that `fits`.
    std::optional<std::string> poll(const std::string& css,
                                    const std::function<bool(const std::string&)>& fits,
                                    std::chrono::milliseconds timeout) const;

  private:
    const WebDriver* driver_;
    std::string id_;
};

}  // namespace tolm::testing
