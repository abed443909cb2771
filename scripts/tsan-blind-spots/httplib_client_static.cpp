// Two threads build an httplib::Client each, the second a moment after the first, with nothing of their own
// between them. Debian's cpp-httplib parses the address with a function-local static std::regex inside the
// shared library: the first thread builds it under the C++ run time's guard; the second finds the guard set
// through the library's own load, which ThreadSanitizer does not see, and never calls into the guard. The
// tool then reports the second thread's use of the regex as a race with its construction.
#include <httplib.h>
#include <chrono>
#include <thread>
// The program's own use of std::regex: its instantiations of the matcher templates are then the ones the
// library's calls bind to, as in the project's test programs, and those are instrumented.
bool own_regex_use(const std::string& s) {
    static const std::regex re(R"((?:([a-z]+):\/\/)?(?:\[([\d:]+)\]|([^:/?#]+))(?::(\d+))?)");
    std::smatch m;
    return std::regex_match(s, m, re);
}

int main(int argc, char**) {
    if (argc > 5)
        return own_regex_use("http://x:1");
    std::thread a([] { httplib::Client c("http://127.0.0.1:9"); });
    std::thread b([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        httplib::Client c("http://127.0.0.1:9");
    });
    a.join();
    b.join();
}
