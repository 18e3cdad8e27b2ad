// Machine profile, knob definitions and initial mount options: measures the
// computer and turns the measurement into the options the drive mounts with,
// and keeps tuned options per machine, bucket and workload in profiles.json.
//
// Thread safety: every function may be called from any thread. Saves to the
// profile store are serialised within one call only; callers that save
// concurrently serialise themselves (the tuning controller saves under its lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/mountctl/config.h"

namespace varnok::autotune {

struct MachineProfile {
  int CPUs = 0;
  uint64_t TotalRAMBytes = 0;  // 0 when the memory query fails
  uint64_t FreeRAMBytes = 0;   // 0 when the memory query fails
  std::string CacheDir;
  uint64_t CacheDiskFree = 0;  // 0 when the free-space query fails
  std::string DiskClass;       // "nvme", "ssd" or "hdd"
  double DiskProbeMs = 0;      // 0 when the probe fails
  std::string MachineID;       // host name, or "windows-host"
};

// {"cpus","total_ram_bytes","free_ram_bytes","cache_dir","cache_disk_free_bytes",
//  "disk_class","disk_probe_ms","machine_id"} in that order.
Json MachineProfileToJson(const MachineProfile& p);

// Measures this machine. Never fails: a failed measurement keeps its default.
// Creates the cache folder and runs the 4 MiB disk probe in it.
MachineProfile ProfileMachine();

// The cache folder: VARNOKMOUNT_CACHE_DIR, else <local data>/cache; created
// (errors ignored).
std::string ResolveCacheDir();

// Times 4 MiB written, flushed and read back in a "varnokmount-probe-*" file
// in dir, which is always removed. Returns (class, ms per block); ("ssd", 0)
// on any failure.
std::pair<std::string, double> ProbeDisk(const std::string& dir);

// "nvme" below 0.5 ms, "ssd" below 3 ms, else "hdd".
std::string ClassifyDisk(double ms);

// The initial mount options for a workload ("" counts as "desktop-app").
mountctl::MountOpts InitialMountOpts(std::string_view workload, const MachineProfile& p);

struct KnobDef {
  std::string key;
  std::string label;
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 0;
  std::string unit;  // "M" or ""
};
Json KnobDefToJson(const KnobDef& k);  // {"key","label","min","max","step","unit"}

// The five knobs the performance screen shows, always in the same order.
std::vector<KnobDef> TunableKnobs();

// A knob's value read from an option text: trimmed, "M" dropped for sizes,
// parsed as a signed decimal (min when empty or unparseable) and clamped.
int64_t ParseKnobValue(const KnobDef& knob, std::string_view text);

// Each knob key to its value in opts (a missing key reads as empty).
std::map<std::string, int64_t> KnobValues(const mountctl::MountOpts& opts);

// Trimmed, upper-cased, one trailing "M" dropped, parsed; 0 on failure.
int64_t ParseSizeMB(std::string_view text);
// Trimmed and parsed; 0 on failure.
int64_t ParseInt(std::string_view text);
int64_t ClampInt(int64_t v, int64_t min, int64_t max);

// A copy of base where each overlay member with an empty value removes the
// key and every other member sets it.
mountctl::MountOpts MergeOpts(const mountctl::MountOpts& base, const mountctl::MountOpts& overlay);

// False exactly when VARNOKMOUNT_WRITEBACK is "0".
bool WritebackEnabled();
// False exactly when VARNOKMOUNT_AUTOTUNE is "0".
bool AutotuneEnabled();

struct SavedProfile {
  std::string machine_id;
  std::string bucket;
  std::string workload;
  mountctl::MountOpts mount_opts;
  std::chrono::system_clock::time_point updated_at;
};

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped:
// "2026-03-01T10:20:30.5Z", "2026-03-01T10:20:30Z".
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// Parses any RFC 3339 time with a fraction of up to nine digits and a "Z" or
// "+hh:mm" zone. Errors: "parsing time %q".
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

// <roaming app data>/VARNOKMount/autotune/profiles.json (temp dir when the
// roaming folder is unknown).
std::string ProfilesPath();

// Stores the options under "<machine_id>|<bucket>|<workload>", stamped now
// (the given time is not used). A damaged store is replaced by the entries it
// could decode plus this one. Errors: folder creation, encoding, writing.
Error SaveProfile(const std::string& machine_id, const std::string& bucket, const std::string& workload,
                  const mountctl::MountOpts& opts, std::chrono::system_clock::time_point at);

// The most recently saved entry for this machine and bucket (any workload);
// nullopt when there is none or the store cannot be read.
std::optional<SavedProfile> LoadBest(const std::string& machine_id, const std::string& bucket);

// Unless VARNOKMOUNT_AUTOTUNE is "0": profiles the machine and merges the
// initial desktop-app options, overlaid with the best saved ones, into
// cfg.MountOpts.
void ApplyInitial(mountctl::Config& cfg);

}  // namespace varnok::autotune
