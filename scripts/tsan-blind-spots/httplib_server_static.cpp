// A server with routes set before it listens, asked twice from two client threads, one after the other.
// Two of the library's pool threads read each request line; the library checks its method against a
// function-local static set, built by the first and found set by the second through a load the tool
// does not see.
#include <httplib.h>
#include <chrono>
#include <set>
#include <string>
#include <thread>
// As in the project's test programs, the program itself instantiates std::set<std::string>.
std::set<std::string> own_set{"GET"};
int main() {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { std::this_thread::sleep_for(std::chrono::milliseconds(600)); res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ask = [port] {
        httplib::Client c("127.0.0.1", port);
        c.set_keep_alive(false);
        (void)c.Get("/");
    };
    std::thread a(ask);
    std::thread b([&] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); ask(); });
    a.join();
    b.join();
    server.stop();
    serving.join();
    return own_set.count("GET") ? 0 : 1;
}
