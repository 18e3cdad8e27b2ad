// The platform layer: every operating-system call of the core goes through
// these functions. posix_*.cc implement them for Linux; a Windows port adds
// windows_*.cc beside them. No other file of the core includes a system header.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace varnok::platform {

// ---- Folders (posix_paths.cc) ----

// Roaming application data: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config.
// Empty when none can be determined.
std::string RoamingAppDataDir();
// Local application data: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
// Empty when none can be determined.
std::string LocalAppDataDir();
// $USERPROFILE, else $HOME.
std::string ProfileDir();
// $TMPDIR, else /tmp.
std::string TempDir();

// ---- Drives (posix_paths.cc) ----
// A drive "S:" lives in the folder <drives>/S, where <drives> is
// $VARNOKMOUNT_DRIVES when set, else $HOME/VARNOK.

std::string DrivesDir();
// Maps "S:", "S:\", "s:/a\b" to <drives>/S, <drives>/S, <drives>/S/a/b.
// Any other path is returned unchanged.
std::string HostPath(const std::string& path);
// True when the attributes of path (after HostPath) can be read.
bool PathExists(const std::string& path);

// ---- Files (posix_files.cc) ----

// Creates dir and its parents with mode 0700 for new folders.
Error MakeDirs(const std::string& dir);
// Writes the whole file (create or truncate) with mode 0600 for a new file.
Error WriteFile(const std::string& path, std::string_view data);
// Writes the whole file to path.tmp, syncs it and renames it over path.
Error WriteFileAtomic(const std::string& path, std::string_view data);
// Reads the whole file.
Result<std::string> ReadFile(const std::string& path);
// Appends data with one write() to a file opened O_APPEND|O_CREAT (mode 0600).
Error AppendFile(const std::string& path, std::string_view data);
// Size in bytes, or an error (errno kept).
Result<uint64_t> FileSize(const std::string& path);

// An open file; closed when destroyed. Move-only.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Creates a new file (fails if it exists) for writing, mode 0600.
  static Result<File> CreateNew(const std::string& path);
  static Result<File> OpenRead(const std::string& path);

  Error Write(std::string_view data);
  // Reads up to len bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t len);
  Result<size_t> ReadAt(char* buf, size_t len, uint64_t offset);
  Error Sync();
  Error Close();
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Random bytes from the system's secure source.
Error RandomBytes(void* buf, size_t len);

// ---- Secret Service (posix_secret.cc) ----

// Reads the secret stored under this target name.
Result<std::string> SecretRead(const std::string& target);
// Stores (replacing) the secret under this target name.
Error SecretWrite(const std::string& target, std::string_view secret);
// Removes the secret; a missing entry is no error.
Error SecretDelete(const std::string& target);

// ---- System (posix_system.cc) ----

struct MemoryStatus {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
};
int LogicalCpus();
Result<MemoryStatus> QueryMemory();
// Bytes available to the caller on the file system holding path.
Result<uint64_t> DiskFreeBytes(const std::string& path);
Result<std::string> Hostname();
// Resident memory of this process in bytes (0 when unknown).
uint64_t ResidentBytes();

// ---- Processes (posix_process.cc) ----

struct RunOptions {
  std::string cwd;                           // empty: inherit
  std::map<std::string, std::string> env;    // added to (replacing in) the inherited environment
  std::optional<std::string> stdin_data;     // absent: /dev/null
};

struct RunResult {
  int exit_status = -1;    // exit code, or -1 when killed by a signal
  int signal = 0;          // the signal that ended it, or 0
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs argv[0] (searched on PATH when it has no slash) in a new process group
// with stdin from /dev/null, captures both outputs and waits. When ctx ends
// first the whole group is killed (SIGKILL) and the run fails with ctx.Err().
// A process that exits non-zero is not an error here: see exit_status.
// Errors: the start failed, or ctx ended.
Result<RunResult> Run(const Context& ctx, const std::vector<std::string>& argv,
                      const RunOptions& opts = {});

// Starts argv in a new session with stdin/stdout/stderr on /dev/null and does
// not wait for it; it outlives the caller. Errors: the start failed.
Error SpawnDetached(const std::vector<std::string>& argv, const RunOptions& opts = {});

// Looks name up on $PATH; error "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(const std::string& name);

// True when path is an existing regular file (not a folder).
bool IsRegularFile(const std::string& path);

// ---- Block files for timed disk I/O (posix_system.cc) ----

// A file used for timing raw writes and reads (the disk probe). Not
// thread-safe; the descriptor is closed on destruction.
class BlockFile {
 public:
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // Creates a new file "<dir>/<prefix><random decimal digits>" (O_EXCL, mode
  // 0600) open for writing. Errors: the file cannot be created.
  static Result<std::unique_ptr<BlockFile>> CreateUnique(const std::string& dir, const std::string& prefix);
  // Opens an existing file read-only.
  static Result<std::unique_ptr<BlockFile>> OpenRead(const std::string& path);

  const std::string& path() const { return path_; }
  // Writes all of data at the current position.
  Error Write(std::string_view data);
  // Flushes the file's data to the disk (fsync).
  Error Sync();
  // Reads exactly len bytes at offset; a short file is an error.
  Error ReadAt(char* buf, size_t len, uint64_t offset);
  // Closes the descriptor (idempotent).
  Error Close();

 private:
  BlockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Deletes a file; a missing file is no error.
Error RemoveBlockFile(const std::string& path);

// ---- Processes and secrets, additions (posix_process.cc, posix_secret.cc) ----

// The lower-case name of a signal as process errors show it ("killed",
// "terminated"), or "signal N" when unknown.
std::string SignalName(int signal);

// The text of SecretRead's error when no secret is stored under the target.
inline constexpr const char* kSecretNotFound = "Element not found.";

// How long a stored secret lives.
enum class SecretScope {
  kUser,          // kept across log-ins (the default collection)
  kLogonSession,  // gone when the user's session ends (the session collection)
};
// As SecretWrite, in the given scope; an entry of the same target in any
// scope is replaced. SecretWrite is SecretWriteScoped(..., kUser).
Error SecretWriteScoped(const std::string& target, std::string_view secret, SecretScope scope);


// ---- Daemon support: processes by id, stop signals, driven children (posix_proc.cc) ----

// Resident memory (VmRSS) of the process pid in bytes. Errors: the process
// does not exist or its status cannot be read.
Result<uint64_t> ProcessResidentBytes(int pid);

// The signal numbers that ask a daemon to stop: interrupt, terminate and
// hang-up (Ctrl+C, termination, closed session).
std::vector<int> StopSignalNumbers();

// Raises this process's limit of open files to the most it may have, so a
// server can hold many connections. Returns the limit now in force (0 when
// unknown).
uint64_t RaiseOpenFileLimit();

// A child process whose standard error is read through a pipe; standard input
// and output are /dev/null. Used by tests and benchmarks that drive a daemon.
// Not thread-safe.
class ChildProcess {
 public:
  enum class Stop { kInterrupt, kTerminate, kHangUp };

  // Starts argv (argv[0] a path) with env added to (replacing in) the
  // inherited environment, in folder cwd (empty: inherited). Errors: the
  // start failed.
  static Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                     const std::map<std::string, std::string>& env = {},
                                                     const std::string& cwd = "");
  // Kills (SIGKILL) and reaps the child when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // The next full line of standard error, without its LF. Errors: end of
  // output, or no full line within timeout.
  Result<std::string> ReadErrLine(std::chrono::milliseconds timeout);
  // Everything standard error still holds up to its end (or timeout).
  std::string ReadErrRest(std::chrono::milliseconds timeout);
  // Sends the stop signal of that kind.
  Error SendStop(Stop kind);
  // Waits for the exit: the exit status, or -1 when a signal ended it.
  // Errors: still running after timeout.
  Result<int> Wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess(int pid, int err_fd) : pid_(pid), err_fd_(err_fd) {}
  int pid_;
  int err_fd_;
  bool reaped_ = false;
  int status_ = -1;
  std::string err_buf_;
};

}  // namespace varnok::platform
