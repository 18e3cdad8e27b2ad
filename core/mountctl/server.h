// The daemon's control server: JSON-RPC 2.0 over TCP, one request line and
// one response line at a time per connection.
//
// Framing: a request is one line ending in LF (a CR before the LF is dropped;
// the last line may end at end of input). A line longer than kMaxLineBytes,
// LF included, closes the connection without a response. Requests on one
// connection are answered strictly in order; connections are served in
// parallel, any number at once. Write errors are ignored.
//
// Threads: a few I/O threads run every connection as a coroutine, so idle
// connections cost a small buffer each. Requests the handler cannot answer at
// once run on a thread of their own while the connection waits, so a mount
// that waits 90 seconds never holds up another connection's ping.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mountctl/rpc.h"

namespace varnok::mountctl {

// What the server hands decoded requests to (the daemon's Service).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Answers one request. Called from many threads at once.
  virtual Response Handle(const Context& ctx, const Request& req) = 0;
  // True when Handle answers req without blocking (no disk, process or
  // network work), so it may run on an I/O thread.
  virtual bool AnswersAtOnce(const Request& req) const = 0;
};

// VARNOKMOUNT_RPC_ADDR when set, else "127.0.0.1:17321".
std::string RPCAddr();

class Server {
 public:
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address the listener is bound to, "host:port" (the real port when
  // port 0 was asked for; an IPv6 host in brackets).
  const std::string& Addr() const;

  // Closes the listener, stops the I/O threads and waits for the accept and
  // shutdown-watcher tasks. Open connections are dropped without a
  // response to a request in flight. Idempotent.
  void Stop();

  // Requests whose handler thread is still running (they may outlive Stop;
  // their answers are then dropped).
  size_t InFlight() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<Server>> ListenOn(const Context&, RequestHandler&, const std::string&);
  std::unique_ptr<Impl> impl_;
};

// Listens on RPCAddr() and serves until ctx ends, when the listener closes so
// that new connections are refused. Every Handle call gets ctx unchanged.
// handler must outlive every request in flight.
// Error: "listen control socket: %w" when the listener cannot be opened.
Result<std::unique_ptr<Server>> Listen(const Context& ctx, RequestHandler& handler);

// Listen on an explicit "host:port" address.
Result<std::unique_ptr<Server>> ListenOn(const Context& ctx, RequestHandler& handler,
                                         const std::string& addr);

// Ends a lifetime context on the stop signals (interrupt, terminate,
// hang-up) while the object lives; destroying it releases the registration.
class StopSignals {
 public:
  explicit StopSignals(Context lifetime);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::mountctl
