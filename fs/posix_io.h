// System calls of the file system, in one place. Every function returns a
// negative errno on failure (never reads or leaves errno for the caller), so
// the operation bodies above it stay free of system headers and errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::fs::io {

// ---- Files ----

enum class OpenMode {
  kRead,         // O_RDONLY
  kReadWrite,    // O_RDWR
  kCreateExcl,   // O_RDWR|O_CREAT|O_EXCL
  kCreateTrunc,  // O_RDWR|O_CREAT|O_TRUNC
  kWriteAppend,  // O_WRONLY|O_CREAT|O_APPEND
};

// Opens path (O_CLOEXEC always). Returns the descriptor or -errno.
int Open(const std::string& path, OpenMode mode, uint32_t perm = 0600);
int Close(int fd);
// Reads up to len bytes at off (retries EINTR, loops until len or end of file).
// Returns the bytes read or -errno.
int64_t Pread(int fd, void* buf, size_t len, uint64_t off);
// Writes all len bytes at off. Returns len or -errno.
int64_t Pwrite(int fd, const void* buf, size_t len, uint64_t off);
// Sequential read/write of a whole buffer (pipes, stdio).
int64_t Read(int fd, void* buf, size_t len);
int64_t WriteAll(int fd, const void* buf, size_t len);
int Fsync(int fd);
int Fdatasync(int fd);
int Ftruncate(int fd, uint64_t len);
// Copies len bytes from in (at 0) to out (at 0), in the kernel when it can.
// Returns 0 or -errno. A short source is an error (-EIO).
int CopyRange(int in, int out, uint64_t len);
// Hints that [off, off+len) of fd will be read soon.
void AdviseWillNeed(int fd, uint64_t off, uint64_t len);

struct FileStat {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atime_ns = 0;
  int64_t ctime_ns = 0;
  bool is_dir = false;
  bool is_reg = false;
};
int Stat(const std::string& path, FileStat* out);
int Fstat(int fd, FileStat* out);

int Lstat(const std::string& path, FileStat* out);
int Rename(const std::string& from, const std::string& to);
// renameat2 flags: 1 = RENAME_NOREPLACE, 2 = RENAME_EXCHANGE.
int Rename2(const std::string& from, const std::string& to, unsigned flags);
int Link(const std::string& from, const std::string& to);
int Symlink(const std::string& target, const std::string& path);
int Readlink(const std::string& path, std::string* out);
int Truncate(const std::string& path, uint64_t len);
int Utimens(const std::string& path, int64_t atime_ns, int64_t mtime_ns);
struct FsSpace {
  uint64_t total = 0;
  uint64_t avail = 0;
};
int StatFs(const std::string& path, FsSpace* out);
int Unlink(const std::string& path);
int Mkdir(const std::string& path, uint32_t mode);
int Rmdir(const std::string& path);
// Creates dir and its missing parents (mode 0700 for new ones).
int MkdirAll(const std::string& dir);
// Syncs a folder so renames and creations inside it are durable.
int FsyncDir(const std::string& dir);
// The names in dir, without "." and "..".
int ListDir(const std::string& dir, std::vector<std::string>* names);
// Removes path and, for a folder, everything below it. A missing path is 0.
int RemoveAll(const std::string& path);
int Chmod(const std::string& path, uint32_t mode);

// Reads a whole (small) file.
int ReadWholeFile(const std::string& path, std::string* out);
// Writes a whole file through path.tmp + rename (mode perm).
int WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm);

// Creates a new folder named prefix + random suffix; returns it or "".
std::string MakeTempDir(const std::string& prefix);

std::string Getcwd();
// The absolute, symlink-free form of path; "" when it cannot be resolved.
std::string RealPath(const std::string& path);

// ---- Locks ----

// Takes an exclusive lock on path (created 0600 when missing) without
// waiting. Returns the descriptor that holds the lock, -EWOULDBLOCK when
// another process holds it, or another -errno. Closing the descriptor (or
// exiting) releases it.
int TryLockFile(const std::string& path);

// ---- Mounts ----

// True when path is the mount point of a FUSE file system of this user's
// system table (/proc/self/mountinfo), without touching the mount itself.
bool IsFuseMountPoint(const std::string& path);
// Sets the kernel read-ahead window of the mount at path (the FUSE
// handshake can only lower it). Needs root; 0 or -errno.
int SetMountReadahead(const std::string& path, uint64_t bytes);
// Flushes every dirty file of the file system holding fd (one journal
// commit instead of one per file).
int SyncFs(int fd);
// Starts writeback of a file's dirty pages without waiting for it.
void StartWriteback(int fd);
// Unmounts path: umount2 as root, fusermount3 -u otherwise. lazy detaches a
// busy mount. Returns 0 or -errno (-EBUSY when busy and not lazy).
int Unmount(const std::string& path, bool lazy);
// 0 when this process can open /dev/fuse, else -errno.
int CheckFuseDevice();
// True when stat of path fails with ENOTCONN (a mount whose process died).
bool IsDeadMount(const std::string& path);

// ---- Processes ----

int Getpid();
uint32_t Geteuid();
uint32_t Getegid();
// fork(); returns the child's pid in the parent, 0 in the child, or -errno.
int Fork();
int Pipe(int fds[2]);
int Setsid();
// Points stdin at /dev/null and stdout/stderr at log_path (appended; /dev/null
// when empty or unopenable).
void RedirectStdio(const std::string& log_path);
// Closes every descriptor above 2 except keep (what a daemon inherited).
void CloseInheritedFds(int keep);
// Waits for pid; returns its exit status (128+signal when killed) or -errno.
int WaitPid(int pid);
// True while a process with this pid exists.
bool ProcessAlive(int pid);
// Sends SIGTERM.
int Terminate(int pid);
[[noreturn]] void ExitNow(int code);
// Runs argv (searched on PATH), waits, returns the exit status or -errno.
int RunAndWait(const std::vector<std::string>& argv);
// Runs argv (searched on PATH) in cwd (empty: ours) with stdin from
// /dev/null, capturing both outputs. After timeout_ms the process group is
// killed. Returns the exit status (128+signal when killed) or -errno.
int RunCapture(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms, std::string* out,
               std::string* err);
// Starts argv in its own process group with stdout/stderr appended to
// log_path; returns the pid or -errno.
int Spawn(const std::vector<std::string>& argv, const std::string& log_path);
// SIGKILL.
int KillHard(int pid);
int SetEnv(const std::string& name, const std::string& value);
int UnsetEnv(const std::string& name);
// Ignores SIGPIPE so writes to a closed pipe fail with EPIPE.
void IgnoreSigpipe();

// CPU seconds used by this process so far.
double ProcessCpuSeconds();
// Resident memory of this process in bytes.
uint64_t ResidentBytes();
std::string Hostname();

// Raises the open-file limit of this process to its hard limit.
void RaiseFdLimit();

// Lowers the I/O priority of the calling thread (best effort).
void LowerThreadIoPriority();

// Holds off thread cancellation while alive (libfuse cancels its workers
// at unmount; code holding a lock must not be cut short).
class NoCancel {
 public:
  NoCancel();
  ~NoCancel();
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int old_ = 0;
};

// strerror text of a positive errno.
std::string ErrnoText(int err);

}  // namespace varnok::fs::io
