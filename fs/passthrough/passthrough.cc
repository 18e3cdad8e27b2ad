// varnok-passthrough SOURCE MOUNTPOINT
//
// A minimal FUSE file system that mirrors SOURCE at MOUNTPOINT through the
// low-level API: each inode holds an O_PATH descriptor of the real file.
// It adds nothing but FUSE's own cost, so it is the floor the drive's
// figures are compared with. Runs in the foreground until unmounted.

#define FUSE_USE_VERSION 314

#include <dirent.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// Used for attribute, entry and negative-entry timeouts alike.
constexpr double kTimeout = 86400;  // nothing but this mount changes SOURCE

// One node per real file, keyed by device and inode number, so hard links share a node. fd is an
// O_PATH descriptor of the file, and nlookup counts the lookups the kernel has not yet forgotten.
// The node's address serves as the FUSE inode number.
struct Inode {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t nlookup = 0;
};

// mu guards inodes and every nlookup. root is kept outside the map and is never forgotten or
// freed.
struct State {
  std::mutex mu;
  std::map<std::pair<dev_t, ino_t>, Inode*> inodes;
  Inode root;
};

State g;

// FUSE_ROOT_ID maps to the root. Any other number is the Inode pointer that DoLookup handed to the
// kernel.
Inode* Get(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &g.root : reinterpret_cast<Inode*>(ino); }

// Opening this path re-resolves an O_PATH descriptor, which lets path-taking calls such as open,
// chmod and truncate act on it.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Returns 0 or a positive errno. On success the entry's node carries one more lookup reference,
// which the kernel releases through forget. A caller that does not pass the entry on must call
// Forget itself. O_NOFOLLOW makes a symlink be looked up as itself.
int DoLookup(fuse_ino_t parent, const char* name, fuse_entry_param* e) {
  std::memset(e, 0, sizeof *e);
  e->attr_timeout = kTimeout;
  e->entry_timeout = kTimeout;
  int fd = openat(Get(parent)->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (fstatat(fd, "", &e->attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  std::lock_guard<std::mutex> l(g.mu);
  auto key = std::make_pair(e->attr.st_dev, e->attr.st_ino);
  auto it = g.inodes.find(key);
  Inode* in;
  // The file is already known, so the new descriptor is closed and the existing node reused. Each
  // file keeps one descriptor however many names it has.
  if (it != g.inodes.end()) {
    in = it->second;
    close(fd);
  } else {
    in = new Inode;
    in->fd = fd;
    in->dev = key.first;
    in->ino = key.second;
    g.inodes[key] = in;
  }
  in->nlookup++;
  e->ino = reinterpret_cast<fuse_ino_t>(in);
  return 0;
}

// Drops n references, clamped at the current count. At zero the node leaves the map, its
// descriptor is closed and the node is freed, after which its inode number is no longer valid.
void Forget(fuse_ino_t ino, uint64_t n) {
  if (ino == FUSE_ROOT_ID) return;
  Inode* in = Get(ino);
  std::lock_guard<std::mutex> l(g.mu);
  in->nlookup -= std::min(n, in->nlookup);
  if (in->nlookup == 0) {
    g.inodes.erase({in->dev, in->ino});
    close(in->fd);
    delete in;
  }
}

// Sets 1 MiB writes, an 8 MiB read-ahead and 64 background requests, and takes parallel directory
// operations when offered. It clears automatic data invalidation, so cached pages are not dropped
// when the modification time changes.
void OpInit(void*, fuse_conn_info* conn) {
  conn->max_write = 1 << 20;
  conn->max_readahead = 8 << 20;
  conn->max_background = 64;
  if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
  conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_entry_param e;
  int err = DoLookup(parent, name, &e);
  // A missing name is answered as an entry with inode 0. This lets the kernel cache the negative
  // result for kTimeout instead of asking again.
  if (err == ENOENT) {
    std::memset(&e, 0, sizeof e);
    e.entry_timeout = kTimeout;
    fuse_reply_entry(req, &e);
  } else if (err) {
    fuse_reply_err(req, err);
  } else {
    fuse_reply_entry(req, &e);
  }
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  Forget(ino, n);
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* f) {
  for (size_t i = 0; i < count; ++i) Forget(f[i].ino, f[i].nlookup);
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  if (fstatat(Get(ino)->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_attr(req, &st, kTimeout);
}

// Applies mode, ownership, size and times in that order and stops at the first failure, whose
// errno is returned. An open handle is used when given, otherwise the /proc path. The reply
// carries the attributes read back afterwards.
void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* a, int set, fuse_file_info* fi) {
  Inode* in = Get(ino);
  std::string path = ProcPath(in->fd);
  int rc = 0;
  if (set & FUSE_SET_ATTR_MODE)
    rc = fi ? fchmod(static_cast<int>(fi->fh), a->st_mode) : chmod(path.c_str(), a->st_mode);
  if (!rc && (set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID))) {
    // -1 leaves that id unchanged.
    uid_t u = (set & FUSE_SET_ATTR_UID) ? a->st_uid : static_cast<uid_t>(-1);
    gid_t gr = (set & FUSE_SET_ATTR_GID) ? a->st_gid : static_cast<gid_t>(-1);
    rc = fchownat(in->fd, "", u, gr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
  }
  if (!rc && (set & FUSE_SET_ATTR_SIZE)) {
    rc = fi ? ftruncate(static_cast<int>(fi->fh), a->st_size) : truncate(path.c_str(), a->st_size);
  }
  if (!rc && (set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME))) {
    struct timespec tv[2];
    // UTIME_OMIT keeps any time that was not asked for. The NOW flags take precedence over
    // explicit values.
    tv[0].tv_nsec = UTIME_OMIT;
    tv[1].tv_nsec = UTIME_OMIT;
    if (set & FUSE_SET_ATTR_ATIME_NOW)
      tv[0].tv_nsec = UTIME_NOW;
    else if (set & FUSE_SET_ATTR_ATIME)
      tv[0] = a->st_atim;
    if (set & FUSE_SET_ATTR_MTIME_NOW)
      tv[1].tv_nsec = UTIME_NOW;
    else if (set & FUSE_SET_ATTR_MTIME)
      tv[1] = a->st_mtim;
    rc = fi ? futimens(static_cast<int>(fi->fh), tv) : utimensat(AT_FDCWD, path.c_str(), tv, 0);
  }
  if (rc) {
    fuse_reply_err(req, errno);
    return;
  }
  OpGetattr(req, ino, fi);
}

void OpReadlink(fuse_req_t req, fuse_ino_t ino) {
  char buf[PATH_MAX + 1];
  // One byte is held back for the terminating NUL written below. The empty name with an O_PATH
  // descriptor reads the link itself.
  ssize_t n = readlinkat(Get(ino)->fd, "", buf, sizeof buf - 1);
  if (n < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  buf[n] = 0;
  fuse_reply_readlink(req, buf);
}

// rc is the result of the creating call. On success a lookup supplies the new entry and its lookup
// reference.
void ReplyNew(fuse_req_t req, fuse_ino_t parent, const char* name, int rc) {
  if (rc != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_entry_param e;
  int err = DoLookup(parent, name, &e);
  if (err)
    fuse_reply_err(req, err);
  else
    fuse_reply_entry(req, &e);
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
  ReplyNew(req, parent, name, mknodat(Get(parent)->fd, name, mode, rdev));
}
void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  ReplyNew(req, parent, name, mkdirat(Get(parent)->fd, name, mode));
}
void OpSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  ReplyNew(req, parent, name, symlinkat(link, Get(parent)->fd, name));
}
void OpLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t parent, const char* name) {
  std::string path = ProcPath(Get(ino)->fd);
  // Following the /proc link makes linkat use, as the source, the file that the O_PATH descriptor
  // refers to.
  ReplyNew(req, parent, name, linkat(AT_FDCWD, path.c_str(), Get(parent)->fd, name, AT_SYMLINK_FOLLOW));
}
void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, unlinkat(Get(parent)->fd, name, 0) == 0 ? 0 : errno);
}
void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, unlinkat(Get(parent)->fd, name, AT_REMOVEDIR) == 0 ? 0 : errno);
}
void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t np, const char* nn,
              unsigned flags) {
  fuse_reply_err(req, renameat2(Get(parent)->fd, name, Get(np)->fd, nn, flags) == 0 ? 0 : errno);
}

void OpOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // O_NOFOLLOW is removed because the /proc path is itself a symlink that has to be followed. fh
  // keeps the real descriptor until release, and keep_cache lets the kernel keep cached pages
  // across opens.
  int fd = open(ProcPath(Get(ino)->fd).c_str(), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  // The file is created through the parent's descriptor, then looked up so the reply carries both
  // the entry and the open handle. If the lookup fails, the new descriptor is closed.
  int fd = openat(Get(parent)->fd, name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_entry_param e;
  int err = DoLookup(parent, name, &e);
  if (err) {
    close(fd);
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = static_cast<uint64_t>(fd);
  fi->keep_cache = 1;
  fuse_reply_create(req, &e, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  // The reply names the descriptor and offset instead of carrying the data. libfuse reads from fh
  // at off and may splice the result.
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = static_cast<int>(fi->fh);
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void OpWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t off, fuse_file_info* fi) {
  fuse_bufvec out = FUSE_BUFVEC_INIT(fuse_buf_size(in));
  out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  out.buf[0].fd = static_cast<int>(fi->fh);
  out.buf[0].pos = off;
  // Copies the incoming buffers, in memory or in a pipe, to fh at off. A negative result is a
  // negated errno.
  ssize_t n = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
  if (n < 0)
    fuse_reply_err(req, static_cast<int>(-n));
  else
    fuse_reply_write(req, static_cast<size_t>(n));
}

void OpFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  // Closing a duplicate reports the errors close would report, while fh itself stays open until
  // release.
  int rc = close(dup(static_cast<int>(fi->fh)));
  fuse_reply_err(req, rc == 0 ? 0 : errno);
}
void OpRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  close(static_cast<int>(fi->fh));
  fuse_reply_err(req, 0);
}
void OpFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  int fd = static_cast<int>(fi->fh);
  int rc = datasync ? fdatasync(fd) : fsync(fd);
  fuse_reply_err(req, rc == 0 ? 0 : errno);
}

// pos is the offset of the next entry the stream will return. entry holds one already read that
// did not fit the last reply; it is sent first next time.
struct Dir {
  DIR* dp = nullptr;
  off_t pos = 0;
  dirent* entry = nullptr;
};

void OpOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  // Opening "." relative to the O_PATH descriptor yields a readable descriptor of the folder.
  // fdopendir takes ownership of it on success, so it is closed here only on failure, and closedir
  // in OpReleasedir closes it later.
  int fd = openat(Get(ino)->fd, ".", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(req, errno);
    return;
  }
  auto* d = new Dir;
  d->dp = fdopendir(fd);
  if (d->dp == nullptr) {
    int err = errno;
    close(fd);
    delete d;
    fuse_reply_err(req, err);
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(d);
  fi->keep_cache = 1;
  fi->cache_readdir = 1;
  fuse_reply_open(req, fi);
}

void DoReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  auto* d = reinterpret_cast<Dir*>(fi->fh);
  std::string buf(size, '\0');
  size_t used = 0;
  // When the kernel asks for an offset other than the stream's position, the stream seeks there
  // and drops the pending entry.
  if (off != d->pos) {
    seekdir(d->dp, off);
    d->entry = nullptr;
    d->pos = off;
  }
  while (true) {
    if (d->entry == nullptr) {
      errno = 0;
      d->entry = readdir(d->dp);
      // Reached at the end of the folder or on a readdir failure. Either way the reply ends with
      // what was gathered.
      if (d->entry == nullptr) break;
    }
    dirent* e = d->entry;
    size_t need;
    if (plus) {
      fuse_entry_param p;
      std::memset(&p, 0, sizeof p);
      // Dot entries get no lookup, so no reference is taken for them.
      bool dots = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
      if (dots) {
        p.attr.st_ino = e->d_ino;
        // Shifting d_type by 12 gives the S_IF type bits; DT_DIR, 4, becomes 040000.
        p.attr.st_mode = static_cast<mode_t>(e->d_type << 12);
      } else if (int err = DoLookup(ino, e->d_name, &p); err != 0) {
        fuse_reply_err(req, err);
        return;
      }
      need = fuse_add_direntry_plus(req, buf.data() + used, size - used, e->d_name, &p, e->d_off);
      // The entry did not fit. The lookup reference is undone because the kernel never sees this
      // entry, which stays pending for the next call.
      if (need > size - used) {
        if (!dots) Forget(p.ino, 1);
        break;
      }
    } else {
      struct stat st;
      std::memset(&st, 0, sizeof st);
      st.st_ino = e->d_ino;
      st.st_mode = static_cast<mode_t>(e->d_type << 12);
      need = fuse_add_direntry(req, buf.data() + used, size - used, e->d_name, &st, e->d_off);
      if (need > size - used) break;
    }
    used += need;
    // d_off is the offset at which to resume after this entry, and it is what the kernel sends
    // back as off.
    d->pos = e->d_off;
    d->entry = nullptr;
  }
  // An empty reply tells the kernel the listing is finished.
  fuse_reply_buf(req, buf.data(), used);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  DoReaddir(req, ino, size, off, fi, false);
}
void OpReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  DoReaddir(req, ino, size, off, fi, true);
}
void OpReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* d = reinterpret_cast<Dir*>(fi->fh);
  closedir(d->dp);
  delete d;
  fuse_reply_err(req, 0);
}

void OpStatfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  // Reports the statistics of the file system that holds this inode's file.
  if (fstatvfs(Get(ino)->fd, &st) != 0) {
    fuse_reply_err(req, errno);
    return;
  }
  fuse_reply_statfs(req, &st);
}

void OpFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t off, off_t len, fuse_file_info* fi) {
  int rc = fallocate(static_cast<int>(fi->fh), mode, off, len);
  fuse_reply_err(req, rc == 0 ? 0 : errno);
}

// The kernel starts FUSE mounts with a 128 KiB read-ahead window; the drive
// raises its own to 8 MiB, and so does the floor it is compared with.
void RaiseReadahead(const char* mountpoint) {
  char real[PATH_MAX];
  // mountinfo lists the canonical path, so the mount point is resolved first. If that fails,
  // nothing is changed.
  if (realpath(mountpoint, real) == nullptr) return;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, mnt;
    // The first five fields are mount id, parent id, major:minor, root and mount point. The
    // major:minor field names the bdi entry.
    if (!(ls >> id >> parent >> dev >> root >> mnt) || mnt != real) continue;
    std::ofstream knob("/sys/class/bdi/" + dev + "/read_ahead_kb");
    // 8192 KiB is the 8 MiB read-ahead. A failed write goes unnoticed.
    knob << 8192;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with 2 for wrong usage and 1 for any setup or loop failure.
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT\n", argv[0]);
    return 2;
  }
  // The root's O_PATH descriptor anchors every lookup and is never closed.
  g.root.fd = open(argv[1], O_PATH | O_CLOEXEC);
  if (g.root.fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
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
  ops.link = OpLink;
  ops.unlink = OpUnlink;
  ops.rmdir = OpRmdir;
  ops.rename = OpRename;
  ops.open = OpOpen;
  ops.create = OpCreate;
  ops.read = OpRead;
  ops.write_buf = OpWriteBuf;
  ops.flush = OpFlush;
  ops.release = OpRelease;
  ops.fsync = OpFsync;
  ops.opendir = OpOpendir;
  ops.readdir = OpReaddir;
  ops.readdirplus = OpReaddirplus;
  ops.releasedir = OpReleasedir;
  ops.statfs = OpStatfs;
  ops.fallocate = OpFallocate;
  char name[] = "varnok-passthrough";
  char opt_flag[] = "-o";
  // default_permissions makes the kernel check access from the reported modes, so no handler
  // checks permissions itself.
  char opt[] = "fsname=passthrough,subtype=varnok-passthrough,default_permissions";
  char* fargv[] = {name, opt_flag, opt};
  fuse_args args = FUSE_ARGS_INIT(3, fargv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
  if (se == nullptr) return 1;
  if (fuse_set_signal_handlers(se) != 0 || fuse_session_mount(se, argv[2]) != 0) {
    fuse_session_destroy(se);
    return 1;
  }
  // Called after mounting, since the mount's entry exists only from then on.
  RaiseReadahead(argv[2]);
  fuse_loop_config* cfg = fuse_loop_cfg_create();
  // clone_fd gives each worker thread its own /dev/fuse descriptor, and up to 64 threads serve
  // requests.
  fuse_loop_cfg_set_clone_fd(cfg, 1);
  fuse_loop_cfg_set_max_threads(cfg, 64);
  int rc = fuse_session_loop_mt(se, cfg);
  fuse_loop_cfg_destroy(cfg);
  // Teardown reverses setup: unmount, remove the signal handlers, then destroy the session.
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  return rc == 0 ? 0 : 1;
}
