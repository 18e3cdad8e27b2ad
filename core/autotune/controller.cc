/*
 * Runs the daemon's tuning controller over a shared mountctl::Engine, and formats status
 * timestamps. One mutex guards all mutable state: options, profile, Auto flag, hooks, timestamps
 * and the stop flag. Setters and status calls take it briefly. RemountNow keeps it held through
 * the upload check, the config build and the engine remount, so an options change cannot slip in
 * between them. The upload check and sampler hooks must be wired with SetUploadCheck and
 * SetSampler before RemountNow and SampleStats can succeed.
 */
#include "core/autotune/controller.h"

#include <utility>

#include "core/base/env.h"
#include "core/grant/grant.h"
#include "core/mountpoint/mountpoint.h"

namespace varnok::autotune {
namespace {

Json OptsToJson(const mountctl::MountOpts& opts) {
  Json j = Json::object();
  for (const auto& [k, v] : opts) j[k] = v;
  return j;
}

// KnobValues reduces the options to numeric knob values, so these can differ from the raw strings;
// the tests expect max-readahead "64M" to be reported as 32.
Json KnobValuesToJson(const mountctl::MountOpts& opts) {
  Json j = Json::object();
  for (const auto& [k, v] : KnobValues(opts)) j[k] = v;
  return j;
}

}  // namespace

std::string FormatStatusTime(std::chrono::system_clock::time_point t) {
  // The default-constructed time point means "never happened", and it gets a fixed text instead of
  // a formatted epoch.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  // The log time carries the local zone; the fraction goes between the
  // seconds and the zone, trailing zeros dropped.
  std::string base = grant::FormatLogTime(t);
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  int64_t frac = since_epoch.count() % 1000000000;
  // C++ `%` keeps the sign of a time before the epoch, so it is shifted back into 0..999999999.
  if (frac < 0) frac += 1000000000;
  // Index 19 is just past "YYYY-MM-DDTHH:MM:SS". A shorter base has no place to insert the
  // fraction, so it is returned unchanged.
  if (frac == 0 || base.size() < 19) return base;
  // Example: 250 ms gives frac 250000000, padded to "250000000" and trimmed to "25". The result is
  // "...T10:00:00.25+01:00".
  std::string digits = fmt::format("{:09d}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return base.substr(0, 19) + "." + digits + base.substr(19);
}

Controller::Controller(mountctl::Engine& engine) : engine_(engine) {}

std::unique_ptr<Controller> Controller::NewController(mountctl::Engine& engine) {
  std::unique_ptr<Controller> c(new Controller(engine));
  // The profile must be set before InitialMountOpts, which derives the starting options from it.
  c->profile_ = ProfileMachine();
  c->opts_ = InitialMountOpts("desktop-app", c->profile_);
  c->workload_ = "desktop-app";
  c->auto_ = AutotuneEnabled();
  return c;
}

void Controller::SetBucket(std::string bucket) {
  std::lock_guard<std::mutex> lock(mu_);
  bucket_ = std::move(bucket);
}

void Controller::SetUploadCheck(UploadCheck check) {
  std::lock_guard<std::mutex> lock(mu_);
  upload_check_ = std::move(check);
}

void Controller::SetSampler(Sampler sampler) {
  std::lock_guard<std::mutex> lock(mu_);
  sampler_ = std::move(sampler);
}

void Controller::Run(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  // Auto is read only once, here, so a later SetAuto(true) does not make an already returned Run
  // wait.
  if (!auto_) return;
  // The lifetime context has no wake-up hook, so it is checked on a short
  // period; Stop wakes the wait at once.
  while (!stopped_ && !ctx.Done()) {
    stop_cv_.wait_for(lock, std::chrono::milliseconds(200));
  }
}

void Controller::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  // stopped_ is set under the lock, so a Run that checks it after this point returns even if it
  // missed the notification.
  stop_cv_.notify_all();
}

Json Controller::KnobState() {
  mountctl::MountOpts opts;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a copy is taken under the lock; the JSON is built after it is released.
    opts = opts_;
  }
  Json knobs = Json::array();
  for (const KnobDef& k : TunableKnobs()) knobs.push_back(KnobDefToJson(k));
  Json j = Json::object();
  j["knobs"] = std::move(knobs);
  j["values"] = KnobValuesToJson(opts);
  return j;
}

Result<mountctl::Config> Controller::BuildConfigFromOpts(const mountctl::MountOpts& opts) {
  std::string access_grant, bucket;
  // A local grant with a non-empty access grant wins; otherwise the default keychain entry is
  // tried; an empty access grant counts as missing.
  if (Result<grant::StoredGrant> local = grant::LoadLocal(); local.ok() && !local->access_grant.empty()) {
    access_grant = local->access_grant;
    bucket = local->bucket;
  } else if (Result<grant::StoredGrant> kc = grant::LoadKeychain(grant::kDefaultEntry);
             kc.ok() && !kc->access_grant.empty()) {
    access_grant = kc->access_grant;
    bucket = kc->bucket;
  } else {
    return Error::New("no saved grant; run varnokmount setup");
  }
  mountctl::Config cfg = mountctl::DefaultConfig(access_grant, bucket);
  cfg.Format = false;
  cfg.Background = Getenv("VARNOKMOUNT_BACKGROUND") == "1";
  // Defaults come first and the given options override them, so a default that the options do not
  // name still reaches the mount command.
  cfg.MountOpts = MergeOpts(cfg.MountOpts, opts);
  cfg.MountPoint = engine_.Status().mount_point;
  // Zero from the environment means no capacity is set there, and the default capacity is kept.
  if (uint64_t gib = mountctl::CapacityGiBFromEnv(); gib != 0) cfg.CapacityGiB = gib;
  return cfg;
}

Error Controller::RemountNow(const Context& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string mount_point = engine_.Status().mount_point;
  // The upload check runs before any grant is read. With uploads pending or unknown, the grant
  // error is never reached.
  if (!upload_check_) {
    return Error::Wrap("cannot verify upload status", Error::New("upload status is not available"));
  }
  Result<bool> active = upload_check_(ctx, mount_point);
  if (!active.ok()) return Error::Wrap("cannot verify upload status", active.error());
  if (*active) return Error::New("upload in progress — wait for sync to finish before remounting");

  Result<mountctl::Config> next = BuildConfigFromOpts(opts_);
  if (!next.ok()) return next.error();
  const mountctl::MountOpts copy = opts_;
  // prev is built from the same options as next, so a rollback remounts with identical settings.
  Result<mountctl::Config> prev = BuildConfigFromOpts(copy);
  if (!prev.ok()) return prev.error();
  if (Error e = engine_.RemountSafe(ctx, *next, *prev)) return e;
  // Set only after RemountSafe succeeds; every failed path leaves the previous time.
  last_remount_ = std::chrono::system_clock::now();
  return Error();
}

Json Controller::Reprofile() {
  // The machine probe runs before the lock is taken, so status calls are not blocked during it.
  MachineProfile fresh = ProfileMachine();
  std::lock_guard<std::mutex> lock(mu_);
  profile_ = std::move(fresh);
  // Any options set by hand are replaced, not merged.
  opts_ = InitialMountOpts(workload_, profile_);
  return StatusLocked();
}

Result<Json> Controller::SampleStats(const Context& ctx) {
  Sampler sampler;
  std::string mount_point;
  {
    std::lock_guard<std::mutex> lock(mu_);
    mount_point = engine_.Status().mount_point;
    sampler = sampler_;
  }
  // Mount state is checked before the sampler, so an unmounted drive reports that error even when
  // no sampler is set.
  if (!mountpoint::IsMounted(mount_point))
    return Error::Format("VARNOK drive {} is not mounted", mount_point);
  if (!sampler) return Error::Wrap("no stats", Error::New("statistics sampling is not available"));
  // The sampler is called on the copy outside the lock, so a slow sample does not block other
  // calls.
  return sampler(ctx, mount_point);
}

Json Controller::SetAuto(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto_ = on;
  return StatusLocked();
}

Json Controller::SetOpts(const mountctl::MountOpts& opts) {
  std::lock_guard<std::mutex> lock(mu_);
  // Per the tests, a key given with an empty value is removed from the options rather than stored
  // empty.
  opts_ = MergeOpts(opts_, opts);
  return StatusLocked();
}

Json Controller::Status() {
  std::lock_guard<std::mutex> lock(mu_);
  return StatusLocked();
}

Json Controller::StatusLocked() {
  Json j = Json::object();
  j["auto"] = auto_;
  j["interval_sec"] = static_cast<int64_t>(kTuneInterval.count());
  j["knob_values"] = KnobValuesToJson(opts_);
  j["last_adjust"] = FormatStatusTime(last_adjust_);
  j["last_remount"] = FormatStatusTime(last_remount_);
  j["mount_opts"] = OptsToJson(opts_);
  j["profile"] = MachineProfileToJson(profile_);
  j["workload"] = workload_;
  return j;
}

std::string Controller::MountPoint() {
  std::lock_guard<std::mutex> lock(mu_);
  return engine_.Status().mount_point;
}

mountctl::MountOpts Controller::Opts() {
  std::lock_guard<std::mutex> lock(mu_);
  return opts_;
}

MachineProfile Controller::Profile() {
  std::lock_guard<std::mutex> lock(mu_);
  return profile_;
}

std::string Controller::Bucket() {
  std::lock_guard<std::mutex> lock(mu_);
  return bucket_;
}

}  // namespace varnok::autotune
