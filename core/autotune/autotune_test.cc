/*
 * Tests the autotune functions against fixed machine profiles, the real disk and a sandboxed
 * profile store. The Sandbox fixture gives each test a fresh temporary folder, points the data and
 * home variables into it and clears the tuning variables. It records each variable's earlier value
 * so TearDown can restore it. Table-driven cases trace the option rules, knob parsing, option
 * merging and time formatting with worked numbers. The store tests read the file SaveProfile
 * writes and feed damaged files back to LoadBest and SaveProfile.
 */
#include "core/autotune/autotune.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/platform/platform.h"

namespace varnok::autotune {
namespace {

namespace fs = std::filesystem;
using mountctl::MountOpts;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;

// One gibibyte, used to build machine sizes.
constexpr uint64_t kGiB = 1ULL << 30;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates the file, so each call replaces the store's whole content.
void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Each test gets its own folders and an environment that points into them.
class Sandbox : public ::testing::Test {
 protected:
  // Two random draws name the folder so that parallel runs do not collide. The home and data
  // variables point into it, so ProfilesPath, the cache folder and the store all land inside. The
  // tuning variables are unset so that values from the host do not change the expected options.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("autotune-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    Set("APPDATA", (root_ / "roaming").string());
    Set("LOCALAPPDATA", (root_ / "local").string());
    Set("VARNOKMOUNT_APPDATA", (root_ / "app").string());
    Set("VARNOKMOUNT_LOCAL_DATA", (root_ / "localdata").string());
    Set("VARNOKMOUNT_CACHE_DIR", (root_ / "cache").string());
    for (const char* name : {"VARNOKMOUNT_WRITEBACK", "VARNOKMOUNT_AUTOTUNE", "VARNOKMOUNT_META",
                             "VARNOKMOUNT_CACHE_SIZE", "VARNOKMOUNT_VOL", "VARNOKMOUNT_LETTER"}) {
      Unset(name);
    }
  }
  // Restores each variable to its value from before the test's first change, then removes the
  // folder, ignoring errors.
  void TearDown() override {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Set(const std::string& name, const std::string& value) {
    Remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Remember(name);
    ::unsetenv(name.c_str());
  }
  fs::path root_;

 private:
  // Only the first value is kept, so setting a name twice in one test still restores the value
  // from before the test.
  void Remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// Total memory, cache folder and id are fixed, so only the arguments vary which rules apply.
MachineProfile Machine(int cpus, uint64_t free_ram, uint64_t disk_free, std::string cls) {
  MachineProfile p;
  p.CPUs = cpus;
  p.TotalRAMBytes = 16 * kGiB;
  p.FreeRAMBytes = free_ram;
  p.CacheDir = "/cache";
  p.CacheDiskFree = disk_free;
  p.DiskClass = std::move(cls);
  p.MachineID = "host";
  return p;
}

using InitialOptsTest = Sandbox;

// A worked example. 8 CPUs give 16 uploads, plus 15 from the write rule, so 31. 6 GiB free gives
// 614M. 65% of 200 GiB is far above 65536 MiB, so the cap applies. The empty workload must match
// desktop-app.
TEST_F(InitialOptsTest, DesktopExampleMachine) {
  MountOpts got = InitialMountOpts("desktop-app", Machine(8, 6 * kGiB, 200 * kGiB, "ssd"));
  MountOpts want = {
      {"hide-internal", ""}, {"attr-cache", "1h"},        {"entry-cache", "1h"},    {"dir-entry-cache", "1h"},
      {"open-cache", "30m"}, {"max-readahead", "8M"},     {"prefetch", "1"},        {"buffer-size", "614M"},
      {"max-uploads", "31"}, {"cache-dir", "/cache"},     {"cache-size", "65536M"}, {"writeback", ""},
      {"fast-statfs", ""},   {"max-stage-write", "1000"}, {"as-local-volume", ""},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(InitialMountOpts("", Machine(8, 6 * kGiB, 200 * kGiB, "ssd")), got);
}

// Each case checks only the keys it lists. No free memory clamps to 300M, and 40 GiB (4096) clamps
// to 2048M. One CPU gives 2, raised to 10, plus 15 makes 25, or a plain 10 for read-heavy. 48 CPUs
// give 96, capped at 64, plus 15 makes 79. 2 GiB of free disk gives 1331M. The unknown workload
// keeps 16 uploads and gets no write flags, but still gets writeback.
TEST_F(InitialOptsTest, MachineRules) {
  struct Case {
    std::string name;
    MachineProfile machine;
    std::string workload;
    std::map<std::string, std::string> want;  // keys checked; "<absent>" means missing
  } cases[] = {
      {"no free memory", Machine(4, 0, 100 * kGiB, "ssd"), "desktop-app", {{"buffer-size", "300M"}}},
      {"40 GiB free memory",
       Machine(4, 40 * kGiB, 100 * kGiB, "ssd"),
       "desktop-app",
       {{"buffer-size", "2048M"}}},
      {"one cpu", Machine(1, kGiB, 100 * kGiB, "ssd"), "desktop-app", {{"max-uploads", "25"}}},
      {"one cpu, no write rule", Machine(1, kGiB, 100 * kGiB, "ssd"), "read-heavy", {{"max-uploads", "10"}}},
      {"48 cpus", Machine(48, kGiB, 100 * kGiB, "ssd"), "balanced", {{"max-uploads", "79"}}},
      {"48 cpus, no write rule", Machine(48, kGiB, 100 * kGiB, "ssd"), "read-heavy", {{"max-uploads", "64"}}},
      {"no disk space", Machine(4, kGiB, 0, "ssd"), "desktop-app", {{"cache-size", "512M"}}},
      {"1 TiB free", Machine(4, kGiB, 1024 * kGiB, "ssd"), "desktop-app", {{"cache-size", "65536M"}}},
      {"2 GiB free", Machine(4, kGiB, 2 * kGiB, "ssd"), "desktop-app", {{"cache-size", "1331M"}}},
      {"nvme", Machine(4, kGiB, kGiB, "nvme"), "desktop-app", {{"max-readahead", "16M"}, {"prefetch", "1"}}},
      {"hdd", Machine(4, kGiB, kGiB, "hdd"), "desktop-app", {{"max-readahead", "4M"}, {"prefetch", "0"}}},
      {"hdd read-heavy", Machine(4, kGiB, kGiB, "hdd"), "read-heavy", {{"prefetch", "1"}}},
      {"hdd metadata-heavy",
       Machine(4, kGiB, kGiB, "hdd"),
       "metadata-heavy",
       {{"prefetch", "0"},
        {"open-cache", "2h"},
        {"entry-cache", "2h"},
        {"max-uploads", "25"},
        {"fast-statfs", ""}}},
      {"unknown workload",
       Machine(8, kGiB, kGiB, "ssd"),
       "gaming",
       {{"fast-statfs", "<absent>"},
        {"max-stage-write", "<absent>"},
        {"max-uploads", "16"},
        {"writeback", ""},
        {"as-local-volume", ""}}},
  };
  for (const Case& c : cases) {
    MountOpts got = InitialMountOpts(c.workload, c.machine);
    for (const auto& [key, want] : c.want) {
      if (want == "<absent>") {
        EXPECT_EQ(got.count(key), 0u) << c.name << ": " << key;
      } else {
        // ASSERT stops the case before got[key] would insert a missing key and compare an empty
        // value.
        ASSERT_EQ(got.count(key), 1u) << c.name << ": " << key;
        EXPECT_EQ(got[key], want) << c.name << ": " << key;
      }
    }
  }
}

// With writeback off the write rule does nothing, so 8 CPUs keep 16 uploads, while as-local-volume
// is still added.
TEST_F(InitialOptsTest, WritebackOff) {
  Set("VARNOKMOUNT_WRITEBACK", "0");
  MountOpts got = InitialMountOpts("desktop-app", Machine(8, kGiB, kGiB, "ssd"));
  EXPECT_THAT(got, Not(Contains(Key("writeback"))));
  EXPECT_THAT(got, Not(Contains(Key("fast-statfs"))));
  EXPECT_THAT(got, Not(Contains(Key("max-stage-write"))));
  EXPECT_EQ(got["max-uploads"], "16");
  EXPECT_THAT(got, Contains(Key("as-local-volume")));
}

TEST(KnobsTest, TableAndValues) {
  std::vector<KnobDef> knobs = TunableKnobs();
  ASSERT_EQ(knobs.size(), 5u);
  EXPECT_EQ(EncodeJson(KnobDefToJson(knobs[0])),
            R"({"key":"buffer-size","label":"Buffer size","min":300,"max":2048,"step":64,"unit":"M"})");
  EXPECT_EQ(EncodeJson(KnobDefToJson(knobs[4])),
            R"({"key":"prefetch","label":"Prefetch","min":0,"max":1,"step":1,"unit":""})");
  std::vector<std::string> keys;
  for (const KnobDef& k : knobs) keys.push_back(k.key);
  EXPECT_THAT(
      keys, ::testing::ElementsAre("buffer-size", "max-uploads", "cache-size", "max-readahead", "prefetch"));

  std::map<std::string, int64_t> want_empty = {
      {"buffer-size", 300}, {"max-uploads", 10}, {"cache-size", 512}, {"max-readahead", 4}, {"prefetch", 0}};
  // An empty option map reads every knob as its min.
  EXPECT_EQ(KnobValues({}), want_empty);
  std::map<std::string, int64_t> want = {{"buffer-size", 614},
                                         {"max-uploads", 64},
                                         {"cache-size", 32768},
                                         {"max-readahead", 16},
                                         {"prefetch", 1}};
  // Values above a knob's max are clamped: 79 uploads to 64 and a 65536M cache to 32768. " 16m "
  // is trimmed and upper-cased before its 'M' is dropped.
  EXPECT_EQ(KnobValues({{"buffer-size", "614M"},
                        {"max-uploads", "79"},
                        {"cache-size", "65536M"},
                        {"max-readahead", " 16m "},
                        {"prefetch", "1"}}),
            want);
}

// "16MB" and "16MM" still fail after one 'M' is dropped, so they read as min. "+8M" is 8, but
// "-8M" clamps to 4. For uploads, "12M" keeps its 'M' and a 20-digit value overflows; both give
// 10.
TEST(KnobsTest, ParseKnobValue) {
  const KnobDef readahead{"max-readahead", "Max readahead", 4, 32, 4, "M"};
  const KnobDef uploads{"max-uploads", "Max uploads", 10, 64, 1, ""};
  struct Case {
    const KnobDef& knob;
    std::string text;
    int64_t want;
  } cases[] = {
      {readahead, " 16m ", 16}, {readahead, "16MB", 4}, {readahead, "20", 20},
      {readahead, "", 4},       {readahead, "+8M", 8},  {readahead, "-8M", 4},
      {readahead, "8.5M", 4},   {readahead, "16MM", 4}, {uploads, "79", 64},
      {uploads, "12M", 10},     {uploads, "abc", 10},   {uploads, "99999999999999999999", 10},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseKnobValue(c.knob, c.text), c.want) << "'" << c.text << "'";
}

// ParseInt never drops an 'M', so "512M" gives 0 there but 512 from ParseSizeMB. Signs pass
// through both functions without clamping.
TEST(ParseTest, SizeAndInt) {
  struct Case {
    std::string text;
    int64_t size_mb, integer;
  } cases[] = {
      {"512M", 512, 0}, {" 512m ", 512, 0}, {"64", 64, 64}, {"", 0, 0},    {"x", 0, 0},
      {"-5", -5, -5},   {"+7", 7, 7},       {"1G", 0, 0},   {"2MM", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSizeMB(c.text), c.size_mb) << c.text;
    EXPECT_EQ(ParseInt(c.text), c.integer) << c.text;
  }
  EXPECT_EQ(ClampInt(5, 10, 64), 10);
  EXPECT_EQ(ClampInt(70, 10, 64), 64);
  EXPECT_EQ(ClampInt(20, 10, 64), 20);
}

TEST(MergeOptsTest, EmptyOverlayValueRemoves) {
  const MountOpts base = {{"a", "1"}, {"b", "2"}};
  const MountOpts overlay = {{"b", ""}, {"c", "3"}};
  EXPECT_EQ(MergeOpts(base, overlay), (MountOpts{{"a", "1"}, {"c", "3"}}));
  // The merge must not change its inputs.
  EXPECT_EQ(base, (MountOpts{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(overlay, (MountOpts{{"b", ""}, {"c", "3"}}));
}

TEST(TimeTest, FormatAndParse) {
  using namespace std::chrono;
  const sys_days day = year(2026) / March / 1;
  struct Case {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {day + hours(10) + minutes(20) + seconds(30), "2026-03-01T10:20:30Z"},
      {day + hours(10) + minutes(20) + seconds(30) + milliseconds(500), "2026-03-01T10:20:30.5Z"},
      {day + nanoseconds(123456789), "2026-03-01T00:00:00.123456789Z"},
      {day + microseconds(1200), "2026-03-01T00:00:00.0012Z"},
  };
  // Each formatted text must parse back to the exact time point, which checks that formatting and
  // parsing agree on the fraction digits.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    Result<system_clock::time_point> back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.ok()) << c.want;
    EXPECT_EQ(*back, c.t) << c.want;
  }
  // An offset zone is converted to UTC: 11:20:30.5 at +01:00 is 10:20:30.5Z.
  Result<system_clock::time_point> offset = ParseRFC3339("2026-03-01T11:20:30.5+01:00");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(*offset, day + hours(10) + minutes(20) + seconds(30) + milliseconds(500));
  // Rejected in turn: empty text, a date only, no zone, month 13, a dot without digits, text after
  // "Z", and 30 February. Each error quotes the input.
  for (std::string bad : {"", "2026-03-01", "2026-03-01T10:20:30", "2026-13-01T10:20:30Z",
                          "2026-03-01T10:20:30.Z", "2026-03-01T10:20:30Zjunk", "2026-02-30T10:20:30Z"}) {
    Result<system_clock::time_point> r = ParseRFC3339(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "parsing time \"" + bad + "\"");
  }
}

using StoreTest = Sandbox;

TEST_F(StoreTest, FileFormat) {
  // A machine id that contains '|' shows that keys are a plain join of the fields.
  ASSERT_TRUE(SaveProfile("pc|1", "bkt", "desktop-app",
                          {{"max-uploads", "31"}, {"buffer-size", "614M"}, {"z", "<&>"}}, {})
                  .ok());
  const fs::path path = root_ / "roaming" / "VARNOKMount" / "autotune" / "profiles.json";
  EXPECT_EQ(ProfilesPath(), path.string());
  std::string text = ReadAll(path);
  // The save time is checked apart; the rest of the file is compared whole.
  const std::string marker = "\"updated_at\": \"";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('"', at + marker.size());
  const std::string stamp = text.substr(at + marker.size(), end - at - marker.size());
  text.replace(at + marker.size(), stamp.size(), "T");
  EXPECT_EQ(text,
            "{\n"
            "  \"pc|1|bkt|desktop-app\": {\n"
            "    \"bucket\": \"bkt\",\n"
            "    \"machine_id\": \"pc|1\",\n"
            "    \"mount_opts\": {\n"
            "      \"buffer-size\": \"614M\",\n"
            "      \"max-uploads\": \"31\",\n"
            "      \"z\": \"\\u003c\\u0026\\u003e\"\n"
            "    },\n"
            "    \"updated_at\": \"T\",\n"
            "    \"workload\": \"desktop-app\"\n"
            "  }\n"
            "}");
  // The stamp must end in "Z" and carry no trailing zero in its fraction, as FormatRFC3339Nano
  // writes it.
  EXPECT_THAT(stamp,
              ::testing::MatchesRegex(
                  "[0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\\.[0-9]*[1-9])?Z"));
  Result<std::chrono::system_clock::time_point> saved_at = ParseRFC3339(stamp);
  ASSERT_TRUE(saved_at.ok()) << stamp;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *saved_at), std::chrono::minutes(5));
  // The store file is expected to be readable and writable by its owner only.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, LoadBestPicksLatestForMachineAndBucket) {
  // An empty store has no best entry.
  EXPECT_FALSE(LoadBest("pc", "bkt").has_value());
  ASSERT_TRUE(SaveProfile("pc", "bkt", "read-heavy", {{"prefetch", "1"}}, {}).ok());
  ASSERT_TRUE(SaveProfile("pc", "other", "balanced", {{"prefetch", "7"}}, {}).ok());
  ASSERT_TRUE(SaveProfile("pc", "bkt", "balanced", {{"prefetch", "0"}}, {}).ok());
  // Neither the other bucket nor the upper-case "PC" may match "pc" and "bkt".
  ASSERT_TRUE(SaveProfile("PC", "bkt", "balanced", {{"prefetch", "9"}}, {}).ok());

  std::optional<SavedProfile> best = LoadBest("pc", "bkt");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->workload, "balanced");
  EXPECT_EQ(best->mount_opts, (MountOpts{{"prefetch", "0"}}));

  // Saving the older key again makes it the newest.
  ASSERT_TRUE(SaveProfile("pc", "bkt", "read-heavy", {{"prefetch", "1"}}, {}).ok());
  best = LoadBest("pc", "bkt");
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->workload, "read-heavy");
  EXPECT_FALSE(LoadBest("pc", "nobucket").has_value());
}

TEST_F(StoreTest, DamagedStore) {
  const fs::path dir = root_ / "roaming" / "VARNOKMount" / "autotune";
  fs::create_directories(dir);
  // Unparseable text makes loading fail, while saving replaces it with just the new entry.
  WriteAll(dir / "profiles.json", "{not json");
  EXPECT_FALSE(LoadBest("pc", "bkt").has_value());
  ASSERT_TRUE(SaveProfile("pc", "bkt", "balanced", {{"prefetch", "0"}}, {}).ok());
  const std::string text = ReadAll(dir / "profiles.json");
  EXPECT_THAT(text, HasSubstr("\"pc|bkt|balanced\""));
  EXPECT_EQ(nlohmann::json::parse(text).size(), 1u);
  EXPECT_TRUE(LoadBest("pc", "bkt").has_value());

  // One broken entry: the save keeps the good one; the load refuses the file.
  WriteAll(dir / "profiles.json",
           R"({"a|b|c":{"machine_id":"a","bucket":"b","workload":"c","mount_opts":{"x":"1"},)"
           R"("updated_at":"2026-01-01T00:00:00Z"},"bad":{"updated_at":"yesterday"}})");
  // "yesterday" is not an RFC 3339 time, so that entry fails to decode and LoadAll rejects the
  // whole file.
  EXPECT_FALSE(LoadBest("a", "b").has_value());
  ASSERT_TRUE(SaveProfile("pc", "bkt", "balanced", {}, {}).ok());
  nlohmann::json j = nlohmann::json::parse(ReadAll(dir / "profiles.json"));
  // Save keeps the good entry with its original stamp, drops "bad" and adds the new one, giving
  // two entries.
  EXPECT_EQ(j.size(), 2u);
  EXPECT_TRUE(j.contains("a|b|c"));
  EXPECT_EQ(j["a|b|c"]["updated_at"], "2026-01-01T00:00:00Z");

  // A literal null loads as an empty store, so there is still no best entry.
  WriteAll(dir / "profiles.json", "null");
  EXPECT_FALSE(LoadBest("pc", "bkt").has_value());
}

TEST_F(StoreTest, FallsBackToTempDir) {
  // With the roaming and home variables unset, ProfilesPath must fall back to TMPDIR.
  Unset("APPDATA");
  Unset("XDG_CONFIG_HOME");
  Unset("HOME");
  Set("TMPDIR", (root_ / "tmp").string());
  EXPECT_EQ(ProfilesPath(), (root_ / "tmp" / "VARNOKMount" / "autotune" / "profiles.json").string());
}

using ProfileTest = Sandbox;

TEST_F(ProfileTest, ProbeLeavesNothingBehind) {
  const fs::path dir = root_ / "probe";
  fs::create_directories(dir);
  auto [cls, ms] = ProbeDisk(dir.string());
  EXPECT_THAT(cls, ::testing::AnyOf("nvme", "ssd", "hdd"));
  EXPECT_GT(ms, 0);
  EXPECT_EQ(cls, ClassifyDisk(ms));
  // The probe file must be gone after a successful run.
  EXPECT_TRUE(fs::is_empty(dir));

  // A folder that does not exist and a regular file in place of a folder both give the failure
  // result ("ssd", 0).
  auto [missing_cls, missing_ms] = ProbeDisk((root_ / "missing").string());
  EXPECT_EQ(missing_cls, "ssd");
  EXPECT_EQ(missing_ms, 0);

  // A regular file where the folder should be: nothing can be created in it.
  WriteAll(root_ / "file", "x");
  auto [file_cls, file_ms] = ProbeDisk((root_ / "file").string());
  EXPECT_EQ(file_cls, "ssd");
  EXPECT_EQ(file_ms, 0);
}

TEST(ClassifyTest, Thresholds) {
  // Each threshold belongs to the slower class.
  EXPECT_EQ(ClassifyDisk(0.49), "nvme");
  EXPECT_EQ(ClassifyDisk(0.5), "ssd");
  EXPECT_EQ(ClassifyDisk(2.99), "ssd");
  EXPECT_EQ(ClassifyDisk(3), "hdd");
}

TEST_F(ProfileTest, ProfileMachine) {
  // Runs against the real machine, so only ranges and relations are checked. The cache folder
  // comes from the VARNOKMOUNT_CACHE_DIR value set in SetUp.
  MachineProfile p = ProfileMachine();
  EXPECT_GE(p.CPUs, 1);
  EXPECT_GT(p.TotalRAMBytes, 0u);
  EXPECT_GT(p.FreeRAMBytes, 0u);
  EXPECT_LE(p.FreeRAMBytes, p.TotalRAMBytes);
  EXPECT_EQ(p.CacheDir, (root_ / "cache").string());
  EXPECT_TRUE(fs::is_directory(p.CacheDir));
  // The probe ran in the cache folder and must have left it empty.
  EXPECT_TRUE(fs::is_empty(p.CacheDir));
  EXPECT_GT(p.CacheDiskFree, 0u);
  EXPECT_GT(p.DiskProbeMs, 0);
  EXPECT_FALSE(p.MachineID.empty());
  Result<std::string> host = platform::Hostname();
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(p.MachineID, host->empty() ? "windows-host" : *host);

  const std::string json = EncodeJson(MachineProfileToJson(p));
  // The JSON must keep insertion order, starting with cpus and then total_ram_bytes.
  EXPECT_THAT(json, ::testing::StartsWith("{\"cpus\":" + std::to_string(p.CPUs) + ",\"total_ram_bytes\":"));
  EXPECT_THAT(json, HasSubstr(",\"machine_id\":"));
}

TEST_F(ProfileTest, ApplyInitialMergesSavedOptions) {
  mountctl::Config cfg;
  cfg.Storj.Bucket = "bkt";
  cfg.MountOpts = {{"writeback", ""}, {"custom", "x"}, {"buffer-size", "512M"}};

  // With autotune off, ApplyInitial leaves the configuration as it was.
  Set("VARNOKMOUNT_AUTOTUNE", "0");
  mountctl::Config untouched = cfg;
  ApplyInitial(untouched);
  EXPECT_EQ(untouched.MountOpts, cfg.MountOpts);

  Set("VARNOKMOUNT_AUTOTUNE", "1");
  Result<std::string> host = platform::Hostname();
  ASSERT_TRUE(host.ok());
  // A saved profile for this host and bucket overlays the computed options, and through them
  // replaces the configured 512M buffer. The profile for "other" is ignored, so max-readahead is
  // not 32M.
  ASSERT_TRUE(
      SaveProfile(*host, "bkt", "read-heavy", {{"buffer-size", "1000M"}, {"max-uploads", "40"}}, {}).ok());
  ASSERT_TRUE(SaveProfile(*host, "other", "read-heavy", {{"max-readahead", "32M"}}, {}).ok());
  ApplyInitial(cfg);
  EXPECT_EQ(cfg.MountOpts["buffer-size"], "1000M");
  EXPECT_EQ(cfg.MountOpts["max-uploads"], "40");
  EXPECT_EQ(cfg.MountOpts["custom"], "x");
  // cache-dir and attr-cache come from the computed options, while custom is kept from the
  // original configuration.
  EXPECT_EQ(cfg.MountOpts["cache-dir"], (root_ / "cache").string());
  EXPECT_EQ(cfg.MountOpts["attr-cache"], "1h");
  EXPECT_NE(cfg.MountOpts["max-readahead"], "32M");
  // The tuned flags are empty values, so the merge removes them; the engine
  // adds the flags it needs when it mounts.
  EXPECT_THAT(cfg.MountOpts, Not(Contains(Key("writeback"))));
  EXPECT_THAT(cfg.MountOpts, Not(Contains(Key("hide-internal"))));
}

}  // namespace
}  // namespace varnok::autotune
