// A sandbox for tests of the file system: its own storage, drives, cache
// and metadata folders under one temporary folder, the environment that
// points the executable at them, and clean-up of every mount it started,
// even when the test failed.
#pragma once

#include <string>
#include <vector>

namespace varnok::fs::testing {

struct RunOut {
  int status = -1;
  std::string out;
  std::string err;
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();

  // The varnokfs executable of this build.
  static std::string Bin();
  // Runs varnokfs with args (cwd: ours when empty).
  RunOut Run(const std::vector<std::string>& args, const std::string& cwd = "", int timeout_ms = 120000);
  // Formats the sandbox volume (capacity in GiB, 0 = none).
  RunOut Format(uint64_t capacity_gib = 0);
  // Mounts the volume in the background with write-back and the sandbox cache.
  RunOut Mount(const std::string& drive = "S:", const std::vector<std::string>& extra = {},
               const std::string& meta_url = "");
  RunOut Umount(const std::string& drive = "S:", bool force = false);
  // The folder of a drive ("S:" -> <drives>/S).
  std::string Host(const std::string& drive = "S:") const;
  // The pid of the mount process serving drive (0 when unknown).
  int MountPid(const std::string& drive = "S:") const;
  // Reads one metric from the drive's .stats (-1 when missing).
  double Metric(const std::string& drive, const std::string& name) const;

  const std::string& dir() const { return dir_; }
  std::string meta_url;
  std::string bucket = "bucket1";
  std::string volume = "vol";
  std::string grant;
  std::string storage;  // the local object store's folder
  std::string cache;

 private:
  std::string dir_;
  std::vector<std::string> drives_;
  std::vector<int> pids_;  // mount processes started here
};

// Small file helpers (fatal on failure is up to the caller).
bool WriteFile(const std::string& path, const std::string& data);
bool ReadFile(const std::string& path, std::string* out);
std::string RandomBytes(size_t n, uint32_t seed);

}  // namespace varnok::fs::testing
