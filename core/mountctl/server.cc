#include "core/mountctl/server.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/env.h"
#include "core/mountctl/asio_coro.h"
#include "core/platform/platform.h"

namespace varnok::mountctl {
namespace {

using asio::ip::tcp;

constexpr const char* kDefaultAddr = "127.0.0.1:17321";

// A read buffer that grew for a long line is given back once it is empty
// again, so a connection that sent one large request stays cheap when idle.
constexpr size_t kKeepBufferBytes = 64 * 1024;

// The I/O contexts and what handler threads need to hand answers back.
// Each I/O thread runs a context of its own, and a connection lives on one
// context for its whole life, so the request path needs no strand and wakes
// no other thread. Connection coroutines refer to the hub by plain pointer;
// handler threads hold a shared_ptr so that the contexts outlive their last
// post.
struct Hub {
  explicit Hub(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      idle_guards.push_back(asio::make_work_guard(*ios.back()));
    }
  }
  // The accept loop on ios[0] may hold a socket of a later context, so the
  // contexts go in order.
  ~Hub() {
    idle_guards.clear();
    for (auto& io : ios) io.reset();
  }

  // Contexts for new connections, in turn. Called from the accept loop only.
  asio::io_context& NextIo() { return *ios[next++ % ios.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> ios;  // ios[0] also runs the listener
  // Keep a context without connections running until Stop.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> idle_guards;
  size_t next = 0;
  std::mutex mu;
  bool stopped = false;  // GUARDED_BY(mu); once set, nothing is posted into io
  std::shared_ptr<std::atomic<size_t>> in_flight = std::make_shared<std::atomic<size_t>>(0);
};

// One request answered on a thread of its own. The connection coroutine waits
// on `done`, which the handler thread cancels (on the connection's context)
// once `resp` is set.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
  asio::steady_timer done;
  Response resp;
};

struct Job {
  std::shared_ptr<Hub> hub;  // first member, destroyed last: io outlives the timer in pending
  std::shared_ptr<Pending> pending;
  RequestHandler* handler;
  Context ctx;
  Request req;

  void operator()() {
    Response resp = handler->Handle(ctx, req);
    hub->in_flight->fetch_sub(1);  // done with the handler before its answer can be seen
    {
      std::lock_guard<std::mutex> l(hub->mu);
      if (!hub->stopped) {
        asio::post(pending->done.get_executor(), [p = pending, r = std::move(resp)]() mutable {
          p->resp = std::move(r);
          p->done.cancel();
        });
      }
    }
  }
};

asio::awaitable<Response> AnswerOnThread(Hub* hub, std::shared_ptr<Hub> hub_ref, RequestHandler* handler,
                                         Context ctx, Request req) {
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  pending->done.expires_at(asio::steady_timer::time_point::max());
  Json id = req.id;
  hub->in_flight->fetch_add(1);
  try {
    std::thread(Job{std::move(hub_ref), pending, handler, std::move(ctx), std::move(req)}).detach();
  } catch (const std::system_error& e) {
    hub->in_flight->fetch_sub(1);
    co_return Response::Failure(kInternalError, std::string("start request thread: ") + e.what(),
                                std::move(id));
  }
  asio::error_code ec;
  co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return std::move(pending->resp);
}

struct ConnArgs {
  Hub* hub;
  std::weak_ptr<Hub> hub_weak;
  RequestHandler* handler;
  Context ctx;
};

asio::awaitable<void> ServeConn(ConnArgs args, tcp::socket sock) {
  asio::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto buf = std::make_unique<asio::streambuf>(kMaxLineBytes);
  std::string out;
  while (true) {
    // The buffer never holds more than one line's limit; a line whose LF is
    // not within it fails with not_found and ends the connection.
    size_t n =
        co_await asio::async_read_until(sock, *buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
    size_t line_len = 0;
    bool last = false;
    if (!ec) {
      line_len = n - 1;
    } else if (ec == asio::error::eof && buf->size() > 0) {
      n = line_len = buf->size();
      last = true;
    } else {
      break;
    }
    std::string_view line(static_cast<const char*>(buf->data().data()), line_len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    Result<Request> req = DecodeRequest(line);
    buf->consume(n);
    if (buf->size() == 0 && buf->capacity() > kKeepBufferBytes) {
      buf = std::make_unique<asio::streambuf>(kMaxLineBytes);
    }

    Response resp;
    if (!req.ok()) {
      resp = Response::Failure(kParseError, req.error().message(), nullptr);
    } else if (args.handler->AnswersAtOnce(*req)) {
      resp = args.handler->Handle(args.ctx, *req);
    } else {
      std::shared_ptr<Hub> hub_ref = args.hub_weak.lock();
      if (!hub_ref) break;  // the server is going away
      resp = co_await AnswerOnThread(args.hub, std::move(hub_ref), args.handler, args.ctx, std::move(*req));
    }
    out = EncodeResponse(resp);
    out.push_back('\n');
    co_await asio::async_write(sock, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (last) break;
  }
  sock.close(ec);
}

asio::awaitable<void> AcceptLoop(ConnArgs args, tcp::acceptor& acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  while (true) {
    asio::error_code ec;
    tcp::socket sock(args.hub->NextIo());
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (args.ctx.Done() || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, ServeConn(args, std::move(sock)), asio::detached);
  }
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Opens a listening acceptor on "host:port". Errors name the address and the
// step, e.g. "listen tcp 127.0.0.1:17321: bind: Address already in use".
Error OpenAcceptor(asio::io_context& io, const std::string& addr, tcp::acceptor& acceptor) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::Format("address {}: missing port in address", addr);
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  const std::string step = "listen tcp " + addr;
  asio::error_code ec;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return Error::Format("{}: {}", step, ec.message());
  if (results.empty()) return Error::Format("{}: no address", step);

  Error last;
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    // The control connection carries no authentication, so it is offered to
    // this machine's own programs only.
    if (!ep.address().is_loopback()) {
      last = Error::Format("{}: {} is not a loopback address", step, ep.address().to_string());
      continue;
    }
    asio::error_code err;
    acceptor.close(err);
    if (acceptor.open(ep.protocol(), err); err) {
      last = Error::Format("{}: socket: {}", step, err.message());
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), err);
    if (acceptor.bind(ep, err); err) {
      last = Error::Format("{}: bind: {}", step, err.message());
      continue;
    }
    if (acceptor.listen(asio::socket_base::max_listen_connections, err); err) {
      last = Error::Format("{}: listen: {}", step, err.message());
      continue;
    }
    return Error();
  }
  asio::error_code ignored;
  acceptor.close(ignored);
  return last;
}

}  // namespace

struct Server::Impl {
  // Released by Stop (after the acceptor), which ends io and with it every
  // open connection unless a handler thread still holds the hub.
  std::shared_ptr<Hub> hub;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<std::atomic<size_t>> in_flight;
  RequestHandler* handler = nullptr;
  Context ctx = Context::Background();
  Context watch = Context::Background();  // child of ctx; Stop ends it to release the watcher
  std::string addr;
  std::vector<std::thread> io_threads;
  std::thread watcher;
  std::mutex stop_mu;
  bool stopped = false;  // GUARDED_BY(stop_mu)

  void StopNow() {
    {
      std::lock_guard<std::mutex> l(stop_mu);
      if (stopped) return;
      stopped = true;
    }
    watch.Cancel();
    if (watcher.joinable()) watcher.join();
    {
      std::lock_guard<std::mutex> l(hub->mu);
      hub->stopped = true;
    }
    for (auto& io : hub->ios) io->stop();
    for (auto& t : io_threads) t.join();
    io_threads.clear();
    acceptor.reset();
    hub.reset();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

const std::string& Server::Addr() const { return impl_->addr; }

void Server::Stop() { impl_->StopNow(); }

size_t Server::InFlight() const { return impl_->in_flight->load(); }

std::string RPCAddr() {
  std::string addr = Getenv("VARNOKMOUNT_RPC_ADDR");
  return addr.empty() ? std::string(kDefaultAddr) : addr;
}

Result<std::unique_ptr<Server>> Listen(const Context& ctx, RequestHandler& handler) {
  return ListenOn(ctx, handler, RPCAddr());
}

Result<std::unique_ptr<Server>> ListenOn(const Context& ctx, RequestHandler& handler,
                                         const std::string& addr) {
  auto impl = std::make_unique<Server::Impl>();
  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = cpus == 0 ? 1 : (cpus > 4 ? 4 : cpus);
  impl->hub = std::make_shared<Hub>(threads);
  impl->in_flight = impl->hub->in_flight;
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->hub->ios[0]);
  impl->handler = &handler;
  impl->ctx = ctx;
  impl->watch = ctx.WithCancel();

  if (Error err = OpenAcceptor(*impl->hub->ios[0], addr, *impl->acceptor); err) {
    return Error::Wrap("listen control socket", err);
  }
  asio::error_code ec;
  impl->addr = EndpointText(impl->acceptor->local_endpoint(ec));

  ConnArgs args{impl->hub.get(), impl->hub, &handler, ctx};
  asio::co_spawn(impl->acceptor->get_executor(), AcceptLoop(args, *impl->acceptor), asio::detached);

  // Shutdown watcher: once the lifetime ends, close the listener so that new
  // connections are refused while open ones keep being served.
  tcp::acceptor* acceptor = impl->acceptor.get();
  Context watch = impl->watch;
  impl->watcher = std::thread([watch, acceptor] {
    while (watch.SleepFor(std::chrono::hours(24))) {
    }
    asio::post(acceptor->get_executor(), [acceptor] {
      asio::error_code ignored;
      acceptor->close(ignored);
    });
  });

  // Connection coroutines are spawned detached and report nothing to run().
  for (auto& io : impl->hub->ios) {
    impl->io_threads.emplace_back([ctx = io.get()] { ctx->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

struct StopSignals::Impl {
  asio::io_context io;
  asio::signal_set signals{io};
  std::thread thread;
};

StopSignals::StopSignals(Context lifetime) : impl_(std::make_unique<Impl>()) {
  for (int sig : platform::StopSignalNumbers()) {
    asio::error_code ec;
    impl_->signals.add(sig, ec);
  }
  impl_->signals.async_wait([lifetime](const asio::error_code& ec, int) {
    if (!ec) lifetime.Cancel();
  });
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

StopSignals::~StopSignals() {
  impl_->io.stop();
  impl_->thread.join();
  asio::error_code ec;
  impl_->signals.clear(ec);
}

}  // namespace varnok::mountctl
