/*
 * Starts a WebDriver process and talks to it over loopback HTTP. Calls on a page pass from
 * WebSession through command(), which puts the session id in the path, to WebDriver::request(),
 * which sends the JSON and unwraps the "value" of the answer. A session keeps a plain pointer to
 * its driver, so the driver has to outlive it. The waits look the element up again and again until
 * it fits or the time is up. Stopping the driver also kills the programs below it.
 */
#include "testing/webdriver.hpp"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/utf8.hpp"
#include "testing/ports.hpp"

namespace tolm::testing {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How the protocol names an element reference in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Starting the program and its web process takes seconds, and a loaded machine stretches them; a start
// that takes this long hangs.
constexpr auto kSessionStart = std::chrono::seconds(120);

// The processes below `root`, children before their own children.
std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The parent is the second field after the command's closing parenthesis.
        const std::string stat = base::read_file(entry.path() / "stat").value_or("");
        // The command may hold spaces and parentheses itself, so the last ')' counts: in "12 (a)
        // b) S 7" the scan starts after "b)", skips S and reads 7 as the parent.
        const auto close = stat.rfind(')');
        int parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1)
            children.emplace(parent, std::stoi(name));
    }
    std::vector<pid_t> found{root};
    // `found` is the queue and the result at once, walked by index because push_back may move its
    // storage. With 10 the parent of 11 and 11 of 12, root 10 gives 10, 11, 12, and the root is
    // then taken off.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto [from, to] = children.equal_range(found[i]);
        for (auto it = from; it != to; ++it)
            found.push_back(it->second);
    }
    found.erase(found.begin());
    return found;
}

}  // namespace

WebDriver::WebDriver() {
    ready_ = start();
}

WebDriver::WebDriver(std::string target) : target_(std::move(target)) {
    ready_ = start();
}

WebDriver::~WebDriver() {
    stop();
}

bool WebDriver::start() {
    // The port is chosen before the driver binds it, so another process may take it in between;
    // each attempt asks for one again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        base::ProcessOptions options;
        options.stdout_mode = base::Output::file;
        options.stdout_path = (log_dir_.path() / "webdriver.log").string();
        options.stderr_mode = base::Output::file;
        options.stderr_path = options.stdout_path;
        std::vector<std::string> args{"--port=" + std::to_string(port_), "--host=local"};
        if (!target_.empty())
            args.push_back("--target=" + target_);
        auto driver = base::Child::spawn(kProgram, args, options);
        if (!driver) {
            error_ = std::string(kProgram) + ": " + driver.error().message();
            return false;
        }
        driver_ = std::move(*driver);
        if (wait_until_listening(port_, 60s) && request("GET", "/status"))
            return true;
        stop();
    }
    error_ = "WebKitWebDriver did not answer";
    return false;
}

void WebDriver::stop() {
    if (!driver_.valid() || !driver_.pid())
        return;
    // The programs the driver started would outlive it (and hold on to the display, the session bus and
    // the single-instance name the next start needs).
    const auto started = descendants(*driver_.pid());
    // The list is made before this because the children of a process that has ended pass to
    // another parent and can no longer be found from its pid.
    driver_.terminate(10s);
    for (pid_t pid : started)
        ::kill(pid, SIGKILL);
}

std::string WebDriver::log() const {
    return base::read_file(log_dir_.path() / "webdriver.log").value_or("");
}

base::Result<json, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                   const json& body,
                                                   std::chrono::milliseconds timeout) const {
    base::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    // A POST needs a JSON object even when there is nothing to say, hence "{}" for a null body.
    // Other methods send no body, even if one is given.
    if (method == "POST") {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body.is_null() ? "{}" : body.dump();
    }
    req.total_timeout = timeout;
    auto answer = client_.send(req);
    if (!answer)
        return base::err(method + " " + path + ": " +
                         std::string(base::http_error_text(answer.error().code)) + " " +
                         answer.error().detail);
    auto parsed = json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
        return base::err(method + " " + path + ": unreadable answer " + answer->body);
    // Errors carry a "value" too, an object with "error" and "message", so the shape is checked
    // first and the status after.
    if (answer->status != 200) {
        const auto& value = parsed["value"];
        return base::err(method + " " + path + ": " + value.value("error", std::string("error")) + ": " +
                         value.value("message", std::string()));
    }
    return parsed["value"];
}

base::Result<WebSession, std::string> WebDriver::open(const std::string& binary,
                                                      const std::vector<std::string>& args) {
    const std::size_t logged = log().size();
    auto first = start_session(binary, args);
    // A driver that is not ready has already failed in start(), so no retry is made.
    if (first || !ready_)
        return first;
    // Printed before the restart, as the new driver writes to the same log path; `logged` cuts off
    // what was written before this call. The restart ends any other session of this driver.
    std::printf(
        "webdriver: the session did not start: %s\nwhat the driver and %s wrote meanwhile:\n%s\n"
        "webdriver: trying once more with a new driver\n",
        first.error().c_str(), binary.c_str(), log().substr(logged).c_str());
    std::fflush(stdout);
    stop();
    ready_ = start();
    if (!ready_)
        return base::err(first.error() + "; the driver did not come back: " + error_);
    auto second = start_session(binary, args);
    if (!second)
        return base::err(first.error() + "; again: " + second.error());
    return second;
}

base::Result<WebSession, std::string> WebDriver::attach() {
    auto opened = request("POST", "/session", json{{"capabilities", json::object()}}, kSessionStart);
    if (!opened)
        return base::err(opened.error());
    if (!opened->contains("sessionId"))
        return base::err("no session id in " + opened->dump());
    return WebSession(this, (*opened)["sessionId"].get<std::string>());
}

base::Result<WebSession, std::string> WebDriver::start_session(const std::string& binary,
                                                               const std::vector<std::string>& args) {
    // nlohmann::json reads a braced list of pairs that begin with a string as an object, so each
    // level here is an object and only `args` an array.
    const json capabilities{
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto opened = request("POST", "/session", capabilities, kSessionStart);
    if (!opened)
        return base::err(opened.error());
    if (!opened->contains("sessionId"))
        return base::err("no session id in " + opened->dump());
    return WebSession(this, (*opened)["sessionId"].get<std::string>());
}

WebSession::WebSession(WebSession&& other) noexcept : driver_(other.driver_), id_(std::move(other.id_)) {
    // A moved-from string may keep its text, so the id is cleared: otherwise both destructors
    // would end the same session.
    other.id_.clear();
}

WebSession::~WebSession() {
    close();
}

void WebSession::close() {
    if (id_.empty())
        return;
    (void)driver_->request("DELETE", "/session/" + id_);
    id_.clear();
}

base::Result<json, std::string> WebSession::command(const std::string& method, const std::string& path,
                                                    const json& body) const {
    return driver_->request(method, "/session/" + id_ + path, body);
}

std::optional<std::string> WebSession::find(const std::string& css) const {
    // No match comes back as an error of the driver, so a missing element and a failed request
    // both give nullopt.
    auto found = command("POST", "/element", json{{"using", "css selector"}, {"value", css}});
    if (!found || !found->contains(kElementKey))
        return std::nullopt;
    return (*found)[kElementKey].get<std::string>();
}

std::optional<std::string> WebSession::poll(const std::string& css,
                                            const std::function<bool(const std::string&)>& fits,
                                            std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The element is looked up anew each round because the page may have replaced it, which
        // makes the old reference stale. The check comes before the deadline, so even a zero
        // timeout gets one try; a request under way is not cut short by `timeout`.
        if (auto element = find(css); element && fits(text(*element)))
            return element;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(200ms);
    }
}

std::optional<std::string> WebSession::wait_for(const std::string& css, const std::string& text,
                                                std::chrono::milliseconds timeout) const {
    // An empty `text` is found at position 0 of any string, so the element's presence is enough.
    return poll(
        css, [&](const std::string& seen) { return seen.find(text) != std::string::npos; }, timeout);
}

std::optional<std::string> WebSession::wait_for_exact(const std::string& css, const std::string& text,
                                                      std::chrono::milliseconds timeout) const {
    // Only the text seen is trimmed; `text` has to come without outer spaces or it never matches.
    return poll(
        css, [&](const std::string& seen) { return base::utf8::trim(seen) == text; }, timeout);
}

bool WebSession::wait_gone(const std::string& css, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // An element that has not appeared yet counts as gone, so wait for it first where that
    // matters.
    while (find(css)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// The driver turns the object under kElementKey back into the DOM node, which the script gets as
// arguments[0]. An element without innerText, such as one in an SVG, gives null and so "".
std::string WebSession::text(const std::string& element) const {
    // The page's own innerText: the protocol's element text leaves out text in boxes that clip their
    // overflow, which the page shows all the same.
    auto value = execute("return arguments[0].innerText", json::array({json{{kElementKey, element}}}));
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool WebSession::click(const std::string& element) const {
    return command("POST", "/element/" + element + "/click").has_value();
}

bool WebSession::type(const std::string& element, const std::string& keys) const {
    return command("POST", "/element/" + element + "/value", json{{"text", keys}}).has_value();
}

std::optional<json> WebSession::rect(const std::string& element) const {
    auto value = command("GET", "/element/" + element + "/rect");
    if (!value || !value->is_object())
        return std::nullopt;
    return *value;
}

base::Result<json, std::string> WebSession::execute(const std::string& script, const json& args) const {
    return command("POST", "/execute/sync", json{{"script", script}, {"args", args}});
}

base::Result<json, std::string> WebSession::execute_async(const std::string& script, const json& args) const {
    // A script that never calls its callback ends with the driver's script timeout, as an error.
    return command("POST", "/execute/async", json{{"script", script}, {"args", args}});
}

bool WebSession::drag(int x, int y, int dx, int steps) const {
    json moves = json::array();
    moves.push_back({{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}, {"duration", 0}});
    moves.push_back({{"type", "pointerDown"}, {"button", 0}});
    // Multiplying before dividing makes the last step land exactly on x + dx: with dx 100 and 8
    // steps the offsets are 12, 25, 37, 50, 62, 75, 87 and 100, while eight steps of 100 / 8 would
    // stop at 96.
    for (int i = 1; i <= steps; ++i)
        moves.push_back({{"type", "pointerMove"},
                         {"x", x + dx * i / steps},
                         {"y", y},
                         {"origin", "viewport"},
                         {"duration", 50}});
    moves.push_back({{"type", "pointerUp"}, {"button", 0}});
    const json actions{{"actions", json::array({{{"type", "pointer"},
                                                 {"id", "mouse"},
                                                 {"parameters", {{"pointerType", "mouse"}}},
                                                 {"actions", moves}}})}};
    // The DELETE after this releases the button even if the sequence broke off midway, so the next
    // drag does not start with it held.
    const bool played = command("POST", "/actions", actions).has_value();
    (void)command("DELETE", "/actions");
    return played;
}

}  // namespace tolm::testing
