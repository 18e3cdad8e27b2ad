// Test support: a plain TCP client for the daemon's control connection that
// sends raw bytes and reads raw lines, so tests see exactly what is on the
// wire. Every wait is bounded so that a broken server fails a test instead of
// hanging it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/mountctl/asio_coro.h"

namespace varnok::testing {

class RpcTestClient {
 public:
  static constexpr std::chrono::seconds kWait{30};

  // Connects to "host:port". Check connected() before use.
  explicit RpcTestClient(const std::string& addr) : sock_(io_) {
    size_t colon = addr.rfind(':');
    asio::ip::tcp::resolver resolver(io_);
    auto results = resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1), ec_);
    if (!ec_) asio::connect(sock_, results, ec_);
  }

  bool connected() const { return !ec_ && sock_.is_open(); }
  const asio::error_code& error() const { return ec_; }

  // Writes all bytes; false when the write fails.
  bool Send(std::string_view bytes) {
    asio::error_code ec;
    asio::write(sock_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Half-closes the sending side (end of input for the server).
  void CloseSend() {
    asio::error_code ec;
    sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  void Close() {
    asio::error_code ec;
    sock_.close(ec);
  }

  // The next line without its LF; nullopt when the connection ends (or the
  // wait runs out) first.
  std::optional<std::string> ReadLine(std::chrono::steady_clock::duration wait = kWait) {
    asio::error_code ec = asio::error::would_block;
    size_t n = 0;
    asio::async_read_until(sock_, asio::dynamic_buffer(buf_), '\n',
                           [&](const asio::error_code& e, size_t got) {
                             ec = e;
                             n = got;
                           });
    Run(wait, ec);
    if (ec) return std::nullopt;
    std::string line = buf_.substr(0, n - 1);
    buf_.erase(0, n);
    return line;
  }

  // Sends one line and reads one line.
  std::optional<std::string> Call(std::string_view line) {
    std::string out(line);
    out.push_back('\n');
    if (!Send(out)) return std::nullopt;
    return ReadLine();
  }

  // True when the server closed the connection (end of input or reset)
  // without sending anything more.
  bool ClosedByPeer(std::chrono::steady_clock::duration wait = kWait) {
    if (!buf_.empty()) return false;
    char byte;
    asio::error_code ec = asio::error::would_block;
    size_t n = 0;
    sock_.async_read_some(asio::buffer(&byte, 1), [&](const asio::error_code& e, size_t got) {
      ec = e;
      n = got;
    });
    Run(wait, ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  void Run(std::chrono::steady_clock::duration wait, asio::error_code& ec) {
    io_.restart();
    io_.run_for(wait);
    if (ec == asio::error::would_block) {  // timed out: abandon the read
      sock_.cancel();
      io_.restart();
      io_.run();
      ec = asio::error::timed_out;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::socket sock_;
  asio::error_code ec_;
  std::string buf_;
};

}  // namespace varnok::testing
