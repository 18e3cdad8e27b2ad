/*
 * Implements the command-line subcommands for a volume, each parsing its arguments with ParseArgs
 * and reporting errors through Fail, which prints to stderr and returns exit status 1. Commands
 * that work offline open the SQLite metadata file named by a META-URL through MetaStore. Commands
 * that touch stored blocks open the bucket with OpenBucket, using the grant kept in the volume
 * format. info and rmr act on a live mount by walking up to a FUSE mount point that has a .control
 * file and exchanging one JSON request and reply through it. umount and stats read the mount's
 * .config and .stats files instead.
 */
#include "fs/commands.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/base/env.h"
#include "core/base/json.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"
#include "fs/block_store.h"
#include "fs/log.h"
#include "fs/meta.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

// Result of ParseArgs: values keeps the last value given for each value option, flags the flag
// options seen, and pos the positional arguments in their original order.
struct Parsed {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> pos;
};

// Splits arguments into "--name value" / "--name=value" options, flags and
// positional arguments. Unknown options fail.
Result<Parsed> ParseArgs(const Args& args, const std::set<std::string>& value_opts,
                         const std::set<std::string>& flag_opts) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Anything not starting with '-', a lone "-", and empty or one-character arguments are
    // positional. "--" has no special meaning: it is taken as an option named "--" and fails as
    // unknown.
    if (a.size() < 2 || a[0] != '-' || a == "-") {
      p.pos.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    // Only the first '=' splits, so "--bucket=a=b" gives name "--bucket" and value "a=b".
    size_t eq = a.find('=');
    if (eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    // Flags are matched before value options and take no value; in "--compact=x" the name before
    // '=' still matches, and the text after it is dropped.
    if (flag_opts.count(name)) {
      p.flags.insert(name);
      continue;
    }
    if (!value_opts.count(name)) return Error::Format("unknown option {}", name);
    if (!has_value) {
      // Without '=' the next argument is always consumed as the value, even when it starts with
      // '-', so "--bucket --capacity" sets the bucket to "--capacity".
      if (i + 1 >= args.size()) return Error::Format("option {} needs a value", name);
      value = args[++i];
    }
    p.values[name] = value;
  }
  return p;
}

// Accepts only a complete run of decimal digits. from_chars for an unsigned type rejects a sign or
// leading space, and the end-pointer check rejects trailing text, so "12GiB" and "-1" fail. A
// number above the uint64_t range fails with result_out_of_range.
Result<uint64_t> ParseUint(const std::string& name, const std::string& v) {
  uint64_t n = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    return Error::Format("invalid value \"{}\" for {}: expected a whole number", v, name);
  }
  return n;
}

// Converts a META-URL to the SQLite file path and passes create through to MetaStore::Open.
// Commands that need an existing volume pass false.
Result<std::unique_ptr<MetaStore>> OpenMeta(const std::string& url, bool create) {
  auto path = SqlitePathFromMetaURL(url);
  if (!path.ok()) return path.error();
  return MetaStore::Open(*path, create);
}

// Builds a 36-character random UUID from 16 random bytes. The version nibble is forced to 4 and
// the top variant bits to 10, as in a version-4 UUID. The bytes are printed as lowercase hex, with
// dashes before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 groups.
std::string NewUuid() {
  unsigned char b[16] = {0};
  (void)platform::RandomBytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// Parses the grant, opens the project and ensures the bucket exists, wrapping each failure with
// the step that failed. Callers use it both to check credentials and to obtain a project handle.
Result<std::unique_ptr<objectstore::Project>> OpenBucket(const Context& ctx, const std::string& grant,
                                                         const std::string& bucket) {
  auto access = objectstore::ParseAccess(grant);
  if (!access.ok()) return Error::Wrap("parse access grant", access.error());
  auto project = objectstore::OpenProject(ctx, *access);
  if (!project.ok()) return Error::Wrap("open storj project", project.error());
  if (Error e = (*project)->EnsureBucket(ctx, bucket)) return Error::Wrap("ensure bucket " + bucket, e);
  return project;
}

// A new volume claims its prefix in the bucket. Blocks of an earlier volume
// of the same name (whose metadata is gone) must not be overwritten.
Error ClaimPrefix(const Context& ctx, objectstore::Project* p, const std::string& bucket,
                  const VolumeFormat& f) {
  // The marker object under the volume name holds the UUID of the volume that owns the prefix,
  // followed by a newline.
  std::string key = f.name + "/varnok-volume";
  auto cur = p->Get(ctx, bucket, key);
  // A marker with another UUID only blocks formatting while chunk objects remain under the prefix.
  // A stale marker over an empty prefix is simply overwritten below.
  if (cur.ok() && TrimSpace(*cur) != f.uuid) {
    auto chunks = p->List(ctx, bucket, f.name + "/chunks/", false);
    if (!chunks.ok()) return Error::Wrap("list bucket", chunks.error());
    if (!chunks->empty()) {
      return Error::Format(
          "bucket {} already holds the data of another volume named {}; restore its metadata (load) or "
          "choose another volume name",
          bucket, f.name);
    }
  } else if (!cur.ok() && !cur.error().Is(objectstore::kObjectNotFound)) {
    // Not-found means the prefix is unclaimed. Any other read error stops formatting rather than
    // risk writing over another volume's marker.
    return Error::Wrap("read volume marker", cur.error());
  }
  // Reached when the marker is missing, already matches, or is stale with no chunks left; it now
  // records this volume's UUID.
  if (Error e = p->Put(ctx, bucket, key, f.uuid + "\n")) return Error::Wrap("write volume marker", e);
  return Error();
}

// Reads text-format metrics into a map. The key is the text before the first space (the name with
// any labels) and the value is the last space-separated token parsed as a double; "up 1" gives
// {"up": 1}. Blank lines, '#' lines, lines without a space and lines with an unparsable value are
// skipped. A repeated key keeps its last value.
std::map<std::string, double> ParsePrometheus(const std::string& text) {
  std::map<std::string, double> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimSpace(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    double v = 0;
    std::string val = TrimSpace(line.substr(line.rfind(' ') + 1));
    auto r = std::from_chars(val.data(), val.data() + val.size(), v);
    if (r.ec != std::errc()) continue;
    out[line.substr(0, sp)] = v;
  }
  return out;
}

// Divides by 1024 until the value is below 1024 or the unit reaches PiB. Bytes print without
// decimals and larger units with one, so 1023 prints "1023 B" and 1536 prints "1.5 KiB".
std::string HumanBytes(double n) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  while (n >= 1024 && u < 5) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", n, units[u]) : fmt::format("{:.1f} {}", n, units[u]);
}

// Takes the platform's host form of the path and makes it absolute against the current folder.
// Trailing slashes are stripped but a lone "/" is kept. A relative result "mnt/" with current
// folder /home/u becomes "/home/u/mnt".
std::string HostOf(const std::string& path) {
  std::string host = platform::HostPath(path);
  if (!host.empty() && host[0] != '/') host = io::Getcwd() + "/" + host;
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return host;
}

}  // namespace

// Returns 1 so a command can end with "return Fail(...)" as its exit status.
int Fail(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", command.c_str(), message.c_str());
  return 1;
}

// An explicit VARNOKMOUNT_CACHE_DIR takes priority. Otherwise the cache goes under the local
// app-data folder, or under the temp folder when that is empty.
std::string DefaultCacheDir() {
  if (EnvSet("VARNOKMOUNT_CACHE_DIR")) return Getenv("VARNOKMOUNT_CACHE_DIR");
  std::string base = platform::LocalAppDataDir();
  if (base.empty()) base = platform::TempDir();
  return base + "/cache";
}

// Walks from the resolved path up through its parents and returns the first one that is a FUSE
// mount point with a .control file. Returns an empty string when nothing up to "/" qualifies. When
// RealPath fails, the path is used as given.
std::string FindMountRoot(const std::string& path) {
  std::string cur = io::RealPath(path);
  if (cur.empty()) cur = path;
  while (!cur.empty()) {
    io::FileStat st;
    if (io::IsFuseMountPoint(cur) && io::Stat(cur + "/.control", &st) == 0) return cur;
    if (cur == "/") break;
    size_t slash = cur.rfind('/');
    // The parent of "/a" is "/", not an empty string, because rfind returns 0 there.
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
  return std::string();
}

// Writes the request to the mount's .control file, then reads the reply with positional reads at
// the growing reply length until a read returns 0. Returns 0 on success, or the negative code from
// the first failing call. The descriptor is closed on every path after a successful open.
int ControlRequest(const std::string& root, const std::string& request, std::string* reply) {
  int fd = io::Open(root + "/.control", io::OpenMode::kReadWrite);
  if (fd < 0) return fd;
  int64_t w = io::WriteAll(fd, request.data(), request.size());
  if (w < 0) {
    io::Close(fd);
    return static_cast<int>(w);
  }
  reply->clear();
  // Replies are read in 64 KiB pieces, so a longer reply takes several reads.
  char buf[65536];
  while (true) {
    int64_t n = io::Pread(fd, buf, sizeof buf, reply->size());
    if (n < 0) {
      io::Close(fd);
      return static_cast<int>(n);
    }
    if (n == 0) break;
    reply->append(buf, static_cast<size_t>(n));
  }
  io::Close(fd);
  return 0;
}

// ---- format / config / status ----

int CmdFormat(const Args& args) {
  auto p = ParseArgs(args, {"--storage", "--bucket", "--access-key", "--capacity", "--trash-days"}, {});
  if (!p.ok()) return Fail("format", p.error().message());
  if (p->pos.size() != 2) {
    return Fail(
        "format",
        "usage: format --storage storj --bucket BUCKET --access-key GRANT META-URL NAME [--capacity GiB]");
  }
  const std::string& url = p->pos[0];
  const std::string& name = p->pos[1];
  // --storage defaults to the only supported kind. Any other value fails before any file or bucket
  // is touched.
  std::string storage = p->values.count("--storage") ? p->values["--storage"] : "storj";
  if (storage != "storj")
    return Fail("format", fmt::format("unsupported storage \"{}\" (use storj)", storage));
  std::string bucket = TrimSpace(p->values["--bucket"]);
  std::string grant = TrimSpace(p->values["--access-key"]);
  if (Error e = CheckVolumeName(name)) return Fail("format", e.message());
  auto path = SqlitePathFromMetaURL(url);
  if (!path.ok()) return Fail("format", path.error().message());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  io::FileStat existing;
  // The metadata file does not exist yet, so this is a new volume. Checking the bucket and grant
  // here, before MetaStore::Open creates the file, means a bad grant leaves no new metadata file
  // behind.
  if (io::Stat(*path, &existing) != 0) {
    // A new volume: check the storage before creating any file.
    if (bucket.empty()) return Fail("format", "--bucket is required");
    if (grant.empty()) return Fail("format", "--access-key is required");
    auto project = OpenBucket(ctx, grant, bucket);
    if (!project.ok()) return Fail("format", project.error().message());
  }
  auto meta = MetaStore::Open(*path, true);
  if (!meta.ok()) return Fail("format", meta.error().message());
  // Running format again on a formatted volume updates it in place. The name must match, and only
  // the options given replace the stored bucket, grant, capacity and trash days.
  if ((*meta)->Formatted()) {
    auto f = (*meta)->LoadFormat();
    if (!f.ok()) return Fail("format", f.error().message());
    if (f->name != name) {
      return Fail("format", fmt::format("cannot update volume name: {} holds volume \"{}\", not \"{}\"",
                                        *path, f->name, name));
    }
    if (!bucket.empty()) f->bucket = bucket;
    if (!grant.empty()) f->access_key = grant;
    if (p->values.count("--capacity")) {
      auto n = ParseUint("--capacity", p->values["--capacity"]);
      if (!n.ok()) return Fail("format", n.error().message());
      // --capacity is in GiB: shifting left by 30 multiplies by 2^30, so 100 becomes 107374182400
      // bytes.
      f->capacity = *n << 30;
    }
    if (p->values.count("--trash-days")) {
      auto n = ParseUint("--trash-days", p->values["--trash-days"]);
      if (!n.ok()) return Fail("format", n.error().message());
      f->trash_days = static_cast<int64_t>(*n);
    }
    // The storage is rechecked only when the bucket or grant changed. The merged values are used,
    // so a new bucket is tried with the stored grant and the other way round.
    if (!bucket.empty() || !grant.empty()) {
      auto project = OpenBucket(ctx, f->access_key, f->bucket);
      if (!project.ok()) return Fail("format", project.error().message());
    }
    if (Error e = (*meta)->SaveFormat(*f)) return Fail("format", e.message());
    (void)(*meta)->Checkpoint(true);
    std::printf("volume %s updated\n", name.c_str());
    return 0;
  }
  // Checked again because the earlier check ran only when the file was missing. An existing but
  // unformatted file also reaches this point.
  if (bucket.empty()) return Fail("format", "--bucket is required");
  if (grant.empty()) return Fail("format", "--access-key is required");
  // An existing file that holds other content is never turned into a volume.
  if (!(*meta)->Empty()) {
    return Fail("format", fmt::format("{} holds other data, not a volume; refusing to format it", *path));
  }
  VolumeFormat f;
  f.name = name;
  f.uuid = NewUuid();
  f.bucket = bucket;
  f.access_key = grant;
  if (p->values.count("--capacity")) {
    auto n = ParseUint("--capacity", p->values["--capacity"]);
    if (!n.ok()) return Fail("format", n.error().message());
    f.capacity = *n << 30;
  }
  if (p->values.count("--trash-days")) {
    auto n = ParseUint("--trash-days", p->values["--trash-days"]);
    if (!n.ok()) return Fail("format", n.error().message());
    f.trash_days = static_cast<int64_t>(*n);
  }
  auto project = OpenBucket(ctx, grant, bucket);
  if (!project.ok()) return Fail("format", project.error().message());
  // The prefix is claimed before Init, so a conflict leaves the metadata unformatted and format
  // can be retried with another name.
  if (Error e = ClaimPrefix(ctx, project->get(), bucket, f)) return Fail("format", e.message());
  if (Error e = (*meta)->Init(f)) return Fail("format", e.message());
  if (Error e = (*meta)->Checkpoint(true)) return Fail("format", e.message());
  std::printf("volume %s formatted (uuid %s, bucket %s)\n", name.c_str(), f.uuid.c_str(), bucket.c_str());
  return 0;
}

// With no value options, prints the stored format as JSON. Otherwise it applies the given
// capacity, trash days, bucket and grant, rechecks the storage if a bucket or grant was given,
// saves the format and lists what changed.
int CmdConfig(const Args& args) {
  auto p = ParseArgs(args, {"--storage", "--bucket", "--access-key", "--capacity", "--trash-days"}, {});
  if (!p.ok()) return Fail("config", p.error().message());
  if (p->pos.size() != 1)
    return Fail("config", "usage: config META-URL [--capacity GiB] [--bucket B --access-key G]");
  auto meta = OpenMeta(p->pos[0], false);
  if (!meta.ok()) return Fail("config", meta.error().message());
  auto f = (*meta)->LoadFormat();
  if (!f.ok()) return Fail("config", f.error().message());
  std::vector<std::string> changes;
  // --storage may only name the supported kind and changes nothing. Given alone, it still makes
  // values non-empty, so the format is saved and "unchanged" is printed instead of the JSON.
  if (p->values.count("--storage") && p->values["--storage"] != "storj") {
    return Fail("config", fmt::format("unsupported storage \"{}\" (use storj)", p->values["--storage"]));
  }
  if (p->values.count("--capacity")) {
    auto n = ParseUint("--capacity", p->values["--capacity"]);
    if (!n.ok()) return Fail("config", n.error().message());
    f->capacity = *n << 30;
    changes.push_back(fmt::format("capacity {} GiB", *n));
  }
  if (p->values.count("--trash-days")) {
    auto n = ParseUint("--trash-days", p->values["--trash-days"]);
    if (!n.ok()) return Fail("config", n.error().message());
    f->trash_days = static_cast<int64_t>(*n);
    changes.push_back(fmt::format("trash days {}", *n));
  }
  bool rebind = false;
  if (p->values.count("--bucket")) {
    std::string b = TrimSpace(p->values["--bucket"]);
    if (b.empty()) return Fail("config", "--bucket is empty");
    // A bucket or grant equal to the stored one is not listed as a change, but it still sets
    // rebind and triggers the storage check.
    if (b != f->bucket) changes.push_back("bucket " + b);
    f->bucket = b;
    rebind = true;
  }
  if (p->values.count("--access-key")) {
    std::string g = TrimSpace(p->values["--access-key"]);
    if (g.empty()) return Fail("config", "--access-key is empty");
    if (g != f->access_key) changes.push_back("access grant");
    f->access_key = g;
    rebind = true;
  }
  if (p->values.empty()) {
    std::printf("%s\n", f->ToJson(true).dump(2).c_str());
    return 0;
  }
  // A --bucket change on its own reuses the stored grant, so a volume with no stored grant is
  // refused before OpenBucket is tried.
  if (rebind) {
    if (f->access_key.empty()) return Fail("config", "the volume has no access grant: give --access-key");
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto project = OpenBucket(ctx, f->access_key, f->bucket);
    if (!project.ok()) return Fail("config", project.error().message());
  }
  if (Error e = (*meta)->SaveFormat(*f)) return Fail("config", e.message());
  std::string what;
  // Joins the changes with ", ", for example "capacity 10 GiB, trash days 3".
  for (const auto& c : changes) what += (what.empty() ? "" : ", ") + c;
  std::printf("volume %s: %s\n", f->name.c_str(), what.empty() ? "unchanged" : what.c_str());
  return 0;
}

// Reads everything from the metadata file, with no mount needed. Prints one JSON object holding
// the format under Setting, the sessions, and the used space and inode count under Usage.
int CmdStatus(const Args& args) {
  auto p = ParseArgs(args, {}, {});
  if (!p.ok()) return Fail("status", p.error().message());
  if (p->pos.size() != 1) return Fail("status", "usage: status META-URL");
  auto meta = OpenMeta(p->pos[0], false);
  if (!meta.ok()) return Fail("status", meta.error().message());
  auto f = (*meta)->LoadFormat();
  if (!f.ok()) return Fail("status", f.error().message());
  Usage u = (*meta)->LoadUsage();
  nlohmann::ordered_json j;
  j["Setting"] = f->ToJson(true);
  j["Sessions"] = (*meta)->Sessions();
  j["Usage"] = {{"UsedSpace", u.used_space}, {"Inodes", u.inodes}};
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing during dump, and
  // ensure_ascii false keeps valid non-ASCII text as is.
  std::printf("%s\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}

// ---- umount ----

int CmdUmount(const Args& args) {
  // -z and --lazy are treated exactly like -f: any of the four makes the unmount forced.
  auto p = ParseArgs(args, {}, {"-f", "--force", "-z", "--lazy"});
  if (!p.ok()) return Fail("umount", p.error().message());
  if (p->pos.size() != 1) return Fail("umount", "usage: umount DRIVE [-f]");
  bool force =
      p->flags.count("-f") || p->flags.count("--force") || p->flags.count("-z") || p->flags.count("--lazy");
  const std::string& drive = p->pos[0];
  std::string host = HostOf(drive);
  // For a dead mount, the folder is forcibly detached and removed, errors are ignored, and the
  // command reports success.
  if (io::IsDeadMount(host)) {
    // The mount process is gone; only the kernel's mount remains.
    (void)io::Unmount(host, true);
    (void)io::Rmdir(host);
    return 0;
  }
  io::FileStat st;
  // A path that does not exist is reported as not mounted.
  if (io::Stat(host, &st) != 0) return Fail("umount", fmt::format("{} is not mounted", drive));
  if (!io::IsFuseMountPoint(host)) {
    std::vector<std::string> names;
    if (st.is_dir && io::ListDir(host, &names) == 0 && names.empty()) {
      (void)io::Rmdir(host);  // a folder left behind; "folder exists" must mean "mounted"
      return 0;
    }
    return Fail("umount", fmt::format("{} is not mounted", drive));
  }
  int pid = 0;
  std::string cfg;
  // The mount's pid is read from .config before unmounting, because the file is unreachable
  // afterwards. Missing or malformed JSON, or a non-integer Pid, leaves pid at 0, which skips the
  // wait below.
  if (io::ReadWholeFile(host + "/.config", &cfg) == 0) {
    auto j = nlohmann::json::parse(cfg, nullptr, false);
    if (j.is_object() && j.contains("Pid") && j["Pid"].is_number_integer()) pid = j["Pid"].get<int>();
  }
  int rc = io::Unmount(host, force);
  // Without force, a busy mount gets advice on what to do. Any other error, or any error under
  // force, gets the generic message with the errno text.
  if (rc == -EBUSY && !force) {
    return Fail("umount", fmt::format("{} is busy: close the programs using it, or use -f", drive));
  }
  if (rc != 0) return Fail("umount", fmt::format("{}: {}", drive, io::ErrnoText(-rc)));
  // The mount process commits what it holds and ends; wait for it so a new
  // mount of the same volume can start right away.
  // After a lazy unmount the process serves its last users first; do not
  // wait for them.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(force ? 3 : 60);
  // The deadline is 3 s for a forced unmount and 60 s otherwise. Polling every 20 ms ends as soon
  // as the process is gone. Success is returned even if the process outlives the deadline.
  while (pid > 0 && io::ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The folder is removed only if it still exists and is no longer a mount point.
  if (io::Stat(host, &st) == 0 && !io::IsFuseMountPoint(host)) (void)io::Rmdir(host);
  return 0;
}

// ---- stats ----

int CmdStats(const Args& args) {
  // Without --interval, prints one snapshot of the mount's metrics. With it, prints one table row
  // per interval, with rates computed from consecutive reads of .stats.
  auto p = ParseArgs(args, {"--interval", "--count"}, {});
  if (!p.ok()) return Fail("stats", p.error().message());
  if (p->pos.size() != 1) return Fail("stats", "usage: stats DRIVE [--interval SECONDS]");
  std::string host = HostOf(p->pos[0]);
  std::string stats_path = host + "/.stats";
  // Returns 0 or the negative error from ReadWholeFile, and replaces *out only on success.
  auto read = [&](std::map<std::string, double>* out) -> int {
    std::string text;
    int rc = io::ReadWholeFile(stats_path, &text);
    if (rc == 0) *out = ParsePrometheus(text);
    return rc;
  };
  std::map<std::string, double> a;
  int rc = read(&a);
  if (rc != 0) return Fail("stats", fmt::format("cannot read {}: {}", stats_path, io::ErrnoText(-rc)));
  // A metric missing from .stats reads as 0, so a partial file still prints.
  auto get = [](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  if (!p->values.count("--interval")) {
    std::string cfg, volume;
    if (io::ReadWholeFile(host + "/.config", &cfg) == 0) {
      auto j = nlohmann::json::parse(cfg, nullptr, false);
      if (j.is_object()) volume = j.value("Volume", "");
    }
    // A capacity of 0 or less is shown as "unlimited".
    double cap = get(a, "juicefs_capacity_bytes");
    std::printf("volume:      %s\n", volume.c_str());
    std::printf("uptime:      %.0f s\n", get(a, "juicefs_uptime"));
    std::printf("cpu:         %.1f%%\n", get(a, "juicefs_cpu_usage"));
    std::printf("memory:      %s\n", HumanBytes(get(a, "juicefs_memory")).c_str());
    std::printf("operations:  %.0f (read %s, written %s)\n",
                get(a, "juicefs_fuse_ops_durations_histogram_seconds_total"),
                HumanBytes(get(a, "juicefs_fuse_read_size_bytes_sum")).c_str(),
                HumanBytes(get(a, "juicefs_fuse_written_size_bytes_sum")).c_str());
    std::printf("staging:     %.0f blocks (%s), %.0f being written, %.0f uploading, %.0f upload errors\n",
                get(a, "juicefs_staging_blocks"), HumanBytes(get(a, "juicefs_staging_block_bytes")).c_str(),
                get(a, "juicefs_staging_writing_blocks"), get(a, "juicefs_object_request_uploading"),
                get(a, "juicefs_staging_block_errors"));
    std::printf("objects:     %.0f downloads (%s), %.0f uploads (%s)\n",
                get(a, "juicefs_object_request_durations_histogram_seconds_GET_total"),
                HumanBytes(get(a, "juicefs_object_request_data_bytes_GET")).c_str(),
                get(a, "juicefs_object_request_durations_histogram_seconds_PUT_total"),
                HumanBytes(get(a, "juicefs_object_request_data_bytes_PUT")).c_str());
    std::printf("cache:       %.0f blocks (%s), %.0f hits, %.0f misses\n",
                get(a, "juicefs_blockcache_blocks"), HumanBytes(get(a, "juicefs_blockcache_bytes")).c_str(),
                get(a, "juicefs_blockcache_hits"), get(a, "juicefs_blockcache_miss"));
    std::printf("space:       %s used of %s\n", HumanBytes(get(a, "juicefs_used_space")).c_str(),
                cap > 0 ? HumanBytes(cap).c_str() : "unlimited");
    std::printf("inodes:      %.0f\n", get(a, "juicefs_used_inodes"));
    return 0;
  }
  double interval = 1;
  {
    const std::string& v = p->values["--interval"];
    auto r = std::from_chars(v.data(), v.data() + v.size(), interval);
    // --interval accepts fractional seconds such as 0.5. Zero, negative values and trailing text
    // are rejected.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size() || interval <= 0) {
      return Fail("stats", fmt::format("invalid value \"{}\" for --interval: expected seconds", v));
    }
  }
  // A count of 0, the default, repeats until a read fails or the process is stopped.
  uint64_t count = 0;
  if (p->values.count("--count")) {
    auto n = ParseUint("--count", p->values["--count"]);
    if (!n.ok()) return Fail("stats", n.error().message());
    count = *n;
  }
  std::printf(
      "------usage------|---------fuse---------|---------meta---------|-----blockcache-----|------object-----"
      "-\n");
  std::printf(
      " usage: cpu mem buf | ops lat read write | ops lat staged writing | hit miss read write | ops lat get "
      "put\n");
  std::fflush(stdout);
  // 1048576, used to show bytes and byte rates in MiB.
  constexpr double kMiB = 1 << 20;
  auto prev_at = std::chrono::steady_clock::now();
  for (uint64_t n = 0; count == 0 || n < count; ++n) {
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    std::map<std::string, double> b;
    rc = read(&b);
    if (rc != 0) return Fail("stats", fmt::format("cannot read {}: {}", stats_path, io::ErrnoText(-rc)));
    auto now = std::chrono::steady_clock::now();
    // The elapsed time is measured rather than assumed equal to the interval. It is floored at 1
    // ms so a rate never divides by zero.
    double dt = std::max(1e-3, std::chrono::duration<double>(now - prev_at).count());
    prev_at = now;
    // Growth of a counter since the previous read, clamped at 0 so a counter that went down never
    // shows a negative rate.
    auto d = [&](const char* k) { return std::max(0.0, get(b, k) - get(a, k)); };
    double ops = d("juicefs_fuse_ops_durations_histogram_seconds_total");
    // Average latency in ms is summed duration over operation count; 0.5 s over 250 operations
    // gives 2 ms.
    double lat = ops > 0 ? d("juicefs_fuse_ops_durations_histogram_seconds_sum") / ops * 1000 : 0;
    double limit = get(b, "juicefs_buffer_size_bytes");
    // Used fraction of the buffer limit, or 0 when no limit is reported.
    double buf = limit > 0 ? get(b, "juicefs_used_buffer_size_bytes") / limit : 0;
    double gets = d("juicefs_object_request_durations_histogram_seconds_GET_total");
    double puts = d("juicefs_object_request_durations_histogram_seconds_PUT_total");
    double obj_lat = gets + puts > 0 ? (d("juicefs_object_request_durations_histogram_seconds_GET_sum") +
                                        d("juicefs_object_request_durations_histogram_seconds_PUT_sum")) /
                                           (gets + puts) * 1000
                                     : 0;
    // The meta column prints a literal 0 as its latency. The staged and writing values are current
    // levels, not rates.
    std::printf(
        "%.1f%% %.0fM %.2f | %.0f %.2f %.2f %.2f | %.0f 0 %.0f %.0f | %.0f %.0f %.2f %.2f | %.0f %.2f %.2f "
        "%.2f\n",
        get(b, "juicefs_cpu_usage"), get(b, "juicefs_memory") / kMiB, buf, ops / dt, lat,
        d("juicefs_fuse_read_size_bytes_sum") / dt / kMiB,
        d("juicefs_fuse_written_size_bytes_sum") / dt / kMiB,
        d("juicefs_transaction_durations_histogram_seconds_total") / dt, get(b, "juicefs_staging_blocks"),
        get(b, "juicefs_staging_writing_blocks"), d("juicefs_blockcache_hits") / dt,
        d("juicefs_blockcache_miss") / dt, d("juicefs_blockcache_read_bytes") / dt / kMiB,
        d("juicefs_blockcache_write_bytes") / dt / kMiB, (gets + puts) / dt, obj_lat,
        d("juicefs_object_request_data_bytes_GET") / dt / kMiB,
        d("juicefs_object_request_data_bytes_PUT") / dt / kMiB);
    std::fflush(stdout);
    // This read becomes the baseline for the next interval.
    a = std::move(b);
  }
  return 0;
}

// ---- info / rmr ----

int CmdInfo(const Args& args) {
  auto p = ParseArgs(args, {"-i", "--inode"}, {});
  if (!p.ok()) return Fail("info", p.error().message());
  // -i and --inode are the same option, and -i wins when both are given. If neither is given,
  // operator[] yields an empty string, which fails the usage check just as an explicitly empty
  // value does.
  std::string v = p->values.count("-i") ? p->values["-i"] : p->values["--inode"];
  if (v.empty() || !p->pos.empty())
    return Fail("info", "usage: info -i INODE (run inside the mounted volume)");
  auto ino = ParseUint("-i", v);
  if (!ino.ok()) return Fail("info", ino.error().message());
  // The mount is found from the current folder, not from the inode, so the inode is looked up in
  // whichever volume contains that folder.
  std::string root = FindMountRoot(io::Getcwd());
  if (root.empty()) return Fail("info", "the current folder is not inside a mounted volume");
  std::string reply;
  // The reply must be a JSON object with ok true, otherwise its error text is shown. Non-string
  // entries in paths are ignored.
  int rc = ControlRequest(root, EncodeJson(nlohmann::json{{"op", "info"}, {"inode", *ino}}), &reply);
  if (rc != 0) return Fail("info", fmt::format("ask the mount at {}: {}", root, io::ErrnoText(-rc)));
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("info", "unreadable answer from the mount");
  if (!j.value("ok", false)) return Fail("info", j.value("error", std::string("failed")));
  std::vector<std::string> paths;
  if (j.contains("paths") && j["paths"].is_array()) {
    for (const auto& x : j["paths"]) {
      if (x.is_string()) paths.push_back(x.get<std::string>());
    }
  }
  std::printf("inode: %llu\n", static_cast<unsigned long long>(*ino));
  // A single path prints on one line. Zero or several paths print under a "paths:" heading.
  if (paths.size() == 1) {
    std::printf("path: %s\n", paths[0].c_str());
  } else {
    std::printf("paths:\n");
    for (const auto& x : paths) std::printf("%s\n", x.c_str());
  }
  return 0;
}

// Each path is resolved through its parent folder, so a last component that is a symlink is not
// followed. The mount containing the parent is asked to remove the entry. The first failure stops
// the command, and later paths are not attempted.
int CmdRmr(const Args& args) {
  auto p = ParseArgs(args, {}, {});
  if (!p.ok()) return Fail("rmr", p.error().message());
  if (p->pos.empty()) return Fail("rmr", "usage: rmr PATH...");
  for (const auto& arg : p->pos) {
    std::string host = HostOf(arg);
    size_t slash = host.rfind('/');
    std::string dir = slash == 0 ? "/" : host.substr(0, slash);
    // /mnt/vol/a/b splits into dir /mnt/vol/a and name b.
    std::string name = host.substr(slash + 1);
    std::string real_dir = io::RealPath(dir);
    if (real_dir.empty()) return Fail("rmr", fmt::format("{}: no such file or directory", arg));
    std::string root = FindMountRoot(real_dir);
    if (root.empty()) return Fail("rmr", fmt::format("{} is not inside a mounted volume", arg));
    std::string target = real_dir + "/" + name;
    // When the parent is "/", joining with "/" would give a double slash.
    if (real_dir == "/") target = "/" + name;
    // Empty, "." and ".." do not name an entry inside real_dir, and a target no longer than root
    // would be the volume root itself; both are refused.
    if (name.empty() || name == "." || name == ".." || target.size() <= root.size()) {
      return Fail("rmr", fmt::format("{}: cannot remove the root of the volume", arg));
    }
    // The relative path keeps its leading slash: target /mnt/vol/a/b with root /mnt/vol gives
    // "/a/b".
    std::string rel = target.substr(root.size());
    std::string reply;
    int rc = ControlRequest(root, EncodeJson(nlohmann::json{{"op", "rmr"}, {"path", rel}}), &reply);
    if (rc != 0) return Fail("rmr", fmt::format("ask the mount at {}: {}", root, io::ErrnoText(-rc)));
    auto j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("rmr", "unreadable answer from the mount");
    if (!j.value("ok", false)) return Fail("rmr", j.value("error", std::string("failed")));
  }
  return 0;
}

// ---- gc ----

int CmdGc(const Args& args) {
  // With no flags, gc only reports unreferenced block objects. --compact compacts the metadata and
  // stops there unless --delete is also given. --delete removes the leaked objects and then works
  // through the deletion queue.
  auto p = ParseArgs(args, {}, {"--compact", "--delete"});
  if (!p.ok()) return Fail("gc", p.error().message());
  if (p->pos.size() != 1) return Fail("gc", "usage: gc META-URL [--compact] [--delete]");
  auto path = SqlitePathFromMetaURL(p->pos[0]);
  if (!path.ok()) return Fail("gc", path.error().message());
  auto meta = MetaStore::Open(*path, false);
  if (!meta.ok()) return Fail("gc", meta.error().message());
  auto f = (*meta)->LoadFormat();
  if (!f.ok()) return Fail("gc", f.error().message());
  bool compact = p->flags.count("--compact") > 0;
  bool del = p->flags.count("--delete") > 0;

  if (compact) {
    io::FileStat before, after;
    (void)io::Stat(*path, &before);
    // Without a running mount, gc may also do the mount's own cleanup.
    int lock = io::TryLockFile(*path + ".mount.lock");
    // A lock held elsewhere means a mount is running. When this process does get the lock, it
    // keeps it until Compact returns.
    bool mounted = lock < 0;
    if (!mounted) {
      int64_t sd = 0, id = 0;
      (void)(*meta)->PurgeOrphans(&sd, &id);
      if (f->trash_days > 0) {
        std::vector<std::string> removed;
        (void)(*meta)->ExpireTrash(NowNs() - f->trash_days * 86400LL * 1000000000LL, nullptr, &removed, &sd,
                                   &id);
      }
    }
    // Compact gets true only when no running mount was found.
    Error e = (*meta)->Compact(!mounted);
    if (lock >= 0) io::Close(lock);
    if (e) return Fail("gc", e.message());
    (void)io::Stat(*path, &after);
    std::printf("metadata compacted: %s -> %s\n", HumanBytes(static_cast<double>(before.size)).c_str(),
                HumanBytes(static_cast<double>(after.size)).c_str());
  }

  if (compact && !del) return 0;
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(30));
  auto project = OpenBucket(ctx, f->access_key, f->bucket);
  if (!project.ok()) return Fail("gc", project.error().message());
  // Objects first, references second: a block committed in between is then
  // referenced, never mistaken for garbage.
  auto objects = (*project)->List(ctx, f->bucket, f->name + "/chunks/", true);
  if (!objects.ok()) return Fail("gc", Error::Wrap("list objects", objects.error()).message());
  std::unordered_set<uint64_t> referenced;
  if ((*meta)->ReferencedIds(&referenced) != 0) return Fail("gc", "read block references failed");
  std::vector<objectstore::ObjectInfo> leaked;
  uint64_t leaked_bytes = 0;
  for (const auto& o : *objects) {
    if (o.is_prefix) continue;
    // Keys that BlockIdFromKey maps to 0 are not treated as blocks and are left untouched.
    uint64_t id = BlockIdFromKey(f->name, o.key);
    if (id == 0 || referenced.count(id)) continue;
    leaked.push_back(o);
    leaked_bytes += o.size;
  }
  // By default this is a dry run: only the count and total size of leaked objects are printed.
  if (!del) {
    std::printf("%zu objects (%s) are no longer referenced%s\n", leaked.size(),
                HumanBytes(static_cast<double>(leaked_bytes)).c_str(),
                leaked.empty() ? "" : "; run gc --delete to remove them");
    return 0;
  }
  uint64_t deleted = 0;
  // Deletion stops at the first failure, and objects deleted before it stay deleted.
  for (const auto& o : leaked) {
    if (Error e = (*project)->Delete(ctx, f->bucket, o.key)) {
      return Fail("gc", Error::Wrap("delete " + o.key, e).message());
    }
    ++deleted;
  }
  // The deletion queue is done too: its objects are gone now.
  std::vector<BlockRef> pending;
  // The queue is read in batches of up to 1000. Still-referenced entries are skipped and left
  // queued. The loop ends when a batch gives nothing to mark done or marking fails, so skipped
  // entries are not re-read forever.
  while ((*meta)->PendingDeletes(1000, &pending) == 0 && !pending.empty()) {
    std::vector<uint64_t> ids;
    for (const auto& b : pending) {
      if (referenced.count(b.id)) continue;
      if (Error e = (*project)->Delete(ctx, f->bucket, BlockObjectKey(f->name, b.id))) {
        return Fail("gc", Error::Wrap("delete block", e).message());
      }
      ids.push_back(b.id);
    }
    if (ids.empty() || (*meta)->DoneDeletes(ids) != 0) break;
  }
  // The size shown covers only the leaked objects, not the queue entries deleted after them.
  std::printf("deleted %llu objects (%s)\n", static_cast<unsigned long long>(deleted),
              HumanBytes(static_cast<double>(leaked_bytes)).c_str());
  return 0;
}

// ---- dump / load ----

int CmdDump(const Args& args) {
  auto p = ParseArgs(args, {}, {"--keep-secret-key"});
  if (!p.ok()) return Fail("dump", p.error().message());
  if (p->pos.size() != 2) return Fail("dump", "usage: dump META-URL FILE [--keep-secret-key]");
  auto meta = OpenMeta(p->pos[0], false);
  if (!meta.ok()) return Fail("dump", meta.error().message());
  // The --keep-secret-key flag is passed to Dump as a bool, false when absent.
  if (Error e = (*meta)->Dump(p->pos[1], p->flags.count("--keep-secret-key") > 0))
    return Fail("dump", e.message());
  return 0;
}

int CmdLoad(const Args& args) {
  auto p = ParseArgs(args, {}, {});
  if (!p.ok()) return Fail("load", p.error().message());
  if (p->pos.size() != 2) return Fail("load", "usage: load META-URL FILE");
  auto path = SqlitePathFromMetaURL(p->pos[0]);
  if (!path.ok()) return Fail("load", path.error().message());
  io::FileStat st;
  // The dump file is checked before MetaStore::Open with create set, so a mistyped dump path does
  // not leave a new metadata file behind.
  if (io::Stat(p->pos[1], &st) != 0)
    return Fail("load", fmt::format("dump file {} does not exist", p->pos[1]));
  auto meta = MetaStore::Open(*path, true);
  if (!meta.ok()) return Fail("load", meta.error().message());
  // Loading only goes into an empty metadata file. The refusal names the volume held there when
  // its format can be read, and says "other data" otherwise.
  if (!(*meta)->Empty()) {
    auto f = (*meta)->LoadFormat();
    std::string what = f.ok() ? "volume " + f->name : "other data";
    return Fail("load", fmt::format("{} already holds {}; load needs a new metadata file", *path, what));
  }
  if (Error e = (*meta)->Load(p->pos[1])) return Fail("load", e.message());
  return 0;
}

}  // namespace varnok::fs
