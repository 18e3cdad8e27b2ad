// Types shared by the metadata store, the block store and the operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace varnok::fs {

// File type bits of a mode (the POSIX values, so they pass to the kernel as
// they are).
inline constexpr uint32_t kIfMt = 0170000;
inline constexpr uint32_t kIfSock = 0140000;
inline constexpr uint32_t kIfLnk = 0120000;
inline constexpr uint32_t kIfReg = 0100000;
inline constexpr uint32_t kIfBlk = 0060000;
inline constexpr uint32_t kIfDir = 0040000;
inline constexpr uint32_t kIfChr = 0020000;
inline constexpr uint32_t kIfIfo = 0010000;
inline constexpr uint32_t kSetGid = 02000;

inline bool IsDir(uint32_t mode) { return (mode & kIfMt) == kIfDir; }
inline bool IsReg(uint32_t mode) { return (mode & kIfMt) == kIfReg; }
inline bool IsLnk(uint32_t mode) { return (mode & kIfMt) == kIfLnk; }

// Fixed inodes. The root is 1; the trash folder is a real folder with a fixed
// inode that is reached by its name at the root but has no entry there, so
// no one can rename or remove it. 3..6 are the virtual files at the root;
// ordinary inodes start at kFirstInode.
inline constexpr uint64_t kRootIno = 1;
inline constexpr uint64_t kTrashIno = 2;
inline constexpr uint64_t kStatsIno = 3;
inline constexpr uint64_t kConfigIno = 4;
inline constexpr uint64_t kControlIno = 5;
inline constexpr uint64_t kAccessLogIno = 6;
inline constexpr uint64_t kFirstInode = 16;

inline constexpr const char* kTrashName = ".trash";
inline constexpr const char* kStatsName = ".stats";
inline constexpr const char* kConfigName = ".config";
inline constexpr const char* kControlName = ".control";
inline constexpr const char* kAccessLogName = ".accesslog";

// Block size of file data. Every block is one object; a block holds the
// bytes [idx * kBlockSize, (idx + 1) * kBlockSize) of its file.
inline constexpr uint64_t kBlockSize = 4ull << 20;

// Space accounting works in 4 KiB units, like the disks the numbers are
// compared with.
inline constexpr uint64_t Align4K(uint64_t n) { return (n + 4095) & ~uint64_t{4095}; }
inline constexpr int64_t kDirSpace = 4096;

struct Attr {
  uint64_t ino = 0;
  uint32_t mode = 0;  // type bits and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 0;
  uint64_t rdev = 0;
  uint64_t size = 0;
  int64_t atime_ns = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint64_t parent = 0;  // folders: the folder holding it
};

// Who asks: the caller's identity from the kernel.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int pid = 0;
};

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace varnok::fs
