// The file system behind the FUSE binding: namespace operations on the
// metadata store, file data through local block files and the block store,
// the trash, the internal files at the root (.stats, .config, .control,
// .accesslog, .trash) and the background work of a mount (committing idle
// dirty blocks, deleting released objects, expiring trash, following
// setting changes).
//
// Every operation returns 0 (or a byte count) or a negative errno.
//
// Writes land in a dirty file per block (pwrite into the local disk). A
// dirty block becomes a staged block version ("commit") when it is full,
// on flush/fsync/close, after 5 s without writes or 30 s after its first
// write: it gets a new block id, its file moves into the stage and the
// metadata records it in one transaction. fsync also syncs the data and the
// metadata to disk. Without write-back, flush and fsync wait for the upload.
//
// Lock order: FileState::mu -> MetaStore (internal) -> BlockStore (internal);
// files_mu_ is taken alone or inside MetaStore (through is_open), never
// around a MetaStore call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/block_store.h"
#include "fs/meta.h"
#include "fs/metrics.h"
#include "fs/options.h"
#include "fs/types.h"

namespace varnok::fs {

struct VfsConfig {
  MountOptions opts;
  VolumeFormat format;
  std::string meta_url;
  std::string mount_point;  // as given ("S:")
  std::string host_path;    // where it is mounted
};

// Kernel cache lifetimes of one reply, in seconds.
struct Timeouts {
  double attr = 0;
  double entry = 0;
};

struct OpenRequest {
  bool write = false;
  bool trunc = false;
};

struct OpenReply {
  uint64_t fh = 0;
  bool direct_io = false;
  bool keep_cache = false;
  bool noflush = false;
};

// What a read returns: bytes in a per-thread buffer.
struct ReadReply {
  const char* data = nullptr;
  size_t size = 0;
};

struct SetAttrInput {
  SetAttrRequest attrs;
  bool set_size = false;
  uint64_t size = 0;
};

struct StatFsReply {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  uint64_t total_inodes = 0;
  uint64_t free_inodes = 0;
};

class Vfs {
 public:
  Vfs(VfsConfig cfg, MetaStore* meta, BlockStore* blocks, Metrics* metrics);
  ~Vfs();

  // Loads the usage counters and starts the background threads.
  void Start();
  // Commits every dirty block and stops the background threads.
  void Shutdown();

  // Kernel cache invalidation hooks (set by the FUSE binding).
  void SetInvalidators(std::function<void(uint64_t, const std::string&)> entry,
                       std::function<void(uint64_t)> inode);

  int Lookup(uint64_t parent, const std::string& name, Attr* out, Timeouts* t);
  int GetAttr(uint64_t ino, Attr* out, Timeouts* t);
  int SetAttr(const Caller& who, uint64_t ino, const SetAttrInput& in, Attr* out, Timeouts* t);
  int Readlink(uint64_t ino, std::string* out);
  int Mknod(const Caller& who, uint64_t parent, const std::string& name, uint32_t mode, uint64_t rdev,
            Attr* out, Timeouts* t);
  int Mkdir(const Caller& who, uint64_t parent, const std::string& name, uint32_t mode, Attr* out,
            Timeouts* t);
  int Symlink(const Caller& who, const std::string& target, uint64_t parent, const std::string& name,
              Attr* out, Timeouts* t);
  int Unlink(uint64_t parent, const std::string& name);
  int Rmdir(uint64_t parent, const std::string& name);
  int Rename(uint64_t parent, const std::string& name, uint64_t new_parent, const std::string& new_name,
             uint32_t flags);
  int Link(uint64_t ino, uint64_t new_parent, const std::string& new_name, Attr* out, Timeouts* t);

  int Open(const Caller& who, uint64_t ino, const OpenRequest& req, OpenReply* out);
  int Create(const Caller& who, uint64_t parent, const std::string& name, uint32_t mode,
             const OpenRequest& req, Attr* attr, Timeouts* t, OpenReply* out);
  // Returns the bytes read into out.
  // interrupted tells whether the caller gave up (a reader of .accesslog
  // waits for new lines until then).
  int Read(uint64_t fh, uint64_t off, size_t size, ReadReply* out,
           const std::function<bool()>& interrupted = nullptr);
  // Returns the bytes written.
  int64_t Write(const Caller& who, uint64_t fh, uint64_t off, const char* data, size_t size);
  int Flush(uint64_t fh);
  int Fsync(uint64_t fh, bool datasync);
  int Release(uint64_t fh);
  int Fallocate(uint64_t fh, uint64_t off, uint64_t len, bool keep_size);

  int OpenDir(uint64_t ino, uint64_t* fh, bool* cache_entries);
  // Entries from index off on; plus asks for attributes. The listing is
  // taken when off is 0 and served from the handle afterwards.
  int ReadDir(uint64_t fh, uint64_t off, bool plus,
              const std::function<bool(const DirEntry&, uint64_t next_off, const Timeouts&)>& emit);
  int ReleaseDir(uint64_t fh);
  int StatFs(StatFsReply* out);
  // Makes every metadata change so far durable.
  int SyncMeta();

  // Access log: ops record a line while someone reads .accesslog.
  bool AccessLogWanted() const { return accesslog_readers_.load(std::memory_order_relaxed) > 0; }
  void LogAccess(std::string line);

  Metrics* metrics() { return m_; }

 private:
  struct DirtyBlock {
    uint64_t id = 0;  // the block version it becomes
    int fd = -1;
    std::string path;
    uint64_t len = 0;        // bytes of the block that hold data
    uint64_t seq_end = 0;    // end of the contiguous run written from offset 0
    bool sequential = true;  // every write so far continued that run
    int64_t first_write_ns = 0;
    int64_t last_write_ns = 0;
  };

  struct FileState {
    explicit FileState(uint64_t i) : ino(i) {}
    const uint64_t ino;
    std::shared_mutex mu;
    bool loaded = false;                   // GUARDED_BY(mu)
    uint64_t size = 0;                     // GUARDED_BY(mu): authoritative while loaded
    uint64_t persisted_size = 0;           // GUARDED_BY(mu)
    int64_t mtime_ns = 0;                  // GUARDED_BY(mu)
    bool times_dirty = false;              // GUARDED_BY(mu)
    std::map<uint64_t, BlockRef> blocks;   // GUARDED_BY(mu): committed versions
    std::map<uint64_t, DirtyBlock> dirty;  // GUARDED_BY(mu)
    std::vector<uint64_t> unsynced;        // GUARDED_BY(mu): staged without fsync
    std::vector<uint64_t> unuploaded;      // GUARDED_BY(mu): committed, upload not awaited
    int pending_error = 0;                 // GUARDED_BY(mu): a background commit failed
    uint64_t last_read_idx = UINT64_MAX;   // GUARDED_BY(mu) (a hint, races are harmless)
    std::atomic<int> dirty_count{0};
    std::atomic<bool> orphaned{false};  // no names left; purge at the last close
    int opens = 0;                      // GUARDED_BY(Vfs::files_mu_)
    int pins = 0;                       // GUARDED_BY(Vfs::files_mu_): users that keep it in files_
    int64_t released_ns = 0;            // GUARDED_BY(Vfs::files_mu_)
  };

  enum class HandleKind { kFile, kStats, kConfig, kControl, kAccessLog };
  struct Handle {
    HandleKind kind = HandleKind::kFile;
    uint64_t ino = 0;
    std::shared_ptr<FileState> state;
    std::mutex mu;         // virtual files
    std::string content;   // GUARDED_BY(mu)
    uint64_t log_pos = 0;  // GUARDED_BY(mu): access-log lines consumed
    Caller who;
    bool write = false;
  };
  struct DirHandle {
    uint64_t ino = 0;
    uint64_t parent = 0;
    std::mutex mu;
    bool loaded = false;
    bool plus = false;
    std::vector<DirEntry> entries;
  };

  Timeouts TimeoutsFor(uint64_t ino, uint32_t mode) const;
  bool InTrash(uint64_t ino) const;
  int VirtualAttr(uint64_t ino, Attr* out) const;
  static bool IsInternalName(const std::string& name);

  // Pins (and with open, opens) the state of ino; PutState unpins.
  std::shared_ptr<FileState> GetState(uint64_t ino, bool open);
  void PutState(const std::shared_ptr<FileState>& st);
  void DropState(uint64_t ino);
  bool IsOpen(uint64_t ino);
  std::function<bool(uint64_t)> OpenCheck();
  void MarkOrphan(uint64_t ino);
  // Shows the in-memory length and times of a file being written.
  void Overlay(Attr* a);
  void ExpireStates();
  void WaitInvalidations();
  // REQUIRES: st->mu held exclusively.
  int LoadLocked(FileState* st);
  int GetDirtyLocked(FileState* st, uint64_t idx, DirtyBlock** out);
  int CommitLocked(FileState* st, const std::vector<uint64_t>* which, bool durable);
  int TruncateLocked(FileState* st, uint64_t size);
  void DiscardDirtyLocked(FileState* st);
  int FlushState(FileState* st, bool durable);

  bool Reserve(int64_t bytes);
  void Unreserve(int64_t bytes) { used_.fetch_sub(bytes); }
  void ApplyRemove(const RemoveResult& r);

  std::string ConfigText() const;
  std::string Control(const Caller& who, const std::string& request);
  int ReadAccessLog(Handle* h, size_t size, std::string* out, const std::function<bool()>& interrupted);

  void Background();
  void CommitIdle();
  void DeleteReleased();
  void ExpireTrash();
  void RefreshSettings();
  void QueueInvalidate(uint64_t parent, const std::string& name, uint64_t inode);
  void Notifier();

  VfsConfig cfg_;
  MetaStore* meta_;
  BlockStore* blocks_;
  Metrics* m_;
  const int64_t start_ns_;
  const uint32_t owner_uid_;

  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> inodes_{0};
  std::atomic<int64_t> capacity_{0};
  std::atomic<int64_t> trash_days_{1};

  std::mutex files_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<FileState>> files_;  // GUARDED_BY(files_mu_)
  std::unordered_set<uint64_t> batches_;  // GUARDED_BY(files_mu_): trash batch folders seen
  std::mutex settings_mu_;                // guards cfg_.format after start

  std::mutex stage_mu_;
  std::condition_variable stage_cv_;
  int stage_writers_ = 0;  // GUARDED_BY(stage_mu_)

  std::mutex log_mu_;
  std::condition_variable log_cv_;
  std::deque<std::string> log_lines_;  // GUARDED_BY(log_mu_)
  uint64_t log_first_ = 0;             // GUARDED_BY(log_mu_): sequence of log_lines_.front()
  std::atomic<int> accesslog_readers_{0};

  std::function<void(uint64_t, const std::string&)> inval_entry_;
  std::function<void(uint64_t)> inval_inode_;
  std::mutex notify_mu_;
  std::condition_variable notify_cv_;
  struct Invalidation {
    uint64_t parent;
    std::string name;
    uint64_t inode;
  };
  std::deque<Invalidation> notify_q_;  // GUARDED_BY(notify_mu_)
  uint64_t notify_done_ = 0, notify_queued_ = 0;

  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  bool stopping_ = false;  // GUARDED_BY(bg_mu_)
  std::thread bg_thread_;
  std::thread notify_thread_;
};

}  // namespace varnok::fs
