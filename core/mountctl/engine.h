// The mount engine: turns a Config into a mounted drive and back by running
// the file-system executable. The daemon and the command-line tool each hold
// one engine.
//
// Thread safety: Mount (from the moment it starts the file system), Umount
// and Status are serialised by the engine lock; the other operations take no
// lock and may run concurrently with them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mountctl/config.h"

namespace varnok::mountctl {

// How long a mount waits for the drive to appear.
inline constexpr std::chrono::seconds kMountWait{90};
// How often the drive is looked for while waiting.
inline constexpr std::chrono::milliseconds kMountPoll{500};
// Deadline of the "mount -h" option probe.
inline constexpr std::chrono::seconds kProbeTimeout{15};

class Engine {
 public:
  // An engine that runs the executable at juicefs_path (not checked here).
  explicit Engine(std::string juicefs_path);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Locates the file-system executable (ResolveJuiceFS) and returns an engine
  // for it. Errors: the look-up error.
  static Result<std::unique_ptr<Engine>> New();

  const std::string& JuiceFSPath() const { return juicefs_path_; }

  // Checks the bucket, formats when the metadata needs it (or skips a format
  // the metadata makes needless), starts the mount (detached, or with -d when
  // cfg.Background) and waits for the drive to appear. On success the
  // configuration (with the volume-name and format decisions) becomes the
  // last configuration. Every step is written to the mount log.
  // Errors: validation, bucket, format, start and wait failures.
  Error Mount(const Context& ctx, Config cfg);

  // Unmounts the drive of next.MountPoint (when mounted) and mounts next; when
  // that fails, mounts prev on the same drive and still returns an error.
  Error RemountSafe(const Context& ctx, Config next, Config prev);

  // Runs "umount <mount_point>". The last configuration stays as it is.
  Error Umount(const Context& ctx, const std::string& mount_point);

  // Whether the drive of the last mount (else the saved one) exists, with the
  // volume name and metadata URL of the last mount in this process.
  MountStatus Status();

  // Runs "format" for cfg after validating it.
  Error Format(const Context& ctx, const Config& cfg);

  // The volume name stored in the metadata ("status" M), or nullopt when the
  // metadata needs formatting or no name can be read.
  std::optional<std::string> MetaVolumeName(const Context& ctx, const std::string& meta_url);

  // Runs "rmr <path>"; path is trimmed. Errors: "path is required", run errors.
  Error RmrPath(const Context& ctx, const std::string& path);

  // The path inside the volume of an inode, through "info -i" run in the drive
  // root. Inodes 0 and 1 are "/" without a run.
  // Errors: "lookup inode %d: %s", "path not found in info output".
  Result<std::string> InodePath(const Context& ctx, const std::string& mount_point, uint64_t inode);

  // The metadata URL of the last mount, else the default one.
  std::string MetaURL();

  // For tests: replaces the 90-second wait for the drive.
  void SetMountWaitForTesting(std::chrono::steady_clock::duration wait);

 private:
  // REQUIRES: mu_ held.
  bool SupportsHideInternal(const Context& ctx);
  // REQUIRES: mu_ held.
  Error StartMountDetached(const Context& ctx, const std::vector<std::string>& args,
                           const std::string& mount_point);

  const std::string juicefs_path_;

  // Lock order: mu_ before last_mu_.
  std::mutex mu_;                                          // serialises mount, unmount and status
  std::optional<bool> hide_internal_;                      // GUARDED_BY(mu_)
  std::chrono::steady_clock::duration wait_ = kMountWait;  // GUARDED_BY(mu_)

  // Held only to copy the last configuration, so MetaURL never waits for a
  // mount in progress.
  std::mutex last_mu_;
  std::optional<Config> last_;  // GUARDED_BY(last_mu_); set by a successful mount, never cleared
};

// Mount; when a background mount fails with the driver-service refusal
// (IsWinFspServiceDenied), mounts once more in detached mode.
Error MountWithFallback(const Context& ctx, Engine& engine, Config cfg);

// True when the error text holds "Access is denied", "Failed to make daemon"
// or "WinFsp service".
bool IsWinFspServiceDenied(const Error& err);

// Parses the output of "info -i": a "path:" line with a known path wins;
// else the first "/..." line after a "paths:" line. nullopt when none.
std::optional<std::string> ParseInodeInfoPath(std::string_view output);

}  // namespace varnok::mountctl
