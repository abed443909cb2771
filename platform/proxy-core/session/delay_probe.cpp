#include "platform/proxy-core/session/delay_probe.hpp"

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/proxy-core/proto/wire.hpp"
#include "platform/proxy-core/session/outbound.hpp"

namespace tolm::proxycore {

using namespace asio::experimental::awaitable_operators;

namespace {

bool parse_http_url(const std::string& url, proto::Target& target, std::string& path) {
    constexpr std::string_view kScheme = "http://";
    if (url.rfind(kScheme, 0) != 0)
        return false;
    std::string_view rest = std::string_view(url).substr(kScheme.size());
    auto slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (path.front() == '?')
        path.insert(path.begin(), '/');
    if (proto::split_host_port(authority, target))
        return true;
    if (authority.empty() || authority.find_first_of(":@[] ") != std::string_view::npos)
        return false;
    target.host = std::string(authority);
    target.port = 80;
    return true;
}

asio::awaitable<void> fetch_status_line_or_throw(Outbound& outbound, Deadlines& dials, proto::Target target,
                                                 std::string request) {
    auto stream = co_await outbound.dial(
        dials, target, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    std::string head;
    std::uint8_t buf[2048];
    while (head.find("\r\n") == std::string::npos) {
        std::size_t n = co_await stream->read_some(buf);
        if (n == 0)
            throw DialError("connection closed before the response");
        head.append(reinterpret_cast<const char*>(buf), n);
        if (head.size() > 8192)
            throw DialError("response line too long");
    }
    stream->close();
    if (head.rfind("HTTP/1.", 0) != 0)
        throw DialError("not an HTTP response");
}

// Errors come back as text: an exception inside `||` would leave the race waiting for the timer.
asio::awaitable<std::string> fetch_status_line(Outbound& outbound, Deadlines& dials, proto::Target target,
                                               std::string request) {
    try {
        co_await fetch_status_line_or_throw(outbound, dials, std::move(target), std::move(request));
    } catch (const std::exception& e) {
        co_return std::string(e.what()).empty() ? std::string("failed") : std::string(e.what());
    }
    co_return std::string();
}

}  // namespace

asio::awaitable<DelayResult> measure_delay(Outbound& outbound, Deadlines& dials, std::string url,
                                           std::chrono::milliseconds timeout) {
    DelayResult result;
    proto::Target target;
    std::string path;
    if (!parse_http_url(url, target, path)) {
        result.error = fmt::format("unsupported test URL: {}", url);
        co_return result;
    }
    std::string host = target.port == 80 ? target.host : target.to_string();
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: sing-box\r\nConnection: close\r\n\r\n", path, host);
    auto started = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (fetch_status_line(outbound, dials, target, request) ||
                       timer.async_wait(asio::use_awaitable));
    if (r.index() == 1) {
        result.timed_out = true;
        result.error = "timeout";
        co_return result;
    }
    if (!std::get<0>(r).empty()) {
        result.error = std::get<0>(r);
        co_return result;
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    result.ok = true;
    result.ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    co_return result;
}

}  // namespace tolm::proxycore
