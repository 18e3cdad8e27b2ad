/*
 * Keeps the file system's metadata in one SQLite database. Node rows hold each inode's attributes
 * and a single recorded parent, and edge rows map a (folder, name) pair to an inode. Block rows
 * map a file's block index to a stored object id and length, and delblock queues objects that are
 * no longer referenced. Every public method takes mu_ and uses the single connection db_; the
 * Locked helpers expect mu_ held and are combined inside a Txn, so an operation commits or fails
 * as a whole. Removed names can move into hourly batch folders under the trash, which ExpireTrash
 * later deletes through RemoveTree in bounded transactions.
 */
#include "fs/meta.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>

#include "fs/log.h"
#include "fs/meta_sql.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

// edge is keyed by (parent, name) with no rowid, so a name lookup is a primary-key search and a
// duplicate name fails its insert. Names and symlink targets are BLOBs, compared bytewise. The
// partial index covers only rows with nlink 0, the rows PurgeOrphans looks for. session uses
// AUTOINCREMENT, so a sid is never reused.
constexpr const char* kSchema = R"sql(
CREATE TABLE setting(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE counter(name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE node(ino INTEGER PRIMARY KEY, mode INTEGER NOT NULL, uid INTEGER NOT NULL,
  gid INTEGER NOT NULL, rdev INTEGER NOT NULL DEFAULT 0, nlink INTEGER NOT NULL,
  length INTEGER NOT NULL DEFAULT 0, atime INTEGER NOT NULL, mtime INTEGER NOT NULL,
  ctime INTEGER NOT NULL, parent INTEGER NOT NULL DEFAULT 0);
CREATE INDEX node_orphan ON node(nlink) WHERE nlink = 0;
CREATE TABLE edge(parent INTEGER NOT NULL, name BLOB NOT NULL, ino INTEGER NOT NULL,
  mode INTEGER NOT NULL, PRIMARY KEY(parent, name)) WITHOUT ROWID;
CREATE TABLE symlink(ino INTEGER PRIMARY KEY, target BLOB NOT NULL);
CREATE TABLE block(ino INTEGER NOT NULL, idx INTEGER NOT NULL, id INTEGER NOT NULL,
  len INTEGER NOT NULL, PRIMARY KEY(ino, idx)) WITHOUT ROWID;
CREATE TABLE delblock(id INTEGER PRIMARY KEY, len INTEGER NOT NULL, since INTEGER NOT NULL);
CREATE TABLE session(sid INTEGER PRIMARY KEY AUTOINCREMENT, pid INTEGER NOT NULL, host TEXT NOT NULL,
  mountpoint TEXT NOT NULL, cachedir TEXT NOT NULL, started INTEGER NOT NULL);
)sql";

// Inode numbers are reserved 256 per transaction and block ids at least 1024 at a time. kMaxDepth
// bounds every walk up a parent chain, so a damaged chain cannot loop forever.
constexpr uint64_t kInodeBatch = 256;
constexpr uint64_t kBlockBatch = 1024;
constexpr int kMaxDepth = 4096;

// Accepts ASCII letters, digits, '-', '_' and '.' only.
bool ValidNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

Result<std::string> SqlitePathFromMetaURL(const std::string& url) {
  std::string rest;
  for (const char* scheme : {"sqlite3://", "sqlite://"}) {
    std::string_view s(scheme);
    if (url.compare(0, s.size(), s) == 0) {
      rest = url.substr(s.size());
      break;
    }
  }
  if (rest.empty()) {
    return Error::Format("unsupported metadata URL \"{}\": expected sqlite3:// followed by an absolute path",
                         url);
  }
  size_t q = rest.find('?');
  if (q != std::string::npos) rest.resize(q);
  if (rest.empty() || rest[0] != '/') {
    return Error::Format("metadata URL \"{}\" must name an absolute path (sqlite3:///path/to/file.db)", url);
  }
  while (rest.size() > 1 && rest[1] == '/') rest.erase(0, 1);
  if (rest.size() < 2 || rest.back() == '/') {
    return Error::Format("metadata URL \"{}\" does not name a file", url);
  }
  return rest;
}

Error CheckVolumeName(const std::string& name) {
  // Rejects an empty name, a name over 63 bytes, . and .., and any character ValidNameChar
  // refuses, such as a space.
  bool ok = !name.empty() && name.size() <= 63 && name != "." && name != "..";
  for (char c : name) ok = ok && ValidNameChar(c);
  if (!ok) {
    return Error::Format("invalid volume name \"{}\": use 1 to 63 letters, digits, '-', '_' or '.'", name);
  }
  return Error();
}

nlohmann::ordered_json VolumeFormat::ToJson(bool mask) const {
  nlohmann::ordered_json j;
  j["Name"] = name;
  j["UUID"] = uuid;
  j["Storage"] = storage;
  j["Bucket"] = bucket;
  // Masking hides a key that is set behind asterisks but leaves an empty key empty, so the output
  // still shows whether a key exists.
  j["AccessKey"] = mask ? (access_key.empty() ? "" : "********") : access_key;
  j["BlockSize"] = block_size_kib;
  j["Capacity"] = capacity;
  j["TrashDays"] = trash_days;
  j["MetaVersion"] = meta_version;
  return j;
}

Result<VolumeFormat> VolumeFormat::FromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Error::New("volume settings are not an object");
  VolumeFormat f;
  // Missing keys take defaults. A key of the wrong type throws, and the exception becomes an error
  // instead of escaping.
  try {
    f.name = j.value("Name", "");
    f.uuid = j.value("UUID", "");
    f.storage = j.value("Storage", "storj");
    f.bucket = j.value("Bucket", "");
    f.access_key = j.value("AccessKey", "");
    f.block_size_kib = j.value("BlockSize", kBlockSize / 1024);
    f.capacity = j.value("Capacity", uint64_t{0});
    f.trash_days = j.value("TrashDays", int64_t{1});
    f.meta_version = j.value("MetaVersion", int64_t{1});
  } catch (const nlohmann::json::exception& e) {
    return Error::Format("volume settings: {}", e.what());
  }
  if (f.name.empty()) return Error::New("volume settings have no name");
  // A volume whose stored block size differs from kBlockSize is refused rather than read with the
  // wrong size.
  if (f.block_size_kib != kBlockSize / 1024) {
    return Error::Format("volume block size {} KiB is not supported", f.block_size_kib);
  }
  return f;
}

// Returns the first nonzero errno code from the enclosing function. Inside a Txn scope this leaves
// the transaction uncommitted.
#define META_TRY(expr)          \
  do {                          \
    int rc__ = (expr);          \
    if (rc__ != 0) return rc__; \
  } while (0)

const char* MetaStore::SchemaSql() { return kSchema; }

// ---- Opening ----

Result<std::unique_ptr<MetaStore>> MetaStore::Open(const std::string& path, bool create) {
  io::FileStat st;
  int rc = io::Stat(path, &st);
  // A missing file is created empty with mode 0600, parent folders first. EEXIST from the
  // exclusive create means another process made the file in between, and that is accepted. SQLite
  // is then opened without SQLITE_OPEN_CREATE, so it only opens this file.
  if (rc == -ENOENT) {
    if (!create) return Error::Format("metadata file {} does not exist", path);
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      int mk = io::MkdirAll(path.substr(0, slash));
      if (mk < 0) return Error::FromErrno("create metadata folder", -mk);
    }
    int fd = io::Open(path, io::OpenMode::kCreateExcl, 0600);
    if (fd < 0 && fd != -EEXIST) return Error::FromErrno("create metadata file " + path, -fd);
    if (fd >= 0) io::Close(fd);
  } else if (rc < 0) {
    return Error::FromErrno("metadata file " + path, -rc);
  } else if (st.is_dir) {
    return Error::Format("metadata file {} is a folder", path);
  }
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own connection lock; mu_ serializes every use of db_ instead.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Error::Format("open metadata {}: {}", path, msg);
  }
  std::unique_ptr<MetaStore> m(new MetaStore(db, path));
  std::lock_guard<std::mutex> l(m->mu_);
  // Waits up to 30 seconds for locks held by other connections, such as the checkpoint connection
  // or another process, before failing as busy.
  sqlite3_busy_timeout(db, 30000);
  // auto_vacuum only takes effect on a database without tables, which is
  // exactly when it matters: a new volume.
  for (const char* p :
       {"PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
        "PRAGMA cache_size=-65536", "PRAGMA temp_store=MEMORY", "PRAGMA foreign_keys=OFF"}) {
    if (Error e = m->ExecError(p)) return Error::Wrap("open metadata " + path, e);
  }
  return m;
}

// Turns off SQLite's checkpoint after each commit and leaves checkpoints to BackgroundCheckpoint.
// The WAL file is held to 64 MiB when a checkpoint resets it. Without regular BackgroundCheckpoint
// calls, the WAL keeps growing.
Error MetaStore::UseBackgroundCheckpoints() {
  std::lock_guard<std::mutex> l(mu_);
  if (Error e = ExecError("PRAGMA wal_autocheckpoint=0")) return e;
  return ExecError("PRAGMA journal_size_limit=67108864");
}

void MetaStore::BackgroundCheckpoint() {
  std::lock_guard<std::mutex> l(ckpt_mu_);
  // Runs on a second connection guarded by ckpt_mu_ rather than mu_, so checkpointing does not
  // hold up metadata operations. The connection opens on first use; if that fails, it is dropped
  // and the next call tries again. A zero busy timeout and PASSIVE mode copy what they can and
  // return at once, so SQLITE_BUSY is expected and not logged.
  if (ckpt_db_ == nullptr) {
    if (sqlite3_open_v2(path_.c_str(), &ckpt_db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(ckpt_db_);
      ckpt_db_ = nullptr;
      return;
    }
    sqlite3_busy_timeout(ckpt_db_, 0);
  }
  int log = 0, done = 0;
  int rc = sqlite3_wal_checkpoint_v2(ckpt_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) LogWarn("metadata checkpoint: {}", sqlite3_errmsg(ckpt_db_));
}

MetaStore::~MetaStore() {
  {
    // The checkpoint connection closes first. Cached statements are finalized before db_ closes,
    // because SQLite will not close a connection that still has prepared statements.
    std::lock_guard<std::mutex> l(ckpt_mu_);
    if (ckpt_db_ != nullptr) sqlite3_close(ckpt_db_);
    ckpt_db_ = nullptr;
  }
  std::lock_guard<std::mutex> l(mu_);
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  sqlite3_close(db_);
}

sqlite3_stmt* MetaStore::Prepare(const char* sql) {
  // Returns the cached statement for this SQL or prepares and caches it; callers hold mu_. A
  // failed prepare is logged and not cached, so the caller gets null and the next call tries
  // again.
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return it->second;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    LogError("metadata: prepare \"{}\": {}", sql, sqlite3_errmsg(db_));
    return nullptr;
  }
  stmts_[sql] = s;
  return s;
}

int MetaStore::Exec(const char* sql) {
  char* err = nullptr;
  // Exec logs the failure and maps the SQLite code to a negative errno for the int-returning
  // paths, while ExecError keeps the message in an Error for setup paths.
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    LogError("metadata: {}: {}", sql, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return Stmt::ErrnoOf(rc);
  }
  return 0;
}

Error MetaStore::ExecError(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Error::New(msg);
  }
  return Error();
}

std::string MetaStore::LastError() { return sqlite3_errmsg(db_); }

// ---- Volume ----

bool MetaStore::Empty() {
  std::lock_guard<std::mutex> l(mu_);
  // True only when the database has no tables at all, the state Init expects.
  Stmt q(this, "SELECT count(*) FROM sqlite_master WHERE type='table'");
  return q.Step() == SQLITE_ROW && q.Int(0) == 0;
}

bool MetaStore::Formatted() {
  std::lock_guard<std::mutex> l(mu_);
  // The table is checked first, so an unformatted database answers false instead of failing the
  // query on a missing table.
  Stmt t(this, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='setting'");
  if (t.Step() != SQLITE_ROW || t.Int(0) == 0) return false;
  Stmt q(this, "SELECT 1 FROM setting WHERE name='format'");
  return q.Step() == SQLITE_ROW;
}

Error MetaStore::Init(const VolumeFormat& f) {
  std::lock_guard<std::mutex> l(mu_);
  // BEGIN IMMEDIATE takes the write lock up front. The schema, settings, counters and both folders
  // then commit together, and any failure rolls all of it back.
  if (Error e = ExecError("BEGIN IMMEDIATE")) return Error::Wrap("init metadata", e);
  auto fail = [&](const Error& e) {
    (void)ExecError("ROLLBACK");
    return Error::Wrap("init metadata", e);
  };
  if (Error e = ExecError(kSchema)) return fail(e);
  int64_t now = NowNs();
  {
    Stmt s(this, "INSERT INTO setting(name, value) VALUES('format', ?)");
    std::string v = EncodeJson(f.ToJson(false));
    s.T(1, v);
    if (s.Run() != 0) return fail(Error::New(LastError()));
  }
  // Inode numbers handed out start at 16. totalInodes starts at 2 for the root and trash folders
  // inserted next.
  const char* counters =
      "INSERT INTO counter(name, value) VALUES('nextInode', 16), ('nextBlock', 1), ('usedSpace', 8192),"
      " ('totalInodes', 2), ('syncs', 0)";
  if (Error e = ExecError(counters)) return fail(e);
  for (uint64_t ino : {kRootIno, kTrashIno}) {
    Stmt s(this,
           "INSERT INTO node(ino, mode, uid, gid, rdev, nlink, length, atime, mtime, ctime, parent)"
           " VALUES(?, ?, ?, ?, 0, 2, 0, ?, ?, ?, 1)");
    // The root folder is 0755, and the trash folder is world-writable with the sticky bit. Both
    // get link count 2 and parent 1. Neither gets an edge row, which is why Resolve maps the trash
    // name itself.
    uint32_t mode = ino == kRootIno ? (kIfDir | 0755) : (kIfDir | 01777);
    s.U(1, ino).I(2, mode).I(3, io::Geteuid()).I(4, io::Getegid());
    s.I(5, now).I(6, now).I(7, now);
    if (s.Run() != 0) return fail(Error::New(LastError()));
  }
  if (Error e = ExecError("COMMIT")) return fail(e);
  return Error();
}

Result<VolumeFormat> MetaStore::LoadFormat() {
  std::string raw;
  {
    std::lock_guard<std::mutex> l(mu_);
    Stmt t(this, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='setting'");
    // Tells an unformatted database (no table or no row) apart from a read failure.
    if (t.Step() != SQLITE_ROW) return Error::Format("read metadata: {}", LastError());
    if (t.Int(0) == 0) return Error::New("database is not formatted");
    Stmt q(this, "SELECT value FROM setting WHERE name='format'");
    int rc = q.Step();
    if (rc == SQLITE_DONE) return Error::New("database is not formatted");
    if (rc != SQLITE_ROW) return Error::Format("read metadata: {}", LastError());
    raw = q.Str(0);
  }
  // Parsed after mu_ is released. Damaged JSON yields a discarded value rather than an exception.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Error::New("volume settings are damaged");
  return VolumeFormat::FromJson(j);
}

Error MetaStore::SaveFormat(const VolumeFormat& f) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces the whole settings record, with the access key stored unmasked.
  Stmt s(this, "INSERT OR REPLACE INTO setting(name, value) VALUES('format', ?)");
  std::string v = EncodeJson(f.ToJson(false));
  s.T(1, v);
  if (s.Run() != 0) return Error::Format("save volume settings: {}", LastError());
  txns_.fetch_add(1, std::memory_order_relaxed);
  return Error();
}

Error MetaStore::Checkpoint(bool truncate) {
  std::lock_guard<std::mutex> l(mu_);
  // TRUNCATE also empties the WAL file. SQLITE_BUSY, returned when readers block a full
  // checkpoint, is not treated as a failure.
  int rc = sqlite3_wal_checkpoint_v2(
      db_, nullptr, truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return Error::Format("checkpoint metadata: {}", LastError());
  return Error();
}

Error MetaStore::Compact(bool full) {
  std::lock_guard<std::mutex> l(mu_);
  // incremental_vacuum returns free pages only if the database was created with incremental
  // auto-vacuum. full adds a VACUUM that rebuilds the file, and a truncating checkpoint then
  // shrinks the WAL.
  if (Error e = ExecError("PRAGMA incremental_vacuum")) return Error::Wrap("compact metadata", e);
  if (full) {
    if (Error e = ExecError("VACUUM")) return Error::Wrap("vacuum metadata", e);
  }
  if (Error e = ExecError("PRAGMA optimize")) return Error::Wrap("optimize metadata", e);
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return Error::Format("checkpoint metadata: {}", LastError());
  return Error();
}

Usage MetaStore::LoadUsage() {
  std::lock_guard<std::mutex> l(mu_);
  Usage u;
  // Counters missing from the table leave the Usage fields at their defaults.
  Stmt q(this, "SELECT name, value FROM counter WHERE name IN ('usedSpace', 'totalInodes')");
  while (q.Step() == SQLITE_ROW) {
    std::string n = q.Str(0);
    if (n == "usedSpace") u.used_space = q.Int(1);
    if (n == "totalInodes") u.inodes = q.Int(1);
  }
  return u;
}

// ---- Sessions ----

Result<int64_t> MetaStore::AddSession(int pid, const std::string& host, const std::string& mount_point,
                                      const std::string& cache_dir) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(this, "INSERT INTO session(pid, host, mountpoint, cachedir, started) VALUES(?, ?, ?, ?, ?)");
  // started is stored in whole seconds. The returned rowid is the sid, because sid is the table's
  // integer primary key.
  s.I(1, pid).T(2, host).T(3, mount_point).T(4, cache_dir).I(5, NowNs() / 1000000000);
  if (s.Run() != 0) return Error::Format("register session: {}", LastError());
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

void MetaStore::RemoveSession(int64_t sid) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(this, "DELETE FROM session WHERE sid=?");
  s.I(1, sid);
  (void)s.Run();
}

void MetaStore::ClearSessions() {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(this, "DELETE FROM session");
  (void)s.Run();
}

nlohmann::ordered_json MetaStore::Sessions() {
  std::lock_guard<std::mutex> l(mu_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  Stmt q(this, "SELECT sid, pid, host, mountpoint, cachedir, started FROM session ORDER BY sid");
  while (q.Step() == SQLITE_ROW) {
    nlohmann::ordered_json s;
    s["Sid"] = q.Int(0);
    s["ProcessID"] = q.Int(1);
    s["HostName"] = q.Str(2);
    s["MountPoint"] = q.Str(3);
    s["CacheDir"] = q.Str(4);
    s["Started"] = q.Int(5);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> MetaStore::KnownCacheDirs() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  Stmt q(this, "SELECT value FROM setting WHERE name='cache_dirs'");
  if (q.Step() != SQLITE_ROW) return out;
  // The list is kept as a JSON array in the setting table. A missing row or a damaged value gives
  // an empty list, and non-string elements are skipped.
  auto j = nlohmann::json::parse(q.Str(0), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& d : j) {
    if (d.is_string()) out.push_back(d.get<std::string>());
  }
  return out;
}

void MetaStore::SetKnownCacheDirs(const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt s(this, "INSERT OR REPLACE INTO setting(name, value) VALUES('cache_dirs', ?)");
  // The whole list is replaced, and a failed write is ignored.
  std::string v = EncodeJson(nlohmann::json(dirs));
  s.T(1, v);
  (void)s.Run();
}

// ---- Helpers inside transactions ----

int MetaStore::GetAttrLocked(uint64_t ino, Attr* out) {
  // Returns -ENOENT for an inode with no row and -EIO for any other failure.
  Stmt q(this,
         "SELECT mode, uid, gid, rdev, nlink, length, atime, mtime, ctime, parent FROM node WHERE ino=?");
  q.U(1, ino);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return -ENOENT;
  if (rc != SQLITE_ROW) return -EIO;
  out->ino = ino;
  q.AttrColumns(0, out);
  return 0;
}

int MetaStore::LookupLocked(uint64_t parent, std::string_view name, uint64_t* ino, uint32_t* mode) {
  Stmt q(this, "SELECT ino, mode FROM edge WHERE parent=? AND name=?");
  q.U(1, parent).B(2, name);
  int rc = q.Step();
  if (rc == SQLITE_DONE) return -ENOENT;
  if (rc != SQLITE_ROW) return -EIO;
  *ino = q.UInt(0);
  // mode may be null when only the inode number is wanted.
  if (mode) *mode = static_cast<uint32_t>(q.Int(1));
  return 0;
}

// Inode numbers are reserved in batches in a transaction of their own, so a
// rolled-back operation never hands out a number twice.
int MetaStore::AllocInodeLocked(uint64_t* ino) {
  if (next_inode_ >= inode_limit_) return -EIO;  // EnsureInodes was not called
  *ino = next_inode_++;
  return 0;
}

int MetaStore::EnsureInodesLocked() {
  // Two numbers at most per operation: the new inode and a trash batch.
  if (next_inode_ + 2 <= inode_limit_) return 0;
  // The reservation commits in its own transaction, so callers run this before opening theirs, and
  // numbers reserved here stay used even if the caller rolls back. With next at 300 and the limit
  // at 301, a new batch starts at the counter's value and the rest of the old range is abandoned.
  Txn t(this);
  if (!t.ok()) return -EIO;
  uint64_t first = 0;
  {
    Stmt q(this, "SELECT value FROM counter WHERE name='nextInode'");
    if (q.Step() != SQLITE_ROW) return -EIO;
    first = q.UInt(0);
  }
  Stmt u(this, "UPDATE counter SET value=? WHERE name='nextInode'");
  u.U(1, first + kInodeBatch);
  META_TRY(u.Run());
  META_TRY(t.Commit());
  next_inode_ = first;
  inode_limit_ = first + kInodeBatch;
  return 0;
}

int MetaStore::AddCounterLocked(const char* name, int64_t delta) {
  // A zero change skips the statement.
  if (delta == 0) return 0;
  Stmt s(this, "UPDATE counter SET value=value+? WHERE name=?");
  s.I(1, delta).T(2, name);
  return s.Run();
}

int MetaStore::TouchDirLocked(uint64_t dir, int64_t now, int nlink_delta) {
  // nlink_delta is +1 or -1 when a subfolder is added or removed, for its .. link, and 0
  // otherwise.
  Stmt s(this, "UPDATE node SET mtime=?, ctime=?, nlink=nlink+? WHERE ino=?");
  s.I(1, now).I(2, now).I(3, nlink_delta).U(4, dir);
  return s.Run();
}

void MetaStore::LoadBatchesLocked() {
  // Loads the inode of every entry directly under the trash once. TrashBatchLocked adds later
  // batches to the set itself.
  if (batches_loaded_) return;
  Stmt q(this, "SELECT ino FROM edge WHERE parent=?");
  q.U(1, kTrashIno);
  while (q.Step() == SQLITE_ROW) batches_.insert(q.UInt(0));
  batches_loaded_ = true;
}

// Trash entries lie at most three levels down: .trash/batch/entry. Batch
// folders are remembered, so the answer needs at most the folder's own row.
bool MetaStore::InTrashAttrLocked(const Attr& a) {
  LoadBatchesLocked();
  // True for the trash itself, for its batch folders, and for anything whose recorded parent is
  // the trash or a batch.
  return a.ino == kTrashIno || a.parent == kTrashIno || batches_.count(a.ino) > 0 ||
         batches_.count(a.parent) > 0;
}

bool MetaStore::InTrashLocked(uint64_t ino) {
  // The root and inode 0 are never in the trash, and a missing inode counts as outside it.
  if (ino == kTrashIno) return true;
  if (ino == kRootIno || ino == 0) return false;
  LoadBatchesLocked();
  if (batches_.count(ino)) return true;
  Attr a;
  if (GetAttrLocked(ino, &a) != 0) return false;
  return InTrashAttrLocked(a);
}

bool MetaStore::IsAncestorLocked(uint64_t maybe_ancestor, uint64_t dir) {
  // Walks parent pointers up from dir, counting dir itself. It stops at the root, at a missing
  // row, at parent 0, or after kMaxDepth steps, and any stop other than a match answers false.
  uint64_t cur = dir;
  for (int i = 0; i < kMaxDepth && cur != 0; ++i) {
    if (cur == maybe_ancestor) return true;
    if (cur == kRootIno) return false;
    Attr a;
    if (GetAttrLocked(cur, &a) != 0) return false;
    cur = a.parent;
  }
  return false;
}

int MetaStore::TrashBatchLocked(int64_t now, uint64_t* batch, bool* created) {
  // One batch folder per UTC hour. An existing batch is reused; otherwise a folder is created with
  // the trash's permissions, linked under the trash, and counted. created tells the caller to add
  // the new folder to its deltas.
  std::string name = TrashBatchName(now);
  uint32_t mode = 0;
  *created = false;
  int rc = LookupLocked(kTrashIno, name, batch, &mode);
  if (rc != -ENOENT) return rc;
  *created = true;
  META_TRY(AllocInodeLocked(batch));
  Stmt s(this,
         "INSERT INTO node(ino, mode, uid, gid, rdev, nlink, length, atime, mtime, ctime, parent)"
         " VALUES(?, ?, ?, ?, 0, 2, 0, ?, ?, ?, ?)");
  s.U(1, *batch).I(2, kIfDir | 01777).I(3, io::Geteuid()).I(4, io::Getegid());
  s.I(5, now).I(6, now).I(7, now).U(8, kTrashIno);
  META_TRY(s.Run());
  Stmt e(this, "INSERT INTO edge(parent, name, ino, mode) VALUES(?, ?, ?, ?)");
  e.U(1, kTrashIno).B(2, name).U(3, *batch).I(4, kIfDir);
  META_TRY(e.Run());
  META_TRY(TouchDirLocked(kTrashIno, now, 1));
  META_TRY(AddCounterLocked("totalInodes", 1));
  META_TRY(AddCounterLocked("usedSpace", kDirSpace));
  LoadBatchesLocked();
  batches_.insert(*batch);  // kept even if the transaction fails: numbers are never reused
  return 0;
}

int MetaStore::PurgeLocked(uint64_t ino, int64_t* space_delta, int64_t* inode_delta) {
  // Deletes one inode row and what hangs off it, and adds the freed space and one fewer inode to
  // both the counters and the caller's running deltas. A regular file's objects are queued in
  // delblock before its block rows go; OR IGNORE keeps an id that is already queued from being
  // queued twice. A file frees its size rounded by Align4K, folders and symlinks free kDirSpace,
  // and other types free nothing.
  Attr a;
  META_TRY(GetAttrLocked(ino, &a));
  int64_t space = 0;
  if (IsReg(a.mode)) {
    Stmt d(this, "INSERT OR IGNORE INTO delblock(id, len, since) SELECT id, len, ? FROM block WHERE ino=?");
    d.I(1, NowNs()).U(2, ino);
    META_TRY(d.Run());
    Stmt b(this, "DELETE FROM block WHERE ino=?");
    b.U(1, ino);
    META_TRY(b.Run());
    space = -static_cast<int64_t>(Align4K(a.size));
  } else {
    space = IsDir(a.mode) || IsLnk(a.mode) ? -kDirSpace : 0;
    if (IsLnk(a.mode)) {
      Stmt s(this, "DELETE FROM symlink WHERE ino=?");
      s.U(1, ino);
      META_TRY(s.Run());
    }
  }
  Stmt n(this, "DELETE FROM node WHERE ino=?");
  n.U(1, ino);
  META_TRY(n.Run());
  META_TRY(AddCounterLocked("usedSpace", space));
  META_TRY(AddCounterLocked("totalInodes", -1));
  *space_delta += space;
  *inode_delta -= 1;
  return 0;
}

int MetaStore::DropNameLocked(uint64_t parent, std::string_view name, uint64_t ino, uint32_t mode,
                              bool use_trash, const std::function<bool(uint64_t)>& is_open, int64_t now,
                              RemoveResult* res) {
  Attr a;
  META_TRY(GetAttrLocked(ino, &a));
  res->ino = ino;
  bool dir = IsDir(mode);
  Stmt del(this, "DELETE FROM edge WHERE parent=? AND name=?");
  del.U(1, parent).B(2, name);
  META_TRY(del.Run());
  // A folder's name is always its last one; a file's name is its last when the link count is at
  // most 1.
  bool last_name = dir || a.nlink <= 1;
  // A last name moves into the current hour's batch unless it already sits in the trash, where a
  // second removal deletes it for real. The entry is named parent-ino-name, the node's parent
  // becomes the batch, and its link count stays as it was.
  if (use_trash && last_name && !InTrashLocked(parent)) {
    uint64_t batch = 0;
    bool created = false;
    META_TRY(TrashBatchLocked(now, &batch, &created));
    if (created) {
      res->space_delta += kDirSpace;
      res->inode_delta += 1;
    }
    std::string tname = TrashEntryName(parent, ino, name);
    // Two deletions of one inode within an hour can only come from a restore
    // by rename and a new delete; keep both versions apart.
    for (int n = 2;; ++n) {
      Stmt ins(this, "INSERT INTO edge(parent, name, ino, mode) VALUES(?, ?, ?, ?)");
      ins.U(1, batch).B(2, tname).U(3, ino).I(4, mode & kIfMt);
      int rc = ins.Run();
      if (rc == 0) break;
      // On a name clash n goes 2, 3 and so on up to 1000, giving name.2, name.3 and so on. Any
      // other error stops at once.
      if (rc != -EEXIST || n >= 1000) return rc;
      tname = TrashEntryName(parent, ino, fmt::format("{}.{}", name, n));
    }
    Stmt up(this, "UPDATE node SET parent=?, ctime=? WHERE ino=?");
    up.U(1, batch).I(2, now).U(3, ino);
    META_TRY(up.Run());
    META_TRY(TouchDirLocked(batch, now, dir ? 1 : 0));
    res->moved_to_trash = true;
    res->trash_parent = batch;
    res->trash_name = tname;
    return 0;
  }
  // Outside the trash, a folder (already checked empty by its callers) is deleted outright.
  if (dir) {
    META_TRY(PurgeLocked(ino, &res->space_delta, &res->inode_delta));
    res->purged = true;
    return 0;
  }
  // Other names remain, so only the link count drops.
  if (a.nlink > 1) {
    Stmt up(this, "UPDATE node SET nlink=nlink-1, ctime=? WHERE ino=?");
    up.I(1, now).U(2, ino);
    return up.Run();
  }
  // An open file loses its last name but keeps its data with nlink 0, until PurgeInode or
  // PurgeOrphans removes it.
  if (is_open && is_open(ino)) {
    Stmt up(this, "UPDATE node SET nlink=0, ctime=? WHERE ino=?");
    up.I(1, now).U(2, ino);
    META_TRY(up.Run());
    res->orphaned = true;
    return 0;
  }
  META_TRY(PurgeLocked(ino, &res->space_delta, &res->inode_delta));
  res->purged = true;
  return 0;
}

// ---- Namespace ----

int MetaStore::Lookup(uint64_t parent, std::string_view name, Attr* out) {
  std::lock_guard<std::mutex> l(mu_);
  // The name and the attributes come from one join, so a name with no node row also counts as
  // missing.
  Stmt q(this,
         "SELECT n.ino, n.mode, n.uid, n.gid, n.rdev, n.nlink, n.length, n.atime, n.mtime, n.ctime, n.parent"
         " FROM edge e JOIN node n ON n.ino = e.ino WHERE e.parent=? AND e.name=?");
  q.U(1, parent).B(2, name);
  int rc = q.Step();
  // The kernel looks up names only in folders it knows as folders.
  if (rc == SQLITE_DONE) return -ENOENT;
  if (rc != SQLITE_ROW) return -EIO;
  out->ino = q.UInt(0);
  q.AttrColumns(1, out);
  return 0;
}

int MetaStore::GetAttr(uint64_t ino, Attr* out) {
  std::lock_guard<std::mutex> l(mu_);
  return GetAttrLocked(ino, out);
}

int MetaStore::Create(const Caller& who, uint64_t parent, std::string_view name, uint32_t mode, uint64_t rdev,
                      std::string_view symlink_target, Attr* out) {
  std::lock_guard<std::mutex> l(mu_);
  // Inode numbers are reserved before the transaction opens. The parent is then checked to be a
  // live folder outside the trash before a number is taken. In a set-group-ID folder, the new node
  // takes the folder's group, and a new subfolder also inherits the set-group-ID bit.
  META_TRY(EnsureInodesLocked());
  int64_t now = NowNs();
  Txn t(this);
  if (!t.ok()) return -EIO;
  Attr p;
  META_TRY(GetAttrLocked(parent, &p));
  if (!IsDir(p.mode)) return -ENOTDIR;
  if (p.nlink == 0) return -ENOENT;  // a removed folder still open somewhere
  if (InTrashAttrLocked(p)) return -EPERM;
  uint64_t ino = 0;
  META_TRY(AllocInodeLocked(&ino));
  bool dir = IsDir(mode);
  uint32_t gid = who.gid;
  if (p.mode & kSetGid) {
    gid = p.gid;
    if (dir) mode |= kSetGid;
  }
  // A symlink's length is its target's byte count; every other new node starts empty.
  uint64_t length = IsLnk(mode) ? symlink_target.size() : 0;
  {
    // The name's primary key refuses a name that exists.
    Stmt e(this, "INSERT INTO edge(parent, name, ino, mode) VALUES(?, ?, ?, ?)");
    e.U(1, parent).B(2, name).U(3, ino).I(4, mode & kIfMt);
    META_TRY(e.Run());
  }
  Stmt s(this,
         "INSERT INTO node(ino, mode, uid, gid, rdev, nlink, length, atime, mtime, ctime, parent)"
         " VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // New folders start with link count 2, everything else with 1.
  s.U(1, ino).I(2, mode).I(3, who.uid).I(4, gid).U(5, rdev).I(6, dir ? 2 : 1).U(7, length);
  s.I(8, now).I(9, now).I(10, now).U(11, parent);
  META_TRY(s.Run());
  if (IsLnk(mode)) {
    Stmt sl(this, "INSERT INTO symlink(ino, target) VALUES(?, ?)");
    sl.U(1, ino).B(2, symlink_target);
    META_TRY(sl.Run());
  }
  META_TRY(TouchDirLocked(parent, now, dir ? 1 : 0));
  META_TRY(AddCounterLocked("totalInodes", 1));
  // Folders and symlinks are charged kDirSpace here; file space is charged as blocks are committed
  // or files truncated.
  if (dir || IsLnk(mode)) META_TRY(AddCounterLocked("usedSpace", kDirSpace));
  META_TRY(t.Commit());
  *out = Attr{ino, mode, who.uid, gid, dir ? 2u : 1u, rdev, length, now, now, now, parent};
  return 0;
}

int MetaStore::Readlink(uint64_t ino, std::string* out) {
  std::lock_guard<std::mutex> l(mu_);
  Stmt q(this, "SELECT target FROM symlink WHERE ino=?");
  q.U(1, ino);
  int rc = q.Step();
  // A node with no symlink row answers EINVAL, as readlink does for anything that is not a link.
  if (rc == SQLITE_DONE) return -EINVAL;
  if (rc != SQLITE_ROW) return -EIO;
  *out = q.Str(0);
  return 0;
}

int MetaStore::Remove(uint64_t parent, std::string_view name, bool dir, bool use_trash,
                      const std::function<bool(uint64_t)>& is_open, RemoveResult* res) {
  std::lock_guard<std::mutex> l(mu_);
  // A trash batch may have to be created.
  META_TRY(EnsureInodesLocked());
  int64_t now = NowNs();
  Txn t(this);
  if (!t.ok()) return -EIO;
  uint64_t ino = 0;
  uint32_t mode = 0;
  int rc = LookupLocked(parent, name, &ino, &mode);
  // When the name is missing, a parent that is not a folder turns ENOENT into ENOTDIR.
  if (rc != 0) {
    Attr p;
    if (rc == -ENOENT && GetAttrLocked(parent, &p) == 0 && !IsDir(p.mode)) return -ENOTDIR;
    return rc;
  }
  // rmdir needs an empty folder and unlink refuses folders; the emptiness check reads at most one
  // row.
  if (dir) {
    if (!IsDir(mode)) return -ENOTDIR;
    Stmt c(this, "SELECT 1 FROM edge WHERE parent=? LIMIT 1");
    c.U(1, ino);
    int crc = c.Step();
    if (crc == SQLITE_ROW) return -ENOTEMPTY;
    if (crc != SQLITE_DONE) return -EIO;
  } else if (IsDir(mode)) {
    return -EISDIR;
  }
  META_TRY(DropNameLocked(parent, name, ino, mode, use_trash, is_open, now, res));
  // A removed subfolder takes one link from its parent.
  META_TRY(TouchDirLocked(parent, now, dir ? -1 : 0));
  return t.Commit();
}

int MetaStore::Rename(uint64_t parent, std::string_view name, uint64_t new_parent, std::string_view new_name,
                      uint32_t flags, bool use_trash, const std::function<bool(uint64_t)>& is_open,
                      uint64_t* moved_ino, RemoveResult* replaced) {
  std::lock_guard<std::mutex> l(mu_);
  META_TRY(EnsureInodesLocked());
  // Exchange and no-replace together are refused before any work is done.
  if ((flags & kRenameExchange) && (flags & kRenameNoReplace)) return -EINVAL;
  int64_t now = NowNs();
  Txn t(this);
  if (!t.ok()) return -EIO;
  uint64_t src = 0;
  uint32_t src_mode = 0;
  META_TRY(LookupLocked(parent, name, &src, &src_mode));
  *moved_ino = src;
  Attr np;
  META_TRY(GetAttrLocked(new_parent, &np));
  if (!IsDir(np.mode)) return -ENOTDIR;
  if (np.nlink == 0) return -ENOENT;
  if (InTrashAttrLocked(np)) return -EPERM;
  // Renaming a name onto itself succeeds without change, but only after the target folder checks.
  if (parent == new_parent && name == new_name) return 0;
  bool src_dir = IsDir(src_mode);
  // A folder may not move into itself or anywhere below itself.
  if (src_dir && (src == new_parent || IsAncestorLocked(src, new_parent))) return -EINVAL;
  uint64_t dst = 0;
  uint32_t dst_mode = 0;
  int rc = LookupLocked(new_parent, new_name, &dst, &dst_mode);
  if (rc != 0 && rc != -ENOENT) return rc;
  bool dst_exists = rc == 0;
  bool dst_dir = dst_exists && IsDir(dst_mode);

  // Exchange swaps the inodes behind the two names and their recorded parents. The source folder
  // must be outside the trash, because it receives the other inode. Link counts follow the
  // folders: a folder swapped with a file across folders gives moved = 1, so the old parent loses
  // one link and the new parent gains one.
  if (flags & kRenameExchange) {
    if (!dst_exists) return -ENOENT;
    if (dst_dir && (dst == parent || IsAncestorLocked(dst, parent))) return -EINVAL;
    if (InTrashLocked(parent)) return -EPERM;
    Stmt a(this, "UPDATE edge SET ino=?, mode=? WHERE parent=? AND name=?");
    a.U(1, dst).I(2, dst_mode & kIfMt).U(3, parent).B(4, name);
    META_TRY(a.Run());
    Stmt b(this, "UPDATE edge SET ino=?, mode=? WHERE parent=? AND name=?");
    b.U(1, src).I(2, src_mode & kIfMt).U(3, new_parent).B(4, new_name);
    META_TRY(b.Run());
    Stmt ps(this, "UPDATE node SET parent=?, ctime=? WHERE ino=?");
    ps.U(1, new_parent).I(2, now).U(3, src);
    META_TRY(ps.Run());
    Stmt pd(this, "UPDATE node SET parent=?, ctime=? WHERE ino=?");
    pd.U(1, parent).I(2, now).U(3, dst);
    META_TRY(pd.Run());
    int moved = (src_dir ? 1 : 0) - (dst_dir ? 1 : 0);
    if (parent != new_parent) {
      META_TRY(TouchDirLocked(parent, now, -moved));
      META_TRY(TouchDirLocked(new_parent, now, moved));
    } else {
      META_TRY(TouchDirLocked(parent, now, 0));
    }
    return t.Commit();
  }

  // A target name that already points at the source inode (two hard links) is left as it is. Any
  // other target follows the unlink or rmdir rules and may go to the trash, and a replaced folder
  // takes one link from new_parent.
  if (dst_exists) {
    if (flags & kRenameNoReplace) return -EEXIST;
    if (dst == src) return 0;  // two names of one inode: nothing to do
    if (dst_dir) {
      if (!src_dir) return -EISDIR;
      Stmt c(this, "SELECT 1 FROM edge WHERE parent=? LIMIT 1");
      c.U(1, dst);
      int crc = c.Step();
      if (crc == SQLITE_ROW) return -ENOTEMPTY;
      if (crc != SQLITE_DONE) return -EIO;
    } else if (src_dir) {
      return -ENOTDIR;
    }
    META_TRY(DropNameLocked(new_parent, new_name, dst, dst_mode, use_trash, is_open, now, replaced));
    if (dst_dir) META_TRY(TouchDirLocked(new_parent, now, -1));
  }
  Stmt del(this, "DELETE FROM edge WHERE parent=? AND name=?");
  del.U(1, parent).B(2, name);
  META_TRY(del.Run());
  Stmt ins(this, "INSERT INTO edge(parent, name, ino, mode) VALUES(?, ?, ?, ?)");
  ins.U(1, new_parent).B(2, new_name).U(3, src).I(4, src_mode & kIfMt);
  META_TRY(ins.Run());
  // The moved node's recorded parent follows it, and a folder moving between parents moves one
  // link with it.
  Stmt up(this, "UPDATE node SET parent=?, ctime=? WHERE ino=?");
  up.U(1, new_parent).I(2, now).U(3, src);
  META_TRY(up.Run());
  if (parent != new_parent) {
    META_TRY(TouchDirLocked(parent, now, src_dir ? -1 : 0));
    META_TRY(TouchDirLocked(new_parent, now, src_dir ? 1 : 0));
  } else {
    META_TRY(TouchDirLocked(parent, now, 0));
  }
  return t.Commit();
}

int MetaStore::Link(uint64_t ino, uint64_t new_parent, std::string_view new_name, Attr* out) {
  // Folders cannot get extra names. The target folder must be live and outside the trash, and the
  // name must be free. The attributes are read back after nlink rises.
  std::lock_guard<std::mutex> l(mu_);
  int64_t now = NowNs();
  Txn t(this);
  if (!t.ok()) return -EIO;
  Attr a;
  META_TRY(GetAttrLocked(ino, &a));
  if (IsDir(a.mode)) return -EPERM;
  Attr np;
  META_TRY(GetAttrLocked(new_parent, &np));
  if (!IsDir(np.mode)) return -ENOTDIR;
  if (np.nlink == 0) return -ENOENT;
  if (InTrashAttrLocked(np)) return -EPERM;
  uint64_t existing = 0;
  int rc = LookupLocked(new_parent, new_name, &existing, nullptr);
  if (rc == 0) return -EEXIST;
  if (rc != -ENOENT) return rc;
  Stmt ins(this, "INSERT INTO edge(parent, name, ino, mode) VALUES(?, ?, ?, ?)");
  ins.U(1, new_parent).B(2, new_name).U(3, ino).I(4, a.mode & kIfMt);
  META_TRY(ins.Run());
  Stmt up(this, "UPDATE node SET nlink=nlink+1, ctime=? WHERE ino=?");
  up.I(1, now).U(2, ino);
  META_TRY(up.Run());
  META_TRY(TouchDirLocked(new_parent, now, 0));
  META_TRY(GetAttrLocked(ino, out));
  return t.Commit();
}

int MetaStore::SetAttr(uint64_t ino, const SetAttrRequest& req, Attr* out) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t now = NowNs();
  Txn t(this);
  if (!t.ok()) return -EIO;
  Attr a;
  META_TRY(GetAttrLocked(ino, &a));
  // Only the permission bits 07777 change, and the file type bits stay. ctime becomes now on every
  // call, even one that sets nothing, and size changes go through Truncate instead.
  if (req.set_mode) a.mode = (a.mode & kIfMt) | (req.mode & 07777);
  if (req.set_uid) a.uid = req.uid;
  if (req.set_gid) a.gid = req.gid;
  if (req.set_atime) a.atime_ns = req.atime_ns;
  if (req.set_mtime) a.mtime_ns = req.mtime_ns;
  a.ctime_ns = now;
  Stmt up(this, "UPDATE node SET mode=?, uid=?, gid=?, atime=?, mtime=?, ctime=? WHERE ino=?");
  up.I(1, a.mode).I(2, a.uid).I(3, a.gid).I(4, a.atime_ns).I(5, a.mtime_ns).I(6, a.ctime_ns).U(7, ino);
  META_TRY(up.Run());
  META_TRY(t.Commit());
  *out = a;
  return 0;
}

int MetaStore::Truncate(uint64_t ino, uint64_t size, int64_t mtime_ns, int64_t* space_delta, Attr* out) {
  std::lock_guard<std::mutex> l(mu_);
  int64_t now = NowNs();
  Txn t(this);
  if (!t.ok()) return -EIO;
  Attr a;
  META_TRY(GetAttrLocked(ino, &a));
  if (IsDir(a.mode)) return -EISDIR;
  if (!IsReg(a.mode)) return -EINVAL;
  if (size < a.size) {
    // Blocks wholly past the new end go; the block holding the end keeps
    // only its first bytes (the object itself is never rewritten).
    int64_t last = size == 0 ? -1 : static_cast<int64_t>((size - 1) / kBlockSize);
    Stmt d(
        this,
        "INSERT OR IGNORE INTO delblock(id, len, since) SELECT id, len, ? FROM block WHERE ino=? AND idx>?");
    d.I(1, now).U(2, ino).I(3, last);
    META_TRY(d.Run());
    Stmt b(this, "DELETE FROM block WHERE ino=? AND idx>?");
    b.U(1, ino).I(2, last);
    META_TRY(b.Run());
    if (last >= 0) {
      Stmt c(this, "UPDATE block SET len=min(len, ?) WHERE ino=? AND idx=?");
      c.U(1, size - static_cast<uint64_t>(last) * kBlockSize).U(2, ino).I(3, last);
      META_TRY(c.Run());
    }
  }
  // Growing a file only changes its length. Space is charged by the Align4K difference in either
  // direction.
  int64_t delta = static_cast<int64_t>(Align4K(size)) - static_cast<int64_t>(Align4K(a.size));
  Stmt up(this, "UPDATE node SET length=?, mtime=?, ctime=? WHERE ino=?");
  up.U(1, size).I(2, mtime_ns).I(3, now).U(4, ino);
  META_TRY(up.Run());
  META_TRY(AddCounterLocked("usedSpace", delta));
  META_TRY(t.Commit());
  *space_delta = delta;
  a.size = size;
  a.mtime_ns = mtime_ns;
  a.ctime_ns = now;
  *out = a;
  return 0;
}

int MetaStore::ReadDir(uint64_t ino, bool with_attrs, std::vector<DirEntry>* out) {
  std::lock_guard<std::mutex> l(mu_);
  out->clear();
  // Entries come sorted by name bytes. Without attributes, only the edge table is read.
  if (!with_attrs) {
    Stmt q(this, "SELECT name, ino, mode FROM edge WHERE parent=? ORDER BY name");
    q.U(1, ino);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      DirEntry e;
      e.name = q.Str(0);
      e.ino = q.UInt(1);
      e.mode = static_cast<uint32_t>(q.Int(2));
      out->push_back(std::move(e));
    }
    return rc == SQLITE_DONE ? 0 : -EIO;
  }
  // With attributes, the join drops any name whose node row is missing.
  Stmt q(this,
         "SELECT e.name, n.ino, n.mode, n.uid, n.gid, n.rdev, n.nlink, n.length, n.atime, n.mtime, n.ctime,"
         " n.parent FROM edge e JOIN node n ON n.ino = e.ino WHERE e.parent=? ORDER BY e.name");
  q.U(1, ino);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    DirEntry e;
    e.name = q.Str(0);
    e.ino = q.UInt(1);
    Attr& a = e.attr;
    a.ino = e.ino;
    a.mode = static_cast<uint32_t>(q.Int(2));
    e.mode = a.mode;
    a.uid = static_cast<uint32_t>(q.Int(3));
    a.gid = static_cast<uint32_t>(q.Int(4));
    a.rdev = q.UInt(5);
    a.nlink = static_cast<uint32_t>(q.Int(6));
    a.size = q.UInt(7);
    a.atime_ns = q.Int(8);
    a.mtime_ns = q.Int(9);
    a.ctime_ns = q.Int(10);
    a.parent = q.UInt(11);
    out->push_back(std::move(e));
  }
  return rc == SQLITE_DONE ? 0 : -EIO;
}

int MetaStore::Paths(uint64_t ino, std::vector<std::string>* out) {
  std::lock_guard<std::mutex> l(mu_);
  out->clear();
  // The root and the trash have fixed paths and no edge rows to search.
  if (ino == kRootIno) {
    out->push_back("/");
    return 0;
  }
  if (ino == kTrashIno) {
    out->push_back(std::string("/") + kTrashName);
    return 0;
  }
  // The path of a folder, walking up its single name.
  auto dir_path = [&](uint64_t d, std::string* p) -> int {
    std::vector<std::string> parts;
    for (int i = 0; i < kMaxDepth; ++i) {
      if (d == kRootIno) break;
      if (d == kTrashIno) {
        parts.push_back(kTrashName);
        break;
      }
      Attr da;
      int drc = GetAttrLocked(d, &da);
      if (drc != 0) return drc;
      // Each folder's name is looked up under its recorded parent; reaching the trash adds its
      // name and stops the walk.
      Stmt q(this, "SELECT name FROM edge WHERE parent=? AND ino=? LIMIT 1");
      q.U(1, da.parent).U(2, d);
      int rc = q.Step();
      if (rc == SQLITE_DONE) return -ENOENT;
      if (rc != SQLITE_ROW) return -EIO;
      parts.push_back(q.Str(0));
      d = da.parent;
    }
    p->clear();
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) *p += "/" + *it;
    return 0;
  };
  std::vector<std::pair<uint64_t, std::string>> names;
  Attr a;
  int arc = GetAttrLocked(ino, &a);
  if (arc != 0) return arc;
  // With one name, or for a folder, the recorded parent holds the name, so one keyed query is
  // enough.
  if (a.nlink <= 1 || IsDir(a.mode)) {
    // A single name lies in the folder the inode records.
    Stmt q(this, "SELECT name FROM edge WHERE parent=? AND ino=?");
    q.U(1, a.parent).U(2, ino);
    while (q.Step() == SQLITE_ROW) names.emplace_back(a.parent, q.Str(0));
  }
  if (names.empty() && a.nlink > 0) {
    // Hard links: every folder may hold one (no index on inodes, to keep
    // creating and removing names cheap).
    Stmt q(this, "SELECT parent, name FROM edge WHERE ino=? ORDER BY parent, name");
    q.U(1, ino);
    while (q.Step() == SQLITE_ROW) names.emplace_back(q.UInt(0), q.Str(1));
  }
  // Names whose folder path cannot be built are skipped. An inode with no reachable name, such as
  // an open orphan with nlink 0, gives ENOENT.
  for (const auto& [parent, name] : names) {
    std::string p;
    if (dir_path(parent, &p) != 0) continue;
    out->push_back(p + "/" + name);
  }
  return out->empty() ? -ENOENT : 0;
}

int MetaStore::Resolve(std::string_view path, uint64_t* parent, std::string* name, uint64_t* ino) {
  std::lock_guard<std::mutex> l(mu_);
  // Resolves a path from the root one name at a time. Empty parts and . are skipped, and .. is
  // refused. /a//b yields a's inode as the parent and b as the name; / alone yields parent 0, an
  // empty name and the root. The trash name at the top level maps to the trash inode, which has no
  // edge row.
  uint64_t cur = kRootIno;
  uint64_t par = 0;
  std::string last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return -EINVAL;
    par = cur;
    last = std::string(part);
    if (cur == kRootIno && part == kTrashName) {
      cur = kTrashIno;
      continue;
    }
    uint32_t mode = 0;
    META_TRY(LookupLocked(cur, part, &cur, &mode));
  }
  *parent = par;
  *name = last;
  *ino = cur;
  return 0;
}

bool MetaStore::InTrash(uint64_t ino) {
  std::lock_guard<std::mutex> l(mu_);
  return InTrashLocked(ino);
}

int MetaStore::RemoveTreeLocked(uint64_t parent, std::string_view name,
                                const std::function<bool(uint64_t)>& is_open, int64_t now,
                                int64_t* space_delta, int64_t* inode_delta, uint64_t* count) {
  // Deletes a subtree depth first with an explicit stack, never through the trash. Each round
  // reads at most 256 children of the top folder: files go at once, subfolders are pushed, and a
  // folder found empty is deleted and takes a link from its parent. The budget is checked only
  // between rounds, so a round started with budget 1 can still remove 256 files. Work left over
  // returns EAGAIN.
  struct Item {
    uint64_t parent;
    std::string name;
    uint64_t ino;
    uint32_t mode;
  };
  uint64_t ino = 0;
  uint32_t mode = 0;
  META_TRY(LookupLocked(parent, name, &ino, &mode));
  std::vector<Item> stack;
  stack.push_back({parent, std::string(name), ino, mode});
  int budget = 2000;
  while (!stack.empty() && budget > 0) {
    // Copied, because pushing children may reallocate the stack.
    Item top = stack.back();
    if (IsDir(top.mode)) {
      std::vector<Item> children;
      {
        Stmt q(this, "SELECT name, ino, mode FROM edge WHERE parent=? LIMIT 256");
        q.U(1, top.ino);
        while (q.Step() == SQLITE_ROW)
          children.push_back({top.ino, q.Str(0), q.UInt(1), static_cast<uint32_t>(q.Int(2))});
      }
      if (children.empty()) {
        RemoveResult r;
        META_TRY(DropNameLocked(top.parent, top.name, top.ino, top.mode, false, is_open, now, &r));
        META_TRY(TouchDirLocked(top.parent, now, -1));
        *space_delta += r.space_delta;
        *inode_delta += r.inode_delta;
        ++*count;
        --budget;
        stack.pop_back();
        continue;
      }
      for (auto& c : children) {
        if (IsDir(c.mode)) {
          stack.push_back(std::move(c));
          continue;
        }
        RemoveResult r;
        META_TRY(DropNameLocked(c.parent, c.name, c.ino, c.mode, false, is_open, now, &r));
        *space_delta += r.space_delta;
        *inode_delta += r.inode_delta;
        ++*count;
        --budget;
      }
      META_TRY(TouchDirLocked(top.ino, now, 0));
    } else {
      RemoveResult r;
      META_TRY(DropNameLocked(top.parent, top.name, top.ino, top.mode, false, is_open, now, &r));
      META_TRY(TouchDirLocked(top.parent, now, 0));
      *space_delta += r.space_delta;
      *inode_delta += r.inode_delta;
      ++*count;
      --budget;
      stack.pop_back();
    }
  }
  return stack.empty() ? 0 : -EAGAIN;
}

int MetaStore::RemoveTree(uint64_t parent, std::string_view name,
                          const std::function<bool(uint64_t)>& is_open, int64_t* space_delta,
                          int64_t* inode_delta, uint64_t* count) {
  *space_delta = 0;
  *inode_delta = 0;
  *count = 0;
  // Big trees go in several transactions so other operations are not held up.
  while (true) {
    // Each round takes mu_ and commits its own transaction, releasing the lock between rounds.
    // Work from committed rounds stays done if a later round fails.
    std::lock_guard<std::mutex> l(mu_);
    Txn t(this);
    if (!t.ok()) return -EIO;
    int64_t sd = 0, id = 0;
    uint64_t n = 0;
    int rc = RemoveTreeLocked(parent, name, is_open, NowNs(), &sd, &id, &n);
    if (rc != 0 && rc != -EAGAIN) return rc;
    META_TRY(t.Commit());
    *space_delta += sd;
    *inode_delta += id;
    *count += n;
    if (rc == 0) return 0;
  }
}

int MetaStore::ExpireTrash(int64_t cutoff_ns, const std::function<bool(uint64_t)>& is_open,
                           std::vector<std::string>* removed, int64_t* space_delta, int64_t* inode_delta) {
  std::vector<std::string> old;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Names are gathered under mu_; each batch is then removed through RemoveTree, which releases
    // the lock between rounds.
    Stmt q(this, "SELECT name FROM edge WHERE parent=?");
    q.U(1, kTrashIno);
    while (q.Step() == SQLITE_ROW) {
      std::string n = q.Str(0);
      int64_t t = ParseTrashBatchName(n);
      // A batch expires once its whole hour lies before the cutoff: the batch for the hour
      // starting at T goes when the cutoff is at least T plus one hour. Names that do not parse as
      // batches stay.
      if (t >= 0 && t + 3600LL * 1000000000LL <= cutoff_ns) old.push_back(n);
    }
  }
  *space_delta = 0;
  *inode_delta = 0;
  for (const auto& n : old) {
    int64_t sd = 0, id = 0;
    uint64_t count = 0;
    int rc = RemoveTree(kTrashIno, n, is_open, &sd, &id, &count);
    // A batch that is already gone counts as removed. Any other error stops the loop, and batches
    // removed before it stay removed and reported.
    if (rc != 0 && rc != -ENOENT) return rc;
    *space_delta += sd;
    *inode_delta += id;
    removed->push_back(n);
  }
  return 0;
}

int MetaStore::PurgeInode(uint64_t ino, int64_t* space_delta, int64_t* inode_delta) {
  std::lock_guard<std::mutex> l(mu_);
  Txn t(this);
  if (!t.ok()) return -EIO;
  Attr a;
  META_TRY(GetAttrLocked(ino, &a));
  // A node that has a name again is left alone; a node that is already gone answers ENOENT.
  if (a.nlink != 0) return 0;
  *space_delta = 0;
  *inode_delta = 0;
  META_TRY(PurgeLocked(ino, space_delta, inode_delta));
  return t.Commit();
}

int MetaStore::PurgeOrphans(int64_t* space_delta, int64_t* inode_delta) {
  std::lock_guard<std::mutex> l(mu_);
  Txn t(this);
  if (!t.ok()) return -EIO;
  std::vector<uint64_t> orphans;
  {
    // Every node with nlink 0 is purged in one transaction, whatever may hold it open; the root
    // and trash are skipped.
    Stmt q(this, "SELECT ino FROM node WHERE nlink=0");
    while (q.Step() == SQLITE_ROW) orphans.push_back(q.UInt(0));
  }
  *space_delta = 0;
  *inode_delta = 0;
  for (uint64_t ino : orphans) {
    if (ino == kRootIno || ino == kTrashIno) continue;
    META_TRY(PurgeLocked(ino, space_delta, inode_delta));
  }
  return t.Commit();
}

// ---- File data ----

int MetaStore::LoadBlocks(uint64_t ino, std::map<uint64_t, BlockRef>* out) {
  std::lock_guard<std::mutex> l(mu_);
  out->clear();
  // Fills the map from block index to object id and length for the whole file.
  Stmt q(this, "SELECT idx, id, len FROM block WHERE ino=?");
  q.U(1, ino);
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) (*out)[q.UInt(0)] = BlockRef{q.UInt(1), q.UInt(2)};
  return rc == SQLITE_DONE ? 0 : -EIO;
}

int MetaStore::CommitBlocks(uint64_t ino, const std::vector<BlockWrite>& blocks, uint64_t size,
                            int64_t mtime_ns, bool set_mtime, bool durable, int64_t* space_delta) {
  std::lock_guard<std::mutex> l(mu_);
  // A durable commit runs with synchronous=FULL and counts in syncs. The lambda lets every exit
  // path return here so NORMAL is restored afterwards.
  if (durable) (void)Exec("PRAGMA synchronous=FULL");
  int rc = [&]() -> int {
    int64_t now = NowNs();
    Txn t(this);
    if (!t.ok()) return -EIO;
    Attr a;
    META_TRY(GetAttrLocked(ino, &a));
    // Each written index first queues the object it replaces, if there is one, and then the new
    // row replaces the old.
    for (const auto& b : blocks) {
      Stmt d(this,
             "INSERT OR IGNORE INTO delblock(id, len, since) SELECT id, len, ? FROM block WHERE ino=? AND "
             "idx=?");
      d.I(1, now).U(2, ino).U(3, b.idx);
      META_TRY(d.Run());
      Stmt w(this, "INSERT OR REPLACE INTO block(ino, idx, id, len) VALUES(?, ?, ?, ?)");
      w.U(1, ino).U(2, b.idx).U(3, b.id).U(4, b.len);
      META_TRY(w.Run());
    }
    int64_t delta = static_cast<int64_t>(Align4K(size)) - static_cast<int64_t>(Align4K(a.size));
    // ctime becomes the larger of mtime and the old ctime, so it never moves backwards when mtime
    // is set to an older value.
    if (set_mtime) {
      Stmt up(this, "UPDATE node SET length=?, mtime=?, ctime=? WHERE ino=?");
      up.U(1, size).I(2, mtime_ns).I(3, std::max(mtime_ns, a.ctime_ns)).U(4, ino);
      META_TRY(up.Run());
    } else if (size != a.size) {
      Stmt up(this, "UPDATE node SET length=? WHERE ino=?");
      up.U(1, size).U(2, ino);
      META_TRY(up.Run());
    }
    META_TRY(AddCounterLocked("usedSpace", delta));
    if (durable) META_TRY(AddCounterLocked("syncs", 1));
    META_TRY(t.Commit());
    *space_delta = delta;
    return 0;
  }();
  if (durable) (void)Exec("PRAGMA synchronous=NORMAL");
  return rc;
}

int MetaStore::Sync() {
  std::lock_guard<std::mutex> l(mu_);
  (void)Exec("PRAGMA synchronous=FULL");
  int rc = [&]() -> int {
    Txn t(this);
    if (!t.ok()) return -EIO;
    META_TRY(AddCounterLocked("syncs", 1));
    return t.Commit();
  }();
  (void)Exec("PRAGMA synchronous=NORMAL");
  return rc;
}

Result<uint64_t> MetaStore::AllocBlockIds(uint64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  // Returns the first of n consecutive ids. When the held range is too short, max(n, 1024) ids are
  // reserved from the counter in a transaction of their own, and the rest of the old range is
  // abandoned. With next at 1000, the limit at 1024 and n = 50, ids first through first+1023 are
  // reserved, first is returned, and next becomes first+50.
  if (next_block_ + n > block_limit_) {
    uint64_t want = std::max<uint64_t>(n, kBlockBatch);
    Txn t(this);
    if (!t.ok()) return Error::New("reserve block ids: cannot begin transaction");
    uint64_t first = 0;
    {
      Stmt q(this, "SELECT value FROM counter WHERE name='nextBlock'");
      if (q.Step() != SQLITE_ROW) return Error::Format("reserve block ids: {}", LastError());
      first = q.UInt(0);
    }
    Stmt u(this, "UPDATE counter SET value=? WHERE name='nextBlock'");
    u.U(1, first + want);
    if (u.Run() != 0 || t.Commit() != 0) return Error::Format("reserve block ids: {}", LastError());
    next_block_ = first;
    block_limit_ = first + want;
  }
  uint64_t id = next_block_;
  next_block_ += n;
  return id;
}

// ---- Deletion queue ----

int MetaStore::PendingDeletes(size_t limit, std::vector<BlockRef>* out) {
  std::lock_guard<std::mutex> l(mu_);
  out->clear();
  // Lowest ids first, at most limit of them.
  Stmt q(this, "SELECT id, len FROM delblock ORDER BY id LIMIT ?");
  q.I(1, static_cast<int64_t>(limit));
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->push_back(BlockRef{q.UInt(0), q.UInt(1)});
  return rc == SQLITE_DONE ? 0 : -EIO;
}

int MetaStore::DoneDeletes(const std::vector<uint64_t>& ids) {
  // All the ids leave the queue in one transaction, or none do.
  if (ids.empty()) return 0;
  std::lock_guard<std::mutex> l(mu_);
  Txn t(this);
  if (!t.ok()) return -EIO;
  for (uint64_t id : ids) {
    Stmt d(this, "DELETE FROM delblock WHERE id=?");
    d.U(1, id);
    META_TRY(d.Run());
  }
  return t.Commit();
}

int MetaStore::ReferencedIds(std::unordered_set<uint64_t>* out) {
  std::lock_guard<std::mutex> l(mu_);
  out->clear();
  Stmt q(this, "SELECT id FROM block");
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) out->insert(q.UInt(0));
  return rc == SQLITE_DONE ? 0 : -EIO;
}

bool MetaStore::IsReferenced(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  // id is not part of the block table's key, so the lookup may have to scan the whole table.
  Stmt q(this, "SELECT 1 FROM block WHERE id=? LIMIT 1");
  q.U(1, id);
  return q.Step() == SQLITE_ROW;
}

// ---- Trash names ----

std::string TrashBatchName(int64_t t_ns) {
  using namespace std::chrono;
  // Names the UTC hour that holds t_ns in the form YYYY-MM-DD-HH, 13 characters long.
  sys_seconds s{seconds{t_ns / 1000000000}};
  sys_days d = floor<days>(s);
  year_month_day ymd{d};
  auto h = duration_cast<hours>(s - d).count();
  return fmt::format("{:04d}-{:02d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h);
}

int64_t ParseTrashBatchName(std::string_view name) {
  // Inverse of TrashBatchName: returns the nanosecond start of the named hour. It returns -1 for a
  // wrong length, a misplaced dash, a non-digit, an hour above 23, or an impossible date such as
  // month 13.
  if (name.size() != 13 || name[4] != '-' || name[7] != '-' || name[10] != '-') return -1;
  auto num = [&](size_t pos, size_t len, int* out) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      v = v * 10 + (name[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, m, d, h;
  if (!num(0, 4, &y) || !num(5, 2, &m) || !num(8, 2, &d) || !num(11, 2, &h) || h > 23) return -1;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return -1;
  auto tp = sys_days{ymd} + hours{h};
  return duration_cast<nanoseconds>(tp.time_since_epoch()).count();
}

std::string TrashEntryName(uint64_t parent, uint64_t ino, std::string_view name) {
  // The parent-ino- prefix keeps same-named entries from different folders apart, and the whole
  // name is held to 255 bytes. With the prefix 1-42- (5 bytes), room is 250, and any longer name
  // is cut back to fit.
  std::string out = fmt::format("{}-{}-", parent, ino);
  size_t room = out.size() < 255 ? 255 - out.size() : 0;
  if (name.size() > room) {
    // Cut at a character boundary so the name stays valid UTF-8.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  out.append(name);
  return out;
}

}  // namespace varnok::fs
