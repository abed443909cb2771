// Two threads ask a server once each, the second a moment after the first, with nothing of their own
// between them. The library's client reads the status line with a function-local static std::regex: the
// first thread builds it under the run time's guard; the second finds the guard set through the library's
// own load, which ThreadSanitizer does not see, and the tool reports its use of the regex as a race with its
// construction. With "warm" the main thread reads one answer first, as the test support does, and the
// reports go.
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

// The program's own use of std::regex: its instantiations of the matcher templates are then the ones the
// library's calls bind to, as in the project's test programs, and those are instrumented.
bool own_regex_use(const std::string& s) {
    static const std::regex re(R"((HTTP/1\.[01]) (\d{3})(?: (.*?))?\r\n)");
    std::smatch m;
    return std::regex_match(s, m, re);
}

int main(int argc, char** argv) {
    httplib::Server server;
    server.Get("/",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ask = [port] {
        httplib::Client c("127.0.0.1", port);
        (void)c.Get("/");
    };
    if (argc > 1 && std::string(argv[1]) == "warm")
        ask();
    std::thread a(ask);
    std::thread b([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ask();
    });
    a.join();
    b.join();
    server.stop();
    serving.join();
    return argc > 5 ? own_regex_use("HTTP/1.1 200 OK\r\n") : 0;
}
