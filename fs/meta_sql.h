// Internal to the metadata store (meta.cc, meta_dump.cc): prepared
// statements and transactions on the store's connection.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "fs/log.h"
#include "fs/meta.h"

namespace varnok::fs {

class MetaStore::Stmt {
 public:
  // Statements are cached by their text; the same text used again in one
  // scope gets the same statement, so it starts from a clean state here.
  Stmt(MetaStore* m, const char* sql) : s_(m->Prepare(sql)) {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  ~Stmt() {
    if (s_ != nullptr) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& I(int i, int64_t v) {
    if (s_) sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& U(int i, uint64_t v) { return I(i, static_cast<int64_t>(v)); }
  Stmt& B(int i, std::string_view v) {
    if (s_) sqlite3_bind_blob(s_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& T(int i, std::string_view v) {
    if (s_) sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  // Runs to completion: 0 or -errno.
  int Run() {
    int rc;
    while ((rc = Step()) == SQLITE_ROW) {
    }
    return rc == SQLITE_DONE ? 0 : ErrnoOf(rc);
  }
  int64_t Int(int c) { return sqlite3_column_int64(s_, c); }
  uint64_t UInt(int c) { return static_cast<uint64_t>(sqlite3_column_int64(s_, c)); }
  std::string Str(int c) {
    const void* p = sqlite3_column_blob(s_, c);
    int n = sqlite3_column_bytes(s_, c);
    return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  // Reads an attribute row whose columns from `first` on are mode, uid, gid,
  // rdev, nlink, length, atime, mtime, ctime, parent. The inode is the
  // caller's.
  void AttrColumns(int first, Attr* out) {
    out->mode = static_cast<uint32_t>(Int(first));
    out->uid = static_cast<uint32_t>(Int(first + 1));
    out->gid = static_cast<uint32_t>(Int(first + 2));
    out->rdev = UInt(first + 3);
    out->nlink = static_cast<uint32_t>(Int(first + 4));
    out->size = UInt(first + 5);
    out->atime_ns = Int(first + 6);
    out->mtime_ns = Int(first + 7);
    out->ctime_ns = Int(first + 8);
    out->parent = UInt(first + 9);
  }
  static int ErrnoOf(int rc) {
    if (rc == SQLITE_FULL) return -ENOSPC;
    if (rc == SQLITE_CONSTRAINT) return -EEXIST;
    return -EIO;
  }

 private:
  sqlite3_stmt* s_;
};

class MetaStore::Txn {
 public:
  explicit Txn(MetaStore* m) : m_(m) {
    Stmt b(m, "BEGIN IMMEDIATE");
    int rc = b.Step();
    ok_ = rc == SQLITE_DONE;
    if (!ok_) LogError("metadata: begin transaction: {}", m->LastError());
  }
  ~Txn() {
    if (ok_ && !done_) {
      Stmt r(m_, "ROLLBACK");
      (void)r.Step();
    }
  }
  bool ok() const { return ok_; }
  int Commit() {
    if (!ok_) return -EIO;
    done_ = true;
    Stmt c(m_, "COMMIT");
    int rc = c.Step();
    if (rc != SQLITE_DONE) {
      LogError("metadata: commit: {}", m_->LastError());
      Stmt r(m_, "ROLLBACK");
      (void)r.Step();
      return Stmt::ErrnoOf(rc);
    }
    m_->txns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

 private:
  MetaStore* m_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace varnok::fs
