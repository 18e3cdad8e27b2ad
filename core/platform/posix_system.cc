/*
 * Answers system queries on Linux (CPU count from the affinity mask, memory from /proc/meminfo,
 * free disk space, host name, resident size) and provides BlockFile, a descriptor wrapper that
 * creates a uniquely named file or opens one for reading, appends, syncs and reads at offsets.
 * BlockFile owns its descriptor: Close or the destructor releases it, and every other method on a
 * closed file returns EBADF. Failing queries return Result errors, except ResidentBytes, which
 * returns 0.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "core/base/env.h"
#include "core/platform/platform.h"

namespace varnok::platform {
namespace {

// The value in kB of one "Name:   123 kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> MeminfoField(const std::string& text, std::string_view name) {
  // Walks text line by line; a line matches only when name is followed directly by ':', so name
  // "MemTotal" skips a "MemTotalX:" line, and the size check keeps line[name.size()] in range.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') {
      continue;
    }
    std::string rest = TrimSpace(line.substr(name.size() + 1));
    uint64_t v = 0;
    size_t i = 0;
    // Reads leading decimal digits only: "MemTotal:   16384 kB" leaves rest "16384 kB", v becomes
    // 16384 and the kB unit makes it 16777216 bytes; other units leave v unscaled, and a line
    // without digits gives nullopt instead of searching further.
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) v = v * 10 + (rest[i] - '0');
    if (i == 0) return std::nullopt;
    std::string unit = TrimSpace(std::string_view(rest).substr(i));
    if (unit == "kB") v *= 1024;
    return v;
  }
  return std::nullopt;
}

}  // namespace

int LogicalCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only CPUs this process may run on; a failed or empty mask falls back
  // to online processors, and to 1 if that is unknown too.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Result<MemoryStatus> QueryMemory() {
  Result<std::string> text = ReadFile("/proc/meminfo");
  if (!text.ok()) return Error::Wrap("query memory", text.error());
  std::optional<uint64_t> total = MeminfoField(*text, "MemTotal");
  std::optional<uint64_t> avail = MeminfoField(*text, "MemAvailable");
  // Both fields must be present; one missing fails the whole query.
  if (!total || !avail) return Error::New("query memory: /proc/meminfo lacks MemTotal or MemAvailable");
  return MemoryStatus{*total, *avail};
}

Result<uint64_t> DiskFreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Error::FromErrno("statvfs " + path, errno);
  // f_bavail counts blocks free to unprivileged users in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Result<std::string> Hostname() {
  char buf[256] = {};
  // Passing one less than the buffer keeps the last zero byte of the initializer, so the string
  // ends even when the name is cut short.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::FromErrno("gethostname", errno);
  return std::string(buf);
}

uint64_t ResidentBytes() {
  Result<std::string> text = ReadFile("/proc/self/statm");
  if (!text.ok()) return 0;
  unsigned long long size = 0, resident = 0;
  // The second statm field is resident pages; any read or parse failure gives 0, not an error.
  if (std::sscanf(text->c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return 0;
  // 2500 resident pages of 4096 bytes give 10240000.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

// ---- BlockFile ----

BlockFile::~BlockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<BlockFile>> BlockFile::CreateUnique(const std::string& dir,
                                                           const std::string& prefix) {
  // Seeds a 64-bit generator from two 32-bit draws; names take the form dir/prefixN with N below
  // 10^10.
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  std::string base = dir;
  // A slash is added only when dir lacks one; an empty dir leaves the name relative.
  if (!base.empty() && base.back() != '/') base += '/';
  int last_errno = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = base + prefix + std::to_string(gen() % 10000000000ULL);
    // O_EXCL fails with EEXIST on an existing name, so a returned file was created by this call,
    // with owner-only permissions. Only EEXIST leads to another name, up to 16 tries; any other
    // errno stops at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<BlockFile>(new BlockFile(fd, path));
    last_errno = errno;
    if (last_errno != EEXIST) break;
  }
  // The error names the pattern, not the last path tried.
  return Error::FromErrno("create " + base + prefix + "*", last_errno);
}

Result<std::unique_ptr<BlockFile>> BlockFile::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  return std::unique_ptr<BlockFile>(new BlockFile(fd, path));
}

Error BlockFile::Write(std::string_view data) {
  if (fd_ < 0) return Error::FromErrno("write " + path_, EBADF);
  size_t off = 0;
  while (off < data.size()) {
    // write may accept only part of the data, so the loop continues from off; EINTR retries the
    // same range.
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path_, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Error();
}

Error BlockFile::Sync() {
  if (fd_ < 0) return Error::FromErrno("sync " + path_, EBADF);
  if (::fsync(fd_) != 0) return Error::FromErrno("sync " + path_, errno);
  return Error();
}

Error BlockFile::ReadAt(char* buf, size_t len, uint64_t offset) {
  if (fd_ < 0) return Error::FromErrno("read " + path_, EBADF);
  size_t done = 0;
  while (done < len) {
    // pread leaves the file position alone; an early end of file is an error, not a short read.
    ssize_t n = ::pread(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path_, errno);
    }
    if (n == 0) return Error::New("read " + path_ + ": unexpected end of file");
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error BlockFile::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  // fd_ is cleared before close, so a second Close or the destructor never closes it again, even
  // when this close fails.
  fd_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close " + path_, errno);
  return Error();
}

Error RemoveBlockFile(const std::string& path) {
  // A file already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove " + path, errno);
  return Error();
}

}  // namespace varnok::platform
