/*
 * Implements the file-system operations that the kernel binding calls, on top of a metadata store
 * and a block store. Namespace calls check the reserved root names and virtual inodes, then pass
 * to the metadata store. File writes go into per-block staging files on local disk, and
 * CommitLocked later hands them to the block store and records the new block versions in the
 * metadata. Per-inode FileState objects in files_ are shared by handles and pinned by callers:
 * files_mu_ guards the map and its counters, and each state's shared mutex guards its data. Start
 * loads the usage counters and launches a background thread and an invalidation notifier; Shutdown
 * stops both and commits what is left.
 */
#include "fs/vfs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/base/json.h"
#include "core/objectstore/objectstore.h"
#include "fs/log.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

constexpr int64_t kSecond = 1000000000;
// A dirty block untouched for 5 s is committed by CommitIdle; a block that keeps being written is
// still committed 30 s after its first write.
constexpr int64_t kIdleCommitNs = 5 * kSecond;
constexpr int64_t kMaxDirtyAgeNs = 30 * kSecond;
// Largest allowed file end, 2^50 bytes; Write, SetAttr and Fallocate reject anything past it with
// EFBIG.
constexpr uint64_t kMaxFileSize = 1ull << 50;
// Once a file holds this many dirty blocks, the next write commits all of them first.
constexpr size_t kMaxDirtyPerFile = 256;
constexpr double kTrashTimeout = 1.0;
constexpr double kRootAttrTimeout = 1.0;
// Size of the access-log ring; older lines are dropped and log_first_ advances.
constexpr size_t kAccessLogLines = 10000;
constexpr int64_t kUnlimitedBytes = 1ll << 50;  // what statfs shows without a capacity
// statfs reports this many free inodes, with the total being the used count plus this.
constexpr int64_t kFreeInodes = 10000000;

// Reads are assembled in a per-thread buffer that the binding sends from.
char* ThreadBuffer(size_t size) {
  // The buffer only grows, to the largest size asked for on this thread, and is reused; data
  // handed out in a ReadReply must be consumed before the same thread reads again.
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t cap = 0;
  if (cap < size) {
    buf.reset(new char[size]);
    cap = size;
  }
  return buf.get();
}

// Inodes 3 through 6 are the virtual root files; the root (1) and the trash (2) are real folders.
bool IsVirtual(uint64_t ino) { return ino >= kStatsIno && ino <= kAccessLogIno; }

}  // namespace

// owner_uid_ is the effective uid of the mounting process: virtual files are owned by it, and
// Control accepts requests only from it or from root.
Vfs::Vfs(VfsConfig cfg, MetaStore* meta, BlockStore* blocks, Metrics* metrics)
    : cfg_(std::move(cfg)),
      meta_(meta),
      blocks_(blocks),
      m_(metrics),
      start_ns_(NowNs()),
      owner_uid_(io::Geteuid()) {
  // A capacity of 0 means no limit, both for Reserve and for StatFs.
  capacity_ = static_cast<int64_t>(cfg_.format.capacity);
  trash_days_ = cfg_.format.trash_days;
}

Vfs::~Vfs() { Shutdown(); }

// Notifier copies the callbacks under notify_mu_ before each call, so they can be replaced while
// it runs.
void Vfs::SetInvalidators(std::function<void(uint64_t, const std::string&)> entry,
                          std::function<void(uint64_t)> inode) {
  std::lock_guard<std::mutex> l(notify_mu_);
  inval_entry_ = std::move(entry);
  inval_inode_ = std::move(inode);
}

int Vfs::SyncMeta() { return meta_->Sync(); }

// used_ and inodes_ start from the persisted totals and are kept up to date in memory from here
// on.
void Vfs::Start() {
  Usage u = meta_->LoadUsage();
  used_ = u.used_space;
  inodes_ = u.inodes;
  m_->used_space = u.used_space;
  m_->used_inodes = u.inodes;
  m_->capacity = capacity_.load();
  // Every child of the trash is a batch folder; they are remembered so InTrash can answer without
  // a metadata lookup.
  std::vector<DirEntry> batches;
  if (meta_->ReadDir(kTrashIno, false, &batches) == 0) {
    std::lock_guard<std::mutex> l(files_mu_);
    for (const auto& b : batches) batches_.insert(b.ino);
  }
  bg_thread_ = std::thread([this] { Background(); });
  notify_thread_ = std::thread([this] { Notifier(); });
}

// Only the first call does anything: it sets stopping_, and the destructor's later call returns at
// once.
void Vfs::Shutdown() {
  {
    std::lock_guard<std::mutex> l(bg_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  bg_cv_.notify_all();
  log_cv_.notify_all();
  // The background thread is joined before the final commits, so it cannot commit the same states
  // at the same time.
  if (bg_thread_.joinable()) bg_thread_.join();
  // The states are copied out of files_ so that the commits run without files_mu_ held.
  std::vector<std::shared_ptr<FileState>> states;
  {
    std::lock_guard<std::mutex> l(files_mu_);
    for (auto& [ino, st] : files_) states.push_back(st);
  }
  for (auto& st : states) {
    std::unique_lock<std::shared_mutex> l(st->mu);
    if (!st->loaded) continue;
    // An orphaned file has no name left, so its dirty data is dropped instead of committed.
    if (st->orphaned) {
      DiscardDirtyLocked(st.get());
      continue;
    }
    int rc = CommitLocked(st.get(), nullptr, false);
    if (rc != 0) LogError("committing inode {} at unmount failed: {}", st->ino, io::ErrnoText(-rc));
  }
  (void)meta_->Sync();
  { std::lock_guard<std::mutex> l(notify_mu_); }
  // Taking notify_mu_ first means the notifier is either about to check stopping_ or already
  // waiting, so this wake-up is not lost.
  notify_cv_.notify_all();
  // The notifier checks stopping_ only when its queue is empty, so invalidations queued before
  // shutdown are still sent.
  if (notify_thread_.joinable()) notify_thread_.join();
}

// ---- Helpers ----

bool Vfs::IsInternalName(const std::string& name) {
  return name == kTrashName || name == kStatsName || name == kConfigName || name == kControlName ||
         name == kAccessLogName;
}

// True for the trash itself and for its direct children (the batches) only; entries deeper inside
// a batch are not recognised here.
bool Vfs::InTrash(uint64_t ino) const {
  if (ino == kTrashIno) return true;
  std::lock_guard<std::mutex> l(const_cast<Vfs*>(this)->files_mu_);
  return batches_.count(ino) > 0;
}

// A mode of 0 counts as a non-folder, so callers that do not know the type yet get the entry-cache
// timeout.
Timeouts Vfs::TimeoutsFor(uint64_t parent, uint32_t mode) const {
  // Entries of the trash change behind the kernel's back (expiry, rmr):
  // keep them short-lived there.
  if (parent == kTrashIno || InTrash(parent)) return {kTrashTimeout, kTrashTimeout};
  return {cfg_.opts.attr_cache, IsDir(mode) ? cfg_.opts.dir_entry_cache : cfg_.opts.entry_cache};
}

// Virtual files appear as regular files of size 0, owned by the mounting user, with all timestamps
// set to the mount's start time.
int Vfs::VirtualAttr(uint64_t ino, Attr* out) const {
  *out = Attr{};
  out->ino = ino;
  out->nlink = 1;
  out->uid = owner_uid_;
  out->gid = io::Getegid();
  out->atime_ns = out->mtime_ns = out->ctime_ns = start_ns_;
  out->parent = kRootIno;
  switch (ino) {
    case kStatsIno:
      out->mode = kIfReg | 0444;
      break;
    case kConfigIno:
      out->mode = kIfReg | 0400;
      break;
    case kControlIno:
      out->mode = kIfReg | 0600;
      break;
    case kAccessLogIno:
      out->mode = kIfReg | 0400;
      break;
    default:
      return -ENOENT;
  }
  return 0;
}

// Creates an unloaded state on first use; each call adds a pin the caller must drop with PutState,
// and open=true also counts an open that Release drops.
std::shared_ptr<Vfs::FileState> Vfs::GetState(uint64_t ino, bool open) {
  std::lock_guard<std::mutex> l(files_mu_);
  auto& st = files_[ino];
  if (!st) st = std::make_shared<FileState>(ino);
  st->pins++;
  if (open) st->opens++;
  return st;
}

// With open_cache > 0, idle states stay in the map for ExpireStates to remove later; otherwise the
// last unpin of an unopened, clean state erases it. The identity check leaves alone a newer state
// created for the same inode.
void Vfs::PutState(const std::shared_ptr<FileState>& st) {
  std::lock_guard<std::mutex> l(files_mu_);
  st->pins--;
  if (st->pins == 0 && st->opens == 0 && st->dirty_count == 0 && cfg_.opts.open_cache <= 0) {
    auto it = files_.find(st->ino);
    if (it != files_.end() && it->second == st) files_.erase(it);
  }
}

// Erases only a state with no opens and no pins; dirty blocks do not keep it.
void Vfs::DropState(uint64_t ino) {
  std::lock_guard<std::mutex> l(files_mu_);
  auto it = files_.find(ino);
  if (it != files_.end() && it->second->opens == 0 && it->second->pins == 0) files_.erase(it);
}

bool Vfs::IsOpen(uint64_t ino) {
  std::lock_guard<std::mutex> l(files_mu_);
  auto it = files_.find(ino);
  return it != files_.end() && it->second->opens > 0;
}

// The metadata lags behind uncommitted writes: for a loaded regular file, the in-memory length,
// and while times_dirty the write time, replace the stored values, and ctime never moves
// backwards.
void Vfs::Overlay(Attr* a) {
  if (!IsReg(a->mode)) return;
  std::shared_ptr<FileState> st;
  {
    std::lock_guard<std::mutex> l(files_mu_);
    auto it = files_.find(a->ino);
    if (it == files_.end()) return;
    st = it->second;
  }
  std::shared_lock<std::shared_mutex> l(st->mu);
  if (!st->loaded) return;
  a->size = st->size;
  if (st->times_dirty) {
    a->mtime_ns = st->mtime_ns;
    a->ctime_ns = std::max(a->ctime_ns, st->mtime_ns);
  }
}

// Zero or negative amounts are releases and always succeed, even above capacity. Positive amounts
// are added by a compare-and-swap loop that refuses when the total would pass a non-zero capacity;
// e.g. with a 10 MiB cap and 9 MiB used, asking for 2 MiB fails and changes nothing. A failed
// exchange reloads cur and retries.
bool Vfs::Reserve(int64_t bytes) {
  if (bytes <= 0) {
    used_.fetch_add(bytes);
    return true;
  }
  int64_t cap = capacity_.load();
  int64_t cur = used_.load();
  while (true) {
    if (cap > 0 && cur + bytes > cap) return false;
    if (used_.compare_exchange_weak(cur, cur + bytes)) return true;
  }
}

// Applies the space and inode deltas reported by a remove or rename, remembers the new trash batch
// when the entry went to the trash, drops the state of a purged inode, and marks an inode that is
// still open as orphaned so Release frees it at its last close.
void Vfs::ApplyRemove(const RemoveResult& r) {
  used_.fetch_add(r.space_delta);
  inodes_.fetch_add(r.inode_delta);
  if (r.moved_to_trash) {
    std::lock_guard<std::mutex> l(files_mu_);
    batches_.insert(r.trash_parent);
  }
  if (r.purged) DropState(r.ino);
  if (r.orphaned) MarkOrphan(r.ino);
}

void Vfs::MarkOrphan(uint64_t ino) {
  std::lock_guard<std::mutex> l(files_mu_);
  auto it = files_.find(ino);
  if (it != files_.end()) it->second->orphaned = true;
}

// Gives the metadata store a view of which inodes have open handles here.
std::function<bool(uint64_t)> Vfs::OpenCheck() {
  return [this](uint64_t ino) { return IsOpen(ino); };
}

// ---- Namespace ----

int Vfs::Lookup(uint64_t parent, const std::string& name, Attr* out, Timeouts* t) {
  *t = TimeoutsFor(parent, 0);
  // Names longer than 255 bytes fail before the store is consulted.
  if (name.size() > 255) return -ENAMETOOLONG;
  if (parent == kRootIno) {
    uint64_t v = 0;
    // The trash has no directory entry at the root, so its name is mapped to the fixed inode here.
    if (name == kTrashName) {
      int rc = meta_->GetAttr(kTrashIno, out);
      *t = {kTrashTimeout, kTrashTimeout};
      return rc;
    }
    if (name == kStatsName) v = kStatsIno;
    if (name == kConfigName) v = kConfigIno;
    if (name == kControlName) v = kControlIno;
    if (name == kAccessLogName) v = kAccessLogIno;
    // Virtual files get fixed one-second timeouts.
    if (v != 0) {
      *t = {1, 1};
      return VirtualAttr(v, out);
    }
  }
  // Virtual files are not folders, so nothing can be looked up below them.
  if (IsVirtual(parent)) return -ENOTDIR;
  int rc = meta_->Lookup(parent, name, out);
  if (rc == -ENOENT && InTrash(parent))
    t->entry = 0;  // new entries appear there without the kernel seeing them
  if (rc != 0) return rc;
  // Any child of the trash found by name is a batch and is remembered for InTrash.
  if (parent == kTrashIno) {
    std::lock_guard<std::mutex> l(files_mu_);
    batches_.insert(out->ino);
  }
  Overlay(out);
  *t = TimeoutsFor(parent, out->mode);
  return 0;
}

int Vfs::GetAttr(uint64_t ino, Attr* out, Timeouts* t) {
  if (IsVirtual(ino)) {
    *t = {1, 1};
    return VirtualAttr(ino, out);
  }
  int rc = meta_->GetAttr(ino, out);
  if (rc != 0) return rc;
  Overlay(out);
  *t = TimeoutsFor(ino == kRootIno ? kRootIno : out->parent, out->mode);
  // The trash's own attributes change through expiry and rmr, so it gets the short trash timeouts
  // whatever its parent is.
  if (ino == kTrashIno) *t = {kTrashTimeout, kTrashTimeout};
  // "The drive folder can be examined" means "mounted": if this process dies,
  // the kernel must stop answering for the root soon, not after attr-cache.
  if (ino == kRootIno) t->attr = std::min(t->attr, kRootAttrTimeout);
  return 0;
}

int Vfs::SetAttr(const Caller& who, uint64_t ino, const SetAttrInput& in, Attr* out, Timeouts* t) {
  (void)who;
  if (IsVirtual(ino)) {
    // Shells truncate .control before writing a request; nothing to do.
    if (in.set_size && !in.attrs.set_mode && !in.attrs.set_uid && !in.attrs.set_gid)
      return GetAttr(ino, out, t);
    return -EPERM;
  }
  // A length change goes through the file state, so dirty blocks past the new end are cut and
  // space is accounted again before the other attributes are set.
  if (in.set_size) {
    if (in.size > kMaxFileSize) return -EFBIG;
    Attr cur;
    int rc = meta_->GetAttr(ino, &cur);
    if (rc != 0) return rc;
    if (IsDir(cur.mode)) return -EISDIR;
    if (!IsReg(cur.mode)) return -EINVAL;
    auto st = GetState(ino, false);
    {
      std::unique_lock<std::shared_mutex> l(st->mu);
      rc = LoadLocked(st.get());
      if (rc == 0) rc = TruncateLocked(st.get(), in.size);
    }
    PutState(st);
    if (rc != 0) return rc;
  }
  const SetAttrRequest& a = in.attrs;
  if (a.set_mode || a.set_uid || a.set_gid || a.set_atime || a.set_mtime) {
    int rc = meta_->SetAttr(ino, a, out);
    if (rc != 0) return rc;
    // Keeps a loaded state's in-memory mtime, which Overlay and later commits use, in line with
    // the value just stored.
    if (a.set_mtime) {
      std::shared_ptr<FileState> st;
      {
        std::lock_guard<std::mutex> l(files_mu_);
        auto it = files_.find(ino);
        if (it != files_.end()) st = it->second;
      }
      if (st) {
        std::unique_lock<std::shared_mutex> l(st->mu);
        st->mtime_ns = a.mtime_ns;
      }
    }
  }
  // The reply comes from GetAttr, so it carries the overlaid length and fresh timeouts.
  return GetAttr(ino, out, t);
}

int Vfs::Readlink(uint64_t ino, std::string* out) { return meta_->Readlink(ino, out); }

int Vfs::Mknod(const Caller& who, uint64_t parent, const std::string& name, uint32_t mode, uint64_t rdev,
               Attr* out, Timeouts* t) {
  if (name.size() > 255) return -ENAMETOOLONG;
  if (parent == kRootIno && IsInternalName(name)) return -EEXIST;
  if (IsVirtual(parent)) return -ENOTDIR;
  // A mode with no type bits creates a regular file.
  if ((mode & kIfMt) == 0) mode |= kIfReg;
  int rc = meta_->Create(who, parent, name, mode, rdev, "", out);
  if (rc != 0) return rc;
  // Nodes created here reserve no space, unlike folders and symlinks.
  inodes_++;
  *t = TimeoutsFor(parent, out->mode);
  return 0;
}

int Vfs::Mkdir(const Caller& who, uint64_t parent, const std::string& name, uint32_t mode, Attr* out,
               Timeouts* t) {
  if (name.size() > 255) return -ENAMETOOLONG;
  if (parent == kRootIno && IsInternalName(name)) return -EEXIST;
  if (IsVirtual(parent)) return -ENOTDIR;
  // Each folder is charged 4 KiB up front, and the charge is refunded if the create fails.
  if (!Reserve(kDirSpace)) return -ENOSPC;
  int rc = meta_->Create(who, parent, name, kIfDir | (mode & 07777), 0, "", out);
  if (rc != 0) {
    Unreserve(kDirSpace);
    return rc;
  }
  inodes_++;
  *t = TimeoutsFor(parent, out->mode);
  return 0;
}

int Vfs::Symlink(const Caller& who, const std::string& target, uint64_t parent, const std::string& name,
                 Attr* out, Timeouts* t) {
  if (name.size() > 255) return -ENAMETOOLONG;
  // An empty target gives ENOENT, and a target longer than 4095 bytes gives ENAMETOOLONG.
  if (target.empty() || target.size() > 4095) return target.empty() ? -ENOENT : -ENAMETOOLONG;
  if (parent == kRootIno && IsInternalName(name)) return -EEXIST;
  if (IsVirtual(parent)) return -ENOTDIR;
  if (!Reserve(kDirSpace)) return -ENOSPC;
  int rc = meta_->Create(who, parent, name, kIfLnk | 0777, 0, target, out);
  if (rc != 0) {
    Unreserve(kDirSpace);
    return rc;
  }
  inodes_++;
  *t = TimeoutsFor(parent, out->mode);
  return 0;
}

int Vfs::Unlink(uint64_t parent, const std::string& name) {
  if (parent == kRootIno && IsInternalName(name)) return -EPERM;
  if (IsVirtual(parent)) return -ENOTDIR;
  RemoveResult r;
  // While trash_days is positive, the store is asked to move the entry into the trash instead of
  // deleting it.
  int rc = meta_->Remove(parent, name, false, trash_days_.load() > 0, OpenCheck(), &r);
  if (rc != 0) return rc;
  ApplyRemove(r);
  return 0;
}

int Vfs::Rmdir(uint64_t parent, const std::string& name) {
  if (parent == kRootIno && IsInternalName(name)) return -EPERM;
  if (IsVirtual(parent)) return -ENOTDIR;
  // Removing "." is invalid, and ".." always reports not empty.
  if (name == ".") return -EINVAL;
  if (name == "..") return -ENOTEMPTY;
  RemoveResult r;
  int rc = meta_->Remove(parent, name, true, trash_days_.load() > 0, OpenCheck(), &r);
  if (rc != 0) return rc;
  ApplyRemove(r);
  // A batch folder removed from the trash is no longer counted as a batch.
  if (parent == kTrashIno) {
    std::lock_guard<std::mutex> l(files_mu_);
    batches_.erase(r.ino);
  }
  return 0;
}

int Vfs::Rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
                uint32_t flags) {
  if ((parent == kRootIno && IsInternalName(name)) || (new_parent == kRootIno && IsInternalName(new_name))) {
    return -EPERM;
  }
  if (new_name.size() > 255) return -ENAMETOOLONG;
  if (IsVirtual(parent) || IsVirtual(new_parent)) return -ENOTDIR;
  uint64_t moved = 0;
  RemoveResult r;
  // Any entry displaced by the rename comes back in r and is accounted like a remove.
  int rc = meta_->Rename(parent, name, new_parent, new_name, flags, trash_days_.load() > 0, OpenCheck(),
                         &moved, &r);
  if (rc != 0) return rc;
  ApplyRemove(r);
  return 0;
}

int Vfs::Link(uint64_t ino, uint64_t new_parent, const std::string& new_name, Attr* out, Timeouts* t) {
  // The root, the trash and the virtual files cannot gain extra names.
  if (IsVirtual(ino) || ino == kTrashIno || ino == kRootIno) return -EPERM;
  if (new_parent == kRootIno && IsInternalName(new_name)) return -EEXIST;
  if (new_name.size() > 255) return -ENAMETOOLONG;
  if (IsVirtual(new_parent)) return -ENOTDIR;
  int rc = meta_->Link(ino, new_parent, new_name, out);
  if (rc != 0) return rc;
  Overlay(out);
  *t = TimeoutsFor(new_parent, out->mode);
  return 0;
}

// ---- Files ----

int Vfs::LoadLocked(FileState* st) {
  // Loads a state once: length, mtime and block map from the metadata. On error the state stays
  // unloaded and the next call tries again. The caller holds st->mu exclusively.
  if (st->loaded) return 0;
  Attr a;
  int rc = meta_->GetAttr(st->ino, &a);
  if (rc != 0) return rc;
  rc = meta_->LoadBlocks(st->ino, &st->blocks);
  if (rc != 0) return rc;
  st->size = a.size;
  st->persisted_size = a.size;
  st->mtime_ns = a.mtime_ns;
  st->times_dirty = false;
  st->loaded = true;
  return 0;
}

int Vfs::Open(const Caller& who, uint64_t ino, const OpenRequest& req, OpenReply* out) {
  // Virtual files get a handle without a FileState.
  if (IsVirtual(ino)) {
    auto* h = new Handle();
    h->ino = ino;
    h->who = who;
    h->write = req.write;
    switch (ino) {
      case kStatsIno:
        h->kind = HandleKind::kStats;
        break;
      case kConfigIno:
        h->kind = HandleKind::kConfig;
        h->content = ConfigText();
        break;
      case kControlIno:
        h->kind = HandleKind::kControl;
        break;
      case kAccessLogIno: {
        h->kind = HandleKind::kAccessLog;
        std::lock_guard<std::mutex> l(log_mu_);
        // An access-log reader starts at the current end, so it sees only lines logged after it
        // opened.
        h->log_pos = log_first_ + log_lines_.size();
        accesslog_readers_++;
        break;
      }
      default:
        delete h;
        return -ENOENT;
    }
    // Only .control may be opened for writing; on refusal, the access-log reader count taken above
    // is given back.
    if (h->kind != HandleKind::kControl && req.write) {
      if (h->kind == HandleKind::kAccessLog) accesslog_readers_--;
      delete h;
      return -EACCES;
    }
    // The handle's address is the file handle the kernel passes back later; Release deletes it.
    out->fh = reinterpret_cast<uint64_t>(h);
    // Direct I/O keeps the kernel from caching virtual content, which changes from read to read.
    out->direct_io = true;
    return 0;
  }
  Attr a;
  int rc = meta_->GetAttr(ino, &a);
  if (rc != 0) return rc;
  if (IsDir(a.mode)) return -EISDIR;
  if (!IsReg(a.mode)) return -EINVAL;
  if (req.write && InTrash(a.parent)) {
    // Entries in the trash can be read, copied out and removed, not changed.
    return -EPERM;
  }
  // The open is counted here; the pin from GetState is dropped once the handle holds its own
  // reference.
  auto st = GetState(ino, true);
  if (req.trunc && req.write) {
    std::unique_lock<std::shared_mutex> l(st->mu);
    rc = LoadLocked(st.get());
    // Truncation is skipped for a file that is already empty with no dirty blocks, so O_TRUNC on
    // an empty file does not touch its mtime.
    if (rc == 0 && (st->size != 0 || !st->dirty.empty())) rc = TruncateLocked(st.get(), 0);
  }
  // On failure, the open counted by GetState is taken back before unpinning.
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> l(files_mu_);
      st->opens--;
    }
    PutState(st);
    return rc;
  }
  auto* h = new Handle();
  h->ino = ino;
  h->state = st;
  h->who = who;
  h->write = req.write;
  PutState(st);
  out->fh = reinterpret_cast<uint64_t>(h);
  // Every change of file data passes through this kernel mount, so the page
  // cache stays valid from one open to the next.
  out->keep_cache = true;
  // A read-only handle asks for no flush when it is closed.
  out->noflush = !req.write;
  return 0;
}

int Vfs::Create(const Caller& who, uint64_t parent, const std::string& name, uint32_t mode,
                const OpenRequest& req, Attr* attr, Timeouts* t, OpenReply* out) {
  if (name.size() > 255) return -ENAMETOOLONG;
  if (parent == kRootIno && IsInternalName(name)) return -EEXIST;
  if (IsVirtual(parent)) return -ENOTDIR;
  int rc = meta_->Create(who, parent, name, kIfReg | (mode & 07777), 0, "", attr);
  if (rc != 0) return rc;
  inodes_++;
  *t = TimeoutsFor(parent, attr->mode);
  auto st = GetState(attr->ino, true);
  {
    std::unique_lock<std::shared_mutex> l(st->mu);
    // A brand-new file needs no load from the metadata, so its state starts empty and marked
    // loaded; the check leaves a state that already existed for this inode as it is.
    if (!st->loaded) {
      st->size = st->persisted_size = 0;
      st->mtime_ns = attr->mtime_ns;
      st->blocks.clear();
      st->loaded = true;
    }
  }
  auto* h = new Handle();
  h->ino = attr->ino;
  h->state = st;
  h->who = who;
  h->write = req.write;
  PutState(st);
  out->fh = reinterpret_cast<uint64_t>(h);
  out->keep_cache = true;
  out->noflush = !req.write;
  return 0;
}

// Returns the dirty block for idx, creating it on the first write: a new block id, a staging file
// created exclusively, and a copy of the committed version if there is one, so a partial write
// keeps the untouched bytes. A copied block is marked non-sequential. Failures map to ENOSPC or
// EIO, and each new block counts towards dirty_count and writing_blocks.
int Vfs::GetDirtyLocked(FileState* st, uint64_t idx, DirtyBlock** out) {
  auto it = st->dirty.find(idx);
  if (it != st->dirty.end()) {
    *out = &it->second;
    return 0;
  }
  auto id = meta_->AllocBlockIds(1);
  if (!id.ok()) {
    LogError("new block for inode {}: {}", st->ino, id.error().message());
    return -EIO;
  }
  DirtyBlock d;
  d.id = *id;
  d.path = blocks_->StagePath(d.id);
  d.fd = io::Open(d.path, io::OpenMode::kCreateExcl, 0600);
  if (d.fd < 0) {
    LogError("create dirty block {}: {}", d.path, io::ErrnoText(-d.fd));
    return d.fd == -ENOSPC ? -ENOSPC : -EIO;
  }
  auto b = st->blocks.find(idx);
  if (b != st->blocks.end() && b->second.len > 0) {
    // A new version of a block starts as a copy of the current one.
    std::shared_ptr<BlockFile> src;
    int rc = blocks_->Open(b->second.id, b->second.len, &src);
    if (rc == 0) rc = io::CopyRange(src->fd(), d.fd, b->second.len);
    if (rc != 0) {
      io::Close(d.fd);
      io::Unlink(d.path);
      LogError("copy block {} of inode {}: {}", b->second.id, st->ino, io::ErrnoText(-rc));
      return rc == -ENOSPC ? -ENOSPC : -EIO;
    }
    d.len = b->second.len;
    d.sequential = false;
  }
  d.first_write_ns = NowNs();
  auto [ins, ok] = st->dirty.emplace(idx, std::move(d));
  (void)ok;
  st->dirty_count++;
  m_->writing_blocks++;
  *out = &ins->second;
  return 0;
}

int64_t Vfs::Write(const Caller& who, uint64_t fh, uint64_t off, const char* data, size_t size) {
  auto* h = reinterpret_cast<Handle*>(fh);
  // A write to .control runs the request at once and keeps the JSON reply in the handle for the
  // next read; the full size is reported as written.
  if (h->kind == HandleKind::kControl) {
    std::string resp = Control(who, std::string(data, size));
    std::lock_guard<std::mutex> l(h->mu);
    h->content = std::move(resp);
    return static_cast<int64_t>(size);
  }
  if (h->kind != HandleKind::kFile) return -EBADF;
  if (size == 0) return 0;
  // The end, not the offset, is checked; e.g. writing 1 byte at offset 2^50 fails.
  if (off + size > kMaxFileSize) return -EFBIG;
  FileState* st = h->state.get();
  std::unique_lock<std::shared_mutex> l(st->mu);
  int rc = LoadLocked(st);
  if (rc != 0) return rc;
  uint64_t end = off + size;
  int64_t grow = 0;
  // Only growth past the current length is charged, in 4 KiB units; e.g. extending size 5000 to
  // end 9000 charges Align4K(9000) − Align4K(5000) = 12288 − 8192 = 4096 bytes.
  if (end > st->size) {
    grow = static_cast<int64_t>(Align4K(end)) - static_cast<int64_t>(Align4K(st->size));
    if (!Reserve(grow)) return -ENOSPC;
  }
  if (st->dirty.size() >= kMaxDirtyPerFile) {
    // Bound the open dirty files of one writer.
    rc = CommitLocked(st, nullptr, false);
    if (rc != 0) {
      Unreserve(grow);
      return rc;
    }
  }
  int64_t now = NowNs();
  uint64_t pos = off;
  std::vector<uint64_t> full;
  blocks_->NoteWrite();
  {
    // At most max_stage_write writers copy into staging files at once; the others wait here with
    // their file's lock still held.
    std::unique_lock<std::mutex> sl(stage_mu_);
    stage_cv_.wait(sl, [&] { return stage_writers_ < cfg_.opts.max_stage_write; });
    stage_writers_++;
  }
  while (pos < end) {
    // Each pass covers the part of the write inside one 4 MiB block; e.g. offset 4 MiB − 10 with
    // size 20 writes 10 bytes at the end of block 0, then 10 bytes at the start of block 1.
    uint64_t idx = pos / kBlockSize;
    uint64_t boff = pos % kBlockSize;
    uint64_t n = std::min(end - pos, kBlockSize - boff);
    DirtyBlock* d = nullptr;
    rc = GetDirtyLocked(st, idx, &d);
    if (rc == 0) {
      int64_t w = io::Pwrite(d->fd, data + (pos - off), n, boff);
      if (w < 0) rc = w == -ENOSPC ? -ENOSPC : -EIO;
    }
    if (rc != 0) break;
    d->len = std::max(d->len, boff + n);
    // A block stays sequential only while each write starts exactly where the previous one ended;
    // reaching 4 MiB that way makes it full.
    if (d->sequential && boff == d->seq_end) {
      d->seq_end = boff + n;
    } else {
      d->sequential = false;
    }
    d->last_write_ns = now;
    if (d->sequential && d->seq_end == kBlockSize) full.push_back(idx);
    pos += n;
  }
  {
    std::lock_guard<std::mutex> sl(stage_mu_);
    stage_writers_--;
  }
  stage_cv_.notify_one();
  uint64_t written = pos - off;
  // When nothing was written, the whole reservation goes back and the error is returned.
  if (written == 0) {
    Unreserve(grow);
    return rc;
  }
  if (pos < end) {
    // A short write: give back the space of the part not written.
    int64_t used_grow =
        pos > st->size ? static_cast<int64_t>(Align4K(pos)) - static_cast<int64_t>(Align4K(st->size)) : 0;
    // e.g. size 0, end 8192 reserved 8192, but stopping at pos 100 keeps 4096 and gives back 4096.
    Unreserve(grow - used_grow);
  }
  // The length only grows here, to the end of what was written.
  st->size = std::max(st->size, pos);
  st->mtime_ns = now;
  st->times_dirty = true;
  m_->write_bytes += written;
  m_->cache_write_bytes += written;
  if (!full.empty()) {
    // A block written front to back is done: stage it so its upload starts.
    int crc = CommitLocked(st, &full, false);
    if (crc != 0) LogError("commit of full blocks of inode {} failed: {}", st->ino, io::ErrnoText(-crc));
  }
  return static_cast<int64_t>(written);
}

// Turns dirty blocks (all of them, or the listed ones that are still dirty) into committed
// versions: it may sync their files, stages them with the block store, then records the block map,
// length and mtime in the metadata. Only after that succeeds are the staging descriptors closed
// and the in-memory map updated. With no dirty blocks it still writes a changed length or mtime.
// The caller holds st->mu exclusively.
int Vfs::CommitLocked(FileState* st, const std::vector<uint64_t>* which, bool durable) {
  if (!st->loaded) return 0;
  std::vector<uint64_t> idxs;
  if (which != nullptr) {
    for (uint64_t i : *which) {
      if (st->dirty.count(i)) idxs.push_back(i);
    }
  } else {
    for (auto& [i, d] : st->dirty) idxs.push_back(i);
  }
  int64_t delta = 0;
  if (idxs.empty()) {
    // Data first, then the metadata that points at it.
    if (durable) {
      int rc = blocks_->SyncStaged(st->unsynced);
      if (rc != 0) return rc;
      st->unsynced.clear();
    }
    bool meta_dirty = st->times_dirty || st->size != st->persisted_size;
    if (meta_dirty) {
      int rc = meta_->CommitBlocks(st->ino, {}, st->size, st->mtime_ns, st->times_dirty, durable, &delta);
      if (rc != 0) return rc;
      st->persisted_size = st->size;
      st->times_dirty = false;
    } else if (durable) {
      // Nothing changed but durability was asked for, so a metadata sync covers earlier
      // non-durable commits.
      return meta_->Sync();
    }
    return 0;
  }
  // Committing counts as writing: background uploads keep off the disk.
  blocks_->NoteWrite();
  // Without write-back, uploads are marked urgent and their ids are kept in unuploaded for
  // FlushState to wait on.
  bool urgent = !cfg_.opts.writeback;
  std::vector<BlockWrite> writes;
  int rc = 0;
  if (durable) {
    // Starting writeback on every file before syncing each one lets the disk work on them
    // together.
    for (uint64_t idx : idxs) io::StartWriteback(st->dirty[idx].fd);
    for (uint64_t idx : idxs) {
      rc = io::Fdatasync(st->dirty[idx].fd);
      if (rc != 0) {
        LogError("sync of a block of inode {} failed: {}", st->ino, io::ErrnoText(-rc));
        return rc;
      }
    }
  }
  std::vector<uint64_t> ids;
  for (uint64_t idx : idxs) {
    const DirtyBlock& d = st->dirty[idx];
    writes.push_back({idx, d.id, d.len});
    ids.push_back(d.id);
    blocks_->Stage(d.id, d.len, urgent);
  }
  if (durable) {
    // Blocks from earlier non-durable commits are synced together with these, so a durable commit
    // covers everything committed before it.
    std::vector<uint64_t> sync_ids = st->unsynced;
    sync_ids.insert(sync_ids.end(), ids.begin(), ids.end());
    rc = blocks_->SyncStaged(sync_ids);
    if (rc != 0) {
      // Unstaging keeps blocks that did not become durable from being uploaded; they remain dirty.
      for (uint64_t id : ids) blocks_->Unstage(id);
      return rc;
    }
  }
  int mrc = meta_->CommitBlocks(st->ino, writes, st->size, st->mtime_ns, st->times_dirty, durable, &delta);
  if (mrc != 0) {
    // The metadata did not take the new versions: they stay dirty blocks
    // (or go, when the file itself is gone) and must not be uploaded.
    for (uint64_t id : ids) blocks_->Unstage(id);
    if (mrc == -ENOENT) DiscardDirtyLocked(st);
    LogError("commit of inode {} failed: {}", st->ino, io::ErrnoText(-mrc));
    return mrc;
  }
  // The staging file is what was staged under this id, so it is closed but not unlinked.
  for (const auto& w : writes) {
    io::Close(st->dirty[w.idx].fd);
    st->dirty.erase(w.idx);
    st->dirty_count--;
    m_->writing_blocks--;
    st->blocks[w.idx] = BlockRef{w.id, w.len};
  }
  st->persisted_size = st->size;
  st->times_dirty = false;
  if (durable) {
    st->unsynced.clear();
  } else {
    st->unsynced.insert(st->unsynced.end(), ids.begin(), ids.end());
  }
  if (!cfg_.opts.writeback) st->unuploaded.insert(st->unuploaded.end(), ids.begin(), ids.end());
  blocks_->NoteWrite();
  return 0;
}

// Closes and deletes every staging file of the state. Space reservations are not touched here;
// Release gives them back for orphans.
void Vfs::DiscardDirtyLocked(FileState* st) {
  for (auto& [idx, d] : st->dirty) {
    io::Close(d.fd);
    io::Unlink(d.path);
    m_->writing_blocks--;
  }
  st->dirty.clear();
  st->dirty_count = 0;
}

// Growth is reserved before anything changes, so ENOSPC leaves the file as it was.
int Vfs::TruncateLocked(FileState* st, uint64_t size) {
  int64_t grow = static_cast<int64_t>(Align4K(size)) - static_cast<int64_t>(Align4K(st->size));
  if (grow > 0 && !Reserve(grow)) return -ENOSPC;
  // Dirty blocks past the end go; the one holding the end is cut.
  int64_t last = size == 0 ? -1 : static_cast<int64_t>((size - 1) / kBlockSize);
  // last is the index of the block holding the final byte, or −1 for size 0 so every block goes;
  // e.g. size 4 MiB + 1 gives last = 1 and keeps 1 byte of block 1.
  for (auto it = st->dirty.begin(); it != st->dirty.end();) {
    int64_t idx = static_cast<int64_t>(it->first);
    if (idx > last) {
      io::Close(it->second.fd);
      io::Unlink(it->second.path);
      m_->writing_blocks--;
      st->dirty_count--;
      it = st->dirty.erase(it);
      continue;
    }
    if (idx == last) {
      uint64_t keep = size - static_cast<uint64_t>(last) * kBlockSize;
      if (it->second.len > keep) {
        // A failed cut gives back the growth reservation.
        if (io::Ftruncate(it->second.fd, keep) != 0) {
          if (grow > 0) Unreserve(grow);
          return -EIO;
        }
        it->second.len = keep;
        it->second.seq_end = std::min(it->second.seq_end, keep);
      }
    }
    ++it;
  }
  int64_t now = NowNs();
  int64_t meta_delta = 0;
  Attr a;
  // The metadata is truncated after the dirty blocks; only on success is shrunk space returned and
  // the committed block map trimmed the same way.
  int rc = meta_->Truncate(st->ino, size, now, &meta_delta, &a);
  if (rc != 0) {
    if (grow > 0) Unreserve(grow);
    return rc;
  }
  if (grow < 0) Unreserve(-grow);
  for (auto it = st->blocks.begin(); it != st->blocks.end();) {
    int64_t idx = static_cast<int64_t>(it->first);
    if (idx > last) {
      it = st->blocks.erase(it);
      continue;
    }
    if (idx == last)
      it->second.len = std::min(it->second.len, size - static_cast<uint64_t>(last) * kBlockSize);
    ++it;
  }
  st->size = size;
  st->persisted_size = size;
  st->mtime_ns = now;
  // The dirty blocks still carry data of the new length; their commit
  // writes the length again.
  st->times_dirty = !st->dirty.empty();
  return 0;
}

int Vfs::Read(uint64_t fh, uint64_t off, size_t size, ReadReply* out,
              const std::function<bool()>& interrupted) {
  auto* h = reinterpret_cast<Handle*>(fh);
  // Virtual files are served from text built in the handle or from the access log.
  if (h->kind != HandleKind::kFile) {
    std::string text;
    if (h->kind == HandleKind::kAccessLog) {
      int rc = ReadAccessLog(h, size, &text, interrupted);
      if (rc < 0) return rc;
      // Asking for one byte more gives a non-null buffer even when the text is empty.
      char* buf = ThreadBuffer(text.size() + 1);
      std::memcpy(buf, text.data(), text.size());
      out->data = buf;
      out->size = text.size();
      return static_cast<int>(text.size());
    }
    std::lock_guard<std::mutex> l(h->mu);
    // .stats is regenerated only by a read at offset 0; later offsets read that same snapshot, so
    // one sequential read sees consistent text.
    if (h->kind == HandleKind::kStats && off == 0) {
      m_->used_space = used_.load();
      m_->used_inodes = inodes_.load();
      m_->meta_txns = meta_->transactions();
      h->content = PrometheusText(*m_, static_cast<double>(NowNs() - start_ns_) / 1e9);
    }
    const std::string& c = h->content;
    // Reads at or past the end return 0 bytes.
    size_t n = off >= c.size() ? 0 : std::min(size, c.size() - static_cast<size_t>(off));
    char* buf = ThreadBuffer(n + 1);
    if (n > 0) std::memcpy(buf, c.data() + off, n);
    out->data = buf;
    out->size = n;
    return static_cast<int>(n);
  }
  FileState* st = h->state.get();
  {
    std::shared_lock<std::shared_mutex> l(st->mu);
    // Loading needs the exclusive lock, so the shared one is dropped first; LoadLocked checks
    // loaded again because another thread may have loaded the state in between.
    if (!st->loaded) {
      l.unlock();
      std::unique_lock<std::shared_mutex> w(st->mu);
      int rc = LoadLocked(st);
      if (rc != 0) return rc;
    }
  }
  std::shared_lock<std::shared_mutex> l(st->mu);
  if (off >= st->size || size == 0) {
    out->data = ThreadBuffer(1);
    out->size = 0;
    return 0;
  }
  uint64_t end = std::min<uint64_t>(off + size, st->size);
  char* buf = ThreadBuffer(end - off);
  uint64_t pos = off;
  while (pos < end) {
    uint64_t idx = pos / kBlockSize;
    uint64_t boff = pos % kBlockSize;
    uint64_t n = std::min(end - pos, kBlockSize - boff);
    char* dst = buf + (pos - off);
    // A dirty block is read from its staging file, and bytes past what that file holds read as
    // zeros.
    auto d = st->dirty.find(idx);
    if (d != st->dirty.end()) {
      int64_t r = io::Pread(d->second.fd, dst, n, boff);
      if (r < 0) return -EIO;
      if (static_cast<uint64_t>(r) < n) std::memset(dst + r, 0, n - static_cast<uint64_t>(r));
    } else {
      // Otherwise the committed version is read through the block store up to its stored length;
      // holes and bytes past that length read as zeros. E.g. a block of length 100 read at offset
      // 50 for 200 bytes gives 50 data bytes and 150 zeros.
      auto b = st->blocks.find(idx);
      uint64_t avail = 0;
      if (b != st->blocks.end() && b->second.len > boff) {
        avail = std::min(n, b->second.len - boff);
        std::shared_ptr<BlockFile> f;
        int rc = blocks_->Open(b->second.id, b->second.len, &f);
        if (rc != 0) return -EIO;
        int64_t r = io::Pread(f->fd(), dst, avail, boff);
        if (r < 0) return -EIO;
        if (static_cast<uint64_t>(r) < avail) std::memset(dst + r, 0, avail - static_cast<uint64_t>(r));
        m_->cache_read_bytes += avail;
        if (cfg_.opts.prefetch > 0 && st->last_read_idx != idx) {
          // A reader that moved on to a new block is likely to go on.
          for (int k = 1; k <= cfg_.opts.prefetch; ++k) {
            // Only following blocks that are committed and not already local are prefetched.
            auto nb = st->blocks.find(idx + static_cast<uint64_t>(k));
            if (nb != st->blocks.end() && !blocks_->IsLocal(nb->second.id)) {
              blocks_->Prefetch(nb->second.id, nb->second.len);
            }
          }
        }
      }
      if (avail < n) std::memset(dst + avail, 0, n - avail);
    }
    st->last_read_idx = idx;
    pos += n;
  }
  m_->read_bytes += end - off;
  out->data = buf;
  out->size = end - off;
  return static_cast<int>(end - off);
}

// Commits all dirty blocks and reports, then clears, any error a background commit left in
// pending_error. With write-back, durable makes the commit itself durable. Without write-back, the
// commit is not durable; instead the call waits for the uploads outside the lock and, for fsync,
// syncs the metadata. On an upload failure the ids go back, so the next flush waits for them
// again.
int Vfs::FlushState(FileState* st, bool durable) {
  std::vector<uint64_t> wait;
  int rc;
  {
    std::unique_lock<std::shared_mutex> l(st->mu);
    if (!st->loaded) return 0;
    rc = CommitLocked(st, nullptr, durable && cfg_.opts.writeback);
    if (rc == 0 && st->pending_error != 0) rc = st->pending_error;
    st->pending_error = 0;
    if (!cfg_.opts.writeback) wait.swap(st->unuploaded);
  }
  if (rc != 0) return rc;
  if (!wait.empty()) {
    rc = blocks_->WaitUploaded(wait);
    if (rc != 0) {
      std::unique_lock<std::shared_mutex> l(st->mu);
      st->unuploaded.insert(st->unuploaded.end(), wait.begin(), wait.end());
      return rc;
    }
  }
  if (durable && !cfg_.opts.writeback) rc = meta_->Sync();
  return rc;
}

int Vfs::Flush(uint64_t fh) {
  auto* h = reinterpret_cast<Handle*>(fh);
  if (h->kind != HandleKind::kFile) return 0;
  // Only write handles commit on flush; fsync commits for any file handle.
  if (!h->write) return 0;
  return FlushState(h->state.get(), false);
}

int Vfs::Fsync(uint64_t fh, bool datasync) {
  (void)datasync;  // the metadata that matters (length, block map) is synced either way
  auto* h = reinterpret_cast<Handle*>(fh);
  if (h->kind != HandleKind::kFile) return 0;
  return FlushState(h->state.get(), true);
}

int Vfs::Release(uint64_t fh) {
  auto* h = reinterpret_cast<Handle*>(fh);
  if (h->kind != HandleKind::kFile) {
    if (h->kind == HandleKind::kAccessLog) accesslog_readers_--;
    delete h;
    return 0;
  }
  std::shared_ptr<FileState> st = h->state;
  bool last, orphan;
  {
    std::lock_guard<std::mutex> l(files_mu_);
    st->opens--;
    last = st->opens == 0;
    orphan = st->orphaned;
    st->released_ns = NowNs();
    // This pin keeps the state in the map through the purge or flush below, even though opens may
    // already be 0.
    st->pins++;
  }
  int rc = 0;
  if (last && orphan) {
    // The file lost its last name while open: its data goes now.
    {
      std::unique_lock<std::shared_mutex> l(st->mu);
      if (st->loaded) {
        DiscardDirtyLocked(st.get());
        // The reservation for growth not yet committed is returned here; the committed part comes
        // back through the delta that PurgeInode reports.
        Unreserve(static_cast<int64_t>(Align4K(st->size)) -
                  static_cast<int64_t>(Align4K(st->persisted_size)));
      }
    }
    int64_t sd = 0, id = 0;
    if (meta_->PurgeInode(st->ino, &sd, &id) == 0) {
      used_.fetch_add(sd);
      inodes_.fetch_add(id);
    }
  } else if (h->write && st->dirty_count > 0) {
    // Other closes of a write handle commit its remaining dirty blocks, without sync.
    rc = FlushState(st.get(), false);
  }
  delete h;
  PutState(st);
  // DropState runs after PutState so the unpinned state can be erased; it stays if the file was
  // opened again in the meantime.
  if (last && orphan) DropState(st->ino);
  return rc;
}

// Only extends the length: space is reserved and the size moved without writing blocks, so the new
// range reads as zeros. keep_size, or a range within the file, returns success with no change.
int Vfs::Fallocate(uint64_t fh, uint64_t off, uint64_t len, bool keep_size) {
  auto* h = reinterpret_cast<Handle*>(fh);
  if (h->kind != HandleKind::kFile) return -EBADF;
  if (off + len > kMaxFileSize) return -EFBIG;
  FileState* st = h->state.get();
  std::unique_lock<std::shared_mutex> l(st->mu);
  int rc = LoadLocked(st);
  if (rc != 0) return rc;
  uint64_t end = off + len;
  if (keep_size || end <= st->size) return 0;
  int64_t grow = static_cast<int64_t>(Align4K(end)) - static_cast<int64_t>(Align4K(st->size));
  if (!Reserve(grow)) return -ENOSPC;
  st->size = end;
  st->mtime_ns = NowNs();
  st->times_dirty = true;
  return 0;
}

// ---- Folders ----

int Vfs::OpenDir(uint64_t ino, uint64_t* fh, bool* cache_entries) {
  if (IsVirtual(ino)) return -ENOTDIR;
  Attr a;
  int rc = meta_->GetAttr(ino, &a);
  if (rc != 0) return rc;
  if (!IsDir(a.mode)) return -ENOTDIR;
  auto* d = new DirHandle();
  d->ino = ino;
  // ".." of the root is the root itself, and a folder whose parent is 0 is treated as a child of
  // the root.
  d->parent = ino == kRootIno ? kRootIno : (a.parent == 0 ? kRootIno : a.parent);
  *fh = reinterpret_cast<uint64_t>(d);
  // Listings of the trash change behind the kernel's back; others change
  // only through it (or are invalidated explicitly).
  *cache_entries = !InTrash(ino);
  return 0;
}

int Vfs::ReadDir(uint64_t fh, uint64_t off, bool plus,
                 const std::function<bool(const DirEntry&, uint64_t, const Timeouts&)>& emit) {
  auto* d = reinterpret_cast<DirHandle*>(fh);
  std::lock_guard<std::mutex> l(d->mu);
  // The listing is built once per handle and reused for later offsets; it is rebuilt at offset 0,
  // or when plus attributes are needed but the cached listing lacks them.
  if (off == 0 || !d->loaded || (plus && !d->plus)) {
    std::vector<DirEntry> list;
    int rc = meta_->ReadDir(d->ino, plus, &list);
    if (rc != 0) return rc;
    d->entries.clear();
    DirEntry dot;
    dot.name = ".";
    dot.ino = d->ino;
    // "." and ".." carry only their inode and type, with ".." sharing dot's fixed 0755 attributes.
    dot.mode = kIfDir;
    dot.attr.ino = d->ino;
    dot.attr.mode = kIfDir | 0755;
    d->entries.push_back(dot);
    DirEntry dotdot = dot;
    dotdot.name = "..";
    dotdot.ino = d->parent;
    dotdot.attr.ino = d->parent;
    d->entries.push_back(dotdot);
    // Unless hide_internal is set, the virtual files and the trash are listed at the root right
    // after "." and ".."; with it set, stored root names starting with ".jfs" are skipped as well.
    if (d->ino == kRootIno && !cfg_.opts.hide_internal) {
      for (auto [name, ino] : {std::pair<const char*, uint64_t>{kAccessLogName, kAccessLogIno},
                               {kConfigName, kConfigIno},
                               {kControlName, kControlIno},
                               {kStatsName, kStatsIno}}) {
        DirEntry v;
        v.name = name;
        v.ino = ino;
        (void)VirtualAttr(ino, &v.attr);
        v.mode = v.attr.mode;
        d->entries.push_back(std::move(v));
      }
      DirEntry t;
      t.name = kTrashName;
      t.ino = kTrashIno;
      t.mode = kIfDir;
      if (plus) (void)meta_->GetAttr(kTrashIno, &t.attr);
      t.attr.ino = kTrashIno;
      // The trash is listed as a folder with mode 01777 whatever its stored mode is.
      t.attr.mode = kIfDir | 01777;
      d->entries.push_back(std::move(t));
    }
    for (auto& e : list) {
      if (d->ino == kRootIno && cfg_.opts.hide_internal && e.name.compare(0, 4, ".jfs") == 0) continue;
      if (plus) Overlay(&e.attr);
      // Listing the trash registers each child as a batch.
      if (d->ino == kTrashIno) {
        std::lock_guard<std::mutex> fl(files_mu_);
        batches_.insert(e.ino);
      }
      d->entries.push_back(std::move(e));
    }
    d->loaded = true;
    d->plus = plus;
  }
  Timeouts t = TimeoutsFor(d->ino, 0);
  // Offsets are positions in the entry list: each entry passes i + 1 as the offset of the next
  // one, and a false from emit stops the loop so the kernel can resume there.
  for (uint64_t i = off; i < d->entries.size(); ++i) {
    const DirEntry& e = d->entries[i];
    // Virtual files get one-second timeouts, and subfolders outside the trash get the folder-entry
    // timeout.
    Timeouts et =
        IsVirtual(e.ino)
            ? Timeouts{1, 1}
            : Timeouts{t.attr, IsDir(e.mode) && !InTrash(d->ino) ? cfg_.opts.dir_entry_cache : t.entry};
    if (e.ino == kTrashIno) et = {kTrashTimeout, kTrashTimeout};
    if (!emit(e, i + 1, et)) break;
  }
  return 0;
}

int Vfs::ReleaseDir(uint64_t fh) {
  delete reinterpret_cast<DirHandle*>(fh);
  return 0;
}

// Without a capacity the total is 2^50 bytes. Free space never goes negative; e.g. usage above a
// lowered capacity shows 0 free.
int Vfs::StatFs(StatFsReply* out) {
  int64_t cap = capacity_.load();
  int64_t total = cap > 0 ? cap : kUnlimitedBytes;
  int64_t used = std::max<int64_t>(0, used_.load());
  out->total_bytes = static_cast<uint64_t>(total);
  out->free_bytes = static_cast<uint64_t>(std::max<int64_t>(0, total - used));
  int64_t inodes = std::max<int64_t>(0, inodes_.load());
  out->total_inodes = static_cast<uint64_t>(inodes + kFreeInodes);
  out->free_inodes = static_cast<uint64_t>(kFreeInodes);
  return 0;
}

// ---- Internal files ----

std::string Vfs::ConfigText() const {
  nlohmann::ordered_json j;
  // settings_mu_ guards cfg_.format, which RefreshSettings may replace.
  std::lock_guard<std::mutex> l(const_cast<Vfs*>(this)->settings_mu_);
  j["MetaURL"] = cfg_.meta_url;
  j["Volume"] = cfg_.format.name;
  j["UUID"] = cfg_.format.uuid;
  j["Bucket"] = cfg_.format.bucket;
  j["MountPoint"] = cfg_.mount_point;
  j["HostPath"] = cfg_.host_path;
  // Pid is the mounting process; the test sandbox reads it from here.
  j["Pid"] = io::Getpid();
  j["CacheDir"] = blocks_->root();
  const MountOptions& o = cfg_.opts;
  j["Options"] = {{"hide-internal", o.hide_internal},
                  {"writeback", o.writeback},
                  {"fast-statfs", o.fast_statfs},
                  {"as-local-volume", o.as_local_volume},
                  {"buffer-size", o.buffer_size},
                  {"attr-cache", o.attr_cache},
                  {"entry-cache", o.entry_cache},
                  {"dir-entry-cache", o.dir_entry_cache},
                  {"open-cache", o.open_cache},
                  {"max-uploads", o.max_uploads},
                  {"max-stage-write", o.max_stage_write},
                  {"cache-dir", o.cache_dir},
                  {"cache-size", o.cache_size},
                  {"max-readahead", o.max_readahead},
                  {"prefetch", o.prefetch}};
  return EncodeJsonIndented(nlohmann::json::parse(j.dump()), 2) + "\n";
}

std::string Vfs::Control(const Caller& who, const std::string& request) {
  auto fail = [](const std::string& msg) {
    return EncodeJson(nlohmann::json{{"ok", false}, {"error", msg}}) + "\n";
  };
  // Only root and the mounting user may run requests; every reply is a single JSON line with an
  // "ok" field.
  if (who.uid != 0 && who.uid != owner_uid_) return fail("permission denied");
  // Parsing with exceptions turned off gives a discarded value for bad JSON.
  auto j = nlohmann::json::parse(request, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("op") || !j["op"].is_string()) {
    return fail("bad request");
  }
  std::string op = j["op"].get<std::string>();
  if (op == "info") {
    if (!j.contains("inode") || !j["inode"].is_number_unsigned()) return fail("bad request: inode");
    uint64_t ino = j["inode"].get<uint64_t>();
    std::vector<std::string> paths;
    int rc = 0;
    // Virtual inodes map to their fixed root paths, in inode order from 3 to 6.
    if (IsVirtual(ino)) {
      const char* names[] = {kStatsName, kConfigName, kControlName, kAccessLogName};
      paths.push_back(std::string("/") + names[ino - kStatsIno]);
    } else {
      rc = meta_->Paths(ino, &paths);
    }
    if (rc == -ENOENT) return fail(fmt::format("inode {} not found", ino));
    if (rc != 0) return fail(io::ErrnoText(-rc));
    return EncodeJson(nlohmann::json{{"ok", true}, {"inode", ino}, {"paths", paths}}) + "\n";
  }
  if (op == "rmr") {
    if (!j.contains("path") || !j["path"].is_string()) return fail("bad request: path");
    std::string path = j["path"].get<std::string>();
    uint64_t parent = 0, ino = 0;
    std::string name;
    int rc = meta_->Resolve(path, &parent, &name, &ino);
    if (rc != 0) return fail(fmt::format("{}: {}", path, io::ErrnoText(-rc)));
    // A parent of 0 from Resolve marks the root.
    if (ino == kRootIno || parent == 0) return fail("cannot remove the root of the volume");
    if (IsVirtual(ino)) return fail(fmt::format("{} is an internal file", path));
    std::vector<std::string> names;
    if (ino == kTrashIno) {
      // Emptying the trash: every batch goes, the trash folder stays.
      std::vector<DirEntry> batches;
      rc = meta_->ReadDir(kTrashIno, false, &batches);
      if (rc != 0) return fail(io::ErrnoText(-rc));
      parent = kTrashIno;
      for (auto& b : batches) names.push_back(b.name);
    } else {
      names.push_back(name);
    }
    uint64_t total = 0;
    std::vector<uint64_t> orphans;
    // Open inodes met during removal are collected and only marked orphaned after the loop, so
    // Release frees them at their last close.
    auto is_open = [&](uint64_t i) {
      bool open = IsOpen(i);
      if (open) orphans.push_back(i);
      return open;
    };
    for (const auto& n : names) {
      int64_t sd = 0, id = 0;
      uint64_t count = 0;
      rc = meta_->RemoveTree(parent, n, is_open, &sd, &id, &count);
      // Partial results are applied even when the removal failed part way.
      used_.fetch_add(sd);
      inodes_.fetch_add(id);
      total += count;
      // ENOENT is ignored, so an entry that is already gone does not fail the request.
      if (rc != 0 && rc != -ENOENT) return fail(fmt::format("{}: {}", path, io::ErrnoText(-rc)));
      // The kernel's cache of each removed name is dropped through the notifier; WaitInvalidations
      // waits up to 2 s so the reply normally comes after the kernel has forgotten them.
      QueueInvalidate(parent, n, parent);
    }
    for (uint64_t o : orphans) MarkOrphan(o);
    WaitInvalidations();
    return EncodeJson(nlohmann::json{{"ok", true}, {"removed", total}}) + "\n";
  }
  return fail(fmt::format("unknown operation \"{}\"", op));
}

// Appends under log_mu_ and trims the oldest lines beyond 10000, advancing log_first_ so positions
// stay absolute, then wakes any waiting readers.
void Vfs::LogAccess(std::string line) {
  {
    std::lock_guard<std::mutex> l(log_mu_);
    log_lines_.push_back(std::move(line));
    while (log_lines_.size() > kAccessLogLines) {
      log_lines_.pop_front();
      log_first_++;
    }
  }
  log_cv_.notify_all();
}

int Vfs::ReadAccessLog(Handle* h, size_t size, std::string* out, const std::function<bool()>& interrupted) {
  std::unique_lock<std::mutex> l(log_mu_);
  std::lock_guard<std::mutex> hl(h->mu);
  // A reader waits for new lines, like tail -f, until it gives up or the
  // volume is unmounted.
  while (true) {
    // A reader that fell behind the ring skips ahead to the oldest line still kept.
    if (h->log_pos < log_first_) h->log_pos = log_first_;
    if (h->log_pos < log_first_ + log_lines_.size()) break;
    {
      std::lock_guard<std::mutex> bl(bg_mu_);
      // At unmount, an empty read ends the reader.
      if (stopping_) return 0;
    }
    if (interrupted && interrupted()) return -EINTR;
    // Waiting in 500 ms steps means interruption and unmount are noticed even when no new lines
    // arrive.
    log_cv_.wait_for(l, std::chrono::milliseconds(500));
  }
  while (h->log_pos < log_first_ + log_lines_.size()) {
    const std::string& line = log_lines_[h->log_pos - log_first_];
    // Whole lines are returned while they fit; a single first line longer than size is still taken
    // and then cut to size.
    if (!out->empty() && out->size() + line.size() + 1 > size) break;
    out->append(line);
    out->push_back('\n');
    h->log_pos++;
    if (out->size() >= size) break;
  }
  if (out->size() > size) out->resize(size);
  return 0;
}

// ---- Background work ----

void Vfs::Background() {
  // Wakes once a second until stopping_. Each tick it checkpoints, commits idle blocks and deletes
  // released objects; every 5th tick it refreshes settings and expires states; trash expiry runs
  // at tick 10 and every 600 ticks after; the metrics are refreshed last. bg_mu_ is released
  // during the work so Shutdown can set stopping_.
  int tick = 0;
  std::unique_lock<std::mutex> l(bg_mu_);
  while (!stopping_) {
    bg_cv_.wait_for(l, std::chrono::seconds(1));
    if (stopping_) break;
    l.unlock();
    ++tick;
    meta_->BackgroundCheckpoint();
    CommitIdle();
    DeleteReleased();
    if (tick % 5 == 0) {
      RefreshSettings();
      ExpireStates();
    }
    if (tick % 600 == 10) ExpireTrash();
    m_->used_space = used_.load();
    m_->used_inodes = inodes_.load();
    m_->capacity = capacity_.load();
    m_->meta_txns = meta_->transactions();
    l.lock();
  }
}

// Commits only the blocks that are due: idle for 5 s since their last write, or dirty for 30 s
// since their first. A state whose lock is held is skipped for this tick instead of blocking the
// background thread.
void Vfs::CommitIdle() {
  std::vector<std::shared_ptr<FileState>> states;
  {
    std::lock_guard<std::mutex> l(files_mu_);
    for (auto& [ino, st] : files_) {
      if (st->dirty_count > 0 && !st->orphaned) states.push_back(st);
    }
  }
  int64_t now = NowNs();
  for (auto& st : states) {
    std::unique_lock<std::shared_mutex> l(st->mu, std::try_to_lock);
    if (!l.owns_lock()) continue;  // busy: a writer is at it, try next time
    std::vector<uint64_t> due;
    for (auto& [idx, d] : st->dirty) {
      if (now - d.last_write_ns >= kIdleCommitNs || now - d.first_write_ns >= kMaxDirtyAgeNs)
        due.push_back(idx);
    }
    if (due.empty()) continue;
    int rc = CommitLocked(st.get(), &due, false);
    if (rc != 0) {
      // The writer learns of it at its next flush or fsync.
      LogError("background commit of inode {} failed: {}", st->ino, io::ErrnoText(-rc));
      st->pending_error = rc;
    }
  }
}

// Erases idle, clean, unreferenced states once open_cache seconds have passed since their last
// release; e.g. an open_cache of 0 keeps none.
void Vfs::ExpireStates() {
  int64_t now = NowNs();
  auto keep_ns = static_cast<int64_t>(cfg_.opts.open_cache * 1e9);
  std::lock_guard<std::mutex> l(files_mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    auto& st = it->second;
    if (st->opens == 0 && st->pins == 0 && st->dirty_count == 0 && now - st->released_ns >= keep_ns) {
      it = files_.erase(it);
    } else {
      ++it;
    }
  }
}

// Deletes up to 256 queued objects per tick, in order, and tells the metadata which ones
// succeeded; the first failure stops the batch.
void Vfs::DeleteReleased() {
  std::vector<BlockRef> pending;
  if (meta_->PendingDeletes(256, &pending) != 0 || pending.empty()) return;
  std::vector<uint64_t> done;
  for (const auto& b : pending) {
    Error e = blocks_->Delete(b.id);
    if (e) {
      LogWarn("deleting block {} failed: {}", b.id, e.message());
      break;  // the store is unreachable; the queue keeps the rest
    }
    done.push_back(b.id);
  }
  (void)meta_->DoneDeletes(done);
}

void Vfs::ExpireTrash() {
  int64_t days = trash_days_.load();
  if (days <= 0) return;
  // e.g. a trash_days of 7 sets the cutoff 7 × 86400 s before now.
  int64_t cutoff = NowNs() - days * 86400 * kSecond;
  std::vector<std::string> removed;
  int64_t sd = 0, id = 0;
  std::vector<uint64_t> orphans;
  auto is_open = [&](uint64_t i) {
    bool open = IsOpen(i);
    if (open) orphans.push_back(i);
    return open;
  };
  int rc = meta_->ExpireTrash(cutoff, is_open, &removed, &sd, &id);
  used_.fetch_add(sd);
  inodes_.fetch_add(id);
  for (uint64_t o : orphans) MarkOrphan(o);
  if (rc != 0) LogError("expiring trash failed: {}", io::ErrnoText(-rc));
  for (const auto& n : removed) {
    LogInfo("trash batch {} expired", n);
    // The trash changed without the kernel seeing it, so each expired batch is invalidated.
    QueueInvalidate(kTrashIno, n, kTrashIno);
  }
}

// Rereads the format record: capacity and trash days take effect at once. A changed bucket or
// access key opens a new project, makes sure the bucket exists and rebinds the block store, and
// only then stores the new format. On any failure the old binding stays, and the change is tried
// again at the next refresh.
void Vfs::RefreshSettings() {
  auto f = meta_->LoadFormat();
  if (!f.ok()) return;
  capacity_ = static_cast<int64_t>(f->capacity);
  trash_days_ = f->trash_days;
  bool rebind;
  {
    std::lock_guard<std::mutex> l(settings_mu_);
    rebind = f->bucket != cfg_.format.bucket || f->access_key != cfg_.format.access_key;
  }
  if (!rebind) return;
  auto access = objectstore::ParseAccess(f->access_key);
  if (!access.ok()) {
    LogError("new access grant does not parse: {}", access.error().message());
    return;
  }
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  auto project = objectstore::OpenProject(ctx, *access);
  if (!project.ok()) {
    LogError("open storj project: {}", project.error().message());
    return;
  }
  if (Error e = (*project)->EnsureBucket(ctx, f->bucket)) {
    LogError("ensure bucket {}: {}", f->bucket, e.message());
    return;
  }
  blocks_->Rebind(std::shared_ptr<objectstore::Project>(std::move(project).value()), f->bucket);
  std::lock_guard<std::mutex> l(settings_mu_);
  cfg_.format = *f;
  LogInfo("storage settings changed: bucket {}", f->bucket);
}

// notify_queued_ counts every request ever queued, so WaitInvalidations can wait for the ones
// queued before it was called.
void Vfs::QueueInvalidate(uint64_t parent, const std::string& name, uint64_t inode) {
  {
    std::lock_guard<std::mutex> l(notify_mu_);
    notify_q_.push_back({parent, name, inode});
    notify_queued_++;
  }
  notify_cv_.notify_all();
}

void Vfs::WaitInvalidations() {
  std::unique_lock<std::mutex> l(notify_mu_);
  uint64_t target = notify_queued_;
  // Gives up after 2 s even if the notifier has not caught up.
  notify_cv_.wait_for(l, std::chrono::seconds(2), [&] { return notify_done_ >= target; });
}

// Sends queued invalidations one at a time, in order; it exits only when the queue is empty and
// stopping_ is set.
void Vfs::Notifier() {
  std::unique_lock<std::mutex> l(notify_mu_);
  while (true) {
    if (notify_q_.empty()) {
      {
        std::lock_guard<std::mutex> bl(bg_mu_);
        if (stopping_) return;
      }
      notify_cv_.wait_for(l, std::chrono::milliseconds(500));
      continue;
    }
    Invalidation inv = std::move(notify_q_.front());
    notify_q_.pop_front();
    // The callbacks are copied under the lock because SetInvalidators may replace them.
    auto entry = inval_entry_;
    auto inode = inval_inode_;
    l.unlock();
    // Done outside any lock: the kernel may need to ask us while handling it.
    if (entry) entry(inv.parent, inv.name);
    // An inode of 0 means only the entry is invalidated.
    if (inode && inv.inode != 0) inode(inv.inode);
    l.lock();
    notify_done_++;
    notify_cv_.notify_all();
  }
}

}  // namespace varnok::fs
