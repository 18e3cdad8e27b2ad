// rpc_bench: ping throughput and latency of the daemon's control server, and
// the daemon's resident memory with many idle connections.
//
//   rpc_bench                       starts bin/varnokmountd (beside this program) in a sandbox
//   rpc_bench --addr 127.0.0.1:17321 measures a daemon that is already running (memory needs --pid)
//   options: --seconds N (per phase, default 3), --idle N (default 1000), --conns N (default 64),
//            --client-threads N (default 1), --pid P
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mountctl/asio_coro.h"
#include "core/platform/platform.h"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Command-line settings. An empty addr means the benchmark starts and owns its own daemon; pid 0
// skips the memory phase.
struct Options {
  std::string addr;
  int pid = 0;
  double seconds = 3;
  int idle = 1000;
  int conns = 64;
  int client_threads = 1;
};

// Counts for one phase. requests and latencies_us cover only pings started after the warm-up,
// errors counts connections that ended by exception, and seconds is the measured window without
// the warm-up.
struct PhaseResult {
  uint64_t requests = 0;
  uint64_t errors = 0;
  double seconds = 0;
  std::vector<double> latencies_us;
};

tcp::endpoint Endpoint(const std::string& addr) {
  size_t colon = addr.rfind(':');
  return tcp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
}

// One connection sending ping after ping until the deadline; latencies are
// recorded only after the warm-up ends.
asio::awaitable<void> PingLoop(tcp::endpoint ep, Clock::time_point warm_end, Clock::time_point end,
                               PhaseResult* out) {
  // Static so the buffer handed to async_write stays valid across every suspension of every
  // connection.
  static const std::string kPing = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\n";
  try {
    tcp::socket sock(co_await asio::this_coro::executor);
    co_await sock.async_connect(ep, asio::use_awaitable);
    sock.set_option(tcp::no_delay(true));
    asio::streambuf buf;
    while (true) {
      const auto t0 = Clock::now();
      // The deadline is checked only before each send, so a ping begun just before end still
      // completes and the phase can run slightly past end.
      if (t0 >= end) break;
      co_await asio::async_write(sock, asio::buffer(kPing), asio::use_awaitable);
      size_t n = co_await asio::async_read_until(sock, buf, '\n', asio::use_awaitable);
      // Drops the reply line and its newline, so the next async_read_until waits for the next
      // reply instead of finding this one again.
      buf.consume(n);
      const auto t1 = Clock::now();
      // A ping counts by its start time: one sent before warm_end but answered after it is not
      // recorded.
      if (t0 >= warm_end) {
        out->requests++;
        out->latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    }
  } catch (const std::exception& e) {
    // Any throw ends this connection for the rest of the phase; pings already recorded stay in
    // out.
    out->errors++;
    fmt::print(stderr, "connection failed: {}\n", e.what());
  }
}

// Runs conns ping loops on one io_context until every loop passes the deadline, then merges and
// sorts their results. parts is sized before any spawn and never resized, so each &parts[i] stays
// valid and each loop writes only its own slot. The merge starts only after every thread has
// joined. With threads = 4 the context runs on three extra threads plus the calling one.
PhaseResult RunPhase(const std::string& addr, int conns, int threads, double seconds) {
  asio::io_context io;
  const tcp::endpoint ep = Endpoint(addr);
  const auto start = Clock::now();
  // The first 500 ms warm up the connections and are not measured; the measured window of the
  // requested seconds follows.
  const auto warm_end = start + std::chrono::milliseconds(500);
  const auto end =
      warm_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<PhaseResult> parts(conns);
  for (int i = 0; i < conns; ++i) asio::co_spawn(io, PingLoop(ep, warm_end, end, &parts[i]), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  PhaseResult total;
  total.seconds = seconds;
  for (auto& p : parts) {
    total.requests += p.requests;
    total.errors += p.errors;
    total.latencies_us.insert(total.latencies_us.end(), p.latencies_us.begin(), p.latencies_us.end());
  }
  // Sorted once here so Percentile can index into the list directly.
  std::sort(total.latencies_us.begin(), total.latencies_us.end());
  return total;
}

// Picks by truncating the index p*(n-1): with 1000 samples, p99 is 0.99*999 = 989.01, so
// sorted[989]. An empty list reports 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

// Throughput divides the counted requests by the measured window only, matching the fact that
// warm-up pings are never counted.
void Report(const char* name, const PhaseResult& r) {
  fmt::print("{:<28} {:>10.0f} req/s   p50 {:>7.1f} us   p99 {:>7.1f} us   errors {}\n", name,
             static_cast<double>(r.requests) / r.seconds, Percentile(r.latencies_us, 0.50),
             Percentile(r.latencies_us, 0.99), r.errors);
}

// Opens n connections, pings once on each so every one is fully set up on the
// server, and leaves them open.
std::vector<std::unique_ptr<tcp::socket>> OpenIdle(asio::io_context& io, const std::string& addr, int n) {
  // Opening stops at the first failure. The sockets opened so far are returned and stay open for
  // as long as the caller holds the vector.
  std::vector<std::unique_ptr<tcp::socket>> socks;
  const tcp::endpoint ep = Endpoint(addr);
  const std::string ping = "{\"method\":\"ping\",\"id\":0}\n";
  for (int i = 0; i < n; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    asio::error_code ec;
    s->connect(ep, ec);
    if (ec) {
      fmt::print(stderr, "idle connection {} failed: {}\n", i, ec.message());
      break;
    }
    asio::write(*s, asio::buffer(ping), ec);
    asio::streambuf buf;
    // Blocks until one reply line arrives; its content is not checked.
    if (!ec) asio::read_until(*s, buf, '\n', ec);
    if (ec) {
      fmt::print(stderr, "idle connection {} failed: {}\n", i, ec.message());
      break;
    }
    socks.push_back(std::move(s));
  }
  return socks;
}

// Bytes as mebibytes with one decimal, so 1572864 becomes "1.5 MiB".
std::string Mib(uint64_t bytes) {
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as this option's value, or exits with status 2 when the option is
    // the last argument.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{} needs a value\n", a);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--addr") {
      opt.addr = next();
    } else if (a == "--pid") {
      opt.pid = std::stoi(next());
    } else if (a == "--seconds") {
      opt.seconds = std::stod(next());
    } else if (a == "--idle") {
      opt.idle = std::stoi(next());
    } else if (a == "--conns") {
      opt.conns = std::stoi(next());
    } else if (a == "--client-threads") {
      opt.client_threads = std::stoi(next());
    } else {
      fmt::print(stderr,
                 "usage: {} [--addr host:port [--pid P]] [--seconds N] [--idle N] [--conns N] "
                 "[--client-threads N]\n",
                 argv[0]);
      return 2;
    }
  }
  // Raised before any socket is opened, because the idle phase alone keeps --idle connections open
  // at the same time.
  varnok::platform::RaiseOpenFileLimit();

  // Without an address, run our own daemon in a throw-away sandbox.
  std::unique_ptr<varnok::platform::ChildProcess> daemon;
  fs::path sandbox;
  if (opt.addr.empty()) {
    // A random suffix keeps concurrent runs from sharing a folder.
    sandbox = fs::temp_directory_path() / fmt::format("rpc-bench-{}", std::random_device()());
    fs::create_directories(sandbox);
    const fs::path fake = sandbox / "juicefs-storj";
    {
      // Writes a shell script that only exits with status 1 and hands its path to the daemon
      // through its environment, so that executable fails at once whenever it is run.
      std::FILE* f = std::fopen(fake.c_str(), "w");
      if (f == nullptr) return 1;
      std::fputs("#!/bin/sh\nexit 1\n", f);
      std::fclose(f);
    }
    fs::permissions(fake, fs::perms::owner_all);
    // The daemon is looked up beside this program's own path, not on PATH.
    const fs::path exe = fs::absolute(fs::path(argv[0])).parent_path() / "varnokmountd";
    // Port 0 lets the system pick a free port. Every data folder lives in the sandbox, and
    // autotune is switched off with "0".
    auto child = varnok::platform::ChildProcess::Start(
        {exe.string()}, {{"VARNOKMOUNT_RPC_ADDR", "127.0.0.1:0"},
                         {"VARNOKMOUNT_JUICEFS", fake.string()},
                         {"VARNOKMOUNT_APPDATA", (sandbox / "app").string()},
                         {"VARNOKMOUNT_LOCAL_DATA", (sandbox / "local").string()},
                         {"VARNOKMOUNT_DRIVES", (sandbox / "drives").string()},
                         {"VARNOKMOUNT_STORAGE", "file://" + (sandbox / "store").string()},
                         {"VARNOKMOUNT_AUTOTUNE", "0"}});
    if (!child.ok()) {
      fmt::print(stderr, "start {}: {}\n", exe.string(), child.error().message());
      return 1;
    }
    daemon = std::move(*child);
    // The daemon's first stderr line must be "listening on <host:port>" within 60 seconds; the
    // text after the prefix becomes the address to measure.
    auto line = daemon->ReadErrLine(std::chrono::seconds(60));
    const std::string prefix = "listening on ";
    if (!line.ok() || line->rfind(prefix, 0) != 0) {
      fmt::print(stderr, "daemon did not start: {}\n", line.ok() ? *line : line.error().message());
      return 1;
    }
    opt.addr = line->substr(prefix.size());
    opt.pid = daemon->pid();
  }

  fmt::print("daemon {} (pid {}), {} cpus, {:.1f} s per phase, {} client thread(s)\n", opt.addr, opt.pid,
             std::thread::hardware_concurrency(), opt.seconds, opt.client_threads);
  // The single-connection phase always uses one client thread, so only one request is in flight at
  // a time.
  Report("ping, 1 connection", RunPhase(opt.addr, 1, 1, opt.seconds));
  Report(fmt::format("ping, {} connections", opt.conns).c_str(),
         RunPhase(opt.addr, opt.conns, opt.client_threads, opt.seconds));

  // Memory is read only when the pid is known: always for a daemon this program started, and for
  // --addr only when --pid is given.
  if (opt.pid != 0) {
    auto before = varnok::platform::ProcessResidentBytes(opt.pid);
    asio::io_context io;
    auto idle = OpenIdle(io, opt.addr, opt.idle);
    // The pause gives the daemon time to finish setting up the new connections before its resident
    // size is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto after = varnok::platform::ProcessResidentBytes(opt.pid);
    if (before.ok() && after.ok()) {
      // The cost per connection is the growth divided by the connections actually opened: 20 MiB
      // before and 30 MiB after with 1000 connections gives 10240 KiB / 1000 = 10.2 KiB.
      fmt::print("daemon RSS: {} before, {} with {} idle connections ({:.1f} KiB each)\n", Mib(*before),
                 Mib(*after), idle.size(),
                 idle.empty() ? 0.0
                              : (static_cast<double>(*after) - static_cast<double>(*before)) / 1024.0 /
                                    static_cast<double>(idle.size()));
    } else {
      fmt::print(stderr, "resident memory unknown: {}\n",
                 before.ok() ? after.error().message() : before.error().message());
    }
  }

  // Only a daemon this program started is stopped. The idle sockets closed earlier, when their
  // block ended.
  if (daemon) {
    (void)daemon->SendStop(varnok::platform::ChildProcess::Stop::kTerminate);
    (void)daemon->Wait(std::chrono::seconds(30));
    std::error_code ec;
    // Errors from removing the sandbox are ignored.
    fs::remove_all(sandbox, ec);
  }
  return 0;
}
