/*
 * Sets up an isolated test environment under one temporary folder and drives the varnokfs
 * executable as a child process. The constructor creates the sub-folders, points the executable's
 * environment variables at them and issues an access grant for the bucket. Format, Mount and
 * Umount build command lines that Run executes with captured output. Mount records each drive and
 * the pid read from the drive's .config file, so the destructor can unmount, kill leftover
 * processes and delete the folder once nothing is mounted below it.
 */
#include "fs/testutil.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "core/base/env.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"
#include "fs/posix_io.h"

namespace varnok::fs::testing {

Sandbox::Sandbox() {
  dir_ = io::MakeTempDir(platform::TempDir() + "/varnokfs-test.");
  storage = dir_ + "/storage";
  cache = dir_ + "/cache";
  // Every sub-folder is created up front, with errors ignored, so that the environment variables
  // and later mounts point at existing folders.
  for (const char* sub : {"/storage", "/drives", "/cache", "/meta", "/local", "/appdata"}) {
    (void)io::MkdirAll(dir_ + sub);
  }
  (void)io::SetEnv("VARNOKMOUNT_STORAGE", "file://" + storage);
  (void)io::SetEnv("VARNOKMOUNT_DRIVES", dir_ + "/drives");
  (void)io::SetEnv("VARNOKMOUNT_CACHE_DIR", cache);
  (void)io::SetEnv("LOCALAPPDATA", dir_ + "/local");
  (void)io::SetEnv("APPDATA", dir_ + "/appdata");
  // The metadata lives in a SQLite database inside the sandbox, so each Sandbox starts with its
  // own fresh volume.
  meta_url = "sqlite3://" + dir_ + "/meta/jfs.db";
  // When issuing the grant fails, grant stays empty and Format passes an empty access key.
  auto g = objectstore::IssueGrant(bucket);
  if (g.ok()) grant = *g;
}

Sandbox::~Sandbox() {
  for (const auto& d : drives_) {
    std::string host = Host(d);
    int pid = MountPid(d);
    // A live or dead mount is first asked to unmount through the executable with force; if the
    // host folder is still a mount point after that, it is unmounted directly.
    if (io::IsFuseMountPoint(host) || io::IsDeadMount(host)) {
      (void)Umount(d, true);
    }
    if (io::IsFuseMountPoint(host) || io::IsDeadMount(host)) (void)io::Unmount(host, true);
    // The pid was read before unmounting, while .config could still be read; a process that
    // survived the unmount is killed.
    if (pid > 0 && io::ProcessAlive(pid)) {
      (void)io::KillHard(pid);
    }
  }
  // pids_ holds the pids recorded right after each successful mount, which also covers drives
  // whose .config is no longer readable.
  for (int pid : pids_) {
    if (io::ProcessAlive(pid)) (void)io::KillHard(pid);
  }
  // Only once nothing is mounted below it.
  bool mounted = false;
  // RemoveAll is skipped while any drive is still mounted, so it does not descend into a live
  // volume.
  for (const auto& d : drives_) mounted = mounted || io::IsFuseMountPoint(Host(d));
  if (!mounted && !dir_.empty()) (void)io::RemoveAll(dir_);
}

// Without VARNOK_BIN_DIR the executable is taken as ./varnokfs, relative to the current directory.
std::string Sandbox::Bin() {
  std::string dir = Getenv("VARNOK_BIN_DIR");
  return (dir.empty() ? std::string(".") : dir) + "/varnokfs";
}

// The executable path comes first, followed by args unchanged; status holds what RunCapture
// returns, and out and err collect the child's standard output and error.
RunOut Sandbox::Run(const std::vector<std::string>& args, const std::string& cwd, int timeout_ms) {
  std::vector<std::string> argv = {Bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOut r;
  r.status = io::RunCapture(argv, cwd, timeout_ms, &r.out, &r.err);
  return r;
}

// The positional metadata URL and volume name follow the options; e.g. capacity_gib 10 appends
// "--capacity 10", while 0 leaves the volume without a capacity.
RunOut Sandbox::Format(uint64_t capacity_gib) {
  std::vector<std::string> args = {"format",       "--storage", "storj",  "--bucket", bucket,
                                   "--access-key", grant,       meta_url, volume};
  if (capacity_gib > 0) {
    args.push_back("--capacity");
    args.push_back(std::to_string(capacity_gib));
  }
  return Run(args);
}

RunOut Sandbox::Mount(const std::string& drive, const std::vector<std::string>& extra,
                      const std::string& url) {
  // The log name uses the drive's first character, so "S:" logs to mount-S.log; the trailing -d
  // runs the mount in the background.
  std::vector<std::string> args = {
      "mount",       url.empty() ? meta_url : url, drive,
      "--writeback", "--cache-dir=" + cache,       "--log=" + dir_ + "/mount-" + drive.substr(0, 1) + ".log"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("-d");
  bool known = false;
  // A drive is remembered even when its mount fails, so the destructor still checks it; a drive
  // already listed is not added twice.
  for (const auto& d : drives_) known = known || d == drive;
  if (!known) drives_.push_back(drive);
  RunOut r = Run(args);
  if (r.status == 0) {
    // The pid is read from the new mount's .config; 0 means it could not be read and nothing is
    // recorded.
    int pid = MountPid(drive);
    if (pid > 0) pids_.push_back(pid);
  }
  return r;
}

RunOut Sandbox::Umount(const std::string& drive, bool force) {
  std::vector<std::string> args = {"umount", drive};
  if (force) args.push_back("-f");
  return Run(args);
}

std::string Sandbox::Host(const std::string& drive) const { return platform::HostPath(drive); }

// Finds the "Pid" key in the JSON text and parses the number after the next colon; e.g. "Pid":
// 4242 yields 4242. A failed read or a missing key gives 0.
int Sandbox::MountPid(const std::string& drive) const {
  std::string text;
  if (io::ReadWholeFile(Host(drive) + "/.config", &text) != 0) return 0;
  size_t p = text.find("\"Pid\"");
  if (p == std::string::npos) return 0;
  p = text.find(':', p);
  return std::atoi(text.c_str() + p + 1);
}

// Scans .stats line by line for one that starts with the name followed by a space, and parses the
// rest as a number; e.g. the line "name 12.5" gives 12.5. Because the space must follow, a longer
// metric name that merely begins with name does not match.
double Sandbox::Metric(const std::string& drive, const std::string& name) const {
  std::string text;
  if (io::ReadWholeFile(Host(drive) + "/.stats", &text) != 0) return -1;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // Stepping past the newline also ends the loop after a last line that has none.
    pos = end + 1;
    if (line.compare(0, name.size() + 1, name + " ") == 0) return std::atof(line.c_str() + name.size() + 1);
  }
  return -1;
}

// Succeeds only when the whole string was written at offset 0 and the close succeeded; the file is
// closed even after a short write.
bool WriteFile(const std::string& path, const std::string& data) {
  int fd = io::Open(path, io::OpenMode::kCreateTrunc, 0644);
  if (fd < 0) return false;
  bool ok = io::Pwrite(fd, data.data(), data.size(), 0) == static_cast<int64_t>(data.size());
  ok = io::Close(fd) == 0 && ok;
  return ok;
}

bool ReadFile(const std::string& path, std::string* out) { return io::ReadWholeFile(path, out) == 0; }

// Deterministic for a given seed: each 32-bit draw fills four bytes, lowest byte first, and the
// last draw is cut short when n is not a multiple of 4; e.g. n = 6 uses two draws and drops the
// upper two bytes of the second.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = rng();
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

}  // namespace varnok::fs::testing
