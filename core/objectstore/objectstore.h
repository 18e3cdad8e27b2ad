// The object store behind the user's bucket.
//
// The backend here is a local store in a folder: buckets are folders, objects
// are files written under a temporary name and renamed on commit, so no reader
// ever sees a partial object. The store's root is VARNOKMOUNT_STORAGE
// ("file:///path") or, when unset, $XDG_DATA_HOME/varnok-cloud.
//
// Access grants: a grant is the text "vg1" followed by 64 lower-case hex
// digits. The store records which buckets a grant was issued for (keyed by a
// hash of the grant, never the grant itself); a grant opens a project only if
// the store knows it, and a project reaches only the buckets of its grant.
//
// Object keys: '/'-separated, non-empty segments, none "." or "..", at most
// 1024 bytes, no NUL. All operations are safe to call from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"

namespace varnok::objectstore {

// A parsed access grant.
struct Access {
  std::string grant;
};

// Checks the grant's form without touching the store.
// Error: "malformed access grant" (callers wrap it, "parse access grant: %w").
Result<Access> ParseAccess(const std::string& grant);

struct ObjectInfo {
  std::string key;        // full key; a prefix ends in "/"
  bool is_prefix = false; // a "folder" below the listed prefix
  uint64_t size = 0;
};

// An upload in progress: bytes go to a temporary file; Commit makes the object
// appear whole (replacing an object of the same key); Abort or destruction
// without Commit leaves nothing behind.
class Upload {
 public:
  virtual ~Upload() = default;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Commit() = 0;
  virtual void Abort() = 0;
};

// A download in progress. Read returns 0 at the end of the object.
class Download {
 public:
  virtual ~Download() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  virtual void Close() = 0;
};

// An open project: the buckets that one grant reaches.
class Project {
 public:
  virtual ~Project() = default;

  // Creates the bucket when missing; an existing bucket is success.
  virtual Error EnsureBucket(const Context& ctx, const std::string& bucket) = 0;
  virtual Result<std::unique_ptr<Upload>> BeginUpload(const Context& ctx, const std::string& bucket,
                                                      const std::string& key) = 0;
  virtual Result<std::unique_ptr<Download>> BeginDownload(const Context& ctx, const std::string& bucket,
                                                          const std::string& key) = 0;
  // Lists one level below prefix (prefix "" is the bucket's top; a non-empty
  // prefix normally ends in "/"): objects directly under it and the
  // sub-prefixes, sorted by key. With recursive, every object below it.
  virtual Result<std::vector<ObjectInfo>> List(const Context& ctx, const std::string& bucket,
                                               const std::string& prefix, bool recursive = false) = 0;
  // Deletes the object; a missing object is no error.
  virtual Error Delete(const Context& ctx, const std::string& bucket, const std::string& key) = 0;

  // Whole-object helpers built on the above.
  virtual Error Put(const Context& ctx, const std::string& bucket, const std::string& key,
                    std::string_view data) = 0;
  virtual Result<std::string> Get(const Context& ctx, const std::string& bucket, const std::string& key) = 0;
  // Reads up to len bytes from offset (fewer at the end of the object).
  virtual Result<std::string> GetRange(const Context& ctx, const std::string& bucket, const std::string& key,
                                       uint64_t offset, uint64_t len) = 0;
  virtual void Close() = 0;
};

// The error text of a missing object (wrapped by the callers' steps).
inline constexpr const char* kObjectNotFound = "object not found";
// The error text of a missing bucket.
inline constexpr const char* kBucketNotFound = "bucket not found";

// Root folder of the local store for this process's environment.
std::string StorageRoot();

// Opens the project of a parsed grant in the store at StorageRoot().
// Errors: the store does not know the grant; the store cannot be read.
Result<std::unique_ptr<Project>> OpenProject(const Context& ctx, const Access& access);

// Issues a new grant for one bucket (creating the bucket) in the store at
// StorageRoot(). Used by the account service, the set-up script and tests.
Result<std::string> IssueGrant(const std::string& bucket);

}  // namespace varnok::objectstore
