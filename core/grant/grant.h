// Application folders, the stored access grant, the mount log and the bucket
// check.
//
// Every function is stateless: each call reads the environment and the files
// afresh. Nothing here holds a lock; all functions may be called from any
// thread. Access grants are secrets: nothing in this module logs one.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/json.h"

namespace varnok::grant {

// ---- Folders and files ----

// The application-data folder: $VARNOKMOUNT_APPDATA unchanged when set; else
// "VARNOKMount" inside the roaming application-data folder; else "VARNOKMount"
// inside the temporary folder. Created (mode 0700, with parents) on every
// call; a creation failure is ignored and the path still returned.
std::string AppDataDir();

// The local-data folder: $VARNOKMOUNT_LOCAL_DATA when set; else "VARNOK-Mount"
// inside the local application-data folder; else "VARNOK-Mount" inside
// AppDataDir(). Created like AppDataDir().
std::string LocalDataDir();

// <AppDataDir>/mount.log
std::string MountLogPath();
// <AppDataDir>/mount-error.txt
std::string MountErrorPath();
// <AppDataDir>/grant.json
std::string GrantFilePath();
// <LocalDataDir>/varnokmount-grant.json (read only, never written)
std::string LegacyGrantFilePath();

// ---- The stored grant ----

// The record of grant.json and of the grant's credential entry.
struct StoredGrant {
  std::string bucket;
  std::string access_grant;
  std::string volume_name;   // left out of the JSON when empty
  std::string mount_letter;  // left out of the JSON when empty

  // Members in the order bucket, access_grant, volume_name, mount_letter.
  Json ToJson() const;
  // Compact JSON with '<', '>' and '&' escaped: the stored form.
  std::string Encode() const;
  // Decodes a JSON text. Unknown members are ignored, missing ones stay
  // empty, member names match regardless of letter case. Errors: the text is
  // not JSON, not an object, or a member has the wrong type.
  static Result<StoredGrant> FromJson(std::string_view text);
  // As FromJson, from a parsed value.
  static Result<StoredGrant> FromJsonValue(const nlohmann::json& j);

  bool operator==(const StoredGrant&) const = default;
};

// Writes grant.json (mode 0600), replacing it. An empty volume name becomes
// $VARNOKMOUNT_VOL or "varnokmount"; a non-empty letter is normalised to
// "X:". Errors: encoding or writing failed.
Error SaveLocal(const std::string& bucket, const std::string& access_grant, const std::string& volume_name,
                const std::string& mount_letter);

// Reads grant.json, else the legacy file (left in place). When neither reads,
// the error is that of grant.json. The default volume name and letter
// normalisation of SaveLocal are applied to the result; nothing is written.
Result<StoredGrant> LoadLocal();

// Reads the credential entry "VARNOKMount/grant/<name>" and decodes it,
// unchanged (no defaults applied). Errors: "CredReadW: <cause>" when the
// store cannot be read or has no such entry; a decode error unchanged.
Result<StoredGrant> LoadKeychain(const std::string& name);

// Writes the credential entry "VARNOKMount/grant/<name>" with the five values
// unchanged. Errors: "grant too large for Windows Credential Manager (%d
// bytes); using local grant file" when the record exceeds 2560 bytes (the
// store is not touched); "CredWriteW: <cause>" when the store fails.
Error SaveKeychain(const std::string& name, const std::string& bucket, const std::string& access_grant,
                   const std::string& volume_name, const std::string& mount_letter);

// The most bytes a credential entry holds.
inline constexpr size_t kMaxCredentialBlob = 2560;
// The entry name used by the daemon and the command-line tool.
inline constexpr const char* kDefaultEntry = "default";
// "VARNOKMount/grant/" + name.
std::string CredentialTarget(const std::string& name);

// The mount point from the saved settings: $VARNOKMOUNT_LETTER, else the
// mount letter of LoadLocal(), else "S:"; always normalised ("X:").
std::string ResolvedMountPoint();

// ---- The mount log ----

// Local time in RFC 3339 form to the second with its zone offset, "Z" for
// UTC: "2026-12-01T10:00:00+01:00".
std::string FormatLogTime(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Appends "[<time>] <message>\n" to the mount log in one write, rotating the
// log first when it is larger than 1 MiB (mount.log -> mount.log.1 ->
// mount.log.2). Never fails: errors are ignored.
void AppendMountLogLine(const std::string& message);

// AppendMountLogLine with a formatted message (fmt syntax "{}"; a bool prints
// true or false).
template <typename... A>
void AppendMountLog(fmt::format_string<A...> f, A&&... args) {
  AppendMountLogLine(fmt::format(f, std::forward<A>(args)...));
}

// Rotates the mount log when it is larger than 1 MiB. Errors are ignored.
void RotateMountLog();

// Writes mount-error.txt as "<sanitised error>\n[<time>]\n"; does nothing for
// no error. Errors are ignored.
void WriteMountError(const Error& err);
// Deletes mount-error.txt, ignoring errors.
void ClearMountError();

// ---- User messages ----

// Replaces the names of the components underneath with product words:
// JuiceFS/juicefs -> "VARNOK mount", Storj/storj -> "VARNOK",
// WinFsp/winfsp -> "VARNOK driver", the driver project's domain ->
// "VARNOK support", FUSE/fuse -> "drive".
std::string SanitizeUserMessage(std::string_view msg);
// No error for no error; otherwise a new plain error with the sanitised text.
Error SanitizeUserError(const Error& err);

// ---- Grant and bucket from the command line ----

// The grant text itself, or the trimmed content of the file it names (a
// value holding '/' or '\\', or ending in ".md"/".txt" in any case).
// Errors: "access grant is empty", "read grant file: <cause>",
// "access grant file is empty".
Result<std::string> ReadGrant(const std::string& grant_or_path);

// The access grant and bucket of one mount.
struct Config {
  std::string AccessGrant;
  std::string Bucket;
  // Errors (after trimming white space): "access grant is required", then
  // "bucket is required".
  Error Validate() const;
};

struct GrantAndBucket {
  std::string access_grant;
  std::string bucket;
};

// ReadGrant(grant_or_path) and the bucket: the trimmed argument, else the
// trimmed $VARNOKMOUNT_BUCKET, else "varnokmount". Errors: those of ReadGrant.
Result<GrantAndBucket> ConfigFromGrant(const std::string& grant_or_path, const std::string& bucket);

// The trimmed $VARNOKMOUNT_BUCKET, else "varnokmount".
std::string DefaultBucket();

// Validates the grant and bucket, then opens the project and makes sure the
// bucket exists (created when missing), all within 120 seconds of ctx (a
// background context when ctx is null). Errors: the validation error
// unchanged; "parse access grant: <cause>"; "open storj project: <cause>";
// "ensure bucket \"<bucket>\": <cause>".
Error EnsureStorjBucket(const Context* ctx, const std::string& access_grant, const std::string& bucket);

}  // namespace varnok::grant
