/*
 * Builds, checks and converts the mount configuration: defaults come from VARNOKMOUNT_* variables
 * and the local data folder, and JSON goes both ways through nlohmann::json and the ordered Json
 * type. Decoding runs through DecodeObject, which matches member names exactly and then
 * case-insensitively. DecodeObject hands each non-null value to a typed getter that either fills
 * its target or returns a "json: cannot unmarshal" error. Other helpers find the file-system
 * executable by walking up from the working folder, and decide whether a local SQLite metadata
 * database still needs formatting. No function keeps state between calls; each one reads the
 * environment again.
 */
#include "core/mountctl/config.h"

#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "core/base/env.h"
#include "core/platform/platform.h"

namespace varnok::mountctl {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultVolume = "varnokmount";
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMinFormattedMetaBytes = 8192;

// Adds a slash only when dir lacks one, so "a/" and "a" both give "a/name"; an empty dir yields
// name alone.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Returns the path as given when fs::absolute fails; otherwise lexical normalization drops "." and
// ".." parts without consulting the file system.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Accepts only decimal digits covering the whole string. from_chars rejects a sign or leading
// space, a trailing character fails the end check, and a value above 2^64-1 reports out of range.
// So "+3", " 7" and "18446744073709551616" all give nullopt.
std::optional<uint64_t> ParseUint64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- JSON decoding in the manner of the daemon's clients: names match
// exactly first, else regardless of letter case; null leaves a member alone;
// a member of the wrong type is an error.

bool EqualFold(std::string_view a, std::string_view b) {
  // Compares byte by byte, ignoring case; the unsigned char cast keeps std::tolower defined for
  // bytes above 127.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

template <typename J>
const char* JsonTypeName(const J& v) {
  // Names the value's type as the error messages expect; anything not matched above is reported as
  // null.
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

template <typename J>
Error TypeError(const J& v, const std::string& field, const char* want) {
  // Numbers carry their text, so -1 for CapacityGiB gives "json: cannot unmarshal number -1 into
  // field Config.CapacityGiB of type uint64".
  std::string got = JsonTypeName(v);
  if (v.is_number()) got += " " + v.dump();
  return Error::New(fmt::format("json: cannot unmarshal {} into field {} of type {}", got, field, want));
}

// Calls on_field(index, value) for every non-null member of j that names one
// of names, in the order of j.
template <typename J, size_t N>
Error DecodeObject(const J& j, const std::string& type, const std::array<const char*, N>& names,
                   const std::function<Error(size_t, const J&)>& on_field) {
  // A non-object such as an array fails with its type name, e.g. "json: cannot unmarshal array
  // into value of type mountctl.Config".
  if (!j.is_object()) {
    return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(j), type));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    size_t match = N;
    // The exact pass runs first, so a case-folded match is used only when no name equals the key
    // exactly; match stays N when neither pass finds a name.
    for (size_t i = 0; i < N && match == N; ++i) {
      if (key == names[i]) match = i;
    }
    for (size_t i = 0; i < N && match == N; ++i) {
      if (EqualFold(key, names[i])) match = i;
    }
    // Unknown keys and null values are skipped, so null leaves the target unchanged; when two keys
    // fold to the same name, the later one in j's iteration order overwrites the earlier.
    if (match == N || it.value().is_null()) continue;
    // The first failing member ends decoding, and members after it are not visited.
    if (Error err = on_field(match, it.value()); !err.ok()) return err;
  }
  return Error();
}

template <typename J>
Error GetString(const J& v, const std::string& field, std::string* out) {
  if (!v.is_string()) return TypeError(v, field, "string");
  *out = v.template get<std::string>();
  return Error();
}

template <typename J>
Error GetBool(const J& v, const std::string& field, bool* out) {
  if (!v.is_boolean()) return TypeError(v, field, "bool");
  *out = v.template get<bool>();
  return Error();
}

template <typename J>
Error GetUint64(const J& v, const std::string& field, uint64_t* out) {
  // Negative, fractional and too-large numbers are not unsigned integers.
  if (!v.is_number_unsigned()) return TypeError(v, field, "uint64");
  *out = v.template get<uint64_t>();
  return Error();
}

template <typename J>
Error GetOpts(const J& v, const std::string& field, MountOpts* out) {
  // Builds into a local map and moves it in only on success, so a failing value leaves *out
  // unchanged; a null value becomes an empty string, which marks a flag.
  if (!v.is_object()) return TypeError(v, field, "map[string]string");
  MountOpts opts;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) {
      opts[it.key()] = "";
      continue;
    }
    if (!it.value().is_string()) return TypeError(it.value(), field, "string");
    opts[it.key()] = it.value().template get<std::string>();
  }
  *out = std::move(opts);
  return Error();
}

template <typename J>
Result<Config> DecodeConfig(const J& j) {
  static constexpr std::array<const char*, 8> kNames = {"MetaURL", "VolumeName",  "MountPoint", "Storj",
                                                        "Format",  "CapacityGiB", "MountOpts",  "Background"};
  static constexpr std::array<const char*, 2> kStorjNames = {"AccessGrant", "Bucket"};
  Config cfg;
  // The callback's index i is the position in kNames, so the switch cases must follow that array's
  // order; index 7 falls to default, which is Background.
  Error err = DecodeObject<J, 8>(j, "mountctl.Config", kNames, [&](size_t i, const J& v) -> Error {
    const std::string field = std::string("Config.") + kNames[i];
    switch (i) {
      case 0:
        return GetString(v, field, &cfg.MetaURL);
      case 1:
        return GetString(v, field, &cfg.VolumeName);
      case 2:
        return GetString(v, field, &cfg.MountPoint);
      case 3:
        // Checked here so that a non-object gets the field message "into field Config.Storj of
        // type grant.Config" rather than DecodeObject's value-type message.
        if (!v.is_object()) return TypeError(v, field, "grant.Config");
        return DecodeObject<J, 2>(v, "grant.Config", kStorjNames, [&](size_t k, const J& sv) -> Error {
          const std::string sfield = field + "." + kStorjNames[k];
          // k is 0 for AccessGrant and 1 for Bucket, following kStorjNames.
          return GetString(sv, sfield, k == 0 ? &cfg.Storj.AccessGrant : &cfg.Storj.Bucket);
        });
      case 4:
        return GetBool(v, field, &cfg.Format);
      case 5:
        return GetUint64(v, field, &cfg.CapacityGiB);
      case 6:
        return GetOpts(v, field, &cfg.MountOpts);
      default:
        return GetBool(v, field, &cfg.Background);
    }
  });
  if (!err.ok()) return err;
  return cfg;
}

}  // namespace

Error Config::Validate() const {
  if (MetaURL.empty()) return Error::New("MetaURL is required");
  if (VolumeName.empty()) return Error::New("VolumeName is required");
  if (MountPoint.empty()) return Error::New("MountPoint is required");
  return Storj.Validate();
}

Json ConfigToJson(const Config& cfg) {
  Json storj = Json::object();
  storj["AccessGrant"] = cfg.Storj.AccessGrant;
  storj["Bucket"] = cfg.Storj.Bucket;
  Json opts = Json::object();
  for (const auto& [k, v] : cfg.MountOpts) opts[k] = v;
  // Members are inserted in struct order, which the encoding keeps; MountOpts come out in the
  // map's sorted key order.
  Json j = Json::object();
  j["MetaURL"] = cfg.MetaURL;
  j["VolumeName"] = cfg.VolumeName;
  j["MountPoint"] = cfg.MountPoint;
  j["Storj"] = std::move(storj);
  j["Format"] = cfg.Format;
  j["CapacityGiB"] = cfg.CapacityGiB;
  j["MountOpts"] = std::move(opts);
  j["Background"] = cfg.Background;
  return j;
}

// Both overloads share DecodeConfig, which needs only the value's type checks, iteration and get.
Result<Config> ConfigFromJson(const nlohmann::json& j) { return DecodeConfig(j); }
Result<Config> ConfigFromJson(const Json& j) { return DecodeConfig(j); }

Json MountStatusToJson(const MountStatus& st) {
  Json j = Json::object();
  // mounted is always written; the strings are written only when non-empty, so an empty status
  // encodes as {"mounted":false}.
  j["mounted"] = st.mounted;
  if (!st.mount_point.empty()) j["mount_point"] = st.mount_point;
  if (!st.volume_name.empty()) j["volume_name"] = st.volume_name;
  if (!st.meta_url.empty()) j["meta_url"] = st.meta_url;
  return j;
}

Result<MountStatus> MountStatusFromJson(const Json& j) {
  static constexpr std::array<const char*, 4> kNames = {"mounted", "mount_point", "volume_name", "meta_url"};
  MountStatus st;
  Error err = DecodeObject<Json, 4>(j, "mountctl.MountStatus", kNames, [&](size_t i, const Json& v) -> Error {
    const std::string field = std::string("MountStatus.") + kNames[i];
    switch (i) {
      case 0:
        return GetBool(v, field, &st.mounted);
      case 1:
        return GetString(v, field, &st.mount_point);
      case 2:
        return GetString(v, field, &st.volume_name);
      default:
        return GetString(v, field, &st.meta_url);
    }
  });
  if (!err.ok()) return err;
  return st;
}

std::string DefaultMetaURL() {
  // The variable's value is returned unchanged, and no folder is made.
  if (EnvSet("VARNOKMOUNT_META")) return Getenv("VARNOKMOUNT_META");
  const std::string dir = Join(Absolute(grant::LocalDataDir()), "meta");
  (void)platform::MakeDirs(dir);  // the executable reports a folder it cannot use
  return "sqlite3://" + Join(dir, "jfs.db");
}

std::string DefaultCacheDir() {
  // Unlike the meta folder, this path is not made absolute, and the result of creating it is
  // ignored.
  std::string dir = EnvSet("VARNOKMOUNT_CACHE_DIR") ? Getenv("VARNOKMOUNT_CACHE_DIR")
                                                    : Join(grant::LocalDataDir(), "cache");
  (void)platform::MakeDirs(dir);
  return dir;
}

MountOpts DefaultMountOpts() {
  MountOpts opts = {
      {"hide-internal", ""},
      {"writeback", ""},
      {"fast-statfs", ""},
      {"as-local-volume", ""},
      {"buffer-size", "512M"},
      {"attr-cache", "1h"},
      {"entry-cache", "1h"},
      {"dir-entry-cache", "1h"},
      {"open-cache", "30m"},
      {"max-uploads", "64"},
      {"max-stage-write", "1000"},
      {"cache-dir", DefaultCacheDir()},
      {"cache-size", EnvSet("VARNOKMOUNT_CACHE_SIZE") ? Getenv("VARNOKMOUNT_CACHE_SIZE") : "8G"},
  };
  // Only the exact value "0" drops writeback; "00", "false" or an empty value keep it.
  if (Getenv("VARNOKMOUNT_WRITEBACK") == "0") opts.erase("writeback");
  return opts;
}

// Grant and bucket are stored untrimmed; Format, CapacityGiB and Background keep their false or 0
// values.
Config DefaultConfig(const std::string& access_grant, const std::string& bucket) {
  Config cfg;
  cfg.MetaURL = DefaultMetaURL();
  cfg.VolumeName = EnvSet("VARNOKMOUNT_VOL") ? Getenv("VARNOKMOUNT_VOL") : kDefaultVolume;
  cfg.MountPoint = grant::ResolvedMountPoint();
  cfg.Storj.AccessGrant = access_grant;
  cfg.Storj.Bucket = bucket;
  cfg.MountOpts = DefaultMountOpts();
  return cfg;
}

uint64_t CapacityGiBFromEnv() {
  // The GiB variable wins whenever it parses, 0 included, so the bytes variable is read only when
  // the first is unset, blank or malformed.
  if (auto gib = ParseUint64(TrimSpace(Getenv("VARNOKMOUNT_CAPACITY_GIB")))) return *gib;
  // For 1073741825 bytes: 1073741825 / 2^30 = 1 with remainder 1, giving 2; for 2^64-1 bytes:
  // 17179869183 + 1 = 17179869184.
  if (auto bytes = ParseUint64(TrimSpace(Getenv("VARNOKMOUNT_CAPACITY_BYTES")))) {
    // Rounded up without the overflow of bytes + 2^30 - 1.
    return *bytes / kGiB + (*bytes % kGiB != 0 ? 1 : 0);
  }
  return 0;
}

Result<std::string> ResolveJuiceFS() {
  // The override is returned without checking that the file exists.
  if (EnvSet("VARNOKMOUNT_JUICEFS")) return Getenv("VARNOKMOUNT_JUICEFS");

  static constexpr std::array<const char*, 6> kNames = {
      "varnok-mount.exe", "varnok-mount", "juicefs-storj.exe", "juicefs-storj", "juicefs.exe", "juicefs"};
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (!ec && !dir.empty()) {
    // Each folder's bin is searched in kNames order before moving up, so a nearer folder beats a
    // farther one, and varnok-mount.exe beats juicefs within one folder.
    while (true) {
      for (const char* name : kNames) {
        const std::string candidate = (dir / "bin" / name).string();
        if (platform::IsRegularFile(candidate)) return candidate;
      }
      // A folder holding Plan/plan.md ends the walk, but only after its own bin has been searched.
      if (platform::IsRegularFile((dir / "Plan" / "plan.md").string())) break;
      fs::path parent = dir.parent_path();
      // At the root, parent_path returns the same path, which also ends the walk.
      if (parent.empty() || parent == dir) break;
      dir = std::move(parent);
    }
  }

  // juicefs.exe is tried first; when both lookups fail, the error from the plain juicefs lookup is
  // returned.
  if (Result<std::string> p = platform::LookPath("juicefs.exe"); p.ok()) return p;
  return platform::LookPath("juicefs");
}

std::optional<std::string> SqlitePathFromMetaURL(const std::string& meta_url) {
  static constexpr std::string_view kScheme = "sqlite3://";
  if (meta_url.size() <= kScheme.size() || !meta_url.starts_with(kScheme) ||
      meta_url[kScheme.size()] != '/') {
    return std::nullopt;
  }
  return meta_url.substr(kScheme.size());
}

bool MetadataNeedsFormat(const std::string& meta_url) {
  std::optional<std::string> path = SqlitePathFromMetaURL(meta_url);
  if (!path) return false;
  Result<uint64_t> size = platform::FileSize(*path);
  // A file under 8192 bytes counts as unformatted, so 8191 bytes gives true and 8192 gives false;
  // a size that cannot be read also gives true.
  return !size.ok() || *size < kMinFormattedMetaBytes;
}

}  // namespace varnok::mountctl
