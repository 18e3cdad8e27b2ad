// The daemon's JSON-RPC service: checks the protocol version, looks the
// method up in one table, runs it and wraps the outcome in a Response.
//
// Error codes: -32700 "invalid jsonrpc version"; -32601 "unknown method: %s";
// -32602 when the parameters of mount.mount, mount.remount or mount.umount do
// not decode (the decoder's text, "unexpected end of JSON input" when absent);
// -32603 with the error's text for every other failure.
//
// Thread safety: Handle may run on many threads at once. The Service keeps no
// state of its own; the engine's lock serialises mount, unmount and status,
// and the tuning controller does its own locking.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/mountctl/config.h"
#include "core/mountctl/rpc.h"
#include "core/mountctl/server.h"

namespace varnok::mountctl {

class Engine;

// The tuning controller as the service reaches it. Implementations lock for
// themselves; every method may be called from any thread.
class AutotuneController {
 public:
  virtual ~AutotuneController() = default;
  // Map of name to value: the knob definitions and their current values.
  virtual Json KnobState() = 0;
  // Remounts the current mount point with the current options.
  virtual Error RemountNow(const Context& ctx) = 0;
  // Profiles the machine again; returns the controller status.
  virtual Json Reprofile() = 0;
  // One statistics sample of the current mount.
  virtual Result<Json> SampleStats(const Context& ctx) = 0;
  // Turns automatic tuning on or off; returns the controller status.
  virtual Json SetAuto(bool on) = 0;
  // Overlays mount options; returns the controller status.
  virtual Json SetOpts(const MountOpts& opts) = 0;
  // Map of name to value describing the controller.
  virtual Json Status() = 0;
};

class Service : public RequestHandler {
 public:
  // engine and autotune must outlive the service; autotune may be null while
  // no method that needs it is served.
  Service(Engine* engine, AutotuneController* autotune);

  // Answers one request; never throws. Requests carry the daemon's lifetime
  // context; only mount.meta (20 s) and the metadata backups (300 s) add a
  // deadline of their own.
  Response Handle(const Context& ctx, const Request& req) override;

  // True for ping, for a method outside the table and for a refused version:
  // those are answered without touching the engine, disk or network.
  bool AnswersAtOnce(const Request& req) const override;

  // Whether the method is in the table (matched exactly, case-sensitively).
  static bool HasMethod(std::string_view method);

  Engine* engine() const { return engine_; }
  AutotuneController* autotune() const { return autotune_; }

 private:
  Engine* const engine_;
  AutotuneController* const autotune_;
};

}  // namespace varnok::mountctl
