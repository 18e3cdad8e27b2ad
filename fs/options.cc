/*
 * Turns the arguments after the mount command into a MountOptions value and builds the matching
 * help text. One table of option definitions drives both. ParseMountOptions looks each --name up
 * in it and parses the value according to the entry's kind: ParseBool for flags, ParseSize,
 * ParseDuration, a digit check, or the text taken as a path. It then calls the entry's setter.
 * MountHelp walks the same table in order, so a table entry alone makes an option both accepted
 * and listed. Parsing stops at the first bad argument and returns an error that names it.
 */
#include "fs/options.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>

#include "core/base/env.h"

namespace varnok::fs {
namespace {

// The kind decides how a value is read and which placeholder the help line shows. A flag takes
// only an optional =value; every other kind needs a value.
enum class Kind { kFlag, kSize, kDuration, kInt, kPath };

// One option. set receives every parsed form at once, and each lambda reads only the argument that
// matches its kind. min_int is the lowest accepted value, and ParseMountOptions checks it only for
// kInt options.
struct OptDef {
  const char* name;
  Kind kind;
  const char* help;
  std::function<void(MountOptions*, bool, uint64_t, double, int64_t, const std::string&)> set;
  int64_t min_int = 0;
};

// Built once on first use and returned by reference, so the pointers ParseMountOptions keeps into
// it stay valid. Its order is the order of the help listing. Names must be distinct, because the
// lookup keeps the last entry whose name matches.
const std::vector<OptDef>& Defs() {
  static const std::vector<OptDef> defs = {
      {"hide-internal", Kind::kFlag,
       "keep .stats, .trash and the other internal names out of the root listing",
       [](MountOptions* o, bool f, uint64_t, double, int64_t, const std::string&) { o->hide_internal = f; }},
      {"writeback", Kind::kFlag, "stage written blocks in the cache folder and upload them in the background",
       [](MountOptions* o, bool f, uint64_t, double, int64_t, const std::string&) { o->writeback = f; }},
      {"fast-statfs", Kind::kFlag, "answer free-space queries from counters kept in memory",
       [](MountOptions* o, bool f, uint64_t, double, int64_t, const std::string&) { o->fast_statfs = f; }},
      {"as-local-volume", Kind::kFlag, "present the drive as a local disk",
       [](MountOptions* o, bool f, uint64_t, double, int64_t, const std::string&) {
         o->as_local_volume = f;
       }},
      {"buffer-size", Kind::kSize, "memory for transfer buffers (default 300M)",
       [](MountOptions* o, bool, uint64_t v, double, int64_t, const std::string&) { o->buffer_size = v; }},
      {"attr-cache", Kind::kDuration, "how long the kernel may keep attributes (default 1s)",
       [](MountOptions* o, bool, uint64_t, double d, int64_t, const std::string&) { o->attr_cache = d; }},
      {"entry-cache", Kind::kDuration, "how long the kernel may keep file names (default 1s)",
       [](MountOptions* o, bool, uint64_t, double d, int64_t, const std::string&) { o->entry_cache = d; }},
      {"dir-entry-cache", Kind::kDuration, "how long the kernel may keep folder names (default 1s)",
       [](MountOptions* o, bool, uint64_t, double d, int64_t, const std::string&) {
         o->dir_entry_cache = d;
       }},
      {"open-cache", Kind::kDuration,
       "how long a closed file's block map and page cache stay valid for the next open (default 0)",
       [](MountOptions* o, bool, uint64_t, double d, int64_t, const std::string&) { o->open_cache = d; }},
      {"max-uploads", Kind::kInt, "parallel block uploads (default 20)",
       [](MountOptions* o, bool, uint64_t, double, int64_t n, const std::string&) {
         // The value fits in int because ParseMountOptions accepts at most nine digits. The
         // trailing 1 is min_int, so 0 is rejected.
         o->max_uploads = static_cast<int>(n);
       },
       1},
      {"max-stage-write", Kind::kInt, "writes to staged blocks in flight at once (default 1000)",
       [](MountOptions* o, bool, uint64_t, double, int64_t n, const std::string&) {
         o->max_stage_write = static_cast<int>(n);
       },
       1},
      {"cache-dir", Kind::kPath, "folder for staged and cached blocks",
       [](MountOptions* o, bool, uint64_t, double, int64_t, const std::string& s) { o->cache_dir = s; }},
      {"cache-size", Kind::kSize, "size limit of cached (already uploaded) blocks (default 8G)",
       [](MountOptions* o, bool, uint64_t v, double, int64_t, const std::string&) { o->cache_size = v; }},
      {"max-readahead", Kind::kSize, "kernel read-ahead window (default 8M)",
       [](MountOptions* o, bool, uint64_t v, double, int64_t, const std::string&) { o->max_readahead = v; }},
      {"prefetch", Kind::kInt, "blocks fetched ahead of a sequential reader (default 1, 0 turns it off)",
       [](MountOptions* o, bool, uint64_t, double, int64_t n, const std::string&) {
         // min_int is 0 here, so --prefetch=0 is accepted and turns prefetching off.
         o->prefetch = static_cast<int>(n);
       },
       0},
      {"log", Kind::kPath, "log file of a background (-d) mount",
       [](MountOptions* o, bool, uint64_t, double, int64_t, const std::string& s) { o->log = s; }},
  };
  return defs;
}

// Succeeds only if from_chars consumes the whole text. For "1..2" it stops at the second dot, so
// the parse fails.
bool ParseDouble(std::string_view s, double* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// An empty value means the flag was given bare, as in --writeback, which counts as true. Matching
// is exact and case-sensitive, so "True" fails.
Result<bool> ParseBool(const std::string& v) {
  if (v.empty() || v == "1" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "false" || v == "no") return false;
  return Error::New("expected true or false");
}

}  // namespace

// Reads a leading run of digits and dots as the number and the rest as a case-insensitive unit.
// Example: " 1.5GiB " trims to "1.5GiB", giving number 1.5 and unit "GIB". "GIB" loses "IB" to
// become "G", and 1.5 × 2^30 = 1610612736.
Result<uint64_t> ParseSize(const std::string& text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return Error::New("empty size");
  size_t i = 0;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
  // No digit or dot comes first, as in "M" or "-1G". A sign is never read, so sizes cannot be
  // negative.
  if (i == 0) return Error::Format("bad size \"{}\"", text);
  double num = 0;
  if (!ParseDouble(std::string_view(t).substr(0, i), &num)) return Error::Format("bad size \"{}\"", text);
  std::string unit = t.substr(i);
  for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A trailing "IB" is dropped, and so is a trailing "B" on a longer unit. "MB" and "MIB" both
  // become "M", while a lone "B" is kept and means bytes.
  if (unit.size() > 1 && (unit.substr(unit.size() - 2) == "IB"))
    unit.resize(unit.size() - 2);
  else if (unit.size() > 1 && unit.back() == 'B')
    unit.pop_back();
  double mult;
  // A bare number counts in MiB, so "1024" is 1 GiB.
  if (unit.empty() || unit == "M")
    mult = 1 << 20;
  else if (unit == "B")
    mult = 1;
  else if (unit == "K")
    mult = 1 << 10;
  else if (unit == "G")
    mult = 1ull << 30;
  else if (unit == "T")
    mult = 1ull << 40;
  else
    return Error::Format("bad size \"{}\" (use K, M, G or T)", text);
  double v = num * mult;
  // The upper bound stays below the largest uint64_t, so the cast cannot overflow.
  if (!std::isfinite(v) || v < 0 || v > 9.0e18) return Error::Format("size \"{}\" is out of range", text);
  return static_cast<uint64_t>(v);
}

// Sums number-and-unit segments written back to back: "1h30m" = 3600 + 1800 = 5400 seconds. A unit
// is the whole run of letters, so "ms" is milliseconds and "m" is minutes. Units are
// case-sensitive.
Result<double> ParseDuration(const std::string& text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return Error::New("empty duration");
  double total = 0;
  size_t i = 0;
  bool any = false;
  while (i < t.size()) {
    size_t start = i;
    while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
    // Each segment must start with a digit or a dot. This rejects "h" and also a space between
    // segments, as in "5 5".
    if (i == start) return Error::Format("bad duration \"{}\"", text);
    double num = 0;
    if (!ParseDouble(std::string_view(t).substr(start, i - start), &num)) {
      return Error::Format("bad duration \"{}\"", text);
    }
    size_t us = i;
    while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i]))) ++i;
    std::string unit = t.substr(us, i - us);
    double mult;
    if (unit.empty() || unit == "s")
      mult = 1;
    else if (unit == "ms")
      mult = 1e-3;
    else if (unit == "us")
      mult = 1e-6;
    else if (unit == "ns")
      mult = 1e-9;
    else if (unit == "m")
      mult = 60;
    else if (unit == "h")
      mult = 3600;
    else if (unit == "d")
      mult = 86400;
    else
      return Error::Format("bad duration \"{}\" (use s, m or h)", text);
    // Only the first segment may omit its unit: "90" is 90 seconds, but "1m30" fails.
    if (unit.empty() && any) return Error::Format("bad duration \"{}\"", text);
    total += num * mult;
    any = true;
  }
  if (!std::isfinite(total) || total < 0) return Error::Format("duration \"{}\" is out of range", text);
  return total;
}

// Options are applied in argument order, so a repeated option overrides its earlier value.
Result<MountOptions> ParseMountOptions(const std::vector<std::string>& args) {
  MountOptions o;
  // The environment's cache size is applied first so that --cache-size still overrides it. An
  // unparsable value there is ignored and the default stays.
  if (EnvSet("VARNOKMOUNT_CACHE_SIZE")) {
    auto s = ParseSize(Getenv("VARNOKMOUNT_CACHE_SIZE"));
    if (s.ok()) o.cache_size = *s;
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-d" || a == "--background") {
      o.background = true;
      continue;
    }
    // Requires at least one name character after "--", so a bare "--" is rejected as unexpected.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      return Error::Format("unexpected argument \"{}\" (options are written --name=value)", a);
    }
    std::string key = a.substr(2), value;
    bool has_value = false;
    size_t eq = key.find('=');
    if (eq != std::string::npos) {
      value = key.substr(eq + 1);
      key.resize(eq);
      has_value = true;
    }
    const OptDef* def = nullptr;
    for (const auto& d : Defs()) {
      if (key == d.name) def = &d;
    }
    if (def == nullptr) {
      return Error::Format("unknown mount option --{} (run \"mount -h\" for the list)", key);
    }
    // Flags never take the next argument. Only --flag=value sets an explicit value, such as
    // --writeback=no.
    if (def->kind == Kind::kFlag) {
      auto b = ParseBool(value);
      if (!b.ok()) return Error::Format("invalid value \"{}\" for --{}: {}", value, key, b.error().message());
      def->set(&o, *b, 0, 0, 0, "");
      continue;
    }
    if (!has_value) {
      // The value may be the next argument unless that argument starts with "-". A value beginning
      // with a dash must use the = form.
      if (i + 1 >= args.size() || args[i + 1].compare(0, 1, "-") == 0) {
        return Error::Format("mount option --{} needs a value", key);
      }
      value = args[++i];
    }
    switch (def->kind) {
      case Kind::kSize: {
        auto v = ParseSize(value);
        if (!v.ok())
          return Error::Format("invalid value \"{}\" for --{}: {}", value, key, v.error().message());
        def->set(&o, false, *v, 0, 0, "");
        break;
      }
      case Kind::kDuration: {
        auto v = ParseDuration(value);
        if (!v.ok())
          return Error::Format("invalid value \"{}\" for --{}: {}", value, key, v.error().message());
        def->set(&o, false, 0, *v, 0, "");
        break;
      }
      case Kind::kInt: {
        int64_t n = 0;
        // Only plain digits, at most nine of them, are accepted. This keeps n inside int and rules
        // out signs; the lower bound comes from min_int.
        bool ok = !value.empty() && value.size() < 10;
        for (char c : value) ok = ok && std::isdigit(static_cast<unsigned char>(c));
        if (ok) n = std::stoll(value);
        if (!ok || n < def->min_int) {
          return Error::Format("invalid value \"{}\" for --{}: expected a whole number of at least {}", value,
                               key, def->min_int);
        }
        def->set(&o, false, 0, 0, n, "");
        break;
      }
      case Kind::kPath:
        // An explicit empty path, as in --cache-dir=, is rejected.
        if (value.empty()) return Error::Format("mount option --{} needs a value", key);
        def->set(&o, false, 0, 0, 0, value);
        break;
      // Flags were handled before the switch; this case only completes the enumeration.
      case Kind::kFlag:
        break;
    }
  }
  return o;
}

// Lists -d first, then one line per table entry with the kind's placeholder appended to the name.
std::string MountHelp() {
  std::string out =
      "usage: mount META-URL DRIVE [options]\n"
      "\n"
      "Mounts the volume of META-URL (sqlite3:///path/to/file.db) as DRIVE (for example S:).\n"
      "\n"
      "options:\n"
      "  -d                         run in the background; return once the drive is usable\n";
  for (const auto& d : Defs()) {
    std::string name = std::string("--") + d.name;
    switch (d.kind) {
      case Kind::kFlag:
        break;
      case Kind::kSize:
        name += "=SIZE";
        break;
      case Kind::kDuration:
        name += "=DURATION";
        break;
      case Kind::kInt:
        name += "=N";
        break;
      case Kind::kPath:
        name += "=PATH";
        break;
    }
    // The name column is padded to 27 characters so the help texts line up.
    out += fmt::format("  {:<27}{}\n", name, d.help);
  }
  out +=
      "\nSIZE: a number with K, M, G or T (a plain number counts in MiB).\n"
      "DURATION: a number with ms, s, m or h, such as 30m or 1h (a plain number counts in seconds).\n";
  return out;
}

}  // namespace varnok::fs
