// Metadata backups: copying metadata dump files between a local folder and
// the user's bucket.
//
// A dump file is a regular file named "dump-*.json.gz"; its object is
// "meta/" + that name at the top of the bucket. Nothing else is uploaded, and
// only objects directly under "meta/" with a dump name are downloaded. A
// committed upload replaces the object; a download is written to
// "<name>.part" and renamed into place, so a file with a dump name is always
// complete. The first failure ends an operation; files moved before it stay.
//
// Both operations take no lock and may run while the drive is mounted. Two
// downloads into one folder at once are not supported (they share ".part"
// names); the second fails rather than mixing data.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/objectstore/objectstore.h"

namespace varnok::mountctl {

// Deadline of one backup call.
inline constexpr std::chrono::seconds kMetaBackupTimeout{300};

struct MetaBackupSyncParams {
  std::string access_grant;  // used for this call only
  std::string bucket;
  std::string local_dir;
};

// True for "dump-" + anything + ".json.gz" without a '/'.
bool IsDumpFileName(std::string_view name);

// Decodes the parameter object. Error: "invalid params: %w" with the
// decoder's text ("unexpected end of JSON input" when params is absent).
Result<MetaBackupSyncParams> DecodeMetaBackupSyncParams(const std::optional<nlohmann::json>& params);

// Uploads every dump file of local_dir (in name order) and returns how many.
// Errors, in the order they are checked: "local_dir is required",
// "read local backup dir: %w" (before any network access), "access grant is
// required", "bucket is required", "parse access grant: %w", "open storj
// project: %w", then per file "open %s" (path), "upload %s: %w" (key),
// "commit %s: %w" (key).
Result<int64_t> UploadMetaBackups(const Context& ctx, const MetaBackupSyncParams& params);

// Downloads every dump object directly under "meta/" into local_dir (created
// with mode 0700 when missing) and returns how many. Errors: "local_dir is
// required", "create local backup dir: %w", the grant errors as above, "list
// meta backups: %w", then per object "download %s: %w" (key), and those of
// SaveDownload.
Result<int64_t> DownloadMetaBackups(const Context& ctx, const MetaBackupSyncParams& params);

// The RPC handlers: decode params, apply kMetaBackupTimeout to ctx, run.
Result<int64_t> HandleUploadMetaBackups(const Context& ctx, const std::optional<nlohmann::json>& params);
Result<int64_t> HandleDownloadMetaBackups(const Context& ctx, const std::optional<nlohmann::json>& params);

// Copies src into final_path through final_path + ".part" (a new file, mode
// 0600, replacing a stale one) and renames it over final_path. Stops with
// ctx's error when ctx ends between chunks. On any failure the ".part" file
// is removed and final_path is untouched. Errors: "create %s: %w" (.part
// path), "write %s: %w" (final path), "close %s: %w" (.part path), "rename
// %s: %w" (final path). Does not close src.
Error SaveDownload(const Context& ctx, objectstore::Download& src, const std::string& final_path);

}  // namespace varnok::mountctl
