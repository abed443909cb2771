#include "testing/shadowsocks.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testing/ports.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace tolm::testing {
namespace {

constexpr int kAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(15);

// One child program with its config in a private directory; its output goes to a log file there, which is
// quoted when it fails to start.
class Daemon {
  public:
    Daemon() = default;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { stop(); }

    const std::filesystem::path& dir() const { return dir_.path(); }

    // Starts `program -c <config>` and waits until it accepts connections on `host`:`port`. False (with the
    // child gone) when it exits or does not listen in time, e.g. because another process took the port.
    bool start(const std::string& program, const nlohmann::json& config, std::uint16_t port,
               const std::vector<std::string>& extra_args = {}, const std::string& host = "127.0.0.1") {
        const auto config_path = dir() / "config.json";
        {
            std::ofstream out(config_path, std::ios::trunc);
            out << config.dump();
        }
        // The config holds the password, so keep it private like the real one.
        std::filesystem::permissions(
            config_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const auto log_path = dir() / "output.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args = {program, "-c", config_path.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot run " + program);
        }
        const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited())
                return false;
            if (wait_until_listening(host.c_str(), port, std::chrono::milliseconds(200)))
                return true;
        }
        stop();
        return false;
    }

    std::string log() const {
        std::ifstream in(dir() / "output.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    bool exited() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return false;
    }

    TempDir dir_;
    pid_t pid_ = -1;
};

// Starts the program on fresh ports until one attempt comes up.
std::uint16_t start_with_retries(Daemon& daemon, const std::string& program,
                                 const std::function<nlohmann::json(std::uint16_t)>& config,
                                 const std::vector<std::string>& extra_args = {},
                                 const std::string& host = "127.0.0.1") {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const auto port = free_port();
        if (daemon.start(program, config(port), port, extra_args, host))
            return port;
    }
    throw std::runtime_error(program + " did not start: " + daemon.log());
}

}  // namespace

struct SsServer::Impl {
    std::string host = "127.0.0.1";
    std::string method;
    std::string password;
    std::uint16_t port = 0;
    Daemon daemon;
};

SsServer::SsServer(std::string method, std::string password, bool verbose, std::string interface,
                   std::string host, bool no_delay)
    : impl_(std::make_unique<Impl>()) {
    impl_->host = std::move(host);
    impl_->method = std::move(method);
    impl_->password = std::move(password);
    std::vector<std::string> args;
    if (verbose)
        args.push_back("-v");
    if (!interface.empty())
        args.insert(args.end(), {"-i", interface});
    if (no_delay)
        args.push_back("--no-delay");
    impl_->port = start_with_retries(
        impl_->daemon, "ss-server",
        [&](std::uint16_t port) {
            return nlohmann::json{{"server", impl_->host},       {"server_port", port},
                                  {"password", impl_->password}, {"method", impl_->method},
                                  {"mode", "tcp_only"},          {"timeout", 60}};
        },
        args, impl_->host);
}

SsServer::~SsServer() = default;
std::uint16_t SsServer::port() const {
    return impl_->port;
}
const std::string& SsServer::host() const {
    return impl_->host;
}
const std::string& SsServer::method() const {
    return impl_->method;
}
const std::string& SsServer::password() const {
    return impl_->password;
}
std::string SsServer::log() const {
    return impl_->daemon.log();
}

std::size_t SsServer::connects_to(const std::string& host, std::uint16_t port) const {
    const std::string line = "connect to " + host + ":" + std::to_string(port);
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

struct SsLocal::Impl {
    std::uint16_t port = 0;
    Daemon daemon;
};

SsLocal::SsLocal(const SsServer& server, bool no_delay)
    : SsLocal(server.host(), server.port(), server.method(), server.password(), no_delay) {}

SsLocal::SsLocal(const std::string& server_host, std::uint16_t server_port, const std::string& method,
                 const std::string& password, bool no_delay)
    : impl_(std::make_unique<Impl>()) {
    std::vector<std::string> args;
    if (no_delay)
        args.push_back("--no-delay");
    impl_->port = start_with_retries(
        impl_->daemon, "ss-local",
        [&](std::uint16_t port) {
            return nlohmann::json{{"server", server_host},        {"server_port", server_port},
                                  {"local_address", "127.0.0.1"}, {"local_port", port},
                                  {"password", password},         {"method", method},
                                  {"mode", "tcp_only"},           {"timeout", 60}};
        },
        args);
}

SsLocal::~SsLocal() = default;
std::uint16_t SsLocal::port() const {
    return impl_->port;
}

}  // namespace tolm::testing
