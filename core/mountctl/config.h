// The mount configuration and where its defaults come from.
//
// Every function reads the environment afresh; none holds state. Config is a
// plain value. The functions are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/grant/grant.h"

namespace varnok::mountctl {

// Mount option name (a long option of the file-system executable's mount
// command, without dashes) to value; an empty value is a flag.
using MountOpts = std::map<std::string, std::string>;

// One mount, format or remount. In JSON each member keeps its field name.
struct Config {
  std::string MetaURL;
  std::string VolumeName;
  std::string MountPoint;
  grant::Config Storj;
  bool Format = false;
  uint64_t CapacityGiB = 0;  // 0: no capacity set
  ::varnok::mountctl::MountOpts MountOpts;
  bool Background = false;

  // First failure wins: "MetaURL is required", "VolumeName is required",
  // "MountPoint is required", then grant::Config::Validate.
  Error Validate() const;
};

// {"MetaURL":..,"VolumeName":..,"MountPoint":..,"Storj":{"AccessGrant":..,
// "Bucket":..},"Format":..,"CapacityGiB":..,"MountOpts":{..},"Background":..}
Json ConfigToJson(const Config& cfg);

// Decodes a Config. Member names match regardless of letter case (an exact
// match wins); unknown members are ignored, missing ones keep their zero
// value, null leaves a member unchanged. Errors: the value is not an object,
// or a member has the wrong type ("json: cannot unmarshal ...").
Result<Config> ConfigFromJson(const nlohmann::json& j);
Result<Config> ConfigFromJson(const Json& j);

// The engine's report of the current mount.
struct MountStatus {
  bool mounted = false;
  std::string mount_point;  // left out of the JSON when empty
  std::string volume_name;  // left out of the JSON when empty
  std::string meta_url;     // left out of the JSON when empty

  bool operator==(const MountStatus&) const = default;
};

Json MountStatusToJson(const MountStatus& st);
// Decodes a MountStatus (same rules as ConfigFromJson).
Result<MountStatus> MountStatusFromJson(const Json& j);

// A complete configuration from defaults and the environment, with the given
// grant and bucket unchanged.
Config DefaultConfig(const std::string& access_grant, const std::string& bucket);

// The default mount options (writeback dropped when $VARNOKMOUNT_WRITEBACK is
// "0"). Creates the cache folder.
MountOpts DefaultMountOpts();

// $VARNOKMOUNT_META, else "sqlite3://" + <LocalDataDir>/meta/jfs.db (an
// absolute path, so the URL reads "sqlite3:///..."). Creates the meta folder
// (mode 0700) each time the default is computed.
std::string DefaultMetaURL();

// $VARNOKMOUNT_CACHE_DIR, else <LocalDataDir>/cache; created when missing.
std::string DefaultCacheDir();

// $VARNOKMOUNT_CAPACITY_GIB when it parses (0 included), else
// $VARNOKMOUNT_CAPACITY_BYTES rounded up to whole GiB, else 0.
uint64_t CapacityGiBFromEnv();

// The file-system executable: $VARNOKMOUNT_JUICEFS unchanged; else the first
// regular file bin/{varnok-mount,juicefs-storj,juicefs}[.exe] in the working
// folder or a parent (the walk stops at a folder holding Plan/plan.md);
// else "juicefs" on $PATH. Errors: the $PATH lookup's error.
Result<std::string> ResolveJuiceFS();

// The database path of a local SQLite metadata URL ("sqlite3://" followed by
// an absolute path); nullopt for any other URL.
std::optional<std::string> SqlitePathFromMetaURL(const std::string& meta_url);

// False for a non-SQLite URL; otherwise true when the database is missing,
// cannot be examined or is smaller than 8192 bytes.
bool MetadataNeedsFormat(const std::string& meta_url);

}  // namespace varnok::mountctl
