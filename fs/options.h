// Options of the mount command: their names, defaults, value forms and help.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace varnok::fs {

struct MountOptions {
  bool hide_internal = false;    // keep internal names out of the root listing
  bool writeback = false;        // stage writes locally and upload in the background
  bool fast_statfs = false;      // answer statfs from counters in memory
  bool as_local_volume = false;  // present the drive as a local disk
  uint64_t buffer_size = 300ull << 20;
  double attr_cache = 1;       // seconds
  double entry_cache = 1;      // seconds, files
  double dir_entry_cache = 1;  // seconds, folders
  double open_cache = 0;       // seconds an open file's block map stays after close
  int max_uploads = 20;
  int max_stage_write = 1000;
  std::string cache_dir;  // default: $VARNOKMOUNT_CACHE_DIR, else <local data>/cache
  uint64_t cache_size = 8ull << 30;
  uint64_t max_readahead = 8ull << 20;
  int prefetch = 1;
  std::string log;          // log file of a background mount
  bool background = false;  // -d
};

// Parses the options that follow "mount M P": "--key=value", "--key value",
// "--flag" and "-d". Unknown names and bad values fail with a text that
// names the option.
Result<MountOptions> ParseMountOptions(const std::vector<std::string>& args);

// The help text of "mount -h", one line per option.
std::string MountHelp();

// "512M", "8G", "1024" (MiB), "4K", "1T"; optional "B"/"iB".
Result<uint64_t> ParseSize(const std::string& text);
// "1h", "30m", "1h30m", "10s", "500ms", "2.5" (seconds).
Result<double> ParseDuration(const std::string& text);

}  // namespace varnok::fs
