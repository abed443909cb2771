// A server with its routes set before it listens, asked twice from two client threads, the second while the
// first's handler still runs, so that two of the library's pool threads each read a request line. The
// library checks the method against a function-local static set built by the first of them; the second
// finds it built through the library's own guard check, a load ThreadSanitizer does not see, and the tool
// reports its read as a race with the set's construction. With "warm" the main thread first serves and reads
// one request itself, as the test support does, and the report goes.
#include <httplib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

// As in the project's test programs, the program itself instantiates std::set<std::string>.
std::set<std::string> own_set{"GET"};

void serve_and_ask(bool overlapping) {
    httplib::Server server;
    server.Get("/", [overlapping](const httplib::Request&, httplib::Response& res) {
        if (overlapping)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        res.set_content("ok", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto ask = [port] {
        httplib::Client c("127.0.0.1", port);
        (void)c.Get("/");
    };
    if (overlapping) {
        std::thread a(ask);
        std::thread b([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ask();
        });
        a.join();
        b.join();
    } else {
        ask();
    }
    server.stop();
    serving.join();
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "warm")
        serve_and_ask(false);
    serve_and_ask(true);
    return own_set.count("GET") ? 0 : 1;
}
