// SOCKS5 server side (no authentication, CONNECT only): parsers for what the client sends and encoders for
// the replies. Pure functions over byte buffers; the session feeds them what it has read so far.
#pragma once

#include "platform/proxy-core/proto/wire.hpp"

namespace tolm::proxycore::proto::socks5 {

inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kNoAuth = 0x00;
inline constexpr std::uint8_t kNoAcceptableMethod = 0xff;
inline constexpr std::uint8_t kCmdConnect = 0x01;

enum class Reply : std::uint8_t {
    Succeeded = 0x00,
    GeneralFailure = 0x01,
    NotAllowed = 0x02,
    NetworkUnreachable = 0x03,
    HostUnreachable = 0x04,
    ConnectionRefused = 0x05,
    CommandNotSupported = 0x07,
    AddressTypeNotSupported = 0x08,
};

struct Greeting {
    ParseStatus status = ParseStatus::NeedMore;
    bool offers_no_auth = false;
    std::size_t consumed = 0;
    std::string error;
};
Greeting parse_greeting(std::span<const std::uint8_t> bytes);

// The server's method choice: no authentication, or "no acceptable method".
std::vector<std::uint8_t> encode_method_choice(bool accept);

struct Request {
    ParseStatus status = ParseStatus::NeedMore;
    std::uint8_t command = 0;
    Target target;
    std::size_t consumed = 0;
    std::string error;
    Reply error_reply = Reply::GeneralFailure;  // what to answer when status is Error
};
Request parse_request(std::span<const std::uint8_t> bytes);

// A reply with the bound address 0.0.0.0:0: clients of a proxy have no use for the real one.
std::vector<std::uint8_t> encode_reply(Reply reply);

}  // namespace tolm::proxycore::proto::socks5
