/*
 * Wraps POSIX and Linux system calls for files, directories, mounts and processes, and reports
 * every failure as a negative errno, with Neg as the one conversion point. The file helpers build
 * on each other: ReadWholeFile uses Open and Read, WriteFileAtomic chains Open, WriteAll, Fsync
 * and Rename, and RemoveAll recurses through ListDir. Mount queries parse /proc/self/mountinfo
 * line by line rather than touching the mount. Child processes are started by fork and execvp with
 * their stdio redirected first, and are reaped through WaitPid, which maps exit and signal
 * outcomes onto one int.
 */
#include "fs/posix_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace varnok::fs::io {
namespace {

// Reads errno right after the failed call, so nothing may run between the call and Neg; a stray 0
// or non-positive errno still yields a negative result (-EIO) rather than reporting success.
int Neg() { return errno > 0 ? -errno : -EIO; }

// Timestamps become single nanosecond counts, e.g. tv_sec 5 and tv_nsec 250 give 5000000250.
void FillStat(const struct stat& st, FileStat* out) {
  out->size = static_cast<uint64_t>(st.st_size);
  out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->mode = st.st_mode;
  out->nlink = static_cast<uint32_t>(st.st_nlink);
  out->uid = st.st_uid;
  out->gid = st.st_gid;
  out->atime_ns = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000LL + st.st_atim.tv_nsec;
  out->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
  out->is_dir = S_ISDIR(st.st_mode);
  out->is_reg = S_ISREG(st.st_mode);
}

// /proc/self/mountinfo escapes blanks and backslashes in paths as \ooo.
std::string UnescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs a backslash plus three octal digits, e.g. "a\040b" becomes "a b"; a
    // backslash whose digits fall outside 0..7 is copied as a plain character.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

int Open(const std::string& path, OpenMode mode, uint32_t perm) {
  // perm only matters for the modes that carry O_CREAT; the others ignore it.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kCreateExcl:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case OpenMode::kCreateTrunc:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kWriteAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd;
  // A signal arriving during a blocking open (for example on a FIFO or a FUSE path) interrupts it
  // with EINTR, so the call is simply retried.
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? Neg() : fd;
}

int Close(int fd) { return ::close(fd) == 0 ? 0 : Neg(); }

// The loop only stops short at end of file (a zero read), so a result below len always means the
// file ended; the file offset of fd is never moved.
int64_t Pread(int fd, void* buf, size_t len, uint64_t off) {
  size_t done = 0;
  char* p = static_cast<char*>(buf);
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Neg();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t Pwrite(int fd, const void* buf, size_t len, uint64_t off) {
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  // Unlike Pread there is no zero-return exit: the loop keeps writing until every byte is in or an
  // error other than EINTR occurs.
  while (done < len) {
    ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Neg();
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

// Makes one read, so a pipe may return fewer than len bytes; 0 means end of input.
int64_t Read(int fd, void* buf, size_t len) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return n;
    if (errno != EINTR) return Neg();
  }
}

int64_t WriteAll(int fd, const void* buf, size_t len) {
  size_t done = 0;
  const char* p = static_cast<const char*>(buf);
  while (done < len) {
    ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Neg();
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int Fsync(int fd) { return ::fsync(fd) == 0 ? 0 : Neg(); }
int Fdatasync(int fd) { return ::fdatasync(fd) == 0 ? 0 : Neg(); }
int Ftruncate(int fd, uint64_t len) { return ::ftruncate(fd, static_cast<off_t>(len)) == 0 ? 0 : Neg(); }

int CopyRange(int in, int out, uint64_t len) {
  // Both offsets start at 0 regardless of where the descriptors currently point, and because
  // copy_file_range gets explicit offset pointers it advances these locals, not the descriptors'
  // own offsets.
  loff_t in_off = 0, out_off = 0;
  uint64_t left = len;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in, &in_off, out, &out_off, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // These errors mean the kernel cannot copy between these files, so the code falls through to
      // the buffered loop, which resumes at in_off and out_off wherever the kernel copy stopped.
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
      return Neg();
    }
    if (n == 0) return -EIO;  // the source is shorter than it should be
    left -= static_cast<uint64_t>(n);
  }
  // Fallback through a buffer for file systems without in-kernel copies.
  std::vector<char> buf(left > 0 ? (1 << 20) : 0);
  while (left > 0) {
    // Copies at most 1 MiB per round, e.g. 2.5 MiB left goes as 1 MiB, 1 MiB, then 0.5 MiB.
    size_t want = left < buf.size() ? left : buf.size();
    int64_t n = Pread(in, buf.data(), want, static_cast<uint64_t>(in_off));
    if (n < 0) return static_cast<int>(n);
    // A zero Pread means the source ended before len bytes, the same short-source case as the
    // kernel path.
    if (n == 0) return -EIO;
    int64_t w = Pwrite(out, buf.data(), static_cast<size_t>(n), static_cast<uint64_t>(out_off));
    if (w < 0) return static_cast<int>(w);
    in_off += n;
    out_off += n;
    left -= static_cast<uint64_t>(n);
  }
  return 0;
}

void AdviseWillNeed(int fd, uint64_t off, uint64_t len) {
  (void)::posix_fadvise(fd, static_cast<off_t>(off), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

int Stat(const std::string& path, FileStat* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Neg();
  FillStat(st, out);
  return 0;
}

int Fstat(int fd, FileStat* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Neg();
  FillStat(st, out);
  return 0;
}

int Lstat(const std::string& path, FileStat* out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Neg();
  FillStat(st, out);
  return 0;
}

int Rename2(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : Neg();
}

int Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : Neg();
}

int Symlink(const std::string& target, const std::string& path) {
  return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : Neg();
}

int Readlink(const std::string& path, std::string* out) {
  char buf[4097];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return Neg();
  out->assign(buf, static_cast<size_t>(n));
  return 0;
}

int Truncate(const std::string& path, uint64_t len) {
  return ::truncate(path.c_str(), static_cast<off_t>(len)) == 0 ? 0 : Neg();
}

int Utimens(const std::string& path, int64_t atime_ns, int64_t mtime_ns) {
  struct timespec ts[2];
  // Splits nanoseconds into seconds and remainder, e.g. 1500000000 becomes 1 s and 500000000 ns;
  // AT_SYMLINK_NOFOLLOW stamps a symlink itself rather than its target.
  ts[0].tv_sec = atime_ns / 1000000000;
  ts[0].tv_nsec = atime_ns % 1000000000;
  ts[1].tv_sec = mtime_ns / 1000000000;
  ts[1].tv_nsec = mtime_ns % 1000000000;
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : Neg();
}

int StatFs(const std::string& path, FsSpace* out) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Neg();
  // Sizes are block counts times the fragment size; avail uses f_bavail, the space open to
  // unprivileged users, which can be less than the free blocks.
  out->total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  out->avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return 0;
}

int Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : Neg();
}
int Unlink(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : Neg(); }
int Mkdir(const std::string& path, uint32_t mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : Neg();
}
int Rmdir(const std::string& path) { return ::rmdir(path.c_str()) == 0 ? 0 : Neg(); }
int Chmod(const std::string& path, uint32_t mode) {
  return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : Neg();
}

// Creates each prefix in turn: "/a/b/c" tries "/a", "/a/b", then "/a/b/c"; starting the search at
// pos + 1 skips a leading slash, so the root itself is never passed to mkdir.
int MkdirAll(const std::string& dir) {
  if (dir.empty()) return -EINVAL;
  size_t pos = 0;
  while (true) {
    size_t next = dir.find('/', pos + 1);
    std::string cur = dir.substr(0, next);
    if (!cur.empty() && cur != "/") {
      if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Neg();
    }
    if (next == std::string::npos) break;
    pos = next;
  }
  struct stat st;
  // EEXIST is also returned when a prefix is an ordinary file, so the final stat confirms the
  // whole path really is a directory.
  if (::stat(dir.c_str(), &st) != 0) return Neg();
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int FsyncDir(const std::string& dir) {
  // O_DIRECTORY makes a non-directory fail here with ENOTDIR instead of fsyncing a regular file.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Neg();
  int rc = ::fsync(fd) == 0 ? 0 : Neg();
  ::close(fd);
  return rc;
}

int ListDir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Neg();
  names->clear();
  while (true) {
    // readdir returns nullptr both at the end and on error; clearing errno first is the only way
    // to tell the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      return err != 0 ? -err : 0;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
}

int RemoveAll(const std::string& path) {
  struct stat st;
  // lstat keeps symlinks from being followed, so a link to a directory is unlinked rather than
  // emptied; ENOENT at any step counts as success so paths removed concurrently do not fail the
  // call.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : Neg();
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    int rc = ListDir(path, &names);
    if (rc < 0) return rc;
    for (const auto& n : names) {
      rc = RemoveAll(path + "/" + n);
      if (rc < 0) return rc;
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : Neg();
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : Neg();
}

int ReadWholeFile(const std::string& path, std::string* out) {
  int fd = Open(path, OpenMode::kRead);
  if (fd < 0) return fd;
  // out is cleared only after the open succeeds; a read error later leaves the bytes read so far
  // in out.
  out->clear();
  char buf[65536];
  while (true) {
    int64_t n = Read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return static_cast<int>(n);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

int WriteFileAtomic(const std::string& path, std::string_view data, uint32_t perm) {
  std::string tmp = path + ".tmp";
  int fd = Open(tmp, OpenMode::kCreateTrunc, perm);
  if (fd < 0) return fd;
  int64_t w = WriteAll(fd, data.data(), data.size());
  // The data is fsynced before the rename so the name never points at a file whose contents have
  // not reached disk; on any failure the temp file is unlinked and the old file at path stays
  // untouched.
  int rc = w < 0 ? static_cast<int>(w) : Fsync(fd);
  ::close(fd);
  if (rc == 0) rc = Rename(tmp, path);
  if (rc != 0) ::unlink(tmp.c_str());
  return rc;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = prefix + "XXXXXX";
  // mkdtemp rewrites the six X characters inside the string's own buffer, which is why the
  // non-const data() is passed.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::string();
  return tmpl;
}

std::string Getcwd() {
  char buf[4096];
  // Returns "" when the working directory fails, for example when its path does not fit in 4096
  // bytes.
  if (::getcwd(buf, sizeof buf) == nullptr) return std::string();
  return buf;
}

std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free below.
  char* p = ::realpath(path.c_str(), nullptr);
  if (p == nullptr) return std::string();
  std::string out(p);
  ::free(p);
  return out;
}

int TryLockFile(const std::string& path) {
  int fd = Open(path, OpenMode::kReadWrite);
  // The first Open is tried without O_CREAT; only when the file is missing is it created, with
  // mode 0600.
  if (fd == -ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd < -1 ? fd : Neg();
  // The flock lock belongs to this open descriptor, so it lives exactly as long as the returned fd
  // stays open.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno == EWOULDBLOCK ? -EWOULDBLOCK : Neg();
    ::close(fd);
    return err;
  }
  return fd;
}

bool IsFuseMountPoint(const std::string& path) {
  std::string want = RealPath(path);
  if (want.empty()) want = path;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mountpoint options [optional...] - fstype source superopts
    std::istringstream ls(line);
    std::string id, parent, dev, root, mnt;
    if (!(ls >> id >> parent >> dev >> root >> mnt)) continue;
    // A mount line matches either the resolved or the raw path, since RealPath may fail or resolve
    // differently from how the mount was recorded.
    if (UnescapeMountPath(mnt) != want && UnescapeMountPath(mnt) != path) continue;
    // The number of optional fields varies, so the filesystem type is found after the " - "
    // separator instead of by column; the "fuse" prefix also accepts types such as "fuse.name" and
    // "fuseblk".
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream rest(line.substr(dash + 3));
    std::string fstype;
    rest >> fstype;
    if (fstype.rfind("fuse", 0) == 0) return true;
  }
  return false;
}

int SetMountReadahead(const std::string& path, uint64_t bytes) {
  std::string want = RealPath(path);
  if (want.empty()) want = path;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, mnt;
    if (!(ls >> id >> parent >> dev >> root >> mnt)) continue;
    if (UnescapeMountPath(mnt) != want) continue;
    // The mountinfo device field is major:minor, which names the directory under /sys/class/bdi;
    // the value is written in KiB, e.g. 1048576 bytes becomes "1024".
    std::string knob = "/sys/class/bdi/" + dev + "/read_ahead_kb";
    int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Neg();
    std::string v = std::to_string(bytes / 1024);
    int rc = WriteAll(fd, v.data(), v.size()) < 0 ? -EIO : 0;
    ::close(fd);
    return rc;
  }
  return -ENOENT;
}

int SyncFs(int fd) { return ::syncfs(fd) == 0 ? 0 : Neg(); }

void StartWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int Unmount(const std::string& path, bool lazy) {
  // Only root calls umount2 directly; other users go through fusermount3.
  if (::geteuid() == 0) {
    if (::umount2(path.c_str(), lazy ? MNT_DETACH : 0) == 0) return 0;
    return Neg();
  }
  std::vector<std::string> argv = {"fusermount3", lazy ? "-uz" : "-u", path};
  int st = RunAndWait(argv);
  if (st < 0) return st;
  // Any non-zero exit of fusermount3 is reported as -EBUSY, while a negative status from
  // RunAndWait (fork or wait failure) is returned as is.
  return st == 0 ? 0 : -EBUSY;
}

int CheckFuseDevice() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Neg();
  ::close(fd);
  return 0;
}

bool IsDeadMount(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOTCONN;
}

int Getpid() { return static_cast<int>(::getpid()); }
uint32_t Geteuid() { return ::geteuid(); }
uint32_t Getegid() { return ::getegid(); }

int Fork() {
  pid_t pid = ::fork();
  return pid < 0 ? Neg() : static_cast<int>(pid);
}

int Pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : Neg(); }
int Setsid() { return ::setsid() < 0 ? Neg() : 0; }

void RedirectStdio(const std::string& log_path) {
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 gives the new descriptor 0 no close-on-exec flag, so stdin survives an exec while the
  // O_CLOEXEC original is closed here.
  if (in >= 0) {
    ::dup2(in, 0);
    ::close(in);
  }
  int out = -1;
  if (!log_path.empty()) out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::close(out);
  }
}

void CloseInheritedFds(int keep) {
  std::vector<std::string> names;
  if (ListDir("/proc/self/fd", &names) != 0) return;
  std::vector<int> fds;
  for (const auto& n : names) {
    // Entries of /proc/self/fd are decimal descriptor numbers; all are collected before any is
    // closed so closing does not disturb the directory scan.
    int fd = std::atoi(n.c_str());
    if (fd > 2 && fd != keep) fds.push_back(fd);
  }
  for (int fd : fds) ::close(fd);  // the listing's own descriptor is gone by now
}

int WaitPid(int pid) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0) {
    if (errno != EINTR) return Neg();
  }
  // A child killed by SIGKILL (9) yields 137, the same 128 + signal rule a shell uses.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

bool ProcessAlive(int pid) {
  if (pid <= 0) return false;
  // A zombie nobody reaps (no init in a container) has ended all the same.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat_file, line)) {
    // The state letter follows the ") " after the command name; rfind finds the last parenthesis
    // so a name containing ')' does not mislead, e.g. "42 (a)b) Z ..." still reads 'Z'.
    size_t close_paren = line.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < line.size() && line[close_paren + 2] == 'Z') {
      return false;
    }
  }
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    // A zombie child of ours still "exists"; reap it if it is ours.
    int status = 0;
    // WNOHANG returns 0 for our own running child and fails with ECHILD for a process that is not
    // ours; both mean alive, while a returned pid means a zombie of ours has just been reaped.
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    return r == 0 || (r < 0 && errno == ECHILD);
  }
  // EPERM means the process exists but this process may not signal it.
  return errno == EPERM;
}

int Terminate(int pid) { return ::kill(static_cast<pid_t>(pid), SIGTERM) == 0 ? 0 : Neg(); }

void ExitNow(int code) { ::_exit(code); }

int RunAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -EINVAL;
  pid_t pid = ::fork();
  if (pid < 0) return Neg();
  if (pid == 0) {
    // The child's stdin and output all go to /dev/null; exit code 127 marks a failed execvp.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::close(devnull);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return WaitPid(static_cast<int>(pid));
}

int RunCapture(const std::vector<std::string>& argv, const std::string& cwd, int timeout_ms, std::string* out,
               std::string* err) {
  if (argv.empty()) return -EINVAL;
  int po[2], pe[2];
  // Both pipes are O_CLOEXEC; the dup2 onto 1 and 2 in the child clears that flag for the copies,
  // so only the originals close at exec.
  if (::pipe2(po, O_CLOEXEC) != 0) return Neg();
  if (::pipe2(pe, O_CLOEXEC) != 0) {
    int e = Neg();
    ::close(po[0]);
    ::close(po[1]);
    return e;
  }
  pid_t pid = ::fork();
  if (pid < 0) return Neg();
  if (pid == 0) {
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(po[1], 1);
    ::dup2(pe[1], 2);
    // 126 reports a failed chdir, distinct from 127 for a failed exec.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(po[1]);
  ::close(pe[1]);
  out->clear();
  err->clear();
  // The deadline is fixed once; each poll waits at most the remaining time, capped at one second.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  struct pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (i == 0 ? out : err)->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = WaitPid(static_cast<int>(pid));
  // After a timeout the result is always 137 (128 + SIGKILL), whatever WaitPid reports.
  return killed ? 128 + SIGKILL : st;
}

// The child is not waited for here; the caller reaps it later with WaitPid or ProcessAlive.
int Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  if (argv.empty()) return -EINVAL;
  pid_t pid = ::fork();
  if (pid < 0) return Neg();
  if (pid == 0) {
    ::setpgid(0, 0);
    RedirectStdio(log_path);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return static_cast<int>(pid);
}

int KillHard(int pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0 ? 0 : Neg(); }

int SetEnv(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0 ? 0 : Neg();
}

int UnsetEnv(const std::string& name) { return ::unsetenv(name.c_str()) == 0 ? 0 : Neg(); }

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

double ProcessCpuSeconds() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  // The second statm field counts resident pages, e.g. 2560 pages at 4096 bytes are 10485760
  // bytes.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string Hostname() {
  char buf[256] = {0};
  // The buffer starts zeroed and one byte is held back, so the result stays NUL-terminated even if
  // gethostname truncates.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return buf;
}

void RaiseFdLimit() {
  struct rlimit rl;
  // Only the soft limit moves, up to the hard limit; raising the hard limit itself is not
  // attempted.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void LowerThreadIoPriority() {
  // IOPRIO_CLASS_BE (2) at the lowest level (7), for the calling thread.
  constexpr int kWhoProcess = 1;
  constexpr int kClassShift = 13;
  // The class sits above bit 13 and the level in the low bits, so the value is 16391.
  int prio = (2 << kClassShift) | 7;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, 0, prio);
}

// The previous state is kept in old_ and restored by the destructor, so nested NoCancel objects
// put back what each one found.
NoCancel::NoCancel() { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
NoCancel::~NoCancel() { ::pthread_setcancelstate(old_, nullptr); }

// strerror expects a positive errno, so a result from these functions must be negated first.
std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace varnok::fs::io
