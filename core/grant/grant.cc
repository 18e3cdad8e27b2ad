/*
 * Locates the application folders, saves and loads the access-grant record as JSON (in grant.json
 * or in a logon-session secret entry), keeps a size-rotated mount log, and records the last mount
 * failure. It also rewrites component names in user-facing messages and checks the bucket on
 * object storage. Each call reads the environment and the files afresh. LoadLocal falls back to
 * the legacy file and applies the same defaults that SaveLocal applies before writing.
 * WriteMountError passes its text through SanitizeUserMessage.
 */
#include "core/grant/grant.h"

#include <fmt/chrono.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/base/env.h"
#include "core/mountpoint/mountpoint.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"

namespace varnok::grant {
namespace {

namespace fs = std::filesystem;

// The fallback used by ApplyLocalDefaults when neither the record nor $VARNOKMOUNT_VOL names a
// volume.
constexpr const char* kDefaultVolume = "varnokmount";
constexpr const char* kDefaultBucketName = "varnokmount";
// 1048576 bytes is 1 MiB; RotateMountLog rotates only when the log is strictly larger.
constexpr uint64_t kRotateAbove = 1048576;  // a log of exactly 1 MiB is not rotated
// Caps the whole parse, open and ensure sequence in EnsureStorjBucket.
constexpr auto kBucketCheckTimeout = std::chrono::seconds(120);
// The web-site domain of the driver project; it must read as a support
// address, so it is replaced before the bare project name is.
constexpr const char* kDriverDomain = "winfsp.dev";

// An empty dir gives the bare name, and a trailing '/' is not doubled: Join("a/", "b") and
// Join("a", "b") both give "a/b".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Returns dir whatever MakeDirs reported.
std::string EnsureDir(std::string dir) {
  (void)platform::MakeDirs(dir);  // a later file operation reports the failure
  return dir;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps negative char values out of std::tolower, where they are
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check short-circuits before either lower-cased copy is built.
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Type names used in the unmarshal error messages; any value matching none of the checks is
// reported as "null".
const char* JsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Go-style quoting for names shown in messages.
std::string Quote(std::string_view s) {
  // Bytes of 0x20 and above, including those above 0x7f, are copied unchanged; for example a"b
  // becomes "a\"b".
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes become \x with two lower-case hex digits, so byte 0x01 becomes \x01.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Shared by SaveLocal and LoadLocal, so a loaded record and a written file carry the same resolved
// volume name and letter form.
void ApplyLocalDefaults(StoredGrant& g) {
  if (g.volume_name.empty())
    g.volume_name = EnvSet("VARNOKMOUNT_VOL") ? Getenv("VARNOKMOUNT_VOL") : kDefaultVolume;
  // A saved letter "r" becomes "R:"; an empty letter stays empty so ResolvedMountPoint can fall
  // back.
  if (!g.mount_letter.empty()) g.mount_letter = mountpoint::NormalizeLetter(g.mount_letter);
}

// Removes path, ignoring a missing file and every other failure.
void RemoveQuietly(const std::string& path) {
  // The error_code overload reports through ec instead of throwing.
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// ---- Folders and files ----

std::string AppDataDir() {
  // Each branch returns through EnsureDir, so the chosen folder is created on every call.
  if (EnvSet("VARNOKMOUNT_APPDATA")) return EnsureDir(Getenv("VARNOKMOUNT_APPDATA"));
  std::string roaming = platform::RoamingAppDataDir();
  if (!roaming.empty()) return EnsureDir(Join(roaming, "VARNOKMount"));
  // The temporary folder is used only when no roaming folder is known (an empty path).
  return EnsureDir(Join(platform::TempDir(), "VARNOKMount"));
}

std::string LocalDataDir() {
  if (EnvSet("VARNOKMOUNT_LOCAL_DATA")) return EnsureDir(Getenv("VARNOKMOUNT_LOCAL_DATA"));
  std::string local = platform::LocalAppDataDir();
  if (!local.empty()) return EnsureDir(Join(local, "VARNOK-Mount"));
  // Without a local application-data folder the local data nests inside the application-data
  // folder.
  return EnsureDir(Join(AppDataDir(), "VARNOK-Mount"));
}

std::string MountLogPath() { return Join(AppDataDir(), "mount.log"); }
std::string MountErrorPath() { return Join(AppDataDir(), "mount-error.txt"); }
std::string GrantFilePath() { return Join(AppDataDir(), "grant.json"); }
// Only LoadLocal reads this path; nothing here writes to it.
std::string LegacyGrantFilePath() { return Join(LocalDataDir(), "varnokmount-grant.json"); }

// ---- The stored grant ----

Json StoredGrant::ToJson() const {
  // bucket and access_grant are always written, even when empty; the other two are left out when
  // empty.
  Json j = Json::object();
  j["bucket"] = bucket;
  j["access_grant"] = access_grant;
  if (!volume_name.empty()) j["volume_name"] = volume_name;
  if (!mount_letter.empty()) j["mount_letter"] = mount_letter;
  return j;
}

std::string StoredGrant::Encode() const { return EncodeJson(ToJson()); }

// nlohmann::json throws on malformed text, so the exception is turned into a "decode grant: ..."
// error.
Result<StoredGrant> StoredGrant::FromJson(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(fmt::format("decode grant: {}", e.what()));
  }
  return FromJsonValue(j);
}

Result<StoredGrant> StoredGrant::FromJsonValue(const nlohmann::json& j) {
  if (!j.is_object()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into value of type grant.StoredGrant", JsonTypeName(j)));
  }
  StoredGrant g;
  struct Field {
    const char* name;
    std::string* dst;
  };
  // Each key maps to the member it fills, so a single loop handles all four names.
  const std::array<Field, 4> fields = {{{"bucket", &g.bucket},
                                        {"access_grant", &g.access_grant},
                                        {"volume_name", &g.volume_name},
                                        {"mount_letter", &g.mount_letter}}};
  // An exact name match is tried first, then a case-insensitive one, so {"BUCKET":"x"} fills
  // bucket; if a key occurs in two spellings, whichever items() yields last wins.
  for (const auto& [key, value] : j.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (key == f.name) match = &f;
    }
    if (match == nullptr) {
      for (const Field& f : fields) {
        if (EqualFold(key, f.name)) match = &f;
      }
    }
    // Unknown keys and null values are skipped, leaving the member empty.
    if (match == nullptr || value.is_null()) continue;
    // Any other non-string value fails the whole decode, and the message names the field's
    // canonical spelling.
    if (!value.is_string()) {
      return Error::New(fmt::format("json: cannot unmarshal {} into field StoredGrant.{} of type string",
                                    JsonTypeName(value), match->name));
    }
    *match->dst = value.get<std::string>();
  }
  return g;
}

Error SaveLocal(const std::string& bucket, const std::string& access_grant, const std::string& volume_name,
                const std::string& mount_letter) {
  // Defaults are applied before encoding, so the file holds the resolved volume name and "X:"
  // letter.
  StoredGrant g{bucket, access_grant, volume_name, mount_letter};
  ApplyLocalDefaults(g);
  const std::string path = GrantFilePath();
  Error err = platform::WriteFile(path, g.Encode());
  if (!err.ok()) return err;
  // The file holds a secret: tighten a file left behind with a wider mode.
  std::error_code ec;
  // A permission failure is ignored because the write itself has already succeeded.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return Error();
}

Result<StoredGrant> LoadLocal() {
  Result<std::string> data = platform::ReadFile(GrantFilePath());
  if (!data.ok()) {
    Result<std::string> legacy = platform::ReadFile(LegacyGrantFilePath());
    // When both reads fail the caller sees grant.json's error, not the legacy file's.
    if (!legacy.ok()) return data.error();
    // The legacy content is used as read; it is neither moved nor rewritten.
    data = std::move(legacy);
  }
  Result<StoredGrant> g = StoredGrant::FromJson(*data);
  if (!g.ok()) return g.error();
  // Defaults are applied only in memory; the file is left as it was.
  ApplyLocalDefaults(*g);
  return g;
}

std::string CredentialTarget(const std::string& name) { return "VARNOKMount/grant/" + name; }

Result<StoredGrant> LoadKeychain(const std::string& name) {
  Result<std::string> blob = platform::SecretRead(CredentialTarget(name));
  // Only read failures get the CredReadW prefix; decode errors pass through unchanged.
  if (!blob.ok()) return Error::Wrap("CredReadW", blob.error());
  return StoredGrant::FromJson(*blob);
}

Error SaveKeychain(const std::string& name, const std::string& bucket, const std::string& access_grant,
                   const std::string& volume_name, const std::string& mount_letter) {
  const std::string blob = StoredGrant{bucket, access_grant, volume_name, mount_letter}.Encode();
  // The limit is checked on the encoded record before the store is touched.
  if (blob.size() > kMaxCredentialBlob) {
    return Error::Format("grant too large for Windows Credential Manager ({} bytes); using local grant file",
                         blob.size());
  }
  // Like the logon-session credential it stands for, the entry ends with the
  // user's session; grant.json is what survives a restart.
  return Error::Wrap("CredWriteW", platform::SecretWriteScoped(CredentialTarget(name), blob,
                                                               platform::SecretScope::kLogonSession));
}

std::string ResolvedMountPoint() {
  // The environment letter overrides the saved one.
  if (EnvSet("VARNOKMOUNT_LETTER")) return mountpoint::NormalizeMountPoint(Getenv("VARNOKMOUNT_LETTER"));
  Result<StoredGrant> g = LoadLocal();
  // A load failure or an empty saved letter falls through to the default mount point.
  if (g.ok() && !g->mount_letter.empty()) return mountpoint::NormalizeMountPoint(g->mount_letter);
  return mountpoint::DefaultPath();
}

// ---- The mount log ----

std::string FormatLogTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::tm local = fmt::localtime(t);
  std::string zone = fmt::format("{:%z}", local);  // "+0100"
  // A zero offset or an unexpected width becomes "Z"; otherwise a colon goes after sign and hours,
  // so "+0100" gives "+01:00" and "-0530" gives "-05:30".
  if (zone == "+0000" || zone == "-0000" || zone.size() != 5) {
    zone = "Z";
  } else {
    zone.insert(3, ":");
  }
  // Seconds only; the fractional part of now is dropped by to_time_t.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}{}", local, zone);
}

void RotateMountLog() {
  const std::string log = MountLogPath();
  Result<uint64_t> size = platform::FileSize(log);
  // A missing or unreadable log fails FileSize and is left alone.
  if (!size.ok() || *size <= kRotateAbove) return;
  const std::string first = log + ".1";
  const std::string second = log + ".2";
  std::error_code ec;
  // At most two old generations are kept: mount.log.2 is dropped, .1 moves to .2, and the current
  // log moves to .1; each step's failure is ignored through ec.
  fs::remove(second, ec);
  if (fs::exists(first, ec)) fs::rename(first, second, ec);
  fs::rename(log, first, ec);
}

void AppendMountLogLine(const std::string& message) {
  // The line is built first; rotating before the append makes an oversized log start afresh with
  // this line.
  const std::string line = fmt::format("[{}] {}\n", FormatLogTime(), message);
  RotateMountLog();
  (void)platform::AppendFile(MountLogPath(), line);  // logging never fails a caller
}

void WriteMountError(const Error& err) {
  if (err.ok()) return;
  // The first line is the sanitised message and the second its bracketed time, which is the shape
  // the mount-error readers check.
  const std::string text = fmt::format("{}\n[{}]\n", SanitizeUserMessage(err.message()), FormatLogTime());
  (void)platform::WriteFile(MountErrorPath(), text);
}

void ClearMountError() { RemoveQuietly(MountErrorPath()); }

// ---- User messages ----

std::string SanitizeUserMessage(std::string_view msg) {
  // Pairs run in order, each over the whole output of the one before; none of the replacement
  // words contains a later pattern, so nothing is rewritten twice.
  static const std::array<std::pair<const char*, const char*>, 9> kReplacements = {{
      {"JuiceFS", "VARNOK mount"},
      {"juicefs", "VARNOK mount"},
      {"Storj", "VARNOK"},
      {"storj", "VARNOK"},
      {"WinFsp", "VARNOK driver"},
      {kDriverDomain, "VARNOK support"},
      {"winfsp", "VARNOK driver"},
      {"FUSE", "drive"},
      {"fuse", "drive"},
  }};
  std::string s(msg);
  for (const auto& [from, to] : kReplacements) {
    const std::string_view f(from);
    const std::string_view t(to);
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    // Non-overlapping, left to right: pos skips past each hit, so replacement text is never
    // rescanned; "juicefs mount: cannot open /dev/fuse" becomes "VARNOK mount mount: cannot open
    // /dev/drive".
    while (true) {
      size_t hit = s.find(f, pos);
      if (hit == std::string::npos) break;
      out.append(s, pos, hit - pos);
      out.append(t);
      pos = hit + f.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

Error SanitizeUserError(const Error& err) {
  if (err.ok()) return Error();
  // Only the sanitised message text is carried into the new error.
  return Error::New(SanitizeUserMessage(err.message()));
}

// ---- Grant and bucket from the command line ----

Result<std::string> ReadGrant(const std::string& grant_or_path) {
  const std::string value = TrimSpace(grant_or_path);
  if (value.empty()) return Error::New("access grant is empty");
  const std::string lower = Lower(value);
  // A value is taken as a path when it holds either slash or ends in ".md" or ".txt" in any case,
  // so "grant.TXT" is read as a file; anything else is the grant text itself.
  const bool is_path =
      value.find_first_of("/\\") != std::string::npos || lower.ends_with(".md") || lower.ends_with(".txt");
  std::string grant = value;
  if (is_path) {
    Result<std::string> data = platform::ReadFile(value);
    if (!data.ok()) return Error::Wrap("read grant file", data.error());
    // File content is trimmed too, so surrounding spaces and newlines never reach the stored
    // grant.
    grant = TrimSpace(*data);
  }
  // Only a file can reach this empty check, because an empty value was already rejected above.
  if (grant.empty()) return Error::New("access grant file is empty");
  return grant;
}

Error Config::Validate() const {
  // The grant is checked before the bucket, so a call missing both reports the grant.
  if (TrimSpace(AccessGrant).empty()) return Error::New("access grant is required");
  if (TrimSpace(Bucket).empty()) return Error::New("bucket is required");
  return Error();
}

std::string DefaultBucket() {
  // A variable holding only white space counts as unset.
  std::string b = TrimSpace(Getenv("VARNOKMOUNT_BUCKET"));
  return b.empty() ? kDefaultBucketName : b;
}

Result<GrantAndBucket> ConfigFromGrant(const std::string& grant_or_path, const std::string& bucket) {
  Result<std::string> grant = ReadGrant(grant_or_path);
  if (!grant.ok()) return grant.error();
  std::string b = TrimSpace(bucket);
  // An empty or blank bucket argument falls back to DefaultBucket().
  if (b.empty()) b = DefaultBucket();
  return GrantAndBucket{std::move(*grant), std::move(b)};
}

Error EnsureStorjBucket(const Context* ctx, const std::string& access_grant, const std::string& bucket) {
  if (Error err = Config{access_grant, bucket}.Validate(); !err.ok()) return err;
  // A null ctx means a background parent; any parent deadline still applies under the 120-second
  // cap.
  const Context parent = ctx != nullptr ? *ctx : Context::Background();
  const Context c = parent.WithTimeout(kBucketCheckTimeout);

  Result<objectstore::Access> access = objectstore::ParseAccess(access_grant);
  if (!access.ok()) return Error::Wrap("parse access grant", access.error());
  Result<std::unique_ptr<objectstore::Project>> project = objectstore::OpenProject(c, *access);
  if (!project.ok()) return Error::Wrap("open storj project", project.error());
  Error err = (*project)->EnsureBucket(c, bucket);
  (*project)->Close();
  // The bucket name is quoted in Go style, giving for example ensure bucket "varnokmount":
  // <cause>.
  return Error::Wrap("ensure bucket " + Quote(bucket), err);
}

}  // namespace varnok::grant
