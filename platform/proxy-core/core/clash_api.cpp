#include "platform/proxy-core/core/clash_api.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/proxy-core/core/log.hpp"
#include "platform/proxy-core/core/tracker.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "platform/proxy-core/session/delay_probe.hpp"
#include "platform/proxy-core/session/outbound.hpp"

namespace tolm::proxycore {
namespace {

using nlohmann::json;

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void message(httplib::Response& res, int status, std::string_view text) {
    reply(res, status, {{"message", text}});
}

bool secret_matches(const std::string& header, const std::string& secret) {
    std::string expected = "Bearer " + secret;
    return header.size() == expected.size() &&
           CRYPTO_memcmp(header.data(), expected.data(), header.size()) == 0;
}

json describe(const Outbound& o) {
    json j = {{"type", o.clash_type()}, {"name", o.tag()}, {"udp", false}, {"history", json::array()}};
    if (const auto* sel = dynamic_cast<const SelectorOutbound*>(&o)) {
        j["now"] = sel->current()->tag();
        json all = json::array();
        for (const Outbound* m : sel->members())
            all.push_back(m->tag());
        j["all"] = all;
    }
    return j;
}

}  // namespace

struct ClashApi::Impl {
    ClashApiEnv env;
    httplib::Server server;
    std::thread thread;

    explicit Impl(ClashApiEnv e) : env(std::move(e)) {}

    Outbound* find(const std::string& name) const {
        auto it = env.outbounds.find(name);
        return it == env.outbounds.end() ? nullptr : it->second;
    }

    void routes() {
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (env.always_500) {
                message(res, 500, "internal error");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!env.secret.empty() && !secret_matches(req.get_header_value("Authorization"), env.secret)) {
                message(res, 401, "Unauthorized");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

        server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
            reply(res, 200,
                  {{"version", fmt::format("sing-box {}", TOLM_STANDIN_VERSION)},
                   {"premium", true},
                   {"meta", true}});
        });

        server.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
            json all = json::object();
            for (const Outbound* o : env.order)
                all[o->tag()] = describe(*o);
            reply(res, 200, {{"proxies", all}});
        });

        server.Get(R"(/proxies/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            Outbound* o = find(req.matches[1]);
            if (o == nullptr)
                return message(res, 404, "Resource not found");
            reply(res, 200, describe(*o));
        });

        server.Put(R"(/proxies/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            Outbound* o = find(req.matches[1]);
            auto* sel = dynamic_cast<SelectorOutbound*>(o);
            if (sel == nullptr)
                return message(res, 404, "Resource not found");
            json body = json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object() || !body.contains("name") ||
                !body["name"].is_string())
                return message(res, 400, "Body invalid");
            std::string member = body["name"].get<std::string>();
            if (!sel->select(member))
                return message(res, 404, "Proxy not exist");
            log::info("outbound/selector[{}]: selected {}", sel->tag(), member);
            res.status = 204;
        });

        server.Get(R"(/proxies/([^/]+)/delay)", [this](const httplib::Request& req, httplib::Response& res) {
            Outbound* o = find(req.matches[1]);
            if (o == nullptr)
                return message(res, 404, "Resource not found");
            std::string url = req.get_param_value("url");
            long timeout_ms = 0;
            try {
                timeout_ms = std::stol(req.get_param_value("timeout"));
            } catch (const std::exception&) {
                timeout_ms = 0;
            }
            if (url.empty() || timeout_ms <= 0 || timeout_ms > 60000)
                return message(res, 400, "Body invalid");
            auto future = asio::co_spawn(
                env.io, measure_delay(*o, url, std::chrono::milliseconds(timeout_ms)), asio::use_future);
            // The io loop enforces the time-out; the extra margin only guards against a stopped loop.
            if (future.wait_for(std::chrono::milliseconds(timeout_ms + 5000)) != std::future_status::ready)
                return message(res, 504, "Timeout");
            DelayResult r = future.get();
            if (r.ok)
                return reply(res, 200, {{"delay", r.ms}});
            log::debug("outbound/{}[{}]: delay test: {}", o->type(), o->tag(), r.error);
            if (r.timed_out)
                return message(res, 504, "Timeout");
            message(res, 503, fmt::format("An error occurred in the delay test: {}", r.error));
        });

        server.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
            reply(res, 200, env.tracker.snapshot());
        });

        server.Delete("/connections", [this](const httplib::Request&, httplib::Response& res) {
            env.tracker.close_all();
            res.status = 204;
        });

        server.Delete(R"(/connections/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            env.tracker.close(req.matches[1]);
            res.status = 204;
        });
    }
};

ClashApi::ClashApi(ClashApiEnv env) : impl_(std::make_unique<Impl>(std::move(env))) {}

ClashApi::~ClashApi() {
    stop();
}

base::Result<void, std::string> ClashApi::start(const std::string& address) {
    proto::Target t;
    if (!proto::split_host_port(address, t))
        return base::err(fmt::format("bad controller address {}", address));
    impl_->routes();
    // The library's default also sets SO_REUSEPORT, which would let the API share its port with whatever
    // already listens there instead of failing: only SO_REUSEADDR.
    impl_->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    if (!impl_->server.bind_to_port(t.host, t.port)) {
        int e = errno;
        std::string why = e == EADDRINUSE ? std::string("address already in use")
                          : e == 0        ? std::string("bind failed")
                                          : std::error_code(e, std::generic_category()).message();
        return base::err(fmt::format("start clash api: listen tcp {}: bind: {}", address, why));
    }
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    log::info("clash api: serving on {}", address);
    return {};
}

void ClashApi::stop() {
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
}

}  // namespace tolm::proxycore
