/*
 * Exercises the line-based JSON-RPC control server over real loopback TCP connections, then the
 * daemon executable as a child process. ServerTest starts a Server on a free port with
 * GateHandler, which forwards to a Service that has no engine and adds a test.wait method that
 * blocks until the test opens a gate. Tests send raw lines through RpcTestClient and compare the
 * exact response lines. ListenTest covers address checks and the environment default. DaemonTest
 * runs varnokmountd from VARNOK_BIN_DIR in a sandbox of temporary folders and reads its listening
 * address from its first stderr line.
 */
#include "core/mountctl/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/env.h"
#include "core/grant/grant.h"
#include "core/mountctl/fake_juicefs_testing.h"
#include "core/mountctl/rpc_client_testing.h"
#include "core/mountctl/service.h"
#include "core/platform/platform.h"

namespace varnok::mountctl {
namespace {

using testing::RpcTestClient;
using namespace std::chrono_literals;

// Builds the -32700 response sent when a line does not decode into a request; the id is null
// because none could be read. The message is pasted in unescaped, so it only fits texts without
// quotes or backslashes.
std::string ParseErrorLine(const std::string& message) {
  return R"({"jsonrpc":"2.0","error":{"code":-32700,"message":")" + message + R"("},"id":null})";
}

// The daemon's service for everything, plus "test.wait", which blocks on its
// own thread until the test opens the gate.
class GateHandler : public RequestHandler {
 public:
  // Requests other than test.wait go straight to the wrapped Service, so ping, unknown methods and
  // engine-less mount methods answer exactly as the daemon's service would.
  Response Handle(const Context& ctx, const Request& req) override {
    if (req.method == "test.wait") {
      // Blocks this handler call until Open fulfils the promise; every waiter shares the same
      // future, so one Open releases all of them.
      gate_.wait();
      return Response::Success("waited", req.id);
    }
    return service_.Handle(ctx, req);
  }
  // Reporting false for test.wait keeps the blocking call off the at-once path that Service
  // reserves for work that may run on an I/O thread; ABlockedRequestHoldsUpOnlyItsOwnConnection
  // depends on this.
  bool AnswersAtOnce(const Request& req) const override {
    return req.method != "test.wait" && service_.AnswersAtOnce(req);
  }
  // Tests and TearDown may both call this; the flag stops a second set_value, which would throw
  // std::future_error.
  void Open() {
    if (!opened_) {
      opened_ = true;
      open_.set_value();
    }
  }

 private:
  // Built with no engine and no tuning controller, so mount methods answer -32603 "mount engine
  // not available" in these tests.
  Service service_{nullptr, nullptr};
  std::promise<void> open_;
  // Declared after open_ so that open_ is already constructed when this initializer takes its
  // future; shared so several test.wait calls can wait on it at once.
  std::shared_future<void> gate_ = open_.get_future().share();
  bool opened_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; Addr reports the real one, which tests read through
    // addr().
    Result<std::unique_ptr<Server>> s = ListenOn(lifetime_, handler_, "127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
  }
  void TearDown() override {
    // Opening the gate first lets any handler still parked in test.wait return before the lifetime
    // is cancelled and the server destroyed.
    handler_.Open();
    lifetime_.Cancel();
    server_.reset();
  }

  const std::string& addr() const { return server_->Addr(); }

  GateHandler handler_;
  Context lifetime_ = Context::Background().WithCancel();
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersEachLineOnOneConnection) {
  // The reported address keeps the loopback host and carries the bound port, not the 0 that was
  // asked for.
  EXPECT_EQ(addr().rfind("127.0.0.1:", 0), 0u) << addr();
  EXPECT_NE(addr(), "127.0.0.1:0");

  // Each case is one raw line and the exact response expected; all go over a single connection, so
  // each case also shows the connection survived the error before it.
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"empty line", "", ParseErrorLine("unexpected end of JSON input")},
      {"other version", R"({"jsonrpc":"1.0","method":"ping","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid jsonrpc version"},"id":7})"},
      {"no version, string id", R"({"method":"ping","id":"abc"})",
       R"({"jsonrpc":"2.0","result":"pong","id":"abc"})"},
      {"no id", R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","result":"pong","id":null})"},
      {"method case", R"({"jsonrpc":"2.0","method":"Ping","id":1})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: Ping"},"id":1})"},
      {"not yet served", R"({"jsonrpc":"2.0","method":"trash.list","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: trash.list"},"id":2})"},
      {"array", R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
       ParseErrorLine("cannot unmarshal array into request object")},
      {"method not a string", R"({"method":1,"id":1})",
       ParseErrorLine("cannot unmarshal number into request.method of type string")},
      {"number out of range", R"({"method":"ping","id":1e999})",
       ParseErrorLine("number overflow parsing '1e999'")},
      {"big id", R"({"method":"ping","id":9007199254740993})",
       R"({"jsonrpc":"2.0","result":"pong","id":9007199254740992})"},
      {"escaped id", R"({"method":"ping","id":"<&>"})",
       R"({"jsonrpc":"2.0","result":"pong","id":"\u003c\u0026\u003e"})"},
      {"truncated", R"({"method":"ping")", ParseErrorLine("unexpected end of JSON input")},
  };
  RpcTestClient c(addr());
  ASSERT_TRUE(c.connected()) << c.error().message();
  for (const auto& tc : cases) {
    // value_or turns a closed connection into a visible mismatch instead of an empty optional
    // being read.
    EXPECT_EQ(c.Call(tc.line).value_or("<closed>"), tc.want) << tc.name;
  }
}

TEST_F(ServerTest, BadBytesGetAnErrorAndTheConnectionStaysOpen) {
  const std::string prefix = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":")";
  const std::string suffix = R"("},"id":null})";
  // The 1048575 brackets plus their LF make exactly 1048576 bytes, the line limit, so that line is
  // read whole and fails only on nesting depth.
  const std::string lines[] = {
      "{\"method\":\"p\xff\xfe\"}",                // invalid UTF-8
      std::string("\x00\x01\x02\x03\xfe\xff", 6),  // binary garbage
      std::string(1048575, '['),                   // a megabyte of nesting, LF included
      "\x1b[2J{}}}",
  };
  RpcTestClient c(addr());
  ASSERT_TRUE(c.connected());
  for (const std::string& line : lines) {
    std::optional<std::string> got = c.Call(line);
    // Every line must get an answer on the same connection; only the -32700 prefix and the null-id
    // suffix are checked, since the decoder's message differs per input.
    ASSERT_TRUE(got.has_value()) << line.substr(0, 20);
    EXPECT_EQ(got->rfind(prefix, 0), 0u) << *got;
    EXPECT_EQ(got->substr(got->size() - suffix.size()), suffix) << *got;
  }
  // The deep-nesting line is sent again to pin its exact message, then a plain ping shows the
  // connection still works after all the bad input.
  EXPECT_EQ(c.Call(std::string(1048575, '[')).value_or(""), ParseErrorLine("exceeded max depth"));
  EXPECT_EQ(c.Call(R"({"method":"ping","id":1})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":1})");
}

TEST_F(ServerTest, FramingRules) {
  RpcTestClient c(addr());
  ASSERT_TRUE(c.connected());

  // CR LF is accepted as LF.
  ASSERT_TRUE(c.Send("{\"method\":\"ping\",\"id\":1}\r\n"));
  EXPECT_EQ(c.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"pong","id":1})");

  // Three lines in one write: three answers in order.
  ASSERT_TRUE(c.Send("{\"method\":\"ping\",\"id\":2}\n\n{\"method\":\"nope\",\"id\":4}\n"));
  EXPECT_EQ(c.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"pong","id":2})");
  // The empty line between the two requests counts as a request of its own and gets the same parse
  // error as an empty line, answered in order between the other two.
  EXPECT_EQ(c.ReadLine().value_or(""), ParseErrorLine("unexpected end of JSON input"));
  EXPECT_EQ(c.ReadLine().value_or(""),
            R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: nope"},"id":4})");

  // A line split over several writes is one request.
  ASSERT_TRUE(c.Send("{\"method\":"));
  ASSERT_TRUE(c.Send("\"ping\",\"id\":5}"));
  ASSERT_TRUE(c.Send("\n"));
  // Partial writes are buffered until the LF arrives, so the three sends give exactly one
  // response.
  EXPECT_EQ(c.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"pong","id":5})");

  // The last line may end at end of input (a CR there is dropped too).
  ASSERT_TRUE(c.Send("{\"method\":\"ping\",\"id\":6}\r"));
  // Half-closing the sending side ends the input; the server still answers the unterminated last
  // line, with its trailing CR dropped, and then closes.
  c.CloseSend();
  EXPECT_EQ(c.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"pong","id":6})");
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, LineLimitIsOneMebibyteIncludingLF) {
  // {"method":"ping","id":"xxx...x"} padded so that the line with its LF has an exact length.
  const std::string head = R"({"method":"ping","id":")", tail = R"("})";
  // Pads so that head, padding, tail and one LF total exactly total bytes: head is 23 bytes and
  // tail 2, so for 1048576 the padding is 1048576 - 1 - 23 - 2 = 1048550 x's.
  auto id_for = [&](size_t total) { return std::string(total - 1 - head.size() - tail.size(), 'x'); };
  auto line_of = [&](size_t total) { return head + id_for(total) + tail; };
  // Opened before the oversize line is sent, to show that closing one connection over its limit
  // leaves other live connections served.
  RpcTestClient other(addr());
  ASSERT_TRUE(other.connected());

  RpcTestClient at_limit(addr());
  ASSERT_TRUE(at_limit.connected());
  ASSERT_EQ(line_of(1048576).size() + 1, 1048576u);
  // A line of exactly 1 MiB with its LF is accepted, and the long id is echoed back whole.
  EXPECT_EQ(at_limit.Call(line_of(1048576)).value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":")" + id_for(1048576) + tail);

  RpcTestClient over(addr());
  ASSERT_TRUE(over.connected());
  (void)over.Send(line_of(1048577) + "\n" + R"({"method":"ping","id":1})" + "\n");
  // One byte over the limit closes the connection, and the ping sent right after it gets no
  // answer. The Send result above is ignored because the peer may close before the write finishes.
  EXPECT_TRUE(over.ClosedByPeer());

  EXPECT_EQ(other.Call(R"({"method":"ping","id":2})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":2})");
  // The at-limit connection keeps working after carrying a full-size line.
  EXPECT_EQ(at_limit.Call(R"({"method":"ping","id":3})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":3})");
}

TEST_F(ServerTest, SilentAndVanishingClientsDoNotDisturbOthers) {
  RpcTestClient idle(addr());
  ASSERT_TRUE(idle.connected());
  {
    RpcTestClient leaver(addr());
    ASSERT_TRUE(leaver.connected());
    // A partial request followed by a close: the unfinished line must be dropped without
    // disturbing the other connections.
    ASSERT_TRUE(leaver.Send(R"({"method":"pi)"));
    leaver.Close();
  }
  RpcTestClient busy(addr());
  ASSERT_TRUE(busy.connected());
  // Fifty round trips on a fresh connection while idle sits silent and leaver has gone.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(busy.Call(R"({"method":"ping","id":)" + std::to_string(i) + "}").value_or(""),
              R"({"jsonrpc":"2.0","result":"pong","id":)" + std::to_string(i) + "}");
  }
  // The idle connection, open since before the others, is still answered.
  EXPECT_EQ(idle.Call(R"({"method":"ping","id":"idle"})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":"idle"})");
}

TEST_F(ServerTest, ManyConnectionsAtOnce) {
  std::vector<std::unique_ptr<RpcTestClient>> clients;
  // All 300 connections are opened and each sends before any response is read, so the server must
  // hold all of them open and pending at once.
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<RpcTestClient>(addr()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    ASSERT_TRUE(clients[i]->Send(R"({"method":"ping","id":)" + std::to_string(i) + "}\n"));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->ReadLine().value_or(""),
              R"({"jsonrpc":"2.0","result":"pong","id":)" + std::to_string(i) + "}");
  }
}

TEST_F(ServerTest, ABlockedRequestHoldsUpOnlyItsOwnConnection) {
  RpcTestClient slow(addr());
  ASSERT_TRUE(slow.connected());
  // The ping behind the blocked request waits its turn on the same connection.
  ASSERT_TRUE(slow.Send("{\"method\":\"test.wait\",\"id\":1}\n{\"method\":\"ping\",\"id\":2}\n"));

  RpcTestClient quick(addr());
  ASSERT_TRUE(quick.connected());
  // Another connection is answered while slow's test.wait is still blocked, both for ping and for
  // mount.status, which is not answered at once either.
  EXPECT_EQ(quick.Call(R"({"method":"ping","id":9})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":9})");
  EXPECT_EQ(quick.Call(R"({"method":"mount.status","id":10})").value_or(""),
            R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"mount engine not available"},"id":10})");
  // Only the blocked test.wait counts as in flight; both calls on quick have already finished.
  EXPECT_EQ(server_->InFlight(), 1u);

  handler_.Open();
  EXPECT_EQ(slow.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"waited","id":1})");
  // Responses on one connection keep request order: the ping queued behind test.wait is answered
  // only after it.
  EXPECT_EQ(slow.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"pong","id":2})");
}

TEST_F(ServerTest, EndOfLifetimeRefusesNewConnectionsOnly) {
  RpcTestClient open(addr());
  ASSERT_TRUE(open.connected());
  ASSERT_EQ(open.Call(R"({"method":"ping","id":1})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":1})");

  // Cancelling the lifetime stops new connections but leaves already accepted ones open.
  lifetime_.Cancel();
  bool refused = false;
  // Polls up to 500 times at 20 ms, about ten seconds, since the listener need not close at the
  // very moment of cancellation.
  for (int i = 0; i < 500 && !refused; ++i) {
    RpcTestClient probe(addr());
    refused = !probe.connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(open.Call(R"({"method":"ping","id":2})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":2})");

  // Stop, unlike cancellation, also closes the open connection.
  server_->Stop();
  EXPECT_TRUE(open.ClosedByPeer());
}

TEST(ListenTest, TakenAddressFailsWithTheListenStep) {
  GateHandler handler;
  Context ctx = Context::Background().WithCancel();
  Result<std::unique_ptr<Server>> first = ListenOn(ctx, handler, "127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string addr = (*first)->Addr();
  // Binding the address the first server holds fails; the message names the listen step, the
  // address and the system's bind error.
  Result<std::unique_ptr<Server>> second = ListenOn(ctx, handler, addr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "listen control socket: listen tcp " + addr + ": bind: Address already in use");

  // An address without a port is rejected with an address error rather than a listen tcp error.
  Result<std::unique_ptr<Server>> bad = ListenOn(ctx, handler, "127.0.0.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "listen control socket: address 127.0.0.1: missing port in address");

  // Nobody off this machine may reach the unauthenticated control connection.
  for (const char* open_addr : {"0.0.0.0:0"}) {
    // The wildcard address is refused because it is not loopback.
    Result<std::unique_ptr<Server>> wide = ListenOn(ctx, handler, open_addr);
    ASSERT_FALSE(wide.ok()) << open_addr;
    EXPECT_EQ(wide.error().message(), std::string("listen control socket: listen tcp ") + open_addr +
                                          ": 0.0.0.0 is not a loopback address");
  }
  ctx.Cancel();
}

TEST(ListenTest, AddressFromTheEnvironment) {
  testing::ScopedEnv env;
  env.Unset("VARNOKMOUNT_RPC_ADDR");
  EXPECT_EQ(RPCAddr(), "127.0.0.1:17321");
  env.Set("VARNOKMOUNT_RPC_ADDR", "");
  EXPECT_EQ(RPCAddr(), "127.0.0.1:17321");
  env.Set("VARNOKMOUNT_RPC_ADDR", "127.0.0.1:0");
  EXPECT_EQ(RPCAddr(), "127.0.0.1:0");
}

// ---- The daemon process ----

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The daemon binary is found through VARNOK_BIN_DIR; without it the test fails at once.
    bin_ = Getenv("VARNOK_BIN_DIR");
    ASSERT_FALSE(bin_.empty()) << "VARNOK_BIN_DIR must name the folder holding varnokmountd";
    root_ = testing::MakeTempDir("varnokmountd-test-");
    env_.Set("VARNOKMOUNT_APPDATA", (root_ / "app").string());
    env_.Set("VARNOKMOUNT_LOCAL_DATA", (root_ / "local").string());
    env_.Set("VARNOKMOUNT_DRIVES", (root_ / "drives").string());
    env_.Set("VARNOKMOUNT_STORAGE", "file://" + (root_ / "store").string());
    env_.Set("VARNOKMOUNT_JUICEFS", testing::WriteFakeJuiceFS(root_));
    env_.Set("VARNOKMOUNT_AUTOTUNE", "0");
    env_.Set("FAKEFS_LOG", (root_ / "fakefs.log").string());
    // Port 0 so each daemon binds a free port and reports it on its start-up line.
    env_.Set("VARNOKMOUNT_RPC_ADDR", "127.0.0.1:0");
    // A saved grant, so the daemon never asks the desktop keyring for the bucket.
    ASSERT_TRUE(grant::SaveLocal("test-bucket", "vg1" + std::string(64, 'a'), "", "").ok());
  }
  void TearDown() override {
    std::error_code ec;
    // Errors go into ec so a failed cleanup does not fail the test.
    std::filesystem::remove_all(root_, ec);
  }

  std::unique_ptr<platform::ChildProcess> Start(const std::map<std::string, std::string>& env = {},
                                                const std::string& cwd = "") {
    // Records a test failure and returns null when the process cannot be started, so callers only
    // check for null.
    auto child = platform::ChildProcess::Start({bin_ + "/varnokmountd"}, env, cwd);
    EXPECT_TRUE(child.ok()) << child.error().message();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // Starts a daemon and returns it with the address from its start-up line.
  std::unique_ptr<platform::ChildProcess> StartServing(std::string* addr) {
    auto child = Start();
    if (!child) return nullptr;
    // The first stderr line must arrive within 60 s and start with "listening on "; the rest of it
    // is the address the daemon actually bound.
    Result<std::string> line = child->ReadErrLine(60s);
    EXPECT_TRUE(line.ok()) << line.error().message();
    if (!line.ok()) return nullptr;
    const std::string prefix = "listening on ";
    EXPECT_EQ(line->rfind(prefix, 0), 0u) << *line;
    *addr = line->substr(prefix.size());
    return child;
  }

  std::string bin_;
  std::filesystem::path root_;
  testing::ScopedEnv env_;
};

TEST_F(DaemonTest, ServesOnAFreePortAndStopsOnEachSignal) {
  using Stop = platform::ChildProcess::Stop;
  // A fresh daemon per signal: terminate, interrupt and hang-up must each end it with status 0.
  for (Stop sig : {Stop::kTerminate, Stop::kInterrupt, Stop::kHangUp}) {
    std::string addr;
    auto d = StartServing(&addr);
    ASSERT_TRUE(d);
    EXPECT_NE(addr, "127.0.0.1:0");
    {
      RpcTestClient c(addr);
      ASSERT_TRUE(c.connected());
      // The first line ends in CR LF and names the version, the second does neither, covering
      // framing and defaults through the real daemon; mount.status there reports S: unmounted.
      ASSERT_TRUE(c.Send(
          "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\r\n{\"method\":\"mount.status\",\"id\":2}\n"));
      EXPECT_EQ(c.ReadLine().value_or(""), R"({"jsonrpc":"2.0","result":"pong","id":1})");
      EXPECT_EQ(c.ReadLine().value_or(""),
                R"({"jsonrpc":"2.0","result":{"mounted":false,"mount_point":"S:"},"id":2})");
    }
    ASSERT_TRUE(d->SendStop(sig).ok());
    Result<int> status = d->Wait(60s);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(*status, 0);
    // After exit the port no longer accepts connections.
    RpcTestClient after(addr);
    EXPECT_FALSE(after.connected());
  }
}

TEST_F(DaemonTest, SecondDaemonOnTheSamePortExitsWithStatusOne) {
  std::string addr;
  auto first = StartServing(&addr);
  ASSERT_TRUE(first);
  auto second = Start({{"VARNOKMOUNT_RPC_ADDR", addr}});
  ASSERT_TRUE(second);
  Result<int> status = second->Wait(60s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  // A listen failure ends the daemon with status 1 and one error: line on stderr.
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(second->ReadErrRest(10s),
            "error: listen control socket: listen tcp " + addr + ": bind: Address already in use\n");

  // The first one is unaffected.
  RpcTestClient c(addr);
  EXPECT_EQ(c.Call(R"({"method":"ping","id":1})").value_or(""),
            R"({"jsonrpc":"2.0","result":"pong","id":1})");
}

TEST_F(DaemonTest, MissingFileSystemExecutableExitsWithStatusOne) {
  std::filesystem::create_directories(root_ / "empty");
  // An empty VARNOKMOUNT_JUICEFS and a PATH holding only an empty folder leave nothing named
  // juicefs to run; the working folder is the temporary root.
  auto d = Start({{"VARNOKMOUNT_JUICEFS", ""}, {"PATH", (root_ / "empty").string()}}, root_.string());
  ASSERT_TRUE(d);
  Result<int> status = d->Wait(60s);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(d->ReadErrRest(10s), "error: exec: \"juicefs\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace varnok::mountctl
