#include "platform/proxy-core/session/stream.hpp"

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tolm::proxycore {

asio::awaitable<std::size_t> TcpStream::read_some(std::span<std::uint8_t> buf) {
    try {
        co_return co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::use_awaitable);
    } catch (const asio::system_error& e) {
        if (e.code() == asio::error::eof)
            co_return 0;
        throw;
    }
}

asio::awaitable<void> TcpStream::write_all(std::span<const std::uint8_t> data) {
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

void TcpStream::shutdown_send() {
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpStream::close() {
    asio::error_code ec;
    socket_.close(ec);
}

}  // namespace tolm::proxycore
