// Translates libfuse low-level requests into calls on a Vfs and turns the results back into kernel
// replies. Each Op function builds a Scope, calls one Vfs method and replies; the Scope times the
// request, counts it in the Vfs metrics and, while the access log is being read, writes one line
// for it. Vfs errors arrive as negative errno values and leave as positive ones in fuse_reply_err.
// FuseServer owns the session: Mount builds the operation table and the shared Ctx, mounts, and
// gives the Vfs callbacks that invalidate kernel cache entries. Loop serves requests on a thread
// pool, and Unmount removes those callbacks before detaching.
#define FUSE_USE_VERSION 314
#include "fs/fuse_ops.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fs/log.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

// Per-session state handed to libfuse as userdata and reached from every request through C(). se
// is filled in only after the session exists, so it is null while fuse_session_new runs.
struct Ctx {
  Vfs* vfs;
  MountOptions opts;
  fuse_session* se = nullptr;
};

// Fetches the Ctx given to fuse_session_new; usable only while req has not yet been replied to.
Ctx* C(fuse_req_t req) { return static_cast<Ctx*>(fuse_req_userdata(req)); }

// Identity of the process behind the request, passed to the Vfs calls that check or stamp
// ownership.
Caller Who(fuse_req_t req) {
  const fuse_ctx* c = fuse_req_ctx(req);
  return Caller{c->uid, c->gid, static_cast<int>(c->pid)};
}

// Splits nanosecond times into seconds and nanoseconds, so 1500000000 ns becomes 1 s and 500000000
// ns. Block counts are 512-byte units rounded up, so a 1000-byte file reports 2; folders always
// report 8.
void ToStat(const Attr& a, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = a.ino;
  st->st_mode = a.mode;
  st->st_nlink = a.nlink;
  st->st_uid = a.uid;
  st->st_gid = a.gid;
  st->st_rdev = a.rdev;
  st->st_size = static_cast<off_t>(a.size);
  st->st_blksize = 1 << 17;
  st->st_blocks = IsDir(a.mode) ? 8 : static_cast<blkcnt_t>((a.size + 511) / 512);
  st->st_atim.tv_sec = a.atime_ns / 1000000000;
  st->st_atim.tv_nsec = a.atime_ns % 1000000000;
  st->st_mtim.tv_sec = a.mtime_ns / 1000000000;
  st->st_mtim.tv_nsec = a.mtime_ns % 1000000000;
  st->st_ctim.tv_sec = a.ctime_ns / 1000000000;
  st->st_ctim.tv_nsec = a.ctime_ns % 1000000000;
}

// Builds the reply for lookup-style calls; the two timeouts say how long the kernel may cache the
// attributes and the name. The generation is 1 for every inode.
fuse_entry_param Entry(const Attr& a, const Timeouts& t) {
  fuse_entry_param e;
  std::memset(&e, 0, sizeof e);
  e.ino = a.ino;
  e.generation = 1;
  ToStat(a, &e.attr);
  e.attr_timeout = t.attr;
  e.entry_timeout = t.entry;
  return e;
}

// Counts one operation and, while someone reads .accesslog, records it.
class Scope {
 public:
  // The clock starts on construction, so the duration Done reports covers argument formatting and
  // the Vfs call.
  Scope(fuse_req_t req, Op op) : req_(req), op_(op), start_(std::chrono::steady_clock::now()) {}
  template <typename... A>
  void Args(fmt::format_string<A...> f, A&&... a) {
    // Arguments are formatted only while someone reads the access log, because Done writes no line
    // otherwise.
    if (C(req_)->vfs->AccessLogWanted()) args_ = fmt::format(f, std::forward<A>(a)...);
  }
  // Reads of the access log itself are not logged: each would wake the
  // reader with a line about its own read, forever.
  void Quiet() { quiet_ = true; }
  // Must run before the reply: it reads the request's context, and libfuse frees a request once it
  // has been replied to. Metrics are counted for every request. The log line carries the
  // wall-clock time to the microsecond, the caller, the arguments, OK or the errno text, and the
  // duration in seconds. It is written only when the log is wanted and the Scope is not quiet.
  void Done(int rc) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                  .count();
    Vfs* v = C(req_)->vfs;
    v->metrics()->Count(op_, static_cast<uint64_t>(ns));
    if (quiet_ || !v->AccessLogWanted()) return;
    const fuse_ctx* c = fuse_req_ctx(req_);
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    v->LogAccess(fmt::format("{:%Y.%m.%d %H:%M:%S}.{:06d} [uid:{},gid:{},pid:{}] {} ({}): {} <{:.6f}>", secs,
                             us, c->uid, c->gid, c->pid, OpName(op_), args_,
                             rc >= 0 ? "OK" : std::strerror(-rc), static_cast<double>(ns) / 1e9));
  }

 private:
  fuse_req_t req_;
  Op op_;
  std::chrono::steady_clock::time_point start_;
  std::string args_;
  bool quiet_ = false;
};

// Shared tail of lookup, mknod, mkdir, symlink and link: any nonzero rc becomes an error reply,
// and zero sends the entry.
void ReplyEntry(fuse_req_t req, Scope& s, int rc, const Attr& a, const Timeouts& t) {
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_entry_param e = Entry(a, t);
  fuse_reply_entry(req, &e);
}

// For operations with no payload. fuse_reply_err with 0 acknowledges success, and a positive rc is
// treated as success too.
void ReplyErr(fuse_req_t req, Scope& s, int rc) {
  s.Done(rc);
  fuse_reply_err(req, rc < 0 ? -rc : 0);
}

// ---- Operations ----

void OpInit(void* userdata, fuse_conn_info* conn) {
  // Sets limits when the kernel connects: up to 1 MiB per write, up to 64 background requests, and
  // readahead from the mount options capped at 1 GiB.
  auto* c = static_cast<Ctx*>(userdata);
  conn->max_write = 1 << 20;
  conn->max_readahead = static_cast<unsigned>(std::min<uint64_t>(c->opts.max_readahead, 1u << 30));
  conn->max_background = 64;
  conn->congestion_threshold = 48;
  conn->time_gran = 1;
  // Adds a capability to want only if the kernel offers it, so want never asks for a bit the
  // kernel lacks.
  auto want = [&](unsigned cap) {
    if (conn->capable & cap) conn->want |= cap;
  };
  want(FUSE_CAP_ASYNC_READ);
  want(FUSE_CAP_PARALLEL_DIROPS);
  want(FUSE_CAP_CACHE_SYMLINKS);
  want(FUSE_CAP_READDIRPLUS);
  want(FUSE_CAP_READDIRPLUS_AUTO);
  want(FUSE_CAP_ATOMIC_O_TRUNC);
  // Every change passes through this mount, so cached pages stay valid even
  // when a file's modification time moves.
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
  // These are cleared whatever conn->want held on arrival. With the writeback cache off, each
  // write reaches the Vfs as the application makes it.
  conn->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Scope s(req, Op::kLookup);
  s.Args("{},{}", parent, name);
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->Lookup(parent, name, &a, &t);
  // A miss with a positive entry timeout is answered as an entry with inode 0, which the kernel
  // caches as a negative lookup.
  if (rc == -ENOENT && t.entry > 0) {
    // Remember the miss for as long as a hit would be remembered.
    s.Done(rc);
    fuse_entry_param e;
    std::memset(&e, 0, sizeof e);
    e.entry_timeout = t.entry;
    fuse_reply_entry(req, &e);
    return;
  }
  ReplyEntry(req, s, rc, a, t);
}

// No per-inode lookup counts are kept here, so forgets only need acknowledging, and
// fuse_reply_none is the reply libfuse expects for them.
void OpForget(fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); }
void OpForgetMulti(fuse_req_t req, size_t, fuse_forget_data*) { fuse_reply_none(req); }

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Scope s(req, Op::kGetattr);
  s.Args("{}", ino);
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->GetAttr(ino, &a, &t);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  struct stat st;
  ToStat(a, &st);
  fuse_reply_attr(req, &st, t.attr);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Scope s(req, Op::kSetattr);
  s.Args("{},0x{:x}", ino, to_set);
  SetAttrInput in;
  // Read once, so an atime and an mtime both set to now in one call get the same value.
  int64_t now = NowNs();
  if (to_set & FUSE_SET_ATTR_MODE) {
    in.attrs.set_mode = true;
    in.attrs.mode = attr->st_mode;
  }
  if (to_set & FUSE_SET_ATTR_UID) {
    in.attrs.set_uid = true;
    in.attrs.uid = attr->st_uid;
  }
  if (to_set & FUSE_SET_ATTR_GID) {
    in.attrs.set_gid = true;
    in.attrs.gid = attr->st_gid;
  }
  if (to_set & FUSE_SET_ATTR_SIZE) {
    in.set_size = true;
    in.size = static_cast<uint64_t>(attr->st_size);
  }
  // A NOW flag wins over an explicit time. An explicit time of 2 s and 5 ns becomes 2000000005 ns.
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) {
    in.attrs.set_atime = true;
    in.attrs.atime_ns = now;
  } else if (to_set & FUSE_SET_ATTR_ATIME) {
    in.attrs.set_atime = true;
    in.attrs.atime_ns = attr->st_atim.tv_sec * 1000000000LL + attr->st_atim.tv_nsec;
  }
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) {
    in.attrs.set_mtime = true;
    in.attrs.mtime_ns = now;
  } else if (to_set & FUSE_SET_ATTR_MTIME) {
    in.attrs.set_mtime = true;
    in.attrs.mtime_ns = attr->st_mtim.tv_sec * 1000000000LL + attr->st_mtim.tv_nsec;
  }
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->SetAttr(Who(req), ino, in, &a, &t);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  struct stat st;
  ToStat(a, &st);
  fuse_reply_attr(req, &st, t.attr);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  Scope s(req, Op::kReadlink);
  s.Args("{}", ino);
  std::string target;
  int rc = C(req)->vfs->Readlink(ino, &target);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_readlink(req, target.c_str());
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  Scope s(req, Op::kMknod);
  s.Args("{},{},0{:o}", parent, name, mode);
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->Mknod(Who(req), parent, name, mode, rdev, &a, &t);
  ReplyEntry(req, s, rc, a, t);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  Scope s(req, Op::kMkdir);
  s.Args("{},{},0{:o}", parent, name, mode);
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->Mkdir(Who(req), parent, name, mode, &a, &t);
  ReplyEntry(req, s, rc, a, t);
}

void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  Scope s(req, Op::kSymlink);
  s.Args("{},{},{}", parent, name, link);
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->Symlink(Who(req), link, parent, name, &a, &t);
  ReplyEntry(req, s, rc, a, t);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Scope s(req, Op::kUnlink);
  s.Args("{},{}", parent, name);
  ReplyErr(req, s, C(req)->vfs->Unlink(parent, name));
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Scope s(req, Op::kRmdir);
  s.Args("{},{}", parent, name);
  ReplyErr(req, s, C(req)->vfs->Rmdir(parent, name));
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  Scope s(req, Op::kRename);
  s.Args("{},{},{},{},{}", parent, name, newparent, newname, flags);
  uint32_t f = 0;
  // The kernel's rename flags are mapped to the store's. Any other bit is refused with EINVAL
  // before the Vfs sees it.
  if (flags & RENAME_NOREPLACE) f |= MetaStore::kRenameNoReplace;
  if (flags & RENAME_EXCHANGE) f |= MetaStore::kRenameExchange;
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) {
    ReplyErr(req, s, -EINVAL);
    return;
  }
  ReplyErr(req, s, C(req)->vfs->Rename(parent, name, newparent, newname, f));
}

void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char* newname) {
  Scope s(req, Op::kLink);
  s.Args("{},{},{}", ino, newparent, newname);
  Attr a;
  Timeouts t;
  int rc = C(req)->vfs->Link(ino, newparent, newname, &a, &t);
  ReplyEntry(req, s, rc, a, t);
}

OpenRequest ToOpenRequest(int flags) {
  OpenRequest r;
  // Write access means O_WRONLY or O_RDWR. Only the write intent and O_TRUNC reach the Vfs.
  r.write = (flags & O_ACCMODE) != O_RDONLY;
  r.trunc = (flags & O_TRUNC) != 0;
  return r;
}

// Copies the Vfs's handle and its caching choices into the open reply. The kernel passes fh back
// in fi on every later call on this handle.
void ApplyOpenReply(const OpenReply& o, fuse_file_info* fi) {
  fi->fh = o.fh;
  fi->direct_io = o.direct_io;
  fi->keep_cache = o.keep_cache;
  fi->noflush = o.noflush;
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Scope s(req, Op::kOpen);
  s.Args("{},0x{:x}", ino, fi->flags);
  OpenReply o;
  int rc = C(req)->vfs->Open(Who(req), ino, ToOpenRequest(fi->flags), &o);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  ApplyOpenReply(o, fi);
  if (fuse_reply_open(req, fi) == -ENOENT) {
    // The opener was interrupted; the kernel will not release this handle.
    (void)C(req)->vfs->Release(o.fh);
  }
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  Scope s(req, Op::kCreate);
  s.Args("{},{},0{:o},0x{:x}", parent, name, mode, fi->flags);
  Attr a;
  Timeouts t;
  OpenReply o;
  int rc = C(req)->vfs->Create(Who(req), parent, name, mode, ToOpenRequest(fi->flags), &a, &t, &o);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  ApplyOpenReply(o, fi);
  fuse_entry_param e = Entry(a, t);
  // As in OpOpen: if the create reply cannot be delivered, the handle is released here.
  if (fuse_reply_create(req, &e, fi) == -ENOENT) (void)C(req)->vfs->Release(o.fh);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  Scope s(req, Op::kRead);
  if (ino == kAccessLogIno) s.Quiet();
  s.Args("{},{},{}", ino, size, off);
  ReadReply r;
  // The callback lets a read that waits on storage stop early when the caller is interrupted or
  // the session is exiting. A non-negative rc means success, and r.size bytes from r.data are sent
  // as they stand.
  int rc = C(req)->vfs->Read(fi->fh, static_cast<uint64_t>(off), size, &r, [req] {
    return fuse_req_interrupted(req) != 0 || fuse_session_exited(C(req)->se) != 0;
  });
  s.Done(rc);
  if (rc < 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_buf(req, r.data, r.size);
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  Scope s(req, Op::kWrite);
  s.Args("{},{},{}", ino, size, off);
  int64_t n = C(req)->vfs->Write(Who(req), fi->fh, static_cast<uint64_t>(off), buf, size);
  // Write returns a byte count or a negative errno. Done gets 0 on success, so the access log
  // shows OK rather than the count.
  s.Done(n < 0 ? static_cast<int>(n) : 0);
  if (n < 0) {
    fuse_reply_err(req, static_cast<int>(-n));
    return;
  }
  fuse_reply_write(req, static_cast<size_t>(n));
}

void OpFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Scope s(req, Op::kFlush);
  s.Args("{}", ino);
  ReplyErr(req, s, C(req)->vfs->Flush(fi->fh));
}

void OpRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Scope s(req, Op::kRelease);
  s.Args("{}", ino);
  ReplyErr(req, s, C(req)->vfs->Release(fi->fh));
}

void OpFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  Scope s(req, Op::kFsync);
  s.Args("{},{}", ino, datasync);
  ReplyErr(req, s, C(req)->vfs->Fsync(fi->fh, datasync != 0));
}

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Scope s(req, Op::kOpendir);
  s.Args("{}", ino);
  uint64_t fh = 0;
  bool cache = false;
  int rc = C(req)->vfs->OpenDir(ino, &fh, &cache);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fi->fh = fh;
  // The Vfs decides whether the kernel may cache this folder's listing, and the same flag keeps
  // the cached pages across opens.
  fi->cache_readdir = cache;
  fi->keep_cache = cache;
  if (fuse_reply_open(req, fi) == -ENOENT) (void)C(req)->vfs->ReleaseDir(fh);
}

void DoReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Scope s(req, Op::kReaddir);
  s.Args("{},{},{}", ino, size, off);
  // The kernel's buffer size bounds the reply. fuse_add_direntry and its plus form return the
  // space an entry needs even when it does not fit. The callback therefore stops the listing at
  // the first entry that would overflow, and next is the offset the kernel sends back to resume
  // after an entry.
  std::vector<char> buf(size);
  size_t used = 0;
  int rc = C(req)->vfs->ReadDir(
      fi->fh, static_cast<uint64_t>(off), plus, [&](const DirEntry& e, uint64_t next, const Timeouts& t) {
        size_t need;
        if (plus) {
          Attr a = e.attr;
          a.ino = e.ino;
          // Entries listed without attributes carry their type only in e.mode, which fills in a
          // zero mode.
          if (a.mode == 0) a.mode = e.mode;
          fuse_entry_param p = Entry(a, t);
          need = fuse_add_direntry_plus(req, buf.data() + used, size - used, e.name.c_str(), &p,
                                        static_cast<off_t>(next));
        } else {
          struct stat st;
          std::memset(&st, 0, sizeof st);
          st.st_ino = e.ino;
          st.st_mode = e.mode;
          need = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                                   static_cast<off_t>(next));
        }
        if (need > size - used) return false;
        used += need;
        return true;
      });
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  DoReaddir(req, ino, size, off, fi, false);
}

void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  DoReaddir(req, ino, size, off, fi, true);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Scope s(req, Op::kReleasedir);
  s.Args("{}", ino);
  ReplyErr(req, s, C(req)->vfs->ReleaseDir(fi->fh));
}

void OpFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  // Syncing a folder is counted as fsync and commits the metadata, not any file's data.
  Scope s(req, Op::kFsync);
  s.Args("{}", ino);
  ReplyErr(req, s, C(req)->vfs->SyncMeta());
}

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  Scope s(req, Op::kStatfs);
  StatFsReply r;
  int rc = C(req)->vfs->StatFs(&r);
  s.Done(rc);
  if (rc != 0) {
    fuse_reply_err(req, -rc);
    return;
  }
  struct statvfs st;
  std::memset(&st, 0, sizeof st);
  // Sizes are reported in 4096-byte units, rounded down, so 10000 free bytes show as 2 blocks.
  // Available equals free, with no reserve held back.
  st.f_bsize = 4096;
  st.f_frsize = 4096;
  st.f_blocks = r.total_bytes / 4096;
  st.f_bfree = r.free_bytes / 4096;
  st.f_bavail = r.free_bytes / 4096;
  st.f_files = r.total_inodes;
  st.f_ffree = r.free_inodes;
  st.f_favail = r.free_inodes;
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

void OpFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info* fi) {
  Scope s(req, Op::kFallocate);
  s.Args("{},{},{},{}", ino, mode, off, len);
  // Only plain allocation, with or without FALLOC_FL_KEEP_SIZE, is passed on; hole punching and
  // every other mode get EOPNOTSUPP.
  if (mode & ~FALLOC_FL_KEEP_SIZE) {
    ReplyErr(req, s, -EOPNOTSUPP);
    return;
  }
  ReplyErr(req, s,
           C(req)->vfs->Fallocate(fi->fh, static_cast<uint64_t>(off), static_cast<uint64_t>(len),
                                  (mode & FALLOC_FL_KEEP_SIZE) != 0));
}

// libfuse's own messages go to the mount's log, not through stdio.
void FuseLog(enum fuse_log_level level, const char* fmt, va_list ap) {
  char buf[1024];
  // vsnprintf returns the full length even when it truncates, so a 2000-character message keeps
  // its first 1023 characters. Trailing newlines are stripped because LogLine adds its own, and
  // messages below NOTICE severity are dropped.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n <= 0) return;
  std::string msg(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (level <= FUSE_LOG_ERR) {
    LogError("libfuse: {}", msg);
  } else if (level <= FUSE_LOG_NOTICE) {
    LogWarn("libfuse: {}", msg);
  }
}

fuse_lowlevel_ops MakeOps() {
  // Zeroing first leaves every operation not set below null, which libfuse treats as not
  // implemented.
  fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = OpInit;
  ops.lookup = OpLookup;
  ops.forget = OpForget;
  ops.forget_multi = OpForgetMulti;
  ops.getattr = OpGetattr;
  ops.setattr = OpSetattr;
  ops.readlink = OpReadlink;
  ops.mknod = OpMknod;
  ops.mkdir = OpMkdir;
  ops.symlink = OpSymlink;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.rename = OpRename;
  ops.link = OpLink;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.read = OpRead;
  ops.write = OpWrite;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.readdirplus = OpReaddirplus;
  ops.releasedir = OpReleasedir;
  ops.fsyncdir = OpFsyncdir;
  ops.statfs = OpStatfs;
  ops.fallocate = OpFallocate;
  // No xattr operations: the kernel then answers them with EOPNOTSUPP.
  // No lock operations: the kernel keeps flock and POSIX locks itself.
  return ops;
}

// The Ctx of the current session, owned here: each Mount replaces it and the FuseServer destructor
// frees it.
Ctx* g_ctx = nullptr;

}  // namespace

FuseServer::FuseServer(Vfs* vfs, const MountOptions& opts) : vfs_(vfs), opts_(opts) {}

FuseServer::~FuseServer() {
  // Unmount runs first, so the Vfs stops calling into the session before the session is destroyed.
  Unmount();
  if (se_ != nullptr) fuse_session_destroy(se_);
  delete g_ctx;
  g_ctx = nullptr;
}

Error FuseServer::Mount(const std::string& host_path, const std::string& fsname) {
  // Built once and reused by every session in the process.
  static const fuse_lowlevel_ops ops = MakeOps();
  fuse_set_log_func(FuseLog);
  // argv mimics a command line because fuse_session_new parses its options that way.
  // default_permissions has the kernel check mode bits itself before calling these operations.
  std::string o = fmt::format("fsname={},subtype=varnokfs,default_permissions", fsname);
  std::vector<std::string> argv = {"varnokfs", "-o", o};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(cargv.size()), cargv.data());
  delete g_ctx;
  // Any Ctx left from an earlier Mount is freed before the new one is made.
  g_ctx = new Ctx{vfs_, opts_};
  se_ = fuse_session_new(&args, &ops, sizeof ops, g_ctx);
  fuse_opt_free_args(&args);
  if (se_ == nullptr) return Error::New("create FUSE session failed");
  g_ctx->se = se_;
  // Checked after the session exists but before mounting, so a missing or forbidden /dev/fuse gets
  // its own message.
  if (int rc = io::CheckFuseDevice(); rc != 0) {
    return Error::Format("cannot open /dev/fuse: {} (FUSE is not available to this user)",
                         io::ErrnoText(-rc));
  }
  if (fuse_session_mount(se_, host_path.c_str()) != 0) {
    return Error::Format("the kernel refused to mount {} (the log of the mount has the details)", host_path);
  }
  mounted_ = true;
  fuse_session* se = se_;
  // The callbacks capture the session pointer rather than this object. Unmount clears them before
  // the session goes away, and invalidation failures are ignored.
  vfs_->SetInvalidators(
      [se](uint64_t parent, const std::string& name) {
        (void)fuse_lowlevel_notify_inval_entry(se, parent, name.c_str(), name.size());
      },
      [se](uint64_t ino) { (void)fuse_lowlevel_notify_inval_inode(se, ino, 0, 0); });
  return Error();
}

int FuseServer::Loop() {
  // Returns -1 if there is no session or if the signal handlers cannot be installed.
  if (se_ == nullptr) return -1;
  if (fuse_set_signal_handlers(se_) != 0) return -1;
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  // Each worker thread gets its own cloned /dev/fuse descriptor. At most 64 threads run, and up to
  // 16 stay idle.
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  fuse_loop_cfg_set_idle_threads(cfg, 16);
  fuse_loop_cfg_set_max_threads(cfg, 64);
  int rc = fuse_session_loop_mt(se_, cfg);
  fuse_loop_cfg_destroy(cfg);
  fuse_remove_signal_handlers(se_);
  return rc;
}

void FuseServer::Unmount() {
  // mounted_ makes repeated calls harmless. The invalidators are dropped before unmounting, so
  // none of them fires on a detached session.
  if (se_ != nullptr && mounted_) {
    vfs_->SetInvalidators(nullptr, nullptr);
    fuse_session_unmount(se_);
    mounted_ = false;
  }
}

}  // namespace varnok::fs
