// Test support: a stand-in for the file-system executable, written as a bash
// script into a test's folder. Each run appends its arguments, tab-separated,
// as one line to $FAKEFS_LOG (and its working folder to $FAKEFS_LOG.cwd for
// "info"). It behaves like the real executable where the engine looks:
//   format ... M V      writes an 8192-byte database at M and remembers V
//   status M            prints log noise around {"Setting":{"Name":V}}
//   mount -h            help naming --hide-internal (unless $FAKEFS_NO_HIDE)
//   mount M P ...       creates the drive folder $VARNOKMOUNT_DRIVES/<letter>
//   umount P            removes it
//   config, rmr         succeed
//   info -i N           prints the file $FAKEFS_INFO_OUT
// Failures are switched on through the environment:
//   FAKEFS_BG_FAIL=text       a mount with -d fails with text on stderr
//   FAKEFS_FAIL_ARG=arg       a mount holding arg fails with $FAKEFS_FAIL_TEXT
//   FAKEFS_NO_DRIVE=1         a mount succeeds without the drive appearing
//   FAKEFS_CONFIG_FAIL=text   config fails with text
//   FAKEFS_UMOUNT_FAIL=text   umount fails with text
//   FAKEFS_INFO_FAIL=text     info fails with text (exit status 3)
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace varnok::testing {

inline constexpr const char* kFakeJuiceFS = R"FAKE(#!/bin/bash
line=""
for a in "$@"; do line+="$a"$'\t'; done
printf '%s\n' "${line%$'\t'}" >> "$FAKEFS_LOG"
cmd="$1"
shift
drive_dir() { echo "$VARNOKMOUNT_DRIVES/${1:0:1}"; }
case "$cmd" in
  format)
    db="${7#sqlite3://}"
    mkdir -p "$(dirname "$db")"
    head -c 8192 /dev/zero > "$db"
    printf '%s' "$8" > "$db.volname"
    ;;
  status)
    db="${1#sqlite3://}"
    if [ ! -f "$db.volname" ]; then echo "database is not formatted" >&2; exit 1; fi
    echo "2026/01/01 12:00:00 meta: connected to sqlite"
    printf '{"Setting":{"Name":"%s","Storage":"storj"},"Sessions":[]}\n' "$(cat "$db.volname")"
    echo "done"
    ;;
  config)
    if [ -n "$FAKEFS_CONFIG_FAIL" ]; then echo "$FAKEFS_CONFIG_FAIL" >&2; exit 1; fi
    ;;
  mount)
    if [ "$1" = "-h" ]; then
      echo "usage: juicefs mount [options] META-URL MOUNTPOINT"
      if [ -z "$FAKEFS_NO_HIDE" ]; then echo "  --hide-internal   hide internal files"; fi
      echo "  --writeback       upload in the background"
      exit 0
    fi
    for a in "$@"; do
      if [ -n "$FAKEFS_FAIL_ARG" ] && [ "$a" = "$FAKEFS_FAIL_ARG" ]; then echo "$FAKEFS_FAIL_TEXT" >&2; exit 1; fi
      if [ "$a" = "-d" ] && [ -n "$FAKEFS_BG_FAIL" ]; then echo "$FAKEFS_BG_FAIL" >&2; exit 1; fi
    done
    if [ -n "$FAKEFS_NO_DRIVE" ]; then exit 0; fi
    mkdir -p "$(drive_dir "$2")"
    ;;
  umount)
    if [ -n "$FAKEFS_UMOUNT_FAIL" ]; then echo "$FAKEFS_UMOUNT_FAIL" >&2; exit 1; fi
    rmdir "$(drive_dir "$1")" 2>/dev/null
    exit 0
    ;;
  info)
    pwd -P >> "$FAKEFS_LOG.cwd"
    if [ -n "$FAKEFS_INFO_FAIL" ]; then printf '%s' "$FAKEFS_INFO_FAIL" >&2; exit 3; fi
    cat "$FAKEFS_INFO_OUT"
    ;;
  rmr) ;;
  *) echo "unknown command $cmd" >&2; exit 2 ;;
esac
exit 0
)FAKE";

// Writes the fake executable into dir and returns its path.
inline std::string WriteFakeJuiceFS(const std::filesystem::path& dir) {
  const std::filesystem::path exe = dir / "juicefs-storj";
  {
    std::ofstream out(exe, std::ios::trunc);
    out << kFakeJuiceFS;
  }
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  return exe.string();
}

// Sets and clears environment variables, restoring every one it touched when
// destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void Remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Points every folder the core reads from the environment into root: the
// application folders, the drives folder, the object store, the cache and
// the fake file system's log (root/runs.log).
inline void SetSandboxFolders(ScopedEnv& env, const std::filesystem::path& root) {
  env.Set("VARNOKMOUNT_APPDATA", (root / "app").string());
  env.Set("VARNOKMOUNT_LOCAL_DATA", (root / "local").string());
  env.Set("APPDATA", (root / "roaming").string());
  env.Set("LOCALAPPDATA", (root / "localapp").string());
  env.Set("VARNOKMOUNT_DRIVES", (root / "drives").string());
  env.Set("VARNOKMOUNT_STORAGE", "file://" + (root / "store").string());
  env.Set("VARNOKMOUNT_CACHE_DIR", (root / "cache").string());
  env.Set("FAKEFS_LOG", (root / "runs.log").string());
}

// A fresh folder under the system temporary folder.
inline std::filesystem::path MakeTempDir(const std::string& prefix) {
  std::random_device rd;
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The runs recorded in $FAKEFS_LOG, one argument list per run.
inline std::vector<std::vector<std::string>> ReadRuns(const std::filesystem::path& log) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(ReadText(log));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    size_t pos = 0;
    while (true) {
      size_t tab = line.find('\t', pos);
      args.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

}  // namespace varnok::testing
