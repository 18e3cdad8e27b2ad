/*
 * Copies metadata dump files between a local folder and "meta/" in a bucket, and provides the RPC
 * handlers for both directions. Each handler decodes its parameters, adds the backup deadline to
 * the context, and then calls UploadMetaBackups or DownloadMetaBackups. Both operations check and
 * open a project through OpenBackupProject, keep it open until they return through ProjectCloser,
 * filter names with IsDumpFileName, and copy data in kCopyChunk pieces. An upload streams each
 * file into an object and commits it. A download goes through SaveDownload, which writes a ".part"
 * file and renames it into place.
 */
#include "core/mountctl/backups.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/base/env.h"
#include "core/grant/grant.h"
#include "core/mountctl/rpc.h"
#include "core/platform/platform.h"

namespace varnok::mountctl {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMetaPrefix = "meta/";
// 256 KiB per read and write. For example, a 600 KiB file is read as 256, 256 and 88 KiB, then a
// read of 0 ends the loop.
constexpr size_t kCopyChunk = 256 * 1024;

// Builds the error from the numeric value of ec.
Error FsError(std::string_view what, const std::error_code& ec) { return Error::FromErrno(what, ec.value()); }

// Closes the project on every path out of an operation.
struct ProjectCloser {
  // Must be declared after the unique_ptr that owns the project, so it is destroyed first and
  // Close runs while the Project still exists.
  objectstore::Project* project;
  ~ProjectCloser() { project->Close(); }
};

Result<std::unique_ptr<objectstore::Project>> OpenBackupProject(const Context& ctx,
                                                                const MetaBackupSyncParams& params) {
  // Trims both fields, then lets grant::Config report a missing grant before a missing bucket.
  grant::Config check{TrimSpace(params.access_grant), TrimSpace(params.bucket)};
  if (Error err = check.Validate(); err) return err;
  Result<objectstore::Access> access = objectstore::ParseAccess(check.AccessGrant);
  if (!access.ok()) return Error::Wrap("parse access grant", access.error());
  Result<std::unique_ptr<objectstore::Project>> project = objectstore::OpenProject(ctx, *access);
  if (!project.ok()) return Error::Wrap("open storj project", project.error());
  return project;
}

Error UploadFile(const Context& ctx, objectstore::Project& project, const std::string& bucket,
                 const std::string& path, const std::string& key) {
  // An open failure is returned without wrapping, because its text already names the path.
  Result<platform::File> file = platform::File::OpenRead(path);  // "open <path>: <cause>"
  if (!file.ok()) return file.error();
  Result<std::unique_ptr<objectstore::Upload>> up = project.BeginUpload(ctx, bucket, key);
  if (!up.ok()) return Error::Wrap("upload " + key, up.error());
  std::vector<char> buf(kCopyChunk);
  while (true) {
    // The context is checked before every chunk, so cancellation or the deadline stops the copy
    // between chunks.
    Error err = ctx.Err();
    size_t n = 0;
    if (err.ok()) {
      Result<size_t> got = file->Read(buf.data(), buf.size());
      if (got.ok()) {
        n = *got;
      } else {
        err = Error::Wrap("read " + path, got.error());
      }
    }
    // A read of 0 bytes means end of file. Only then does the loop leave and commit.
    if (err.ok() && n == 0) break;
    if (err.ok()) err = (*up)->Write(std::string_view(buf.data(), n));
    // Any failure from the context, a read or a write aborts the upload, so no partial object is
    // committed.
    if (err) {
      (*up)->Abort();
      return Error::Wrap("upload " + key, err);
    }
  }
  if (Error err = (*up)->Commit(); err) return Error::Wrap("commit " + key, err);
  return Error();
}

// Closes a download on every path.
struct DownloadCloser {
  objectstore::Download* download;
  ~DownloadCloser() { download->Close(); }
};

}  // namespace

// The minimum length of 13 keeps the prefix and suffix from overlapping. For example,
// "dump.json.gz" has 12 characters and is rejected, while "dump-.json.gz" is accepted. Rejecting
// '/' keeps a name on a single level.
bool IsDumpFileName(std::string_view name) {
  constexpr std::string_view kStart = "dump-";
  constexpr std::string_view kEnd = ".json.gz";
  return name.size() >= kStart.size() + kEnd.size() && name.substr(0, kStart.size()) == kStart &&
         name.substr(name.size() - kEnd.size()) == kEnd && name.find('/') == std::string_view::npos;
}

Result<MetaBackupSyncParams> DecodeMetaBackupSyncParams(const std::optional<nlohmann::json>& params) {
  MetaBackupSyncParams out;
  Result<ParamsReader> reader = ParamsReader::Open(params, "MetaBackupSyncParams");
  if (!reader.ok()) return Error::Wrap("invalid params", reader.error());
  // Reads the three string fields in turn, and the first failure is returned.
  for (auto [name, field] : {std::pair{"access_grant", &out.access_grant}, std::pair{"bucket", &out.bucket},
                             std::pair{"local_dir", &out.local_dir}}) {
    if (Error err = reader->String(name, field); err) return Error::Wrap("invalid params", err);
  }
  return out;
}

Result<int64_t> UploadMetaBackups(const Context& ctx, const MetaBackupSyncParams& params) {
  const std::string dir = TrimSpace(params.local_dir);
  if (dir.empty()) return Error::New("local_dir is required");

  // The listing comes before the project, so a missing folder never reaches the network.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Collects every entry first and stops at the first error, whether it happens while opening or
  // while advancing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  if (ec) return Error::Wrap("read local backup dir", FsError("open " + dir, ec));
  // Sorting by file name fixes the upload order, so a failure partway through leaves the names
  // before it uploaded.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });

  Result<std::unique_ptr<objectstore::Project>> project = OpenBackupProject(ctx, params);
  if (!project.ok()) return project.error();
  // ProjectCloser calls Close on every return below, including error returns.
  ProjectCloser closer{project->get()};

  int64_t count = 0;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!IsDumpFileName(name)) continue;
    // Folders are skipped; so are sockets, pipes and devices, which cannot
    // hold a dump and could block a read forever.
    std::error_code type_ec;
    // directory_entry::is_regular_file follows symlinks. An entry whose type cannot be read counts
    // as not regular and is skipped.
    if (!entry.is_regular_file(type_ec)) continue;
    if (Error err =
            UploadFile(ctx, **project, params.bucket, entry.path().string(), std::string(kMetaPrefix) + name);
        err) {
      // The first failed file ends the operation, and earlier uploads stay in the bucket.
      return err;
    }
    ++count;
  }
  return count;
}

Error SaveDownload(const Context& ctx, objectstore::Download& src, const std::string& final_path) {
  const std::string part = final_path + ".part";
  std::error_code ec;
  // The error is ignored because a missing ".part" file is the normal case.
  fs::remove(part, ec);  // a stale one from an interrupted run
  Result<platform::File> file = platform::File::CreateNew(part);
  if (!file.ok()) return Error::Wrap("create " + part, file.error());

  // Closes and deletes the partial file on any failure in the loop, so a file under the final name
  // never exists half-written.
  auto discard = [&](const Error& err, const std::string& step) {
    (void)file->Close();
    std::error_code ignored;
    fs::remove(part, ignored);
    return Error::Wrap(step, err);
  };

  std::vector<char> buf(kCopyChunk);
  while (true) {
    if (Error err = ctx.Err(); err) return discard(err, "write " + final_path);
    Result<size_t> got = src.Read(buf.data(), buf.size());
    if (!got.ok()) return discard(got.error(), "write " + final_path);
    // A read of 0 bytes ends the copy.
    if (*got == 0) break;
    if (Error err = file->Write(std::string_view(buf.data(), *got)); err) {
      return discard(err, "write " + final_path);
    }
  }
  // A close can still fail after all writes succeeded. The ".part" file is removed then, too.
  if (Error err = file->Close(); err) {
    fs::remove(part, ec);
    return Error::Wrap("close " + part, err);
  }
  fs::rename(part, final_path, ec);
  if (ec) {
    // The message is built from ec before fs::remove reuses ec, which would overwrite the rename's
    // error.
    Error err = FsError("rename " + part + " " + final_path, ec);
    fs::remove(part, ec);
    return Error::Wrap("rename " + final_path, err);
  }
  return Error();
}

Result<int64_t> DownloadMetaBackups(const Context& ctx, const MetaBackupSyncParams& params) {
  const std::string dir = TrimSpace(params.local_dir);
  if (dir.empty()) return Error::New("local_dir is required");
  // The folder is created before the project is opened, so a folder that cannot be created fails
  // before any network access.
  if (Error err = platform::MakeDirs(dir); err) return Error::Wrap("create local backup dir", err);

  Result<std::unique_ptr<objectstore::Project>> project = OpenBackupProject(ctx, params);
  if (!project.ok()) return project.error();
  ProjectCloser closer{project->get()};

  Result<std::vector<objectstore::ObjectInfo>> objects =
      (*project)->List(ctx, params.bucket, std::string(kMetaPrefix), /*recursive=*/false);
  if (!objects.ok()) return Error::Wrap("list meta backups", objects.error());

  int64_t count = 0;
  for (const objectstore::ObjectInfo& obj : *objects) {
    if (obj.is_prefix) continue;
    // Skips any key that does not start with "meta/" before the prefix is cut off.
    if (obj.key.compare(0, kMetaPrefix.size(), kMetaPrefix) != 0) continue;
    const std::string name = obj.key.substr(kMetaPrefix.size());
    if (!IsDumpFileName(name)) continue;

    Result<std::unique_ptr<objectstore::Download>> dl =
        (*project)->BeginDownload(ctx, params.bucket, obj.key);
    if (!dl.ok()) return Error::Wrap("download " + obj.key, dl.error());
    // Declared after dl, so Close runs before the Download is destroyed, at the end of each pass
    // through the loop.
    DownloadCloser dl_closer{dl->get()};
    // The first failed object ends the operation. Files already saved stay in the folder.
    if (Error err = SaveDownload(ctx, **dl, (fs::path(dir) / name).string()); err) return err;
    ++count;
  }
  return count;
}

Result<int64_t> HandleUploadMetaBackups(const Context& ctx, const std::optional<nlohmann::json>& params) {
  Result<MetaBackupSyncParams> p = DecodeMetaBackupSyncParams(params);
  if (!p.ok()) return p.error();
  // The deadline is added to the caller's context, so it applies only after the parameters decode.
  return UploadMetaBackups(ctx.WithTimeout(kMetaBackupTimeout), *p);
}

Result<int64_t> HandleDownloadMetaBackups(const Context& ctx, const std::optional<nlohmann::json>& params) {
  Result<MetaBackupSyncParams> p = DecodeMetaBackupSyncParams(params);
  if (!p.ok()) return p.error();
  return DownloadMetaBackups(ctx.WithTimeout(kMetaBackupTimeout), *p);
}

}  // namespace varnok::mountctl
