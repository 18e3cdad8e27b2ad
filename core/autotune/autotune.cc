/*
 * Measures this computer, turns the measurement into mount options, and keeps tuned options in a
 * JSON store. ProfileMachine gathers the CPU count, memory, cache-disk free space and a timed
 * write-and-read probe. InitialMountOpts maps that profile and a workload to options through fixed
 * clamps and per-disk and per-workload rules. Knob values are parsed from option text and clamped
 * to the TunableKnobs ranges. The store maps "machine|bucket|workload" keys to entries with RFC
 * 3339 stamps and is opened afresh through ProfileDB on each call. ApplyInitial runs the steps in
 * order: profile, compute desktop-app options, overlay the newest saved entry, then merge the
 * result into the configuration.
 */
#include "core/autotune/autotune.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/env.h"
#include "core/grant/grant.h"
#include "core/platform/platform.h"

namespace varnok::autotune {
namespace {

// One probe block is 128 KiB and 32 blocks make 4 MiB; ProbeDisk divides by 64 because it times
// two passes of 32 blocks.
constexpr size_t kProbeBlock = 131072;  // 128 KiB
constexpr int kProbeBlocks = 32;        // 4 MiB in all

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A signed base-10 integer with an optional sign and nothing else.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  // from_chars does not accept a leading '+', so one is stripped here. A second sign after it is
  // rejected because from_chars would otherwise read "+-5" as -5. Empty text, trailing characters
  // ("8.5") and values outside int64_t all give nullopt.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string StripOneM(std::string s) {
  // Only one 'M' is dropped: "16MM" becomes "16M", which then fails to parse.
  if (!s.empty() && s.back() == 'M') s.pop_back();
  return s;
}

// Does nothing when writeback is off. Otherwise it adds the writeback flags and raises max-uploads
// by 15 over the computed count, so 8 CPUs give 16 and then 31. try_emplace leaves an existing
// max-stage-write value untouched.
void ApplyResponsiveWriteOpts(mountctl::MountOpts& opts, int64_t uploads) {
  if (!WritebackEnabled()) return;
  opts["writeback"] = "";
  opts["fast-statfs"] = "";
  opts["max-uploads"] = std::to_string(uploads + 15);
  opts.try_emplace("max-stage-write", "1000");
}

std::string MachineID() {
  Result<std::string> host = platform::Hostname();
  // A failed or empty host name falls back to one fixed id, so all such machines share saved
  // profiles.
  if (!host.ok() || host->empty()) return "windows-host";
  return *host;
}

// ---- profiles.json ----

Result<SavedProfile> ProfileFromJson(const nlohmann::json& j) {
  // Missing or null fields keep their defaults. A field of the wrong type, a non-string option
  // value or an updated_at that ParseRFC3339 rejects fails the whole entry, with an error shaped
  // like "json: cannot unmarshal <type> into profile.<field>".
  if (!j.is_object())
    return Error::New("json: cannot unmarshal " + std::string(j.type_name()) + " into profile");
  SavedProfile p;
  auto str = [&](const char* name, std::string& out) -> Error {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return Error();
    if (!it->is_string())
      return Error::Format("json: cannot unmarshal {} into profile.{}", it->type_name(), name);
    out = it->get<std::string>();
    return Error();
  };
  if (Error e = str("machine_id", p.machine_id)) return e;
  if (Error e = str("bucket", p.bucket)) return e;
  if (Error e = str("workload", p.workload)) return e;
  if (auto it = j.find("mount_opts"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return Error::Format("json: cannot unmarshal {} into profile.mount_opts", it->type_name());
    for (auto& [k, v] : it->items()) {
      if (!v.is_string())
        return Error::Format("json: cannot unmarshal {} into profile.mount_opts", v.type_name());
      p.mount_opts[k] = v.get<std::string>();
    }
  }
  if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return Error::Format("json: cannot unmarshal {} into profile.updated_at", it->type_name());
    Result<std::chrono::system_clock::time_point> t = ParseRFC3339(it->get<std::string>());
    if (!t.ok()) return t.error();
    p.updated_at = *t;
  }
  return p;
}

// Every field is always written, including empty strings and an empty mount_opts object, and the
// time is written in FormatRFC3339Nano form.
nlohmann::json ProfileToJson(const SavedProfile& p) {
  nlohmann::json j = nlohmann::json::object();
  j["machine_id"] = p.machine_id;
  j["bucket"] = p.bucket;
  j["workload"] = p.workload;
  nlohmann::json opts = nlohmann::json::object();
  for (const auto& [k, v] : p.mount_opts) opts[k] = v;
  j["mount_opts"] = std::move(opts);
  j["updated_at"] = FormatRFC3339Nano(p.updated_at);
  return j;
}

using ProfileMap = std::map<std::string, SavedProfile>;

// The handle of the store: one per call, so its lock orders the calls made
// through this handle only.
class ProfileDB {
 public:
  explicit ProfileDB(std::string path) : path_(std::move(path)) {}

  // The folder is the path up to its last '/', which ProfilesPath always contains; it is created
  // before the handle is returned, so Save can write.
  static Result<std::unique_ptr<ProfileDB>> Open() {
    std::string path = ProfilesPath();
    std::string dir = path.substr(0, path.rfind('/'));
    if (Error e = platform::MakeDirs(dir)) return Error::Wrap("create profile folder", e);
    return std::make_unique<ProfileDB>(std::move(path));
  }

  // A damaged or missing store counts as empty here: the save keeps what
  // it could decode and adds the new entry.
  Error Save(SavedProfile entry) {
    std::lock_guard<std::mutex> lock(mu_);
    ProfileMap all;
    // Any read failure, a missing file included, starts from an empty map.
    if (Result<std::string> text = platform::ReadFile(path_); text.ok()) {
      // Parsing without exceptions yields a discarded value for bad JSON, which is then handled
      // like a missing file; entries that fail ProfileFromJson are dropped one by one.
      nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        for (auto& [k, v] : j.items()) {
          Result<SavedProfile> p = ProfileFromJson(v);
          if (p.ok()) all[k] = std::move(*p);
        }
      }
    }
    // The stored time is always the save time, whatever the caller put in entry.
    entry.updated_at = std::chrono::system_clock::now();
    // Keys join the three fields with '|', so saving the same machine, bucket and workload again
    // replaces the earlier entry.
    std::string key = entry.machine_id + "|" + entry.bucket + "|" + entry.workload;
    all[key] = std::move(entry);

    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : all) out[k] = ProfileToJson(v);
    std::string text = EncodeJsonIndented(out, 2);
    // Every decoded entry is written back together with the new one, so each save also rewrites
    // entries it did not change.
    if (Error e = platform::WriteFileAtomic(path_, text)) return Error::Wrap("write profiles", e);
    return Error();
  }

  // Stricter than Save. ENOENT or a literal null counts as an empty store, but any other read
  // error, bad JSON, a non-object top level or a single undecodable entry fails the whole load.
  Result<ProfileMap> LoadAll() {
    std::lock_guard<std::mutex> lock(mu_);
    Result<std::string> text = platform::ReadFile(path_);
    if (!text.ok()) {
      if (text.error().Code() == ENOENT) return ProfileMap{};
      return text.error();
    }
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return Error::New("decode profiles: invalid JSON");
    if (j.is_null()) return ProfileMap{};
    if (!j.is_object())
      return Error::Format("decode profiles: json: cannot unmarshal {} into profiles", j.type_name());
    ProfileMap all;
    for (auto& [k, v] : j.items()) {
      Result<SavedProfile> p = ProfileFromJson(v);
      if (!p.ok()) return Error::Wrap("decode profiles", p.error());
      all[k] = std::move(*p);
    }
    return all;
  }

 private:
  std::mutex mu_;
  const std::string path_;
};

// Reads two ASCII digits at position at as 0..99, or returns -1 when they run past the end or are
// not digits; callers detect failure by the negative result.
int Digits2(std::string_view s, size_t at) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return -1;
  }
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

}  // namespace

Json MachineProfileToJson(const MachineProfile& p) {
  Json j = Json::object();
  j["cpus"] = p.CPUs;
  j["total_ram_bytes"] = p.TotalRAMBytes;
  j["free_ram_bytes"] = p.FreeRAMBytes;
  j["cache_dir"] = p.CacheDir;
  j["cache_disk_free_bytes"] = p.CacheDiskFree;
  j["disk_class"] = p.DiskClass;
  j["disk_probe_ms"] = p.DiskProbeMs;
  j["machine_id"] = p.MachineID;
  return j;
}

std::string ResolveCacheDir() { return mountctl::DefaultCacheDir(); }

// Each boundary belongs to the slower class: exactly 0.5 ms is "ssd" and exactly 3 ms is "hdd".
std::string ClassifyDisk(double ms) {
  if (ms < 0.5) return "nvme";
  if (ms < 3) return "ssd";
  return "hdd";
}

std::pair<std::string, double> ProbeDisk(const std::string& dir) {
  // Returned on any failure, so a machine whose probe fails is treated as the middle class with a
  // time of 0.
  const std::pair<std::string, double> failed{"ssd", 0};
  Result<std::unique_ptr<platform::BlockFile>> created =
      platform::BlockFile::CreateUnique(dir, "varnokmount-probe-");
  if (!created.ok()) return failed;
  std::unique_ptr<platform::BlockFile> file = std::move(*created);
  const std::string path = file->path();
  // Its destructor deletes the probe file on every return below. It is declared before reopened,
  // so the reopened handle is destroyed first and the file is closed before it is removed.
  struct Remove {
    std::string path;
    ~Remove() { (void)platform::RemoveBlockFile(path); }
  } remove{path};

  std::string block(kProbeBlock, '\0');
  using Clock = std::chrono::steady_clock;
  const Clock::time_point t1 = Clock::now();
  for (int i = 0; i < kProbeBlocks; ++i) {
    // On a failed write the file is closed before returning, so the remover can delete it.
    if (file->Write(block)) {
      (void)file->Close();
      return failed;
    }
  }
  if (file->Sync()) {
    (void)file->Close();
    return failed;
  }
  if (file->Close()) return failed;

  Result<std::unique_ptr<platform::BlockFile>> reopened = platform::BlockFile::OpenRead(path);
  if (!reopened.ok()) return failed;
  const Clock::time_point t2 = Clock::now();
  for (int i = 0; i < kProbeBlocks; ++i) {
    if ((*reopened)->ReadAt(block.data(), kProbeBlock, static_cast<uint64_t>(i) * kProbeBlock)) return failed;
  }
  const Clock::time_point end = Clock::now();
  // Two spans are summed. end - t1 covers writing, flushing, closing, reopening and reading; end -
  // t2 covers only the reading. Dividing by 64 block operations: 48 ms and 8 ms give 56 / 64 =
  // 0.875 ms per block, which is "ssd".
  std::chrono::duration<double> spans = (end - t1) + (end - t2);
  double ms = spans.count() / 64 * 1000;
  return {ClassifyDisk(ms), ms};
}

// Each failed query leaves its field at zero. The probe still runs in CacheDir, whose free space
// is read first.
MachineProfile ProfileMachine() {
  MachineProfile p;
  p.CPUs = platform::LogicalCpus();
  p.MachineID = MachineID();
  if (Result<platform::MemoryStatus> mem = platform::QueryMemory(); mem.ok()) {
    p.TotalRAMBytes = mem->total_bytes;
    p.FreeRAMBytes = mem->available_bytes;
  }
  p.CacheDir = ResolveCacheDir();
  if (Result<uint64_t> free = platform::DiskFreeBytes(p.CacheDir); free.ok()) p.CacheDiskFree = *free;
  auto [cls, ms] = ProbeDisk(p.CacheDir);
  p.DiskClass = cls;
  p.DiskProbeMs = ms;
  return p;
}

mountctl::MountOpts InitialMountOpts(std::string_view workload, const MachineProfile& p) {
  mountctl::MountOpts o;
  o["hide-internal"] = "";
  o["attr-cache"] = "1h";
  o["entry-cache"] = "1h";
  o["dir-entry-cache"] = "1h";
  o["open-cache"] = "30m";
  o["max-readahead"] = "8M";
  o["prefetch"] = "1";

  // Free memory in 10 MiB units, clamped to 300..2048: 6 GiB free is 6442450944 / 10485760 =
  // 614.4, so "614M".
  const int64_t buffer = ClampInt(static_cast<int64_t>(p.FreeRAMBytes / 10485760ULL), 300, 2048);
  o["buffer-size"] = std::to_string(buffer) + "M";

  // Twice the CPU count, clamped to 10..64: 8 CPUs give 16 and 48 give 64. The write rule below
  // may add 15.
  const int64_t uploads = ClampInt(2 * static_cast<int64_t>(p.CPUs), 10, 64);
  o["max-uploads"] = std::to_string(uploads);

  o["cache-dir"] = p.CacheDir;

  // 65% of the free cache-disk space in MiB, clamped to 512..65536: 2 GiB free gives 1331.2, so
  // "1331M". Values at or above 65536 are handled before the cast, so a huge double is never
  // converted to int64_t.
  const double cache_mb = 0.65 * static_cast<double>(p.CacheDiskFree) / 1048576.0;
  const int64_t cache = cache_mb >= 65536 ? 65536 : ClampInt(static_cast<int64_t>(cache_mb), 512, 65536);
  o["cache-size"] = std::to_string(cache) + "M";

  // The disk-class changes run before the workload rules, so read-heavy turns prefetch back on
  // even for "hdd".
  if (p.DiskClass == "hdd") {
    o["max-readahead"] = "4M";
    o["prefetch"] = "0";
  } else if (p.DiskClass == "nvme") {
    o["max-readahead"] = "16M";
  }

  // An unknown workload gets none of these rules and keeps the uploads count without the extra 15.
  if (workload.empty() || workload == "desktop-app" || workload == "balanced" || workload == "write-heavy") {
    ApplyResponsiveWriteOpts(o, uploads);
  } else if (workload == "read-heavy") {
    o["prefetch"] = "1";
  } else if (workload == "metadata-heavy") {
    o["open-cache"] = "2h";
    o["entry-cache"] = "2h";
    o["prefetch"] = "0";
    ApplyResponsiveWriteOpts(o, uploads);
  }

  // This runs for every workload, so an unknown workload still gets writeback, but without
  // fast-statfs or max-stage-write.
  if (WritebackEnabled()) o["writeback"] = "";
  o["as-local-volume"] = "";
  return o;
}

Json KnobDefToJson(const KnobDef& k) {
  Json j = Json::object();
  j["key"] = k.key;
  j["label"] = k.label;
  j["min"] = k.min;
  j["max"] = k.max;
  j["step"] = k.step;
  j["unit"] = k.unit;
  return j;
}

// Built anew on each call, in a fixed order. The cache-size maximum of 32768 is below the 65536
// that InitialMountOpts can choose, so KnobValues reads such a value as 32768.
std::vector<KnobDef> TunableKnobs() {
  return {
      {"buffer-size", "Buffer size", 300, 2048, 64, "M"},
      {"max-uploads", "Max uploads", 10, 64, 1, ""},
      {"cache-size", "Cache size", 512, 32768, 256, "M"},
      {"max-readahead", "Max readahead", 4, 32, 4, "M"},
      {"prefetch", "Prefetch", 0, 1, 1, ""},
  };
}

// Empty and unparseable text both read as min, not 0, and out-of-range values are clamped. For a
// 4..32 "M" knob, " 16m " is 16, while "16MB" and "-8M" are 4. For a unitless knob no 'M' is
// stripped, so "12M" reads as min.
int64_t ParseKnobValue(const KnobDef& knob, std::string_view text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return knob.min;
  if (knob.unit == "M") s = StripOneM(Upper(s));
  std::optional<int64_t> v = ParseDecimal(s);
  if (!v) return knob.min;
  return ClampInt(*v, knob.min, knob.max);
}

std::map<std::string, int64_t> KnobValues(const mountctl::MountOpts& opts) {
  std::map<std::string, int64_t> out;
  for (const KnobDef& k : TunableKnobs()) {
    auto it = opts.find(k.key);
    out[k.key] = ParseKnobValue(k, it == opts.end() ? std::string_view() : std::string_view(it->second));
  }
  return out;
}

int64_t ParseSizeMB(std::string_view text) {
  // Unlike ParseKnobValue, a failure gives 0 and nothing is clamped; "1G" and "2MM" both give 0.
  std::optional<int64_t> v = ParseDecimal(StripOneM(Upper(TrimSpace(text))));
  return v.value_or(0);
}

int64_t ParseInt(std::string_view text) { return ParseDecimal(TrimSpace(text)).value_or(0); }

// Requires min <= max; v = 5 with the range 10..64 gives 10.
int64_t ClampInt(int64_t v, int64_t min, int64_t max) { return std::max(min, std::min(v, max)); }

// Empty overlay values act as deletions. Flags stored as empty values, such as "writeback", are
// therefore removed from the result when the overlay carries them.
mountctl::MountOpts MergeOpts(const mountctl::MountOpts& base, const mountctl::MountOpts& overlay) {
  mountctl::MountOpts out = base;
  for (const auto& [k, v] : overlay) {
    if (v.empty()) {
      out.erase(k);
    } else {
      out[k] = v;
    }
  }
  return out;
}

// Any value other than "0" counts as on.
bool WritebackEnabled() { return Getenv("VARNOKMOUNT_WRITEBACK") != "0"; }
bool AutotuneEnabled() { return Getenv("VARNOKMOUNT_AUTOTUNE") != "0"; }

// Splits the time into a day and the time since midnight. The fraction is printed as nine digits
// and its trailing zeros are trimmed, so 1200 µs becomes "001200000" and then ".0012"; a zero
// fraction is left out entirely.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{ns - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  using namespace std::chrono;
  const Error bad = Error::Format("parsing time \"{}\"", text);
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':') {
    return bad;
  }
  // The year is read as two 2-digit halves, so "2026" is 20 * 100 + 26. The length check above
  // needs 20 characters: 19 for the date and time plus at least a "Z".
  const int y1 = Digits2(text, 0), y2 = Digits2(text, 2);
  const int mo = Digits2(text, 5), d = Digits2(text, 8);
  const int h = Digits2(text, 11), mi = Digits2(text, 14), s = Digits2(text, 17);
  // Second 60 is rejected. The day is checked against its month by ymd.ok() below, so "2026-02-30"
  // fails.
  if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 59) {
    return bad;
  }
  const year_month_day ymd{year(y1 * 100 + y2), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return bad;
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 10^8 ns, so ".5" adds 500000000. A tenth digit is
    // rejected, and so is a dot with no digits.
    int64_t scale = 100000000;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (i - start >= 9) return bad;
      frac_ns += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad;
  }
  int offset_min = 0;
  // A numeric offset must end the text exactly (i + 6 == size). A "Z" may be followed by more text
  // here, but the final length check rejects it.
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i + 6 == text.size() && (text[i] == '+' || text[i] == '-') && text[i + 3] == ':') {
    const int oh = Digits2(text, i + 1), om = Digits2(text, i + 4);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return bad;
    // The offset is subtracted below: "11:20:30.5+01:00" is 10:20:30.5 UTC.
    offset_min = (oh * 60 + om) * (text[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad;
  }
  if (i != text.size()) return bad;
  sys_time<nanoseconds> t =
      sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(frac_ns) - minutes(offset_min);
  // Converting to the clock's own duration truncates when that duration is coarser than a
  // nanosecond.
  return time_point_cast<system_clock::duration>(t);
}

std::string ProfilesPath() {
  std::string base = platform::RoamingAppDataDir();
  // A trailing '/' is removed so the joined path has no double slash.
  if (base.empty()) base = platform::TempDir();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/VARNOKMount/autotune/profiles.json";
}

Error SaveProfile(const std::string& machine_id, const std::string& bucket, const std::string& workload,
                  const mountctl::MountOpts& opts, std::chrono::system_clock::time_point /*at*/) {
  Result<std::unique_ptr<ProfileDB>> db = ProfileDB::Open();
  if (!db.ok()) return db.error();
  // The timestamp is left empty because Save sets it; the at parameter is not read.
  return (*db)->Save(SavedProfile{machine_id, bucket, workload, opts, {}});
}

// Matching is exact and case-sensitive, across all workloads. Because the comparison is a strict
// >, the first of two equal times in key order wins. Any failure to open or load gives nullopt,
// the same as no match.
std::optional<SavedProfile> LoadBest(const std::string& machine_id, const std::string& bucket) {
  Result<std::unique_ptr<ProfileDB>> db = ProfileDB::Open();
  if (!db.ok()) return std::nullopt;
  Result<ProfileMap> all = (*db)->LoadAll();
  if (!all.ok()) return std::nullopt;
  std::optional<SavedProfile> best;
  for (auto& [key, p] : *all) {
    if (p.machine_id != machine_id || p.bucket != bucket) continue;
    if (!best || p.updated_at > best->updated_at) best = p;
  }
  return best;
}

// The order matters. Saved options overlay the computed ones, then the result overlays
// cfg.MountOpts, so tuned values win over configured ones and keys found only in cfg stay. Because
// tuned flags such as "writeback" carry empty values, this merge removes them from cfg.
void ApplyInitial(mountctl::Config& cfg) {
  if (!AutotuneEnabled()) return;
  MachineProfile p = ProfileMachine();
  mountctl::MountOpts tuned = InitialMountOpts("desktop-app", p);
  if (std::optional<SavedProfile> best = LoadBest(p.MachineID, cfg.Storj.Bucket)) {
    tuned = MergeOpts(tuned, best->mount_opts);
  }
  cfg.MountOpts = MergeOpts(cfg.MountOpts, tuned);
}

}  // namespace varnok::autotune
