// The daemon's tuning controller: holds the current mount options of this
// machine (starting from InitialMountOpts of its profile), answers the
// performance screen's status and knob requests, takes option changes and
// remounts with the current options when a client asks for it.
//
// Thread safety: every method may be called from any thread. Lock order: the
// controller's lock is always taken before the engine's lock, never the
// reverse.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/autotune/autotune.h"
#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/mountctl/config.h"
#include "core/mountctl/engine.h"
#include "core/mountctl/service.h"

namespace varnok::autotune {

// Period of the tuning loop.
inline constexpr std::chrono::seconds kTuneInterval{45};

class Controller : public mountctl::AutotuneController {
 public:
  // Answers whether uploads are pending on a mount point.
  using UploadCheck = std::function<Result<bool>(const Context& ctx, const std::string& mount_point)>;
  // Takes one statistics sample of a mounted drive.
  using Sampler = std::function<Result<Json>(const Context& ctx, const std::string& mount_point)>;

  // Profiles the machine (disk probe included) and starts from the initial
  // "desktop-app" options; Auto follows VARNOKMOUNT_AUTOTUNE. engine must
  // outlive the controller.
  static std::unique_ptr<Controller> NewController(mountctl::Engine& engine);

  // The user's bucket, which keys saved profiles.
  void SetBucket(std::string bucket);

  // Wires the upload check used by RemountNow and the sampler used by
  // SampleStats. Without an upload check RemountNow refuses; without a sampler
  // SampleStats fails.
  void SetUploadCheck(UploadCheck check);
  void SetSampler(Sampler sampler);

  // Blocks until ctx ends or Stop is called; returns at once when Auto is off
  // at this moment.
  void Run(const Context& ctx);
  // Ends Run. Idempotent.
  void Stop();

  // {"knobs": [five KnobDef], "values": KnobValues(Opts)}.
  Json KnobState() override;
  // Refuses while uploads are pending ("upload in progress — wait for sync to
  // finish before remounting") or cannot be checked ("cannot verify upload
  // status: %w"); otherwise remounts the current mount point with the current
  // options (RemountSafe, rollback to the same options).
  Error RemountNow(const Context& ctx) override;
  // New profile; Opts = InitialMountOpts(Workload, profile). Returns Status().
  Json Reprofile() override;
  // A statistics sample of the current mount point.
  // Errors: "VARNOK drive %s is not mounted", the sampler's errors.
  Result<Json> SampleStats(const Context& ctx) override;
  // Auto = on. Returns Status().
  Json SetAuto(bool on) override;
  // Opts = MergeOpts(Opts, opts); nothing is saved or remounted. Returns Status().
  Json SetOpts(const mountctl::MountOpts& opts) override;
  // {"auto","workload","mount_opts","knob_values","profile","last_adjust",
  //  "last_remount","interval_sec"}.
  Json Status() override;

  // The mount point the controller works on: the engine's current one.
  std::string MountPoint();
  mountctl::MountOpts Opts();
  MachineProfile Profile();
  std::string Bucket();

 private:
  explicit Controller(mountctl::Engine& engine);

  // REQUIRES: mu_ held.
  Json StatusLocked();
  // REQUIRES: mu_ held.
  Result<mountctl::Config> BuildConfigFromOpts(const mountctl::MountOpts& opts);

  mountctl::Engine& engine_;

  std::mutex mu_;                                         // taken before the engine's lock
  bool auto_ = true;                                      // GUARDED_BY(mu_)
  MachineProfile profile_;                                // GUARDED_BY(mu_)
  mountctl::MountOpts opts_;                              // GUARDED_BY(mu_)
  std::string workload_ = "desktop-app";                  // GUARDED_BY(mu_)
  std::string bucket_;                                    // GUARDED_BY(mu_)
  std::chrono::system_clock::time_point last_remount_{};  // GUARDED_BY(mu_)
  std::chrono::system_clock::time_point last_adjust_{};   // GUARDED_BY(mu_)
  UploadCheck upload_check_;                              // GUARDED_BY(mu_)
  Sampler sampler_;                                       // GUARDED_BY(mu_)
  bool stopped_ = false;                                  // GUARDED_BY(mu_)
  std::condition_variable stop_cv_;
};

// "2006-01-02T15:04:05.999999999Z07:00" form of t in local time with its
// offset; the zero time point is "0001-01-01T00:00:00Z".
std::string FormatStatusTime(std::chrono::system_clock::time_point t);

}  // namespace varnok::autotune
