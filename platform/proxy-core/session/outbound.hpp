// Outbounds: one class per kind of upstream a connection can take. Each turns a destination into a Stream.
// Internal to the core. Outbounds live as long as the service that built them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy-core/core/config.hpp"
#include "platform/proxy-core/proto/shadowsocks.hpp"
#include "platform/proxy-core/proto/wire.hpp"
#include "platform/proxy-core/session/deadlines.hpp"
#include "platform/proxy-core/session/stream.hpp"

namespace tolm::proxycore {

// How host names are turned into addresses (the system resolver, ordered by the DNS strategy).
enum class AddressPreference { Any, PreferV4, PreferV6, V4Only, V6Only };
AddressPreference preference_from_strategy(const std::string& strategy);

// Resolves (getaddrinfo runs on Asio's resolver thread, never on the io loop), connects and sends `first`,
// trying each address in turn, the whole within the length of `dials`. The socket is non-blocking, without
// Nagle's delay.
asio::awaitable<asio::ip::tcp::socket> connect_tcp(const proto::Target& target, AddressPreference pref,
                                                   Deadlines& dials,
                                                   std::span<const std::uint8_t> first = {});

class Outbound {
  public:
    Outbound(std::string type, std::string tag) : type_(std::move(type)), tag_(std::move(tag)) {}
    virtual ~Outbound() = default;
    Outbound(const Outbound&) = delete;
    Outbound& operator=(const Outbound&) = delete;

    const std::string& type() const { return type_; }
    const std::string& tag() const { return tag_; }
    // The Clash API's name for the type ("Shadowsocks", "Selector", ...).
    std::string clash_type() const;

    // `early` is sent along with whatever opens the tunnel (a rewritten HTTP request head, for example);
    // `dials` bounds the time the connection may take. Throws DialError.
    virtual asio::awaitable<std::unique_ptr<Stream>> dial(Deadlines& dials, const proto::Target& target,
                                                          std::span<const std::uint8_t> early) = 0;
    // The outbound that really carries traffic (a selector's current member); itself for the others.
    virtual const Outbound* leaf() const { return this; }

  private:
    std::string type_;
    std::string tag_;
};

class DirectOutbound : public Outbound {
  public:
    DirectOutbound(std::string tag, AddressPreference pref)
        : Outbound("direct", std::move(tag)), pref_(pref) {}
    asio::awaitable<std::unique_ptr<Stream>> dial(Deadlines& dials, const proto::Target& target,
                                                  std::span<const std::uint8_t> early) override;

  private:
    AddressPreference pref_;
};

class BlockOutbound : public Outbound {
  public:
    explicit BlockOutbound(std::string tag) : Outbound("block", std::move(tag)) {}
    asio::awaitable<std::unique_ptr<Stream>> dial(Deadlines& dials, const proto::Target& target,
                                                  std::span<const std::uint8_t> early) override;
};

// Accepted by the configuration but not spoken by this build (VLESS, Hysteria2): every dial fails with
// `reason`.
class RefusingOutbound : public Outbound {
  public:
    RefusingOutbound(std::string type, std::string tag, std::string reason)
        : Outbound(std::move(type), std::move(tag)), reason_(std::move(reason)) {}
    asio::awaitable<std::unique_ptr<Stream>> dial(Deadlines& dials, const proto::Target& target,
                                                  std::span<const std::uint8_t> early) override;

  private:
    std::string reason_;
};

class ShadowsocksOutbound : public Outbound {
  public:
    ShadowsocksOutbound(std::string tag, proto::Target server, proto::shadowsocks::CipherInfo cipher,
                        std::string_view password, AddressPreference pref);
    asio::awaitable<std::unique_ptr<Stream>> dial(Deadlines& dials, const proto::Target& target,
                                                  std::span<const std::uint8_t> early) override;

  private:
    // The key is derived at the first dial: a configuration may name many nodes that are never dialed.
    const std::vector<std::uint8_t>& key();

    proto::Target server_;
    proto::shadowsocks::CipherInfo cipher_;
    std::string password_;
    std::vector<std::uint8_t> key_;
    AddressPreference pref_;
};

// Hands every dial to its current member; the Clash API switches the member at run time.
class SelectorOutbound : public Outbound {
  public:
    SelectorOutbound(std::string tag, std::vector<Outbound*> members, std::size_t initial)
        : Outbound("selector", std::move(tag)), members_(std::move(members)), now_(initial) {}
    asio::awaitable<std::unique_ptr<Stream>> dial(Deadlines& dials, const proto::Target& target,
                                                  std::span<const std::uint8_t> early) override;
    const Outbound* leaf() const override { return current()->leaf(); }

    Outbound* current() const { return members_[now_.load()]; }
    const std::vector<Outbound*>& members() const { return members_; }
    // False when `tag` is not a member.
    bool select(const std::string& tag);

  private:
    std::vector<Outbound*> members_;
    std::atomic<std::size_t> now_;
};

}  // namespace tolm::proxycore
