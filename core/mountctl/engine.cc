/*
 * Formats, mounts, unmounts, remounts and queries a volume by running an external file-system
 * executable through RunJuiceFS and StartDetached, and maps inode numbers to paths. Mount is the
 * central path: it validates, ensures the bucket, reconciles the volume name and format flag with
 * the local metadata, builds the option set, starts the process in background or detached mode and
 * waits for the drive. The config of a successful mount becomes last_, which Status and MetaURL
 * read. MountWithFallback and RemountSafe add a retry and a rollback on top of Mount. mu_ guards
 * the cached option probe and the wait time, last_mu_ guards last_, and where both are held mu_ is
 * taken first.
 */
#include "core/mountctl/engine.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/base/env.h"
#include "core/grant/grant.h"
#include "core/mountctl/runner.h"
#include "core/mountpoint/mountpoint.h"
#include "core/platform/platform.h"

namespace varnok::mountctl {
namespace {

// Case-insensitive equality via tolower on each byte; the cast to unsigned char keeps bytes above
// 127 valid for tolower, and a length mismatch fails before any comparison.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member of an object by name, an exact match first, then regardless of
// letter case; nullptr when absent.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  // A non-object yields nullptr, so a "Setting" value that is not an object makes the later "Name"
  // look-up return nullptr too.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

// Adds the options every mount gets on top of the configured ones.
void ApplyResponsiveIOOpts(MountOpts& opts) {
  // Only the exact text "0" turns writeback off, and the early return also skips fast-statfs,
  // cache-dir and max-stage-write; "no" or "false" leave it on. A configured writeback is removed
  // as well.
  if (Getenv("VARNOKMOUNT_WRITEBACK") == "0") {
    opts.erase("writeback");
    return;
  }
  // Empty values are bare flags; writeback and fast-statfs are forced on even when configured with
  // a value.
  opts["writeback"] = "";
  opts["fast-statfs"] = "";
  // Both the count check and try_emplace keep a configured cache-dir or max-stage-write, so only
  // missing ones get the defaults.
  if (!opts.count("cache-dir")) opts["cache-dir"] = DefaultCacheDir();
  opts.try_emplace("max-stage-write", "1000");
}

// Trims, then maps empty or "/" to "/", adds a missing leading slash and drops one trailing slash;
// for example "  a/b/  " becomes "/a/b".
std::string NormalizeInodePath(std::string_view raw) {
  std::string p = TrimSpace(raw);
  if (p.empty() || p == "/") return "/";
  if (p.front() != '/') p.insert(p.begin(), '/');
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

Engine::Engine(std::string juicefs_path) : juicefs_path_(std::move(juicefs_path)) {}

Result<std::unique_ptr<Engine>> Engine::New() {
  Result<std::string> exe = ResolveJuiceFS();
  if (!exe.ok()) return exe.error();
  return std::make_unique<Engine>(*exe);
}

void Engine::SetMountWaitForTesting(std::chrono::steady_clock::duration wait) {
  std::lock_guard<std::mutex> lock(mu_);
  wait_ = wait;
}

// The validation and bucket checks run before any log line or run, so their failures leave the
// mount log untouched.
Error Engine::Mount(const Context& ctx, Config cfg) {
  if (Error e = cfg.Validate()) return e;
  if (Error e = grant::EnsureStorjBucket(&ctx, cfg.Storj.AccessGrant, cfg.Storj.Bucket)) return e;

  // The name stored in the metadata overrides the configured one for this mount and for the saved
  // grant file, which is rewritten only when its name differs.
  if (std::optional<std::string> found = MetaVolumeName(ctx, cfg.MetaURL)) {
    if (*found != cfg.VolumeName) {
      grant::AppendMountLog("using metadata volume {} (saved setting was {})", *found, cfg.VolumeName);
    }
    cfg.VolumeName = *found;
    if (Result<grant::StoredGrant> saved = grant::LoadLocal(); saved.ok() && saved->volume_name != *found) {
      // The grant file follows the metadata; a failed rewrite changes nothing
      // about this mount.
      (void)grant::SaveLocal(saved->bucket, saved->access_grant, *found, saved->mount_letter);
    }
  }

  // After these two steps cfg.Format always equals needs_format: a requested format on existing
  // metadata is dropped, and a fresh metadata store is formatted even when not requested.
  const bool needs_format = MetadataNeedsFormat(cfg.MetaURL);
  if (cfg.Format && !needs_format) {
    grant::AppendMountLog("format skipped: volume {} already exists in local metadata", cfg.VolumeName);
    cfg.Format = false;
  }
  if (!cfg.Format && needs_format) cfg.Format = true;

  grant::AppendMountLog("mount begin letter={} volume={} format={} background={}", cfg.MountPoint,
                        cfg.VolumeName, cfg.Format, cfg.Background);

  // The lock is held from here through start and wait, so Umount and Status block until this mount
  // finishes.
  std::lock_guard<std::mutex> lock(mu_);
  if (cfg.Format) {
    if (Error e = Format(ctx, cfg)) return e;
  } else if (cfg.CapacityGiB != 0) {
    grant::AppendMountLog("setting volume capacity={} GiB", cfg.CapacityGiB);
    RunOutput out = RunJuiceFS(ctx, juicefs_path_,
                               {"config", "--capacity", std::to_string(cfg.CapacityGiB), cfg.MetaURL});
    if (out.err) grant::AppendMountLog("capacity config warning: {}", out.err.message());
  }

  MountOpts opts = cfg.MountOpts;
  // The probe result is cached per engine, and try_emplace keeps a configured hide-internal even
  // when the probe says false.
  if (SupportsHideInternal(ctx)) opts.try_emplace("hide-internal", "");
  // Only "0" drops as-local-volume, including a configured one; any other value, such as "false",
  // forces it on.
  if (Getenv("VARNOKMOUNT_AS_LOCAL") == "0") {
    opts.erase("as-local-volume");
  } else {
    opts["as-local-volume"] = "";
  }
  ApplyResponsiveIOOpts(opts);

  const std::vector<std::string> args = MountArgs(cfg.MetaURL, cfg.MountPoint, opts, cfg.Background);
  Error started;
  // Background mode waits for the run itself to end; detached mode returns its own timeout error
  // if the drive does not appear.
  if (cfg.Background) {
    started = RunJuiceFS(ctx, juicefs_path_, args).err;
  } else {
    started = StartMountDetached(ctx, args, cfg.MountPoint);
  }
  if (started) {
    grant::AppendMountLog("mount engine error: {}", started.message());
    return started;
  }

  // Both modes wait here again; only success records cfg in last_, under last_mu_, so a failed
  // mount leaves Status and MetaURL on the previous one.
  if (mountpoint::Wait(ctx, cfg.MountPoint, wait_)) {
    grant::AppendMountLog("mount ready letter={}", cfg.MountPoint);
    std::lock_guard<std::mutex> last_lock(last_mu_);
    last_ = cfg;
    return Error();
  }
  Error failed = Error::Format(
      "drive {} did not become available — re-run the VARNOKMount installer, enable Create volume on first "
      "setup, or check mount.log in AppData",
      cfg.MountPoint);
  grant::AppendMountLogLine(failed.message());
  return failed;
}

Error Engine::StartMountDetached(const Context& ctx, const std::vector<std::string>& args,
                                 const std::string& mount_point) {
  // Start errors get the "juicefs mount" prefix, and the timeout message names the drive; Mount
  // logs either as a mount engine error.
  if (Error e = StartDetached(juicefs_path_, args)) return Error::Wrap("juicefs mount", e);
  if (!mountpoint::Wait(ctx, mount_point, wait_)) {
    return Error::Format("juicefs mount: timed out waiting for {}", mount_point);
  }
  return Error();
}

bool Engine::SupportsHideInternal(const Context& ctx) {
  // The cached answer skips any further run, so the probe happens at most once per engine unless
  // the first probe fails and a second one is needed.
  if (hide_internal_) return *hide_internal_;
  RunOutput first = RunJuiceFS(ctx.WithTimeout(kProbeTimeout), juicefs_path_, {"mount", "-h"});
  if (!first.err) {
    hide_internal_ = first.output.find("hide-internal") != std::string::npos;
    return *hide_internal_;
  }
  // Some builds print their help to standard error or exit non-zero after it;
  // a second run without the short deadline reads both outputs.
  RunOutput second = RunJuiceFS(ctx, juicefs_path_, {"mount", "-h"});
  if (!second.err) {
    hide_internal_ = (second.output + "\n" + second.err_text).find("hide-internal") != std::string::npos;
  } else {
    // A failed second probe is cached as false, so later mounts never probe again.
    hide_internal_ = false;
  }
  return *hide_internal_;
}

// cfg is a copy, so clearing Background affects only the single retry; other failures, and
// failures of a detached first attempt, are returned unchanged.
Error MountWithFallback(const Context& ctx, Engine& engine, Config cfg) {
  Error first = engine.Mount(ctx, cfg);
  if (first && cfg.Background && IsWinFspServiceDenied(first)) {
    cfg.Background = false;
    return engine.Mount(ctx, cfg);
  }
  return first;
}

// Plain case-sensitive substring checks, so "access is denied" in lower case does not match.
bool IsWinFspServiceDenied(const Error& err) {
  if (err.ok()) return false;
  const std::string& text = err.message();
  return text.find("Access is denied") != std::string::npos ||
         text.find("Failed to make daemon") != std::string::npos ||
         text.find("WinFsp service") != std::string::npos;
}

Error Engine::RemountSafe(const Context& ctx, Config next, Config prev) {
  // Every path below forces Format off, so a remount never formats.
  if (next.MountPoint.empty()) return Error::New("mount point is required");
  // When the drive is not mounted there is no unmount and no rollback, just a plain mount.
  if (!mountpoint::IsMounted(next.MountPoint)) {
    next.Format = false;
    return MountWithFallback(ctx, *this, next);
  }
  grant::AppendMountLog("[autotune] remount begin letter={} background={}", next.MountPoint, next.Background);
  // An unmount failure returns before any mount attempt, leaving the current mount in place.
  if (Error e = Umount(ctx, next.MountPoint)) {
    return Error::Wrap(fmt::format("autotune umount {}", next.MountPoint), e);
  }
  next.Format = false;
  Error first = MountWithFallback(ctx, *this, next);
  if (!first) {
    grant::AppendMountLog("[autotune] remount ok letter={}", next.MountPoint);
    return Error();
  }
  grant::AppendMountLog("[autotune] remount failed, rolling back: {}", first.message());
  prev.Format = false;
  // The rollback mounts prev on next's drive, whatever drive prev named.
  prev.MountPoint = next.MountPoint;
  Error rollback = MountWithFallback(ctx, *this, prev);
  if (!rollback) {
    grant::AppendMountLogLine("[autotune] rolled back to previous mount options");
    // Even a successful rollback returns an error wrapping the first failure, so callers know the
    // new options were not applied.
    return Error::Wrap("remount failed, rolled back", first);
  }
  grant::AppendMountLog("[autotune] rollback mount failed: {}", rollback.message());
  return Error::Format("remount failed ({}) and rollback failed ({})", first.message(), rollback.message());
}

Error Engine::Umount(const Context& ctx, const std::string& mount_point) {
  // Takes mu_, so it waits for a mount in progress.
  std::lock_guard<std::mutex> lock(mu_);
  return RunJuiceFS(ctx, juicefs_path_, {"umount", mount_point}).err;
}

MountStatus Engine::Status() {
  // mu_ is taken before last_mu_, the same order Mount uses, and last_ is copied so last_mu_ is
  // held only briefly.
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Config> last;
  {
    std::lock_guard<std::mutex> last_lock(last_mu_);
    last = last_;
  }
  MountStatus st;
  // Without a successful mount, or with an empty mount point, the drive comes from
  // ResolvedMountPoint, and volume name and metadata URL stay empty.
  st.mount_point = last && !last->MountPoint.empty() ? last->MountPoint : grant::ResolvedMountPoint();
  st.mounted = mountpoint::IsMounted(st.mount_point);
  if (last) {
    st.volume_name = last->VolumeName;
    st.meta_url = last->MetaURL;
  }
  return st;
}

Error Engine::Format(const Context& ctx, const Config& cfg) {
  // Validates again because Format is public and may be called without Mount.
  if (Error e = cfg.Validate()) return e;
  std::vector<std::string> args = {
      "format",       "--storage",           "storj",     "--bucket",    cfg.Storj.Bucket,
      "--access-key", cfg.Storj.AccessGrant, cfg.MetaURL, cfg.VolumeName};
  if (cfg.CapacityGiB != 0) {
    args.push_back("--capacity");
    args.push_back(std::to_string(cfg.CapacityGiB));
  }
  return RunJuiceFS(ctx, juicefs_path_, args).err;
}

std::optional<std::string> Engine::MetaVolumeName(const Context& ctx, const std::string& meta_url) {
  // Fresh metadata returns before any run.
  if (MetadataNeedsFormat(meta_url)) return std::nullopt;
  RunOutput out = RunJuiceFS(ctx, juicefs_path_, {"status", meta_url});
  if (out.err) return std::nullopt;
  // The JSON is cut from the first '{' to the last '}' so text around it is ignored; parse with
  // exceptions off yields a discarded value instead of throwing on bad input.
  const size_t open = out.output.find('{');
  const size_t close = out.output.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open >= close) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(out.output.substr(open, close - open + 1), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  // Member falls back to a case-insensitive match, so "setting" and "name" keys are also accepted.
  const nlohmann::json* setting = Member(doc, "Setting");
  if (!setting) return std::nullopt;
  const nlohmann::json* name = Member(*setting, "Name");
  if (!name || !name->is_string()) return std::nullopt;
  std::string trimmed = TrimSpace(name->get<std::string>());
  // A name that is blank after trimming counts as no name.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Error Engine::RmrPath(const Context& ctx, const std::string& path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return Error::New("path is required");
  return RunJuiceFS(ctx, juicefs_path_, {"rmr", p}).err;
}

std::optional<std::string> ParseInodeInfoPath(std::string_view output) {
  bool collecting = false;
  std::optional<std::string> first;
  size_t pos = 0;
  // The <= condition also processes a last line without a newline; empty output is read as one
  // empty line.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string line = TrimSpace(output.substr(pos, end - pos));
    pos = end + 1;
    // rfind at position 0 is a prefix test; "paths:" does not match "path:" because its fifth
    // character is 's'.
    if (line.rfind("path:", 0) == 0) {
      std::string rest = TrimSpace(std::string_view(line).substr(5));
      // A known "path:" returns at once, even if it comes after a "paths:" list; a blank or
      // "unknown" value is skipped.
      if (!rest.empty() && rest != "unknown") return NormalizeInodePath(rest);
      continue;
    }
    if (line == "paths:") {
      collecting = true;
      continue;
    }
    // Only slash-led lines after "paths:" count, and only the first is kept; for "paths:\n/x\n/y"
    // the result is "/x".
    if (collecting && !line.empty() && line.front() == '/' && !first) first = NormalizeInodePath(line);
  }
  return first;
}

Result<std::string> Engine::InodePath(const Context& ctx, const std::string& mount_point, uint64_t inode) {
  // Inodes 0 and 1 both mean the volume root and need no run.
  if (inode == 0 || inode == 1) return std::string("/");
  platform::RunOptions opts;
  // The command runs from the drive root on the host, so "info -i" resolves the inode in that
  // volume.
  opts.cwd = platform::HostPath(mountpoint::Normalize(mount_point));
  RunOutput out = RunJuiceFS(ctx, juicefs_path_, {"info", "-i", std::to_string(inode)}, opts);
  if (out.err) {
    // Standard error text is preferred, and the run error is used when it is empty.
    return Error::Format("lookup inode {}: {}", inode,
                         out.err_text.empty() ? out.err.message() : out.err_text);
  }
  std::optional<std::string> path = ParseInodeInfoPath(out.output);
  if (!path) return Error::New("path not found in info output");
  return *path;
}

std::string Engine::MetaURL() {
  {
    std::lock_guard<std::mutex> lock(last_mu_);
    // An empty MetaURL in the last config falls back to the default, like having no last config.
    if (last_ && !last_->MetaURL.empty()) return last_->MetaURL;
  }
  return DefaultMetaURL();
}

}  // namespace varnok::mountctl
