/*
 * Wraps POSIX file calls in Error and Result values, with whole-file helpers for reading, writing,
 * atomic replacement and appending, and a File type that owns one descriptor for streaming or
 * offset reads. WriteFile, WriteFileAtomic and File::Write share WriteAll. Every open here uses
 * close-on-exec, and files are created with mode 0600.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/platform.h"

namespace varnok::platform {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  // write may accept only part of the buffer, so off counts the bytes already written; empty data
  // makes no call.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Error MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error::New("mkdir: empty path");
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // For "/a/b" the search starts past index 0, so cur becomes "/a" then "/a/b"; a relative "a/b"
    // gives "a" then "a/b".
    size_t next = dir.find('/', pos + 1);
    cur = dir.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    // EEXIST is accepted for each prefix, which would also let an existing plain file through,
    // hence the stat check after the loop.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::FromErrno("mkdir " + cur, errno);
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Error::FromErrno("mkdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error::FromErrno("mkdir " + dir, ENOTDIR);
  return Error();
}

Error WriteFile(const std::string& path, std::string_view data) {
  // O_TRUNC overwrites in place; mode 0600 applies only when the file is newly created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  Error err = WriteAll(fd, data, path);
  // A close failure is reported only if the write succeeded, so the first error wins.
  if (::close(fd) != 0 && err.ok()) err = Error::FromErrno("close " + path, errno);
  return err;
}

Error WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary sits beside path, so rename stays within one file system and swaps the name in
  // one step: readers see the old or the new contents, never a mix.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + tmp, errno);
  Error err = WriteAll(fd, data, tmp);
  // Syncing before the rename keeps the new name from pointing at data not yet on disk.
  if (err.ok() && ::fsync(fd) != 0) err = Error::FromErrno("sync " + tmp, errno);
  if (::close(fd) != 0 && err.ok()) err = Error::FromErrno("close " + tmp, errno);
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno("rename " + tmp, errno);
  // After any failure path is untouched and the temporary is removed.
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close can overwrite it.
      int e = errno;
      ::close(fd);
      return Error::FromErrno("read " + path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error AppendFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  // One write call so that concurrent appenders never interleave within a line.
  ssize_t n = ::write(fd, data.data(), data.size());
  // Saved before close for the same reason; a short write is an error rather than retried, since a
  // second write would split the record.
  int e = errno;
  ::close(fd);
  if (n < 0) return Error::FromErrno("write " + path, e);
  if (static_cast<size_t>(n) != data.size()) return Error::New("write " + path + ": short write");
  return Error();
}

Result<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno("stat " + path, errno);
  return static_cast<uint64_t>(st.st_size);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace varnok::platform

namespace varnok::platform {

// The old descriptor is closed before the other's is taken, and the source is left at -1 so its
// destructor closes nothing.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> File::CreateNew(const std::string& path) {
  // O_EXCL makes this fail with EEXIST if path already exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno("create " + path, errno);
  return File(fd);
}

Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  return File(fd);
}

Error File::Write(std::string_view data) { return WriteAll(fd_, data, "file"); }

// One read call: the count may be below len, and 0 means end of file.
Result<size_t> File::Read(char* buf, size_t len) {
  while (true) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno("read", errno);
  }
}

// pread leaves the file offset alone, and the loop makes a result below len possible only at end
// of file.
Result<size_t> File::ReadAt(char* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd_, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read", errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return Error::FromErrno("sync", errno);
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Error();
  int rc = ::close(fd_);
  // Cleared even on failure, so the destructor will not close it again and a second Close returns
  // success.
  fd_ = -1;
  if (rc != 0) return Error::FromErrno("close", errno);
  return Error();
}

Error RandomBytes(void* buf, size_t len) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open /dev/urandom", errno);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, static_cast<char*>(buf) + got, len - got);
    // End of file before len bytes is reported as EIO.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return Error::FromErrno("read /dev/urandom", e);
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return Error();
}

}  // namespace varnok::platform
