// varnokmountd: the mount daemon. Takes no arguments; serves JSON-RPC on
// VARNOKMOUNT_RPC_ADDR (default 127.0.0.1:17321) until a stop signal.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/autotune/controller.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/grant/grant.h"
#include "core/mountctl/config.h"
#include "core/mountctl/engine.h"
#include "core/mountctl/server.h"
#include "core/mountctl/service.h"
#include "core/platform/platform.h"

namespace {

int Fail(const varnok::Error& err) {
  fmt::print(stderr, "error: {}\n", err.message());
  return 1;
}

// The saved grant's bucket, else the credential entry's; "" when neither has one.
std::string UserBucket() {
  if (auto local = varnok::grant::LoadLocal(); local.ok() && !local->bucket.empty()) return local->bucket;
  if (auto stored = varnok::grant::LoadKeychain("default"); stored.ok()) return stored->bucket;
  return "";
}

}  // namespace

int main() {
  using namespace varnok;

  // Every open control connection holds a descriptor.
  platform::RaiseOpenFileLimit();

  Result<std::string> juicefs = mountctl::ResolveJuiceFS();
  if (!juicefs.ok()) return Fail(juicefs.error());
  mountctl::Engine engine(*juicefs);
  std::unique_ptr<autotune::Controller> controller = autotune::Controller::NewController(engine);
  if (std::string bucket = UserBucket(); !bucket.empty()) controller->SetBucket(bucket);

  Context lifetime = Context::Background().WithCancel();
  mountctl::StopSignals signals(lifetime);
  std::thread tuning([&] { controller->Run(lifetime); });
  auto stop_tuning = [&] {
    controller->Stop();
    tuning.join();
  };

  mountctl::Service service(&engine, controller.get());
  Result<std::unique_ptr<mountctl::Server>> server = mountctl::Listen(lifetime, service);
  if (!server.ok()) {
    lifetime.Cancel();
    stop_tuning();
    return Fail(server.error());
  }
  fmt::print(stderr, "listening on {}\n", (*server)->Addr());
  std::fflush(stderr);

  while (lifetime.SleepFor(std::chrono::hours(24))) {
  }

  stop_tuning();
  (*server)->Stop();
  if ((*server)->InFlight() > 0) {
    // A request still running on its own thread uses the engine and the
    // service; end the process now rather than destroy them under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
