// The metadata store: one SQLite database (WAL mode) holding the volume's
// settings, its inodes, folder entries, symlink targets and the map from file
// blocks to objects. Every file-system operation is one transaction.
//
// File-system operations return 0 or a negative errno; volume-level
// operations return Error. All methods are thread-safe (one connection under
// one mutex; SQLite's own locking keeps other processes, such as `gc` or
// `config`, consistent with a running mount).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "fs/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace varnok::fs {

// The path of the SQLite file named by a metadata URL: "sqlite3://" (or
// "sqlite://") followed by an absolute path. Errors name the problem.
Result<std::string> SqlitePathFromMetaURL(const std::string& url);

// Checks a volume name: 1 to 63 of A-Z a-z 0-9 '-' '_' '.', not "." or "..".
Error CheckVolumeName(const std::string& name);

// The volume's settings, stored in the database as one JSON document.
struct VolumeFormat {
  std::string name;
  std::string uuid;
  std::string storage = "storj";
  std::string bucket;
  std::string access_key;  // the access grant; never printed in clear
  uint64_t block_size_kib = kBlockSize / 1024;
  uint64_t capacity = 0;   // bytes; 0: no limit
  int64_t trash_days = 1;  // 0: deletes are immediate
  int64_t meta_version = 1;

  // Member names follow the settings shown by `status` ("Name", "Bucket"...).
  // With mask, a set access grant shows as "********".
  nlohmann::ordered_json ToJson(bool mask) const;
  static Result<VolumeFormat> FromJson(const nlohmann::json& j);
};

struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  uint32_t mode = 0;  // type bits only unless the listing asked for attributes
  Attr attr;          // filled by ReadDir with attrs
};

struct BlockRef {
  uint64_t id = 0;
  uint64_t len = 0;  // bytes of the object that belong to the file
};

struct BlockWrite {
  uint64_t idx = 0;
  uint64_t id = 0;
  uint64_t len = 0;
};

// What a removal did to the inode that lost a name.
struct RemoveResult {
  uint64_t ino = 0;
  bool moved_to_trash = false;
  bool purged = false;    // the inode is gone for good
  bool orphaned = false;  // no names left but kept for open handles
  uint64_t trash_parent = 0;
  std::string trash_name;
  int64_t space_delta = 0;  // change of the used-space counter
  int64_t inode_delta = 0;
};

struct SetAttrRequest {
  bool set_mode = false, set_uid = false, set_gid = false, set_atime = false, set_mtime = false;
  uint32_t mode = 0, uid = 0, gid = 0;
  int64_t atime_ns = 0, mtime_ns = 0;
};

struct Usage {
  int64_t used_space = 0;
  int64_t inodes = 0;
};

class MetaStore {
 public:
  // Opens the database at path. Without create a missing file fails with
  // "metadata file %s does not exist". The connection is set to WAL,
  // synchronous=NORMAL; a new file gets mode 0600.
  static Result<std::unique_ptr<MetaStore>> Open(const std::string& path, bool create);
  ~MetaStore();
  MetaStore(const MetaStore&) = delete;
  MetaStore& operator=(const MetaStore&) = delete;

  const std::string& path() const { return path_; }

  // ---- Volume ----
  // True when the database holds a volume.
  bool Formatted();
  // True when the database holds no table at all.
  bool Empty();
  // Creates the schema, the root and the trash folder, and stores f.
  // REQUIRES: Empty().
  Error Init(const VolumeFormat& f);
  Result<VolumeFormat> LoadFormat();
  Error SaveFormat(const VolumeFormat& f);
  // Moves the WAL into the main file (truncating the WAL when asked).
  Error Checkpoint(bool truncate);
  // Frees unused pages; with full, rebuilds the whole file (needs no other
  // connection to be writing).
  Error Compact(bool full);
  Usage LoadUsage();
  // A running mount: operations no longer checkpoint the WAL themselves;
  // the caller runs BackgroundCheckpoint now and then (on its own thread,
  // through a second connection, so operations never wait for it).
  Error UseBackgroundCheckpoints();
  void BackgroundCheckpoint();

  // ---- Sessions: one row per running mount ----
  Result<int64_t> AddSession(int pid, const std::string& host, const std::string& mount_point,
                             const std::string& cache_dir);
  void RemoveSession(int64_t sid);
  void ClearSessions();
  nlohmann::ordered_json Sessions();
  // Cache folders of earlier mounts (their stage may hold blocks).
  std::vector<std::string> KnownCacheDirs();
  void SetKnownCacheDirs(const std::vector<std::string>& dirs);

  // ---- Namespace (0 or -errno) ----
  int Lookup(uint64_t parent, std::string_view name, Attr* out);
  int GetAttr(uint64_t ino, Attr* out);
  // Creates a file, folder, symlink (target non-empty) or special file.
  int Create(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode, uint64_t rdev,
             std::string_view symlink_target, Attr* out);
  int Readlink(uint64_t ino, std::string* out);
  // Removes the name (dir selects rmdir semantics). Outside the trash a last
  // name moves into the trash batch of this hour (when trash is on); inside
  // the trash, and for names with other links left, the name goes for good.
  // is_open tells whether the inode has open handles.
  int Remove(uint64_t parent, std::string_view name, bool dir, bool use_trash,
             const std::function<bool(uint64_t)>& is_open, RemoveResult* res);
  // flags: kRenameNoReplace, kRenameExchange.
  int Rename(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
             uint32_t flags, bool use_trash, const std::function<bool(uint64_t)>& is_open,
             uint64_t* moved_ino, RemoveResult* replaced);
  int Link(uint64_t ino, uint64_t new_parent, std::string_view new_name, Attr* out);
  int SetAttr(uint64_t ino, const SetAttrRequest& req, Attr* out);
  // Sets the length; blocks past it are released and a block cut in the
  // middle keeps only its first bytes.
  int Truncate(uint64_t ino, uint64_t size, int64_t mtime_ns, int64_t* space_delta, Attr* out);
  int ReadDir(uint64_t ino, bool with_attrs, std::vector<DirEntry>* out);
  // Paths ("/a/b") of every name of ino.
  int Paths(uint64_t ino, std::vector<std::string>* out);
  // Walks a "/"-separated path from the root.
  int Resolve(std::string_view path, uint64_t* parent, std::string* name, uint64_t* ino);
  // Whether ino lies inside the trash (the trash folder, a batch or an entry).
  bool InTrash(uint64_t ino);

  // Removes the tree at (parent, name) for good. Inodes with open handles
  // stay as orphans. *removed collects (parent, name) of the removed top.
  int RemoveTree(uint64_t parent, std::string_view name, const std::function<bool(uint64_t)>& is_open,
                 int64_t* space_delta, int64_t* inode_delta, uint64_t* count);
  // Removes trash batches whose hour lies before cutoff_ns; returns their names.
  int ExpireTrash(int64_t cutoff_ns, const std::function<bool(uint64_t)>& is_open,
                  std::vector<std::string>* removed, int64_t* space_delta, int64_t* inode_delta);
  // Frees an inode without names (after its last handle closed).
  int PurgeInode(uint64_t ino, int64_t* space_delta, int64_t* inode_delta);
  // Frees every inode without names (left by a crash).
  int PurgeOrphans(int64_t* space_delta, int64_t* inode_delta);

  // ---- File data ----
  int LoadBlocks(uint64_t ino, std::map<uint64_t, BlockRef>* out);
  // Records new block versions and the file's length and times in one
  // transaction; replaced blocks go to the deletion queue. With durable the
  // commit is synced to disk before returning.
  int CommitBlocks(uint64_t ino, const std::vector<BlockWrite>& blocks, uint64_t size, int64_t mtime_ns,
                   bool set_mtime, bool durable, int64_t* space_delta);
  // Makes every committed transaction durable.
  int Sync();
  // Reserves n new block ids; returns the first.
  Result<uint64_t> AllocBlockIds(uint64_t n);

  // ---- Object deletion queue ----
  int PendingDeletes(size_t limit, std::vector<BlockRef>* out);
  int DoneDeletes(const std::vector<uint64_t>& ids);
  // Every block id the volume references.
  int ReferencedIds(std::unordered_set<uint64_t>* out);
  bool IsReferenced(uint64_t id);

  // ---- Dump and load (meta_dump.cc) ----
  // Writes the whole volume as gzip-compressed JSON; the grant only with
  // keep_secret.
  Error Dump(const std::string& file, bool keep_secret);
  // Restores a dump into this (empty) database.
  Error Load(const std::string& file);

  // Number of transactions so far (for the statistics).
  uint64_t transactions() const { return txns_.load(std::memory_order_relaxed); }

  static constexpr uint32_t kRenameNoReplace = 1;
  static constexpr uint32_t kRenameExchange = 2;

 private:
  class Stmt;
  class Txn;
  friend class Stmt;
  friend class Txn;

  MetaStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  static const char* SchemaSql();

  sqlite3_stmt* Prepare(const char* sql);  // REQUIRES: mu_ held
  int Exec(const char* sql);               // REQUIRES: mu_ held
  Error ExecError(const char* sql);        // REQUIRES: mu_ held
  std::string LastError();

  // REQUIRES: mu_ held, inside a transaction.
  int GetAttrLocked(uint64_t ino, Attr* out);
  int LookupLocked(uint64_t parent, std::string_view name, uint64_t* ino, uint32_t* mode);
  int AllocInodeLocked(uint64_t* ino);
  int EnsureInodesLocked();
  int AddCounterLocked(const char* name, int64_t delta);
  int TouchDirLocked(uint64_t dir, int64_t now, int nlink_delta);
  int TrashBatchLocked(int64_t now, uint64_t* batch, bool* created);
  // Takes a name off an inode; handles trash, orphans and purges.
  int DropNameLocked(uint64_t parent, std::string_view name, uint64_t ino, uint32_t mode, bool use_trash,
                     const std::function<bool(uint64_t)>& is_open, int64_t now, RemoveResult* res);
  int PurgeLocked(uint64_t ino, int64_t* space_delta, int64_t* inode_delta);
  int RemoveTreeLocked(uint64_t parent, std::string_view name, const std::function<bool(uint64_t)>& is_open,
                       int64_t now, int64_t* space_delta, int64_t* inode_delta, uint64_t* count);
  bool InTrashLocked(uint64_t ino);
  bool InTrashAttrLocked(const Attr& a);
  void LoadBatchesLocked();
  bool IsAncestorLocked(uint64_t maybe_ancestor, uint64_t dir);

  std::mutex mu_;
  sqlite3* db_;  // GUARDED_BY(mu_)
  std::string path_;
  std::unordered_map<const char*, sqlite3_stmt*> stmts_;  // GUARDED_BY(mu_)
  uint64_t next_inode_ = 0, inode_limit_ = 0;             // GUARDED_BY(mu_)
  uint64_t next_block_ = 0, block_limit_ = 0;             // GUARDED_BY(mu_)
  std::unordered_set<uint64_t> batches_;                  // GUARDED_BY(mu_): trash batch folders
  bool batches_loaded_ = false;                           // GUARDED_BY(mu_)
  std::atomic<uint64_t> txns_{0};
  std::mutex ckpt_mu_;
  sqlite3* ckpt_db_ = nullptr;  // GUARDED_BY(ckpt_mu_)
};

// "2024-05-01-13": the trash batch of the hour holding t (UTC).
std::string TrashBatchName(int64_t t_ns);
// The start of a batch's hour, or -1 when name is not a batch name.
int64_t ParseTrashBatchName(std::string_view name);
// "<parent>-<ino>-<name>", cut to 255 bytes.
std::string TrashEntryName(uint64_t parent, uint64_t ino, std::string_view name);

}  // namespace varnok::fs
