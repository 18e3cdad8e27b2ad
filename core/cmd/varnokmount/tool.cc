/*
 * Implements the three sub-commands behind Run. Setup validates a grant, ensures the bucket
 * exists, saves the grant locally and, when possible, to the keychain. Mount loads a grant, builds
 * a config from defaults, the saved local record, autotuning and environment overrides, then
 * mounts through the engine; umount resolves a mount point and asks the engine to unmount it. All
 * three share one Context with a 15-minute deadline. Failures go through Die, which sanitises the
 * error, records it for the desktop program and prints one line.
 */
#include "core/cmd/varnokmount/tool.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <utility>

#include "core/autotune/autotune.h"
#include "core/base/context.h"
#include "core/base/env.h"
#include "core/grant/grant.h"
#include "core/mountctl/config.h"
#include "core/mountctl/engine.h"
#include "core/mountpoint/mountpoint.h"

namespace varnok::tool {
namespace {

// Covers the whole run, including waiting for the mount and the bucket check.
constexpr std::chrono::minutes kRunDeadline{15};

class Tool {
 public:
  Tool(std::ostream& out, std::ostream& err, Context ctx) : out_(out), err_(err), ctx_(std::move(ctx)) {}

  int Setup(const std::vector<std::string>& args);
  int Mount(const std::vector<std::string>& args);
  int Umount(const std::vector<std::string>& args);

 private:
  // Records the failure for the desktop program and reports it.
  int Die(const Error& e) {
    // The error is sanitised once, so the recorded error and the printed line carry the same text.
    Error clean = grant::SanitizeUserError(e);
    grant::WriteMountError(clean);
    err_ << "error: " << clean.message() << "\n";
    return 1;
  }
  // Reports a usage mistake without recording it.
  int DieMsg(std::string_view msg) {
    err_ << "error: " << msg << "\n";
    return 1;
  }

  Result<grant::GrantAndBucket> LoadStorjConfig(const std::vector<std::string>& args);

  std::ostream& out_;
  std::ostream& err_;
  const Context ctx_;
};

// Missing positions read as "", so optional arguments simply come out empty.
std::string Arg(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : ""; }

Result<grant::GrantAndBucket> Tool::LoadStorjConfig(const std::vector<std::string>& args) {
  // An explicit grant file wins over every saved source.
  if (!args.empty()) return grant::ConfigFromGrant(args[0], Getenv("VARNOKMOUNT_BUCKET"));
  // The fallback order is keychain, then the local file, then VARNOK_ACCESS_GRANT_FILE; a source
  // that fails to load or holds an empty grant is skipped.
  if (Result<grant::StoredGrant> kc = grant::LoadKeychain(grant::kDefaultEntry);
      kc.ok() && !kc->access_grant.empty()) {
    return grant::GrantAndBucket{kc->access_grant, kc->bucket};
  }
  if (Result<grant::StoredGrant> local = grant::LoadLocal(); local.ok() && !local->access_grant.empty()) {
    return grant::GrantAndBucket{local->access_grant, local->bucket};
  }
  if (EnvSet("VARNOK_ACCESS_GRANT_FILE")) {
    return grant::ConfigFromGrant(Getenv("VARNOK_ACCESS_GRANT_FILE"), Getenv("VARNOKMOUNT_BUCKET"));
  }
  return Error::New("no access grant saved — use Connect to add your VARNOK access grant");
}

int Tool::Mount(const std::vector<std::string>& args) {
  Result<grant::GrantAndBucket> storj = LoadStorjConfig(args);
  if (!storj.ok()) return Die(storj.error());
  Result<std::unique_ptr<mountctl::Engine>> engine = mountctl::Engine::New();
  if (!engine.ok()) return Die(engine.error());

  mountctl::Config cfg = mountctl::DefaultConfig(storj->access_grant, storj->bucket);
  if (Result<grant::StoredGrant> saved = grant::LoadLocal(); saved.ok()) {
    // Saved values replace the defaults only when non-empty.
    if (!saved->volume_name.empty()) cfg.VolumeName = saved->volume_name;
    if (!saved->mount_letter.empty()) cfg.MountPoint = mountpoint::NormalizeMountPoint(saved->mount_letter);
  }
  // The environment overrides below are applied after autotuning, so they take precedence over it
  // for the fields they set.
  autotune::ApplyInitial(cfg);
  if (EnvSet("VARNOKMOUNT_LETTER")) {
    cfg.MountPoint = mountpoint::NormalizeMountPoint(Getenv("VARNOKMOUNT_LETTER"));
    if (Result<grant::StoredGrant> saved = grant::LoadLocal(); saved.ok()) {
      // The letter is remembered for the desktop program; the mount itself
      // does not depend on it.
      (void)grant::SaveLocal(saved->bucket, saved->access_grant, saved->volume_name, cfg.MountPoint);
    }
  }
  if (EnvSet("VARNOKMOUNT_VOL")) cfg.VolumeName = Getenv("VARNOKMOUNT_VOL");
  // Formatting happens only for exactly "1"; "true", "yes" or an unset variable all give false.
  cfg.Format = Getenv("VARNOKMOUNT_FORMAT") == "1";
  // Zero from the environment leaves the configured capacity unchanged.
  if (uint64_t gib = mountctl::CapacityGiBFromEnv(); gib != 0) cfg.CapacityGiB = gib;

  // The previous error record is cleared before the attempt, so a stale error does not outlive a
  // successful mount.
  grant::ClearMountError();
  grant::AppendMountLog("varnokmount mount start letter={} volume={}", cfg.MountPoint, cfg.VolumeName);
  cfg.Background = Getenv("VARNOKMOUNT_BACKGROUND") == "1";

  // Error converts to true on failure, so this branch runs only when the mount failed.
  if (Error e = mountctl::MountWithFallback(ctx_, **engine, cfg)) {
    grant::AppendMountLog("varnokmount mount failed: {}", e.message());
    return Die(WrapMountHint(e));
  }
  grant::AppendMountLog("varnokmount mount ok letter={}", cfg.MountPoint);
  out_ << fmt::format("mounted={}\nvolume={}\n", cfg.MountPoint, cfg.VolumeName);
  return 0;
}

int Tool::Setup(const std::vector<std::string>& args) {
  // Only the grant file is required; bucket, volume and letter are optional positions.
  if (args.empty()) return DieMsg("usage: varnokmount setup <grant-file>");
  const std::string bucket_arg = Arg(args, 1);
  std::string volume = Arg(args, 2);
  std::string letter = Arg(args, 3);
  // Letter precedence: the argument, then VARNOKMOUNT_LETTER, then the saved local letter.
  if (letter.empty() && EnvSet("VARNOKMOUNT_LETTER")) letter = Getenv("VARNOKMOUNT_LETTER");

  Result<grant::GrantAndBucket> storj = grant::ConfigFromGrant(args[0], bucket_arg);
  if (!storj.ok()) return Die(storj.error());

  // Volume precedence: the argument, then VARNOKMOUNT_VOL, then "varnokmount".
  if (volume.empty()) volume = EnvSet("VARNOKMOUNT_VOL") ? Getenv("VARNOKMOUNT_VOL") : "varnokmount";
  if (letter.empty()) {
    if (Result<grant::StoredGrant> saved = grant::LoadLocal(); saved.ok() && !saved->mount_letter.empty()) {
      letter = saved->mount_letter;
    }
  }

  // The bucket is checked before anything is saved, so a failure leaves the stored grant
  // untouched.
  if (Error e = grant::EnsureStorjBucket(&ctx_, storj->access_grant, storj->bucket)) return Die(e);
  if (Error e = grant::SaveLocal(storj->bucket, storj->access_grant, volume, letter)) return Die(e);
  // A keychain failure does not fail setup: a note goes to err and the exit status stays 0.
  if (Error e =
          grant::SaveKeychain(grant::kDefaultEntry, storj->bucket, storj->access_grant, volume, letter)) {
    err_ << fmt::format("note: keychain skipped ({}); grant saved to {}\n", e.message(), grant::AppDataDir());
  }

  out_ << "storage=varnok\n"
       << fmt::format("bucket={}\n", storj->bucket)
       << fmt::format("grant={}\n", MaskGrant(storj->access_grant))
       << fmt::format("meta_url={}\n", mountctl::DefaultMetaURL()) << fmt::format("volume={}\n", volume)
       << fmt::format("mount_letter={}\n", grant::ResolvedMountPoint())
       << fmt::format("grant_file={}\n", grant::AppDataDir());
  return 0;
}

int Tool::Umount(const std::vector<std::string>& args) {
  // With no argument, the resolved mount point is used; an argument such as "t:" is normalised
  // first.
  const std::string mount_point =
      args.empty() ? grant::ResolvedMountPoint() : mountpoint::NormalizeMountPoint(args[0]);
  Result<std::unique_ptr<mountctl::Engine>> engine = mountctl::Engine::New();
  if (!engine.ok()) return Die(engine.error());
  if (Error e = (*engine)->Umount(ctx_, mount_point)) return Die(e);
  out_ << "unmounted\n";
  return 0;
}

}  // namespace

std::string MaskGrant(std::string_view access_grant) {
  // A 12-character grant gives "****"; "abcdefghijklmnopqrst" (20 characters) gives
  // "abcdef...opqrst".
  if (access_grant.size() <= 12) return "****";
  return std::string(access_grant.substr(0, 6)) + "..." +
         std::string(access_grant.substr(access_grant.size() - 6));
}

Error WrapMountHint(const Error& err) {
  // The empty error is returned unchanged, with no hint and no sanitising.
  if (err.ok()) return err;
  const std::string& text = err.message();
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  std::string hint;
  // The first matching branch wins, in this order; matching is a case-sensitive substring test, so
  // "Fuse" does not hit the "fuse" branch.
  if (has("cannot update volume name")) {
    hint =
        "hint: Local metadata already has a different volume name. The app will auto-detect it on next mount "
        "— leave Create volume unchecked and use the detected volume name.";
  } else if (has("did not become available") || has("timed out waiting")) {
    hint =
        "hint: On a new PC, check Create volume (first PC only) once before mount. Re-run the VARNOKMount "
        "installer if the drive driver is missing.";
  } else if (has("not found") || has("no such file") || has("stat fs")) {
    hint =
        "hint: On a new PC, enable 'Create volume (first PC only)' once, or copy the metadata database from "
        "your first PC.";
  } else if (has("WinFsp") || has("fuse") || has("Access is denied")) {
    hint = "hint: Re-run the VARNOKMount installer to install the drive driver, then retry.";
  }
  // Sanitising applies whether or not a hint was added.
  if (hint.empty()) return grant::SanitizeUserError(err);
  return grant::SanitizeUserError(Error::New(text + "\n\n" + hint));
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // A missing sub-command exits with status 2 before any Context is made.
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  Context ctx = Context::Background().WithTimeout(kRunDeadline);
  Tool tool(out, err, ctx);
  // The sub-command is dropped, so each handler sees its own arguments from index 0.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& cmd = args[0];
  if (cmd == "setup") return tool.Setup(rest);
  if (cmd == "mount") return tool.Mount(rest);
  if (cmd == "umount") return tool.Umount(rest);
  err << kUsage;
  return 2;
}

}  // namespace varnok::tool
