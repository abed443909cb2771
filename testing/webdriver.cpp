#include "testing/webdriver.hpp"

#include <thread>

#include "base/http.hpp"
#include "base/utf8.hpp"
#include "testing/ports.hpp"

namespace tolm::testing {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How the protocol names an element reference in JSON.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

WebDriver::WebDriver() {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
        port_ = free_port();
        base::ProcessOptions options;
        options.stdout_mode = base::Output::null;
        options.stderr_mode = base::Output::null;
        auto driver =
            base::Child::spawn(kProgram, {"--port=" + std::to_string(port_), "--host=local"}, options);
        if (!driver) {
            error_ = std::string(kProgram) + ": " + driver.error().message();
            return;
        }
        driver_ = std::move(*driver);
        if (wait_until_listening(port_, 60s) && request("GET", "/status"))
            ready_ = true;
        else if (driver_.valid())
            driver_.terminate(5s);
    }
    if (!ready_ && error_.empty())
        error_ = "WebKitWebDriver did not answer";
}

WebDriver::~WebDriver() {
    if (driver_.valid())
        driver_.terminate(10s);
}

base::Result<json, std::string> WebDriver::request(const std::string& method, const std::string& path,
                                                   const json& body) const {
    base::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (method == "POST") {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body.is_null() ? "{}" : body.dump();
    }
    // Starting the program and its web process can take long on a loaded machine.
    req.total_timeout = 180s;
    auto answer = base::HttpClient().send(req);
    if (!answer)
        return base::err(method + " " + path + ": " +
                         std::string(base::http_error_text(answer.error().code)) + " " +
                         answer.error().detail);
    auto parsed = json::parse(answer->body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
        return base::err(method + " " + path + ": unreadable answer " + answer->body);
    if (answer->status != 200) {
        const auto& value = parsed["value"];
        return base::err(method + " " + path + ": " + value.value("error", std::string("error")) + ": " +
                         value.value("message", std::string()));
    }
    return parsed["value"];
}

base::Result<WebSession, std::string> WebDriver::open(const std::string& binary,
                                                      const std::vector<std::string>& args) {
    const json capabilities{
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto opened = request("POST", "/session", capabilities);
    if (!opened)
        return base::err(opened.error());
    if (!opened->contains("sessionId"))
        return base::err("no session id in " + opened->dump());
    return WebSession(this, (*opened)["sessionId"].get<std::string>());
}

WebSession::WebSession(WebSession&& other) noexcept : driver_(other.driver_), id_(std::move(other.id_)) {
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
        if (auto element = find(css); element && fits(text(*element)))
            return element;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(200ms);
    }
}

std::optional<std::string> WebSession::wait_for(const std::string& css, const std::string& text,
                                                std::chrono::milliseconds timeout) const {
    return poll(
        css, [&](const std::string& seen) { return seen.find(text) != std::string::npos; }, timeout);
}

std::optional<std::string> WebSession::wait_for_exact(const std::string& css, const std::string& text,
                                                      std::chrono::milliseconds timeout) const {
    return poll(
        css, [&](const std::string& seen) { return base::utf8::trim(seen) == text; }, timeout);
}

bool WebSession::wait_gone(const std::string& css, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (find(css)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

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
    return command("POST", "/execute/async", json{{"script", script}, {"args", args}});
}

bool WebSession::drag(int x, int y, int dx, int steps) const {
    json moves = json::array();
    moves.push_back({{"type", "pointerMove"}, {"x", x}, {"y", y}, {"origin", "viewport"}, {"duration", 0}});
    moves.push_back({{"type", "pointerDown"}, {"button", 0}});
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
    const bool played = command("POST", "/actions", actions).has_value();
    (void)command("DELETE", "/actions");
    return played;
}

}  // namespace tolm::testing
