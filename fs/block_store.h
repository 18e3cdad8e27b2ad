// Where file blocks live outside the metadata: a local folder per volume
// (<cache-dir>/<volume uuid>) and the object store.
//
//   stage/   block versions named by id: being written (dirty, not yet in
//            the metadata) or committed and waiting for upload (staged)
//   cache/   uploaded or downloaded blocks, kept up to cache-size (LRU)
//
// A block id names one immutable version of a block: a new write of a
// block gets a new id, so an upload or a reader never sees a block change
// under it, and objects are never rewritten in place. Staged files survive a
// crash and are uploaded at the next mount (RecoverStage); dirty files the
// metadata never took are removed then.
//
// Thread-safe. Lock order: mu_ is a leaf lock (no callbacks run under it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/objectstore/objectstore.h"
#include "fs/metrics.h"

namespace varnok::fs {

// "<volume>/chunks/<id / 10^6>/<id / 10^3>/<id>": the object of block id.
std::string BlockObjectKey(const std::string& volume, uint64_t id);
// The block id of an object key of the volume, or 0 for any other key.
uint64_t BlockIdFromKey(const std::string& volume, const std::string& key);

// An open local copy of a block; the descriptor closes with the last holder,
// so eviction or deletion of the file never breaks a read in progress.
class BlockFile {
 public:
  explicit BlockFile(int fd) : fd_(fd) {}
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Counts bytes of transfer buffers against buffer-size.
class BufferBudget {
 public:
  BufferBudget(uint64_t limit, Metrics* m) : limit_(limit), m_(m) {
    m_->buffer_limit = static_cast<int64_t>(limit);
  }
  // Waits until n bytes fit (a single request always fits when nothing else
  // is in use).
  void Acquire(uint64_t n);
  void Release(uint64_t n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t limit_;
  uint64_t used_ = 0;  // GUARDED_BY(mu_)
  Metrics* m_;
};

class BlockStore {
 public:
  struct Options {
    std::string root;  // <cache-dir>/<volume uuid>
    uint64_t cache_size = 8ull << 30;
    int max_uploads = 20;
    uint64_t buffer_size = 300ull << 20;
    int prefetch_threads = 2;
  };

  BlockStore(Options opts, Metrics* metrics, std::shared_ptr<objectstore::Project> project,
             std::string bucket, std::string volume);
  ~BlockStore();

  // Creates the folders and indexes the cache. Errors name the folder.
  Error Init();
  // Takes over the staged blocks of this root and of other stage folders:
  // blocks the metadata references are queued for upload (and moved here),
  // the rest are removed. Returns the number queued.
  uint64_t RecoverStage(const std::vector<std::string>& other_roots,
                        const std::unordered_set<uint64_t>& referenced);
  // Starts the upload and prefetch workers.
  void Start();
  // Stops the workers; an upload in flight is abandoned and stays staged.
  void Stop();

  // Points uploads at another project or bucket (after `config`).
  void Rebind(std::shared_ptr<objectstore::Project> project, std::string bucket);

  const std::string& root() const { return opts_.root; }
  // Where block version id lives: a new version is written there in place
  // while it is dirty, and stays there once staged (so staging is no rename).
  // A file there that the metadata never referenced is removed at the next
  // mount.
  std::string StagePath(uint64_t id) const { return opts_.root + "/stage/" + std::to_string(id); }

  // Queues the file at StagePath(id) for upload. urgent uploads go before
  // the rest (a caller waits for them).
  void Stage(uint64_t id, uint64_t len, bool urgent);
  // Takes a staged block back (its commit failed): no upload, the file stays.
  void Unstage(uint64_t id);
  // Tells that programs are writing. Background uploads wait while writes
  // go on (up to a limit), so a burst of writes gets the disk to itself.
  void NoteWrite() { last_write_ns_.store(Now(), std::memory_order_relaxed); }
  // Makes staged blocks durable on the local disk (data and names).
  int SyncStaged(const std::vector<uint64_t>& ids);
  // Waits until the blocks are in the object store; -EIO when an upload of
  // one of them failed.
  int WaitUploaded(const std::vector<uint64_t>& ids);
  // True while the block is staged (not yet uploaded).
  bool IsStaged(uint64_t id);

  // An open local copy of block id (staged, cached, or downloaded now).
  int Open(uint64_t id, uint64_t len, std::shared_ptr<BlockFile>* out);
  // Downloads the block in the background when it is not local.
  void Prefetch(uint64_t id, uint64_t len);
  bool IsLocal(uint64_t id);

  // Forgets block id everywhere: cancels its upload, removes its local
  // copies and its object. Returns the object store's error.
  Error Delete(uint64_t id);

  // "<volume>/chunks/<id / 10^6>/<id / 10^3>/<id>".
  std::string ObjectKey(uint64_t id) const;
  // The id of an object key of this volume, or 0.
  uint64_t IdFromKey(const std::string& key) const;

 private:
  struct Staged {
    uint64_t len = 0;
    std::string path;
    enum State { kQueued, kUploading, kFailed } state = kQueued;
    int attempts = 0;
    bool deleted = false;
    bool keep_file = false;  // with deleted: the file is a dirty block again
    bool urgent = false;
    std::chrono::steady_clock::time_point staged_at;
    std::chrono::steady_clock::time_point retry_at;
  };
  struct CacheEntry {
    uint64_t size = 0;
    std::list<uint64_t>::iterator lru;
  };
  struct Inflight {
    bool done = false;
    int rc = 0;
  };

  std::string CachePath(uint64_t id) const { return opts_.root + "/cache/" + std::to_string(id); }

  void UploadLoop();
  void PrefetchLoop();
  Error UploadOne(uint64_t id, const std::string& path, uint64_t len);
  int Download(uint64_t id, uint64_t len);
  // REQUIRES: mu_ held.
  void AddToCacheLocked(uint64_t id, uint64_t size);
  void EvictLocked();
  void DropFdLocked(uint64_t id);
  void PutFdLocked(uint64_t id, const std::shared_ptr<BlockFile>& f);
  std::shared_ptr<objectstore::Project> project();

  Options opts_;
  Metrics* m_;
  std::string volume_;
  BufferBudget budget_;
  Context ctx_;

  std::mutex project_mu_;
  std::shared_ptr<objectstore::Project> project_;  // GUARDED_BY(project_mu_)
  std::string bucket_;                             // GUARDED_BY(project_mu_)

  std::mutex mu_;
  std::condition_variable upload_cv_;            // work for uploaders
  std::condition_variable done_cv_;              // an upload ended
  std::condition_variable fetch_cv_;             // a download ended / prefetch work
  std::unordered_map<uint64_t, Staged> staged_;  // GUARDED_BY(mu_)
  std::deque<uint64_t> urgent_q_, normal_q_;     // GUARDED_BY(mu_)
  std::unordered_map<uint64_t, CacheEntry> cache_;
  std::list<uint64_t> lru_;  // front: most recent
  uint64_t cache_bytes_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Inflight>> inflight_;
  std::deque<std::pair<uint64_t, uint64_t>> prefetch_q_;
  std::unordered_map<uint64_t, std::pair<std::shared_ptr<BlockFile>, std::list<uint64_t>::iterator>> fds_;
  std::list<uint64_t> fd_lru_;
  bool stop_ = false;
  std::atomic<uint64_t> dirty_seq_{0};
  std::atomic<int64_t> last_write_ns_{0};
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::vector<std::thread> workers_;
};

}  // namespace varnok::fs
