/*
 * Implements BlockStore, which keeps file blocks on the local disk and in the object store. A
 * block is written into stage/ and queued by Stage; upload worker threads (UploadLoop) stream it
 * to the object store in chunks and then rename it into cache/. Readers go through Open, which
 * returns a held descriptor, opens a staged or cached file, or calls Download to fetch the object
 * into cache/. All bookkeeping (staged entries, upload queues, cache LRU, descriptor LRU,
 * in-flight downloads, prefetch queue) is guarded by mu_, which is released around every disk and
 * network transfer; project and bucket are read under project_mu_ so Rebind can swap them. Init
 * and RecoverStage rebuild state from the folders before Start launches the workers, and Stop
 * cancels the context and joins them.
 */
#include "fs/block_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "fs/log.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

// 1 MiB: the size of each transfer read or write, and the amount taken from the buffer budget for
// each one.
constexpr uint64_t kChunk = 1 << 20;
// Upper bound on descriptors held in fds_; beyond it the least recently used entries are dropped,
// and their files close once no reader holds them.
constexpr size_t kMaxOpenBlocks = 256;
// A prefetch request beyond this drops the oldest pending one.
constexpr size_t kMaxPrefetchQueue = 64;
// Background uploads wait for a pause in writing of this long...
constexpr auto kQuiet = std::chrono::milliseconds(1000);
// ...but never keep a block waiting longer than this, nor let the stage
// grow past kMaxDeferredBytes.
constexpr auto kMaxDefer = std::chrono::seconds(5);
// 1 GiB of staged bytes ends deferral even while writes go on.
constexpr int64_t kMaxDeferredBytes = 1ll << 30;

// Accepts only a whole positive decimal number of at most 20 characters (the width of the largest
// uint64); from_chars rejects signs, spaces and overflow. "42" gives 42, while "0", "42x" and
// "tmp.5.1" are rejected.
bool ParseId(std::string_view s, uint64_t* id) {
  if (s.empty() || s.size() > 20) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *id);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && *id > 0;
}

int64_t ElapsedNanos(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

BlockFile::~BlockFile() {
  if (fd_ >= 0) io::Close(fd_);
}

// Waits until the bytes fit under limit_ or nothing is in use, so a request larger than the whole
// limit (2 MiB against 1 MiB) still runs alone instead of blocking forever.
void BufferBudget::Acquire(uint64_t n) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return used_ == 0 || used_ + n <= limit_; });
  used_ += n;
  m_->buffer_used = static_cast<int64_t>(used_);
}

void BufferBudget::Release(uint64_t n) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Clamped so that releasing more than is held stops at 0 instead of wrapping around.
    used_ -= std::min(used_, n);
    m_->buffer_used = static_cast<int64_t>(used_);
  }
  // notify_all after unlocking: several waiters with different sizes may fit now.
  cv_.notify_all();
}

BlockStore::BlockStore(Options opts, Metrics* metrics, std::shared_ptr<objectstore::Project> project,
                       std::string bucket, std::string volume)
    : opts_(std::move(opts)),
      m_(metrics),
      volume_(std::move(volume)),
      budget_(opts_.buffer_size, metrics),
      ctx_(Context::Background().WithCancel()),
      project_(std::move(project)),
      bucket_(std::move(bucket)) {}

BlockStore::~BlockStore() { Stop(); }

std::shared_ptr<objectstore::Project> BlockStore::project() {
  std::lock_guard<std::mutex> l(project_mu_);
  return project_;
}

void BlockStore::Rebind(std::shared_ptr<objectstore::Project> project, std::string bucket) {
  std::lock_guard<std::mutex> l(project_mu_);
  project_ = std::move(project);
  bucket_ = std::move(bucket);
}

std::string BlockObjectKey(const std::string& volume, uint64_t id) {
  // Two directory levels split by id: id 12345678 gives "<volume>/chunks/12/12345/12345678".
  return fmt::format("{}/chunks/{}/{}/{}", volume, id / 1000000, id / 1000, id);
}

uint64_t BlockIdFromKey(const std::string& volume, const std::string& key) {
  std::string prefix = volume + "/chunks/";
  // Keys of other volumes or outside chunks/ give 0.
  if (key.compare(0, prefix.size(), prefix) != 0) return 0;
  size_t slash = key.rfind('/');
  uint64_t id = 0;
  if (!ParseId(std::string_view(key).substr(slash + 1), &id)) return 0;
  // Rebuilding the key catches near misses: "vol/chunks/0/0/042" parses as 42, but the key of 42
  // is "vol/chunks/0/0/42", so 0 is returned.
  return key == BlockObjectKey(volume, id) ? id : 0;
}

std::string BlockStore::ObjectKey(uint64_t id) const { return BlockObjectKey(volume_, id); }

uint64_t BlockStore::IdFromKey(const std::string& key) const { return BlockIdFromKey(volume_, key); }

Error BlockStore::Init() {
  // "" creates the root itself. MkdirAll returns a negative errno, negated here for the Error.
  for (const char* sub : {"", "/stage", "/cache"}) {
    std::string dir = opts_.root + sub;
    int rc = io::MkdirAll(dir);
    if (rc < 0) return Error::FromErrno("create cache folder " + dir, -rc);
  }
  std::vector<std::string> names;
  int rc = io::ListDir(opts_.root + "/cache", &names);
  if (rc < 0) return Error::FromErrno("read cache folder", -rc);
  struct Found {
    uint64_t id, size;
    int64_t mtime;
  };
  std::vector<Found> found;
  for (const auto& n : names) {
    uint64_t id = 0;
    std::string path = opts_.root + "/cache/" + n;
    io::FileStat st;
    // Anything in cache/ that is not a regular file named by a valid id, such as a tmp.* file of
    // an interrupted download, is removed.
    if (!ParseId(n, &id) || io::Stat(path, &st) != 0 || !st.is_reg) {
      io::Unlink(path);  // a download cut short
      continue;
    }
    found.push_back({id, st.size, st.mtime_ns});
  }
  // Oldest first, so each AddToCacheLocked puts newer files ahead and the LRU order follows
  // modification time; EvictLocked then trims to cache_size from the oldest.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.mtime < b.mtime; });
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& f : found) AddToCacheLocked(f.id, f.size);
  EvictLocked();
  return Error();
}

uint64_t BlockStore::RecoverStage(const std::vector<std::string>& other_roots,
                                  const std::unordered_set<uint64_t>& referenced) {
  uint64_t queued = 0;
  // This root is scanned first so its own files are taken in place; other roots equal to it are
  // not scanned twice.
  std::vector<std::string> roots = {opts_.root};
  for (const auto& r : other_roots) {
    if (r != opts_.root) roots.push_back(r);
  }
  for (const auto& root : roots) {
    std::vector<std::string> names;
    // An unreadable stage folder is skipped, not fatal.
    if (io::ListDir(root + "/stage", &names) != 0) continue;
    for (const auto& n : names) {
      std::string path = root + "/stage/" + n;
      uint64_t id = 0;
      io::FileStat st;
      if (!ParseId(n, &id) || io::Stat(path, &st) != 0 || !st.is_reg) continue;
      if (referenced.count(id) == 0) {
        io::Unlink(path);  // the block was replaced or deleted before its upload
        continue;
      }
      std::lock_guard<std::mutex> l(mu_);
      // An id already staged keeps its first entry; a second copy under a later root is left where
      // it is.
      if (staged_.count(id)) continue;
      // Files from other roots are moved into this stage folder; if the rename fails the entry
      // keeps the foreign path. Recovered entries keep a default staged_at, so deferral does not
      // hold them back.
      if (root != opts_.root && io::Rename(path, StagePath(id)) == 0) path = StagePath(id);
      Staged s;
      s.len = st.size;
      s.path = path;
      staged_[id] = s;
      normal_q_.push_back(id);
      m_->staging_blocks++;
      m_->staging_bytes += static_cast<int64_t>(st.size);
      ++queued;
    }
  }
  // One notify after everything is queued, waking every uploader.
  upload_cv_.notify_all();
  return queued;
}

void BlockStore::Start() {
  std::lock_guard<std::mutex> l(mu_);
  stop_ = false;
  // Each thread captures this, so the store must outlive it; Stop, also run by the destructor,
  // joins them.
  for (int i = 0; i < opts_.max_uploads; ++i) workers_.emplace_back([this] { UploadLoop(); });
  for (int i = 0; i < opts_.prefetch_threads; ++i) workers_.emplace_back([this] { PrefetchLoop(); });
}

void BlockStore::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A repeated Stop, such as the destructor's after an explicit one, returns at once.
    if (stop_ && workers_.empty()) return;
    stop_ = true;
  }
  // Cancelling ctx_ aborts object store calls in flight; every condition variable is notified so
  // each waiting thread sees stop_.
  ctx_.Cancel();
  upload_cv_.notify_all();
  fetch_cv_.notify_all();
  done_cv_.notify_all();
  // Joined without mu_, which the workers need in order to leave their loops.
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void BlockStore::Stage(uint64_t id, uint64_t len, bool urgent) {
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A worker already waits for the queue's first block; waking one for
    // every block would only cost context switches while writes go on.
    wake = urgent || normal_q_.empty();
    Staged s;
    s.len = len;
    s.path = StagePath(id);
    s.urgent = urgent;
    s.staged_at = std::chrono::steady_clock::now();
    // Restaging an id overwrites its entry; staged_at starts the kMaxDefer clock.
    staged_[id] = s;
    (urgent ? urgent_q_ : normal_q_).push_back(id);
    m_->staging_blocks++;
    m_->staging_bytes += static_cast<int64_t>(len);
  }
  // Notified outside the lock.
  if (wake) upload_cv_.notify_one();
}

void BlockStore::Unstage(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = staged_.find(id);
  // Unknown or already deleted ids are ignored.
  if (it == staged_.end() || it->second.deleted) return;
  if (it->second.state == Staged::kUploading) {
    // The uploader drops the object it is writing when it finishes.
    it->second.deleted = true;
    // keep_file: when the upload ends UploadLoop erases the entry and deletes the object but
    // leaves the file on disk.
    it->second.keep_file = true;
    return;
  }
  // Not uploading: the entry goes now, and its queue slots are later discarded by pick since the
  // id is missing from staged_. WaitUploaded, woken below, treats the id as finished.
  m_->staging_blocks--;
  m_->staging_bytes -= static_cast<int64_t>(it->second.len);
  staged_.erase(it);
  done_cv_.notify_all();
}

int BlockStore::SyncStaged(const std::vector<uint64_t>& ids) {
  // Paths are copied under mu_ and the syncs run without it; ids that are not staged are skipped.
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (uint64_t id : ids) {
      auto it = staged_.find(id);
      if (it != staged_.end()) paths.push_back(it->second.path);
    }
  }
  int result = 0;
  // Start the writeback of every file first, then wait for each: the disk
  // gets all of it at once instead of one block at a time.
  std::vector<int> fds;
  for (const auto& p : paths) {
    int fd = io::Open(p, io::OpenMode::kRead);
    if (fd == -ENOENT) continue;  // uploaded meanwhile: the object store has it
    if (fd < 0) {
      // The last error is kept, but the remaining files are still synced.
      result = fd;
      continue;
    }
    io::StartWriteback(fd);
    fds.push_back(fd);
  }
  // Many files: one flush of the cache's file system costs one journal
  // commit, where a sync per file costs one each.
  if (fds.size() > 4) {
    // SyncFs on one descriptor flushes the whole file system: 10 files take one SyncFs, 3 files
    // take three Fdatasync calls.
    int rc = io::SyncFs(fds[0]);
    if (rc < 0) result = rc;
    for (int fd : fds) io::Close(fd);
    fds.clear();
  }
  for (int fd : fds) {
    int rc = io::Fdatasync(fd);
    io::Close(fd);
    if (rc < 0) result = rc;
  }
  // The stage folder is synced so the names survive a crash; a file error takes precedence over
  // this result.
  int rc = io::FsyncDir(opts_.root + "/stage");
  return result < 0 ? result : rc;
}

int BlockStore::WaitUploaded(const std::vector<uint64_t>& ids) {
  std::unique_lock<std::mutex> l(mu_);
  for (uint64_t id : ids) {
    auto it = staged_.find(id);
    // Only queued, not yet urgent blocks are promoted; the id stays in normal_q_ as well, and
    // whichever queue reaches it second finds it no longer kQueued and drops it.
    if (it != staged_.end() && !it->second.urgent && it->second.state == Staged::kQueued) {
      // Move it ahead of background uploads: a caller is waiting for it.
      it->second.urgent = true;
      urgent_q_.push_back(id);
    }
  }
  upload_cv_.notify_all();
  while (true) {
    bool pending = false;
    for (uint64_t id : ids) {
      auto it = staged_.find(id);
      if (it == staged_.end() || it->second.deleted) continue;
      // A block in kFailed fails the whole wait at once, even though the uploader retries it
      // later.
      if (it->second.state == Staged::kFailed) return -EIO;
      pending = true;
    }
    // Erased or deleted ids count as done.
    if (!pending) return 0;
    // After Stop no upload finishes, so the wait ends with -EIO.
    if (stop_) return -EIO;
    done_cv_.wait(l);
  }
}

bool BlockStore::IsStaged(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  return staged_.count(id) > 0;
}

bool BlockStore::IsLocal(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  return staged_.count(id) > 0 || cache_.count(id) > 0 || fds_.count(id) > 0;
}

void BlockStore::UploadLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    uint64_t id = 0;
    // Pops entries until one is still queued and not deleted; stale ids (erased, uploading, failed
    // or deleted) are discarded on the way.
    auto pick = [&](std::deque<uint64_t>* q) {
      while (!q->empty()) {
        uint64_t c = q->front();
        q->pop_front();
        auto it = staged_.find(c);
        if (it != staged_.end() && it->second.state == Staged::kQueued && !it->second.deleted) {
          id = c;
          return true;
        }
      }
      return false;
    };
    // Deferral: while programs write, background blocks wait (see kQuiet).
    auto now_tp = std::chrono::steady_clock::now();
    auto last_write = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_write_ns_.load()));
    // Deferral holds while the last NoteWrite is less than kQuiet old and fewer than
    // kMaxDeferredBytes are staged; the urgent queue ignores it.
    bool writing = now_tp - last_write < kQuiet && m_->staging_bytes.load() < kMaxDeferredBytes;
    auto wake = std::chrono::steady_clock::time_point::max();
    auto pick_normal = [&]() {
      while (!normal_q_.empty()) {
        auto it = staged_.find(normal_q_.front());
        if (it == staged_.end() || it->second.state != Staged::kQueued || it->second.deleted) {
          normal_q_.pop_front();
          continue;
        }
        // Only the front is checked, so a deferred front holds back the whole normal queue. wake
        // is the earlier of the quiet end and the front's deadline: last write at 10.2 s and block
        // staged at 7 s give min(11.2, 12) = 11.2 s.
        if (writing && now_tp - it->second.staged_at < kMaxDefer) {
          wake = std::min(last_write + kQuiet, it->second.staged_at + kMaxDefer);
          return false;
        }
        return pick(&normal_q_);
      }
      return false;
    };
    // Urgent blocks first, then normal ones.
    if (!pick(&urgent_q_) && !pick_normal()) {
      if (wake != std::chrono::steady_clock::time_point::max()) {
        upload_cv_.wait_until(l, wake);
        continue;
      }
      // Failed uploads come back after their back-off.
      auto now = std::chrono::steady_clock::now();
      auto next = std::chrono::steady_clock::time_point::max();
      // Failed entries whose retry_at has passed are requeued in their own queue; the earliest
      // future retry sets the next wake-up.
      for (auto& [sid, s] : staged_) {
        if (s.state != Staged::kFailed || s.deleted) continue;
        if (s.retry_at <= now) {
          s.state = Staged::kQueued;
          (s.urgent ? urgent_q_ : normal_q_).push_back(sid);
        } else {
          next = std::min(next, s.retry_at);
        }
      }
      if (!urgent_q_.empty() || !normal_q_.empty()) continue;
      if (next == std::chrono::steady_clock::time_point::max()) {
        upload_cv_.wait(l);
      } else {
        upload_cv_.wait_until(l, next);
      }
      continue;
    }
    // Marked kUploading under mu_ so Unstage and Delete defer the cleanup to this thread; path and
    // len are copied because the entry can change while mu_ is released.
    Staged& s = staged_[id];
    s.state = Staged::kUploading;
    std::string path = s.path;
    uint64_t len = s.len;
    m_->uploading++;
    l.unlock();
    Error err = UploadOne(id, path, len);
    l.lock();
    m_->uploading--;
    auto it = staged_.find(id);
    if (it == staged_.end()) continue;
    // Deleted during the upload: the entry goes, the file is removed unless keep_file, and an
    // object that was written is deleted, ignoring that delete's error.
    if (it->second.deleted) {
      bool keep = it->second.keep_file;
      staged_.erase(it);
      m_->staging_blocks--;
      m_->staging_bytes -= static_cast<int64_t>(len);
      l.unlock();
      if (!keep) io::Unlink(path);
      if (err.ok()) {
        auto p = project();
        std::string bucket;
        {
          std::lock_guard<std::mutex> pl(project_mu_);
          bucket = bucket_;
        }
        (void)p->Delete(ctx_, bucket, ObjectKey(id));
      }
      l.lock();
      done_cv_.notify_all();
      continue;
    }
    if (!err.ok()) {
      // On stop the block returns to kQueued, stays staged on disk, and this worker leaves the
      // loop.
      if (stop_) {
        it->second.state = Staged::kQueued;
        break;
      }
      // staging_errors counts blocks, not attempts.
      if (it->second.attempts == 0) m_->staging_errors++;
      it->second.attempts++;
      it->second.state = Staged::kFailed;
      // The back-off doubles per attempt and caps at 64 s: attempt 1 waits 2 s, attempt 3 waits 8
      // s, attempt 6 and later 64 s.
      int shift = std::min(it->second.attempts, 6);
      it->second.retry_at = std::chrono::steady_clock::now() + std::chrono::seconds(1 << shift);
      LogWarn("upload of block {} failed (attempt {}): {}", id, it->second.attempts, err.message());
      done_cv_.notify_all();
      continue;
    }
    staged_.erase(it);
    m_->staging_blocks--;
    m_->staging_bytes -= static_cast<int64_t>(len);
    m_->uploaded_blocks++;
    // The uploaded block stays as a cached copy for readers.
    if (io::Rename(path, CachePath(id)) == 0) {
      AddToCacheLocked(id, len);
      EvictLocked();
    } else {
      // If the rename fails the staged file is removed and the block exists only in the object
      // store.
      io::Unlink(path);
    }
    done_cv_.notify_all();
  }
}

// Streams the staged file through an upload session piece by piece; each piece holds budget bytes
// only while it is read and written, and any failure aborts the session before returning.
Error BlockStore::UploadOne(uint64_t id, const std::string& path, uint64_t len) {
  auto start = std::chrono::steady_clock::now();
  int fd = io::Open(path, io::OpenMode::kRead);
  if (fd < 0) return Error::FromErrno("open staged block " + path, -fd);
  // BlockFile closes fd on every return path.
  BlockFile file(fd);
  auto p = project();
  std::string bucket;
  {
    std::lock_guard<std::mutex> pl(project_mu_);
    bucket = bucket_;
  }
  auto up = p->BeginUpload(ctx_, bucket, ObjectKey(id));
  if (!up.ok()) {
    m_->request_errors++;
    return Error::Wrap("begin upload", up.error());
  }
  std::string buf;
  uint64_t off = 0;
  while (off < len) {
    // len 2.5 MiB is sent as 1 MiB, 1 MiB, 0.5 MiB.
    uint64_t n = std::min(kChunk, len - off);
    budget_.Acquire(n);
    buf.assign(n, '\0');
    int64_t r = io::Pread(fd, buf.data(), n, off);
    Error err;
    if (r < 0) {
      err = Error::FromErrno("read staged block", static_cast<int>(-r));
    } else {
      // Bytes past the end of a sparse block file are zeros.
      err = (*up)->Write(buf);
    }
    budget_.Release(n);
    if (!err.ok()) {
      (*up)->Abort();
      m_->request_errors++;
      return err;
    }
    off += n;
  }
  // Only a committed upload adds to the put metrics.
  if (Error e = (*up)->Commit()) {
    m_->request_errors++;
    return Error::Wrap("commit upload", e);
  }
  m_->put_bytes += len;
  m_->put_count++;
  m_->put_nanos += static_cast<uint64_t>(ElapsedNanos(start));
  return Error();
}

// Re-adding an id replaces its entry at the front; past kMaxOpenBlocks the back entries are
// dropped, and their descriptors close when the last shared_ptr holder lets go.
void BlockStore::PutFdLocked(uint64_t id, const std::shared_ptr<BlockFile>& f) {
  auto it = fds_.find(id);
  if (it != fds_.end()) {
    fd_lru_.erase(it->second.second);
    fds_.erase(it);
  }
  fd_lru_.push_front(id);
  fds_[id] = {f, fd_lru_.begin()};
  while (fds_.size() > kMaxOpenBlocks) {
    uint64_t victim = fd_lru_.back();
    fd_lru_.pop_back();
    fds_.erase(victim);
  }
}

void BlockStore::DropFdLocked(uint64_t id) {
  auto it = fds_.find(id);
  if (it == fds_.end()) return;
  fd_lru_.erase(it->second.second);
  fds_.erase(it);
}

// A re-added id has its old size subtracted first, so cache_bytes_ stays exact when the size
// changes.
void BlockStore::AddToCacheLocked(uint64_t id, uint64_t size) {
  auto it = cache_.find(id);
  if (it != cache_.end()) {
    lru_.erase(it->second.lru);
    cache_bytes_ -= it->second.size;
    cache_.erase(it);
    m_->cache_blocks--;
  }
  lru_.push_front(id);
  cache_[id] = CacheEntry{size, lru_.begin()};
  cache_bytes_ += size;
  m_->cache_blocks++;
  m_->cache_bytes = static_cast<int64_t>(cache_bytes_);
}

// Evicts from the LRU back until within cache_size; the file is unlinked, but a BlockFile still
// held in fds_ or by a reader keeps reading it.
void BlockStore::EvictLocked() {
  while (cache_bytes_ > opts_.cache_size && !lru_.empty()) {
    uint64_t victim = lru_.back();
    lru_.pop_back();
    auto it = cache_.find(victim);
    if (it != cache_.end()) {
      cache_bytes_ -= it->second.size;
      cache_.erase(it);
      m_->cache_blocks--;
    }
    io::Unlink(CachePath(victim));
  }
  m_->cache_bytes = static_cast<int64_t>(cache_bytes_);
}

int BlockStore::Open(uint64_t id, uint64_t len, std::shared_ptr<BlockFile>* out) {
  // Up to 4 rounds, because a file can move or vanish between the lookup under mu_ and the open;
  // after that, -EIO.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string path;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto f = fds_.find(id);
      if (f != fds_.end()) {
        // A descriptor hit refreshes both LRUs without touching the disk.
        fd_lru_.splice(fd_lru_.begin(), fd_lru_, f->second.second);
        auto c = cache_.find(id);
        if (c != cache_.end()) lru_.splice(lru_.begin(), lru_, c->second.lru);
        *out = f->second.first;
        m_->cache_hits++;
        return 0;
      }
      // A staged copy takes precedence over a cached one.
      auto s = staged_.find(id);
      if (s != staged_.end()) {
        path = s->second.path;
      } else {
        auto c = cache_.find(id);
        if (c != cache_.end()) {
          lru_.splice(lru_.begin(), lru_, c->second.lru);
          path = CachePath(id);
        }
      }
    }
    if (!path.empty()) {
      int fd = io::Open(path, io::OpenMode::kRead);
      if (fd == -ENOENT) continue;  // moved from stage to cache, or evicted: look again
      if (fd < 0) return fd;
      auto f = std::make_shared<BlockFile>(fd);
      std::lock_guard<std::mutex> l(mu_);
      PutFdLocked(id, f);
      m_->cache_hits++;
      *out = f;
      return 0;
    }
    // A successful Download leaves the block cached with its descriptor in fds_, so the next round
    // finds it; a failure ends Open with that error.
    int rc = Download(id, len);
    if (rc < 0) return rc;
  }
  return -EIO;
}

int BlockStore::Download(uint64_t id, uint64_t len) {
  std::shared_ptr<Inflight> mine;
  {
    std::unique_lock<std::mutex> l(mu_);
    // One download per id: later callers wait on fetch_cv_ for the first one and return its rc.
    auto it = inflight_.find(id);
    if (it != inflight_.end()) {
      auto theirs = it->second;
      fetch_cv_.wait(l, [&] { return theirs->done; });
      return theirs->rc;
    }
    // Already local: nothing to fetch.
    if (fds_.count(id) || cache_.count(id) || staged_.count(id)) return 0;
    mine = std::make_shared<Inflight>();
    inflight_[id] = mine;
  }
  auto start = std::chrono::steady_clock::now();
  m_->cache_misses++;
  // dirty_seq_ keeps temporary names unique across repeated downloads of one id; tmp.* names fail
  // ParseId, so Init removes leftovers.
  std::string tmp = fmt::format("{}/cache/tmp.{}.{}", opts_.root, id, dirty_seq_.fetch_add(1));
  int rc = 0;
  std::shared_ptr<BlockFile> file;
  uint64_t total = 0;
  // The lambda lets every failure return into the shared cleanup and publication below.
  [&] {
    int fd = io::Open(tmp, io::OpenMode::kCreateTrunc, 0600);
    if (fd < 0) {
      rc = fd;
      return;
    }
    file = std::make_shared<BlockFile>(fd);
    auto p = project();
    std::string bucket;
    {
      std::lock_guard<std::mutex> pl(project_mu_);
      bucket = bucket_;
    }
    auto dl = p->BeginDownload(ctx_, bucket, ObjectKey(id));
    if (!dl.ok()) {
      m_->request_errors++;
      LogError("download of block {} failed: {}", id, dl.error().message());
      rc = -EIO;
      return;
    }
    std::string buf;
    while (true) {
      // The whole kChunk is reserved per read, whatever Read returns.
      budget_.Acquire(kChunk);
      buf.resize(kChunk);
      auto n = (*dl)->Read(buf.data(), buf.size());
      int64_t w = 0;
      if (n.ok() && *n > 0) w = io::Pwrite(fd, buf.data(), *n, total);
      budget_.Release(kChunk);
      // Errors are checked after the budget is released; a zero-byte read ends the object.
      if (!n.ok()) {
        m_->request_errors++;
        LogError("download of block {} failed: {}", id, n.error().message());
        rc = -EIO;
        break;
      }
      if (*n == 0) break;
      if (w < 0) {
        rc = static_cast<int>(w);
        break;
      }
      total += *n;
    }
    (*dl)->Close();
    // A short object fails; a longer one is accepted and cached at its real size.
    if (rc == 0 && total < len) {
      LogError("block {} in the object store has {} bytes, expected {}", id, total, len);
      rc = -EIO;
    }
    // The file gets its cache name only after all bytes are written; a nonzero rename result
    // counts as failure and the temporary is removed.
    if (rc == 0) rc = io::Rename(tmp, CachePath(id));
  }();
  if (rc != 0) io::Unlink(tmp);
  {
    std::lock_guard<std::mutex> l(mu_);
    if (rc == 0) {
      AddToCacheLocked(id, total);
      // Keep the descriptor, so eviction of the new file cannot race the reader.
      PutFdLocked(id, file);
      EvictLocked();
      m_->get_bytes += total;
      m_->get_count++;
      m_->get_nanos += static_cast<uint64_t>(ElapsedNanos(start));
      m_->cache_write_bytes += total;
    }
    // rc and done are set under mu_ before the notify, so waiters' predicates see the result;
    // erasing the entry lets a later miss start a fresh download.
    mine->rc = rc;
    mine->done = true;
    inflight_.erase(id);
  }
  fetch_cv_.notify_all();
  return rc;
}

void BlockStore::Prefetch(uint64_t id, uint64_t len) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Ids already local, downloading or queued are skipped (a linear scan of at most 64); a full
    // queue drops its oldest request.
    if (stop_ || fds_.count(id) || cache_.count(id) || staged_.count(id) || inflight_.count(id)) return;
    for (const auto& q : prefetch_q_) {
      if (q.first == id) return;
    }
    if (prefetch_q_.size() >= kMaxPrefetchQueue) prefetch_q_.pop_front();
    prefetch_q_.emplace_back(id, len);
  }
  fetch_cv_.notify_all();
}

void BlockStore::PrefetchLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (prefetch_q_.empty()) {
      // fetch_cv_ is shared with download completion, so a wake-up without work just checks again.
      fetch_cv_.wait(l);
      continue;
    }
    auto [id, len] = prefetch_q_.front();
    prefetch_q_.pop_front();
    l.unlock();
    (void)Download(id, len);
    l.lock();
  }
}

Error BlockStore::Delete(uint64_t id) {
  // Stays true when the block is not staged, so its object is deleted.
  bool had_attempts = true;
  {
    std::lock_guard<std::mutex> l(mu_);
    DropFdLocked(id);
    auto s = staged_.find(id);
    if (s != staged_.end()) {
      if (s->second.state == Staged::kUploading) {
        // The uploader removes the object and the file when it finishes.
        s->second.deleted = true;
        return Error();
      }
      // A staged block with no failed attempt is taken as never uploaded, so only the local file
      // is removed; after a failed attempt the object is deleted below too.
      had_attempts = s->second.attempts > 0;
      io::Unlink(s->second.path);
      m_->staging_blocks--;
      m_->staging_bytes -= static_cast<int64_t>(s->second.len);
      staged_.erase(s);
      done_cv_.notify_all();
      if (!had_attempts) return Error();  // never reached the object store
    }
    auto c = cache_.find(id);
    if (c != cache_.end()) {
      lru_.erase(c->second.lru);
      cache_bytes_ -= c->second.size;
      cache_.erase(c);
      m_->cache_blocks--;
      m_->cache_bytes = static_cast<int64_t>(cache_bytes_);
      // The cached copy goes as well; readers holding a BlockFile keep reading the unlinked file.
      io::Unlink(CachePath(id));
    }
  }
  auto p = project();
  std::string bucket;
  {
    std::lock_guard<std::mutex> pl(project_mu_);
    bucket = bucket_;
  }
  // The object store call runs outside mu_.
  Error e = p->Delete(ctx_, bucket, ObjectKey(id));
  if (e) {
    m_->request_errors++;
    return e;
  }
  m_->delete_count++;
  return Error();
}

}  // namespace varnok::fs
