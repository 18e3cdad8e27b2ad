// The local object store: buckets are folders under <root>/buckets, objects
// are files. Uploads are written to <root>/tmp and renamed into place on
// commit, so a key never names a partial object. Grants are recorded in
// <root>/grants/<sha256 of the grant>.json with the buckets they may open.

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/base/env.h"
#include "core/base/json.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"

namespace varnok::objectstore {
namespace fs = std::filesystem;
namespace {

// A grant is this prefix plus 64 lower-case hex digits, 67 characters in all, which is the shape
// ParseAccess checks.
constexpr std::string_view kGrantPrefix = "vg1";
constexpr size_t kGrantHexLen = 64;
constexpr size_t kMaxKeyLen = 1024;

Error FsError(std::string_view what, const std::error_code& ec) {
  return Error::FromErrno(what, ec.value());
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  // Each byte becomes two lower-case digits, high nibble first: 0xA7 gives "a7".
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest depends only on the grant, so the same grant always maps to the same record file
  // name without the grant being stored in the name.
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

Result<std::string> RandomHex(size_t bytes) {
  std::string buf(bytes, '\0');
  // A failure from the platform random source is returned rather than hex-encoding the buffer.
  if (Error e = platform::RandomBytes(buf.data(), buf.size())) return e;
  return Hex(reinterpret_cast<const unsigned char*>(buf.data()), buf.size());
}

// Bucket names: 3 to 63 of a-z, 0-9, '-' and '.', starting with a letter or
// digit. This keeps every bucket a single plain folder name.
Error CheckBucket(const std::string& bucket) {
  // Examples: "my-bucket" passes. "ab" is too short. "-ab" fails on its first character. "a..b" is
  // refused even though each of its characters is allowed.
  bool ok = bucket.size() >= 3 && bucket.size() <= 63 && bucket.find("..") == std::string::npos;
  for (size_t i = 0; ok && i < bucket.size(); ++i) {
    char c = bucket[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    ok = alnum || (i > 0 && (c == '-' || c == '.'));
  }
  if (!ok) return Error::Format("invalid bucket name \"{}\"", bucket);
  return Error();
}

// Keys map to paths below the bucket folder; no segment may climb out of it.
Error CheckKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyLen) return Error::Format("invalid object key \"{}\"", key);
  size_t start = 0;
  // The loop runs while start <= size, so a trailing '/' produces a final empty segment. "a/",
  // "/a" and "a//b" therefore fail, while "a/b.txt" passes.
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string_view seg(key.data() + start, end - start);
    // "." and ".." segments would resolve to the bucket folder or above it, so they are refused
    // along with empty segments.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) {
      return Error::Format("invalid object key \"{}\"", key);
    }
    start = end + 1;
  }
  return Error();
}

class LocalUpload : public Upload {
 public:
  LocalUpload(Context ctx, platform::File file, std::string tmp, std::string final_path)
      : ctx_(std::move(ctx)), file_(std::move(file)), tmp_(std::move(tmp)), final_(std::move(final_path)) {}
  // Destroying an upload that was never committed removes its temporary file. After Commit or
  // Abort, done_ makes this call do nothing.
  ~LocalUpload() override { Abort(); }

  Error Write(std::string_view data) override {
    if (done_) return Error::New("upload already finished");
    // The context is checked on every write, so a cancelled upload stops at its next chunk without
    // writing it.
    if (Error e = ctx_.Err()) return e;
    return file_.Write(data);
  }

  Error Commit() override {
    if (done_) return Error::New("upload already finished");
    // A cancelled context aborts the upload: the temporary file is removed and nothing appears
    // under the key.
    if (Error e = ctx_.Err()) {
      Abort();
      return e;
    }
    // Sync runs before Close and the rename. A sync error takes precedence over a close error, and
    // the rename happens only if both succeeded.
    Error err = file_.Sync();
    if (Error c = file_.Close(); err.ok()) err = c;
    if (err.ok()) err = RenameIntoPlace();
    if (!err.ok()) {
      Abort();
      return err;
    }
    done_ = true;
    return Error();
  }

  void Abort() override {
    if (done_) return;
    // done_ is set first so the cleanup runs once, whether Abort is called directly, from a failed
    // Commit or from the destructor.
    done_ = true;
    (void)file_.Close();
    std::error_code ec;
    fs::remove(tmp_, ec);
  }

 private:
  // A concurrent delete may remove an emptied parent folder between our
  // create_directories and rename; try again a few times.
  Error RenameIntoPlace() {
    std::error_code ec;
    // Only a missing file or folder is retried, up to five times, recreating the parent folder on
    // each attempt. Any other rename error ends the loop at once.
    for (int attempt = 0; attempt < 5; ++attempt) {
      fs::create_directories(fs::path(final_).parent_path(), ec);
      if (ec) return FsError("create object folder", ec);
      fs::rename(tmp_, final_, ec);
      if (!ec) return Error();
      if (ec != std::errc::no_such_file_or_directory) break;
    }
    // These codes arise when the key clashes with the existing tree. For example, committing key
    // "a" while "a/b" exists makes the rename target a folder.
    if (ec == std::errc::is_a_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
      return Error::New("object key conflicts with an existing prefix or object");
    }
    return FsError("commit object", ec);
  }

  Context ctx_;
  platform::File file_;
  std::string tmp_;
  std::string final_;
  bool done_ = false;
};

class LocalDownload : public Download {
 public:
  LocalDownload(Context ctx, platform::File file) : ctx_(std::move(ctx)), file_(std::move(file)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (Error e = ctx_.Err()) return e;
    // Once the file is no longer open, for example after Close, reads return an error instead of
    // touching the file.
    if (!file_.is_open()) return Error::New("download closed");
    return file_.Read(buf, len);
  }
  void Close() override { (void)file_.Close(); }

 private:
  Context ctx_;
  platform::File file_;
};

class LocalProject : public Project {
 public:
  LocalProject(std::string root, std::vector<std::string> buckets)
      : root_(std::move(root)), buckets_(std::move(buckets)) {}

  Error EnsureBucket(const Context& ctx, const std::string& bucket) override {
    // This uses Check rather than CheckExisting: the grant must cover the bucket, but its folder
    // need not exist yet.
    if (Error e = Check(ctx, bucket)) return e;
    std::error_code ec;
    fs::create_directories(BucketDir(bucket), ec);
    if (ec) return FsError("create bucket", ec);
    return Error();
  }

  Result<std::unique_ptr<Upload>> BeginUpload(const Context& ctx, const std::string& bucket,
                                              const std::string& key) override {
    if (Error e = CheckExisting(ctx, bucket)) return e;
    if (Error e = CheckKey(key)) return e;
    // Each upload writes to its own random temporary name of 32 hex digits. The object path is
    // reached only by Commit's rename.
    auto name = RandomHex(16);
    if (!name.ok()) return name.error();
    std::string tmp = root_ + "/tmp/" + *name;
    auto file = platform::File::CreateNew(tmp);
    // A first failure is treated as a missing <root>/tmp. The folder is created and the create is
    // tried once more, and a second failure is returned.
    if (!file.ok()) {
      if (Error e = platform::MakeDirs(root_ + "/tmp")) return e;
      file = platform::File::CreateNew(tmp);
      if (!file.ok()) return file.error();
    }
    // Until Commit renames the temporary file, readers of the key see the previous object or none.
    return std::unique_ptr<Upload>(
        new LocalUpload(ctx, std::move(file).value(), tmp, BucketDir(bucket) + "/" + key));
  }

  Result<std::unique_ptr<Download>> BeginDownload(const Context& ctx, const std::string& bucket,
                                                  const std::string& key) override {
    auto file = OpenObject(ctx, bucket, key);
    if (!file.ok()) return file.error();
    return std::unique_ptr<Download>(new LocalDownload(ctx, std::move(file).value()));
  }

  Result<std::vector<ObjectInfo>> List(const Context& ctx, const std::string& bucket,
                                       const std::string& prefix, bool recursive) override {
    if (Error e = CheckExisting(ctx, bucket)) return e;
    // The folder to read is the part of the prefix up to its last '/'; the
    // rest filters names in it.
    size_t slash = prefix.rfind('/');
    // Example: prefix "photos/ca" reads the folder photos/ and keeps names starting with "ca".
    // Prefix "ca" reads the bucket folder itself.
    std::string dir_part = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
    std::string name_part = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    if (!dir_part.empty()) {
      // The folder part, without its trailing '/', must pass CheckKey, so prefixes with "..", "."
      // or empty segments are refused.
      if (Error e = CheckKey(dir_part.substr(0, dir_part.size() - 1))) return e;
    }
    std::vector<ObjectInfo> out;
    std::string dir = BucketDir(bucket) + (dir_part.empty() ? "" : "/" + dir_part);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A prefix that names no folder lists nothing rather than failing.
      if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
      return FsError("list objects", ec);
    }
    for (const auto& entry : it) {
      std::string name = entry.path().filename().string();
      // Comparing the first name_part.size() characters keeps names that start with name_part; an
      // empty name_part keeps every entry.
      if (name.compare(0, name_part.size(), name_part) != 0) continue;
      std::string key = dir_part + name;
      std::error_code sec;
      if (entry.is_directory(sec)) {
        if (recursive) {
          if (Error e = Walk(entry.path(), key + "/", &out)) return e;
        } else {
          // When not recursive, a subfolder appears once, with its key ending in '/' and true and
          // 0 where file entries carry false and their size.
          out.push_back({key + "/", true, 0});
        }
      } else if (entry.is_regular_file(sec)) {
        out.push_back({key, false, static_cast<uint64_t>(entry.file_size(sec))});
      }
    }
    // Directory iteration order is unspecified, so entries are sorted by key to give a stable
    // answer.
    std::sort(out.begin(), out.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return a.key < b.key; });
    return out;
  }

  Error Delete(const Context& ctx, const std::string& bucket, const std::string& key) override {
    if (Error e = CheckExisting(ctx, bucket)) return e;
    if (Error e = CheckKey(key)) return e;
    std::error_code ec;
    fs::path p = BucketDir(bucket) + "/" + key;
    if (fs::is_directory(p, ec)) return Error();  // a prefix, not an object
    fs::remove(p, ec);
    // Deleting an object that does not exist is not an error.
    if (ec && ec != std::errc::no_such_file_or_directory) return FsError("delete object", ec);
    // Drop folders the delete emptied, up to the bucket folder.
    fs::path bucket_dir = BucketDir(bucket);
    // Climbs from the object's folder toward the bucket folder and stops at the first folder that
    // is not empty, is already gone or cannot be removed.
    for (fs::path dir = p.parent_path(); dir != bucket_dir && dir.has_parent_path(); dir = dir.parent_path()) {
      if (!fs::remove(dir, ec) || ec) break;  // not empty, or gone
    }
    return Error();
  }

  Error Put(const Context& ctx, const std::string& bucket, const std::string& key,
            std::string_view data) override {
    auto up = BeginUpload(ctx, bucket, key);
    if (!up.ok()) return up.error();
    // A failed write aborts at once rather than leaving cleanup to the upload's destructor.
    if (Error e = (*up)->Write(data)) {
      (*up)->Abort();
      return e;
    }
    return (*up)->Commit();
  }

  Result<std::string> Get(const Context& ctx, const std::string& bucket, const std::string& key) override {
    auto file = OpenObject(ctx, bucket, key);
    if (!file.ok()) return file.error();
    std::string out;
    // Reads 64 KiB at a time until Read returns 0, which marks the end of the object.
    char buf[1 << 16];
    while (true) {
      auto n = file->Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }

  Result<std::string> GetRange(const Context& ctx, const std::string& bucket, const std::string& key,
                               uint64_t offset, uint64_t len) override {
    auto file = OpenObject(ctx, bucket, key);
    if (!file.ok()) return file.error();
    // The buffer is sized to len and then shrunk to the count ReadAt returned, so a range running
    // past the end yields a shorter or empty string.
    std::string out(len, '\0');
    auto n = file->ReadAt(out.data(), out.size(), offset);
    if (!n.ok()) return n.error();
    out.resize(*n);
    return out;
  }

  // Nothing to release here, because each call opens its own files.
  void Close() override {}

 private:
  std::string BucketDir(const std::string& bucket) const { return root_ + "/buckets/" + bucket; }

  // The order is context, then name syntax, then grant coverage, so a malformed name is reported
  // as invalid even when the grant does not cover it.
  Error Check(const Context& ctx, const std::string& bucket) const {
    if (Error e = ctx.Err()) return e;
    if (Error e = CheckBucket(bucket)) return e;
    if (std::find(buckets_.begin(), buckets_.end(), bucket) == buckets_.end()) {
      return Error::Format("permission denied: access grant does not cover bucket \"{}\"", bucket);
    }
    return Error();
  }

  Error CheckExisting(const Context& ctx, const std::string& bucket) const {
    if (Error e = Check(ctx, bucket)) return e;
    std::error_code ec;
    // On top of Check, the bucket folder must already exist. In the shown code only EnsureBucket
    // and IssueGrant create it.
    if (!fs::is_directory(BucketDir(bucket), ec)) return Error::New(kBucketNotFound);
    return Error();
  }

  Result<platform::File> OpenObject(const Context& ctx, const std::string& bucket, const std::string& key) {
    if (Error e = CheckExisting(ctx, bucket)) return e;
    if (Error e = CheckKey(key)) return e;
    std::string path = BucketDir(bucket) + "/" + key;
    // A folder or a missing path gives not-found before any open is tried.
    if (!platform::IsRegularFile(path)) return Error::New(kObjectNotFound);
    auto file = platform::File::OpenRead(path);
    if (!file.ok() && file.error().Code() == 2 /* ENOENT: deleted meanwhile */) {
      return Error::New(kObjectNotFound);
    }
    return file;
  }

  static Error Walk(const fs::path& dir, const std::string& key_prefix, std::vector<ObjectInfo>* out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that disappears during the walk is skipped rather than failing the listing.
    if (ec) return ec == std::errc::no_such_file_or_directory ? Error() : FsError("list objects", ec);
    for (const auto& entry : it) {
      std::string key = key_prefix + entry.path().filename().string();
      std::error_code sec;
      if (entry.is_directory(sec)) {
        // Each level adds its name and '/', so a file c.txt in a/b is listed under the full key
        // "a/b/c.txt".
        if (Error e = Walk(entry.path(), key + "/", out)) return e;
      } else if (entry.is_regular_file(sec)) {
        out->push_back({key, false, static_cast<uint64_t>(entry.file_size(sec))});
      }
    }
    return Error();
  }

  std::string root_;
  std::vector<std::string> buckets_;
};

std::string GrantRecordPath(const std::string& root, const std::string& grant) {
  return root + "/grants/" + Sha256Hex(grant) + ".json";
}

}  // namespace

std::string StorageRoot() {
  std::string v = Getenv("VARNOKMOUNT_STORAGE");
  if (!v.empty()) {
    constexpr std::string_view kScheme = "file://";
    if (v.compare(0, kScheme.size(), kScheme) == 0) v = v.substr(kScheme.size());
    while (v.size() > 1 && v.back() == '/') v.pop_back();
    return v;
  }
  std::string data = platform::LocalAppDataDir();
  // Without the variable, the store lives in a varnok-cloud folder under the local app data
  // folder, or under the temp folder when that is empty.
  if (data.empty()) data = platform::TempDir();
  return data + "/varnok-cloud";
}

Result<Access> ParseAccess(const std::string& grant) {
  // Only the shape is checked here: the prefix followed by exactly 64 lower-case hex digits.
  // Whether the grant was issued is found out in OpenProject.
  bool ok = grant.size() == kGrantPrefix.size() + kGrantHexLen && grant.compare(0, 3, kGrantPrefix) == 0;
  for (size_t i = kGrantPrefix.size(); ok && i < grant.size(); ++i) {
    char c = grant[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return Error::New("malformed access grant");
  return Access{grant};
}

Result<std::unique_ptr<Project>> OpenProject(const Context& ctx, const Access& access) {
  if (Error e = ctx.Err()) return e;
  const std::string root = StorageRoot();
  auto raw = platform::ReadFile(GrantRecordPath(root, access.grant));
  if (!raw.ok()) {
    // Code 2 means there is no record file for this grant's hash, so the grant was never issued
    // under this root.
    if (raw.error().Code() == 2) return Error::New("access grant is not known to this storage");
    return Error::Wrap("read access record", raw.error());
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which the next check rejects
  // along with records of the wrong shape.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("buckets") || !j["buckets"].is_array()) {
    return Error::New("access record is damaged");
  }
  std::vector<std::string> buckets;
  for (const auto& b : j["buckets"]) {
    // Non-string entries are skipped. A record with no strings opens a project whose Check refuses
    // every bucket.
    if (b.is_string()) buckets.push_back(b.get<std::string>());
  }
  return std::unique_ptr<Project>(new LocalProject(root, std::move(buckets)));
}

Result<std::string> IssueGrant(const std::string& bucket) {
  if (Error e = CheckBucket(bucket)) return e;
  const std::string root = StorageRoot();
  // 32 random bytes give the 64 hex digits that ParseAccess expects.
  auto hex = RandomHex(kGrantHexLen / 2);
  if (!hex.ok()) return hex.error();
  std::string grant = std::string(kGrantPrefix) + *hex;
  if (Error e = platform::MakeDirs(root + "/grants")) return Error::Wrap("create storage", e);
  // The bucket folder is created here, so CheckExisting passes for this grant's bucket without a
  // call to EnsureBucket.
  if (Error e = platform::MakeDirs(root + "/buckets/" + bucket)) return Error::Wrap("create bucket", e);
  nlohmann::json rec = {{"buckets", {bucket}}};
  // The record lists just this bucket and is stored at the grant's hash path, the same path
  // OpenProject reads.
  if (Error e = platform::WriteFileAtomic(GrantRecordPath(root, grant), EncodeJson(rec))) {
    return Error::Wrap("save access record", e);
  }
  return grant;
}

}  // namespace varnok::objectstore
