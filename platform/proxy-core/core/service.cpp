#include "platform/proxy-core/core/service.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/proxy-core/core/clash_api.hpp"
#include "platform/proxy-core/core/listener.hpp"
#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/router.hpp"
#include "platform/proxy-core/core/tracker.hpp"
#include "platform/proxy-core/core/tun_inbound.hpp"
#include "platform/proxy-core/session/deadlines.hpp"
#include "platform/proxy-core/session/dns_hijack.hpp"
#include "platform/proxy-core/session/interface_binding.hpp"
#include "platform/proxy-core/session/mixed_session.hpp"
#include "platform/proxy-core/session/outbound.hpp"
#include "platform/proxy-core/session/relay_buffer.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {
namespace {

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::optional<long> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        return std::nullopt;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0')
        return std::nullopt;
    return n;
}

}  // namespace

FaultSwitches FaultSwitches::from_env() {
    FaultSwitches f;
    if (auto code = env_number("TOLM_STANDIN_EXIT_CODE"))
        f.exit_code = static_cast<int>(*code);
    if (auto ms = env_number("TOLM_STANDIN_START_DELAY_MS"); ms && *ms > 0)
        f.start_delay = std::chrono::milliseconds(*ms);
    f.no_api = env_flag("TOLM_STANDIN_NO_API");
    f.api_500 = env_flag("TOLM_STANDIN_API_500");
    f.ignore_sigterm = env_flag("TOLM_STANDIN_IGNORE_SIGTERM");
    return f;
}

RunSettings RunSettings::from_env() {
    RunSettings s;
    if (auto ms = env_number("TOLM_STANDIN_HANDSHAKE_TIMEOUT_MS"); ms && *ms > 0)
        s.handshake_timeout = std::chrono::milliseconds(*ms);
    return s;
}

// How long an outbound connection may take, lookup included.
constexpr std::chrono::seconds kDialTimeout{10};
// How long the core stays idle before it hands the memory of a burst back.
constexpr std::chrono::seconds kTrimAfter{2};

struct Service::Impl {
    Config config;
    FaultSwitches faults;
    RunSettings settings;
    // One thread runs the loop and touches every socket; other threads (the resolver's, a stop request) only
    // post to it. The sockets' own locks are left out: each wait and each readiness report took two.
    std::unique_ptr<asio::io_context> io =
        std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    std::vector<std::unique_ptr<Outbound>> owned;
    std::vector<Outbound*> order;
    std::map<std::string, Outbound*> by_tag;
    std::unique_ptr<Router> router;
    Tracker tracker;
    std::string inbound_name;
    std::unique_ptr<SessionEnv> env;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<DnsHijack> dns;
    std::unique_ptr<TunInbound> tun;
    std::unique_ptr<ClashApi> api;
    std::unique_ptr<Deadlines> handshakes;
    std::unique_ptr<Deadlines> dials;
    std::unique_ptr<asio::steady_timer> trim_timer;
    bool trim_armed = false;
    std::chrono::steady_clock::time_point idle_since;
    std::unique_ptr<asio::signal_set> signals = std::make_unique<asio::signal_set>(*io);

    base::Result<void, std::string> build_outbounds();
    Outbound* build(std::size_t index, std::vector<int>& state);
    base::Result<void, std::string> open_mixed(const InboundConfig& in);
    base::Result<void, std::string> open_tun(const InboundConfig& in);
    void became_idle();
    void arm_trim(std::chrono::steady_clock::duration after);
    void shutdown();

    // Sessions and API connections still parked on the loop refer to the tracker, the router, the time-out
    // lists and the API: the I/O objects go first, then the loop (and with it every coroutine frame), then
    // the rest.
    ~Impl() {
        if (api)
            api->stop();
        if (env)
            env->on_idle = nullptr;
        acceptor.reset();
        if (tun)
            tun->release_io();
        signals.reset();
        trim_timer.reset();
        if (handshakes)
            handshakes->stop();
        if (dials)
            dials->stop();
        io.reset();
    }
};

// Selectors may name other selectors ("route-local" names "proxy"), so outbounds are built depth first.
Outbound* Service::Impl::build(std::size_t index, std::vector<int>& state) {
    const OutboundConfig& c = config.outbounds[index];
    if (state[index] == 2)
        return by_tag.at(c.tag);
    if (state[index] == 1)
        throw std::runtime_error(fmt::format("outbound/selector[{}]: circular reference", c.tag));
    state[index] = 1;
    AddressPreference pref = preference_from_strategy(config.dns.strategy);
    std::unique_ptr<Outbound> out;
    if (c.type == "direct") {
        out = std::make_unique<DirectOutbound>(c.tag, pref);
    } else if (c.type == "block") {
        out = std::make_unique<BlockOutbound>(c.tag);
    } else if (c.type == "shadowsocks") {
        // The configuration admits only the methods spoken here.
        out = std::make_unique<ShadowsocksOutbound>(c.tag, proto::Target{c.server, c.server_port},
                                                    proto::shadowsocks::find_cipher(c.method).value(),
                                                    c.password, pref);
    } else if (c.type == "selector") {
        std::vector<Outbound*> members;
        std::size_t initial = 0;
        for (const auto& m : c.members) {
            for (std::size_t j = 0; j < config.outbounds.size(); ++j) {
                if (config.outbounds[j].tag == m)
                    members.push_back(build(j, state));
            }
            if (m == c.default_member)
                initial = members.size() - 1;
        }
        out = std::make_unique<SelectorOutbound>(c.tag, std::move(members), initial);
    } else {
        out = std::make_unique<RefusingOutbound>(
            c.type, c.tag, fmt::format("{} outbound is not supported by this build", c.type));
    }
    Outbound* raw = out.get();
    owned.push_back(std::move(out));
    by_tag[c.tag] = raw;
    state[index] = 2;
    return raw;
}

base::Result<void, std::string> Service::Impl::build_outbounds() {
    std::vector<int> state(config.outbounds.size(), 0);
    try {
        for (std::size_t i = 0; i < config.outbounds.size(); ++i)
            order.push_back(build(i, state));
    } catch (const std::exception& e) {
        return base::err(std::string(e.what()));
    }
    return {};
}

base::Result<void, std::string> Service::Impl::open_mixed(const InboundConfig& in) {
    std::string name = fmt::format("{}[{}]", in.type, in.tag);
    if (acceptor)
        return base::err(fmt::format("start inbound/{}: only one mixed inbound is supported", name));
    asio::ip::tcp::endpoint ep(asio::ip::make_address(in.listen), in.listen_port);
    asio::error_code ec;
    auto opened = open_listener(*io, ep, ec);
    if (ec)
        return base::err(fmt::format(
            "start inbound/{}: listen tcp {}:{}: bind: {}", name, in.listen, in.listen_port,
            ec == asio::error::address_in_use ? std::string("address already in use") : ec.message()));
    inbound_name = name;
    acceptor = std::move(opened);
    log::info("inbound/{}: tcp server started at {}:{}", name, in.listen, acceptor->local_endpoint().port());
    return {};
}

base::Result<void, std::string> Service::Impl::open_tun(const InboundConfig& in) {
    if (tun)
        return base::err(fmt::format("start inbound/tun[{}]: only one tun inbound is supported", in.tag));
    TunInboundSettings settings = tun_settings(in, config.route);
    if (settings.hijack_dns)
        dns = std::make_unique<DnsHijack>(config.dns, *router, by_tag, *dials);
    tun = std::make_unique<TunInbound>(*io, *env, dns.get(), std::move(settings));
    if (auto started = tun->start(); !started)
        return started;
    // The core's own connections must not enter its interface.
    if (config.route.auto_detect_interface)
        bind_outgoing_to_default_interface(tun->interface_name());
    return {};
}

// After a burst the allocator keeps the freed memory at the burst's high-water mark; once the core has
// stayed idle for a moment it is handed back, with the spare relay buffers. The timer is armed at most
// once per idle spell, not each time the last connection ends.
void Service::Impl::became_idle() {
    idle_since = std::chrono::steady_clock::now();
    if (!trim_armed)
        arm_trim(kTrimAfter);
}

void Service::Impl::arm_trim(std::chrono::steady_clock::duration after) {
    trim_armed = true;
    trim_timer->expires_after(after);
    trim_timer->async_wait([this](const asio::error_code& ec) {
        if (ec)
            return;
        trim_armed = false;
        if (env->live_sessions > 0)
            return;  // the next idle moment arms it again
        auto idle_for = std::chrono::steady_clock::now() - idle_since;
        if (idle_for < kTrimAfter) {
            arm_trim(kTrimAfter - idle_for);
            return;
        }
        RelayBuffer::release_spares();
        malloc_trim(0);
    });
}

void Service::Impl::shutdown() {
    if (acceptor) {
        asio::error_code ec;
        acceptor->close(ec);
    }
    if (tun)
        tun->stop();
    tracker.close_all();
    asio::error_code ec;
    signals->cancel(ec);
    io->stop();
}

Service::Service(Config config, FaultSwitches faults, RunSettings settings)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->faults = faults;
    impl_->settings = settings;
}

Service::~Service() = default;

base::Result<void, std::string> Service::start() {
    Impl& s = *impl_;
    // Signals are taken over before any port opens: a supervisor that sees the port may stop us at once.
    if (s.faults.ignore_sigterm)
        std::signal(SIGTERM, SIG_IGN);
    s.signals->add(SIGINT);
    if (!s.faults.ignore_sigterm)
        s.signals->add(SIGTERM);
    s.signals->async_wait([this](const asio::error_code& ec, int sig) {
        if (ec)
            return;
        log::info("received signal {}, shutting down", sig);
        impl_->shutdown();
    });
    if (s.faults.start_delay.count() > 0)
        std::this_thread::sleep_for(s.faults.start_delay);
    if (auto built = s.build_outbounds(); !built)
        return built;
    s.router = std::make_unique<Router>(s.config.route, s.by_tag, s.order.front());

    for (const auto& in : s.config.inbounds) {
        if (in.type != "mixed")
            continue;
        if (auto opened = s.open_mixed(in); !opened)
            return opened;
    }
    s.handshakes = std::make_unique<Deadlines>(s.io->get_executor(), s.settings.handshake_timeout);
    s.dials = std::make_unique<Deadlines>(s.io->get_executor(), kDialTimeout);
    s.env = std::make_unique<SessionEnv>(
        SessionEnv{*s.router, s.tracker, s.inbound_name, *s.handshakes, *s.dials, 0, {}, 0});
    s.trim_timer = std::make_unique<asio::steady_timer>(*s.io);
    s.env->on_idle = [&s] { s.became_idle(); };
    for (const auto& in : s.config.inbounds) {
        if (in.type != "tun")
            continue;
        if (auto opened = s.open_tun(in); !opened)
            return opened;
    }

    if (!s.config.clash_api.external_controller.empty() && !s.faults.no_api) {
        s.api = std::make_unique<ClashApi>(ClashApiEnv{*s.io, s.by_tag, s.order, s.tracker, *s.dials,
                                                       s.config.clash_api.secret, s.faults.api_500});
        if (auto started = s.api->start(s.config.clash_api.external_controller); !started)
            return started;
    }
    return {};
}

void Service::run() {
    Impl& s = *impl_;
    if (s.acceptor)
        asio::co_spawn(
            *s.io,
            accept_connections(*s.acceptor, s.inbound_name,
                               [&s](asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
                                   auto session = std::make_shared<MixedSession>(std::move(socket), peer,
                                                                                 *s.env, ++s.env->last_id);
                                   MixedSession::start(std::move(session));
                               }),
            asio::detached);
    if (s.tun)
        s.tun->run();
    log::info("sing-box started");
    s.io->run();
    if (s.api)
        s.api->stop();
    log::info("sing-box closed");
}

void Service::stop() {
    asio::post(*impl_->io, [this] { impl_->shutdown(); });
}

}  // namespace tolm::proxycore
