/*
 * Tests the configuration defaults, validation, JSON conversion, SQLite URL parsing and the search
 * for the file-system executable. The Sandbox fixture gives each test a canonical temporary root
 * and clears every variable in kVars. It then points the app and local data folders into that
 * root. It also saves the working folder and PATH, which TearDown restores because several tests
 * change them. Tests that need no environment use plain TEST.
 */
#include "core/mountctl/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace varnok::mountctl {
namespace {

namespace fs = std::filesystem;

// Every variable the code under test reads; all are unset before and after each test, so no value
// leaks between tests or in from the shell.
constexpr const char* kVars[] = {
    "VARNOKMOUNT_APPDATA",        "VARNOKMOUNT_LOCAL_DATA",
    "VARNOKMOUNT_META",           "VARNOKMOUNT_CACHE_DIR",
    "VARNOKMOUNT_CACHE_SIZE",     "VARNOKMOUNT_CAPACITY_GIB",
    "VARNOKMOUNT_CAPACITY_BYTES", "VARNOKMOUNT_JUICEFS",
    "VARNOKMOUNT_WRITEBACK",      "VARNOKMOUNT_VOL",
    "VARNOKMOUNT_LETTER",
};

// Private folders and a clean VARNOKMOUNT_* environment for every test.
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Canonical so that expectations built from root_ match paths derived from the working folder,
    // which comes back resolved.
    root_ = fs::canonical(tmpl);
    for (const char* v : kVars) unsetenv(v);
    setenv("VARNOKMOUNT_APPDATA", (root_ / "app").c_str(), 1);
    setenv("VARNOKMOUNT_LOCAL_DATA", (root_ / "local").c_str(), 1);
    old_cwd_ = fs::current_path();
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    for (const char* v : kVars) unsetenv(v);
    fs::remove_all(root_);
  }

  // Creates a file of the given size (and its folders); executable when asked.
  void MakeFile(const fs::path& p, size_t size = 0, bool executable = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    if (executable) fs::permissions(p, fs::perms::owner_all);
  }

  fs::path root_;
  fs::path old_cwd_;
  std::string old_path_;
};

// ---- Defaults ----

TEST_F(Sandbox, DefaultMetaURLCreatesTheMetaFolder) {
  EXPECT_EQ(DefaultMetaURL(), "sqlite3://" + (root_ / "local" / "meta" / "jfs.db").string());
  // rfind at position 0 is a prefix test: the URL carries an absolute path, hence three slashes.
  EXPECT_EQ(DefaultMetaURL().rfind("sqlite3:///", 0), 0u);
  EXPECT_TRUE(fs::is_directory(root_ / "local" / "meta"));
  // The meta folder must be owner-only, with rwx for the owner and nothing for group or others.
  EXPECT_EQ(fs::status(root_ / "local" / "meta").permissions() & fs::perms::mask, fs::perms::owner_all);

  setenv("VARNOKMOUNT_META", "redis://host/1", 1);
  // With the variable set, its value is returned unchanged.
  EXPECT_EQ(DefaultMetaURL(), "redis://host/1");
}

TEST_F(Sandbox, DefaultCacheDir) {
  EXPECT_EQ(DefaultCacheDir(), (root_ / "local" / "cache").string());
  EXPECT_TRUE(fs::is_directory(root_ / "local" / "cache"));
  setenv("VARNOKMOUNT_CACHE_DIR", (root_ / "elsewhere" / "c").c_str(), 1);
  EXPECT_EQ(DefaultCacheDir(), (root_ / "elsewhere" / "c").string());
  EXPECT_TRUE(fs::is_directory(root_ / "elsewhere" / "c"));
}

TEST_F(Sandbox, DefaultConfig) {
  // The grant keeps its spaces, because DefaultConfig does not trim.
  Config cfg = DefaultConfig(" grant ", "bkt");
  EXPECT_EQ(cfg.MetaURL, "sqlite3://" + (root_ / "local" / "meta" / "jfs.db").string());
  EXPECT_EQ(cfg.VolumeName, "varnokmount");
  EXPECT_EQ(cfg.MountPoint, "S:");
  EXPECT_EQ(cfg.Storj.AccessGrant, " grant ");
  EXPECT_EQ(cfg.Storj.Bucket, "bkt");
  EXPECT_FALSE(cfg.Format);
  EXPECT_EQ(cfg.CapacityGiB, 0u);
  EXPECT_FALSE(cfg.Background);
  const MountOpts want = {
      {"hide-internal", ""},       {"writeback", ""},
      {"fast-statfs", ""},         {"as-local-volume", ""},
      {"buffer-size", "512M"},     {"attr-cache", "1h"},
      {"entry-cache", "1h"},       {"dir-entry-cache", "1h"},
      {"open-cache", "30m"},       {"max-uploads", "64"},
      {"max-stage-write", "1000"}, {"cache-dir", (root_ / "local" / "cache").string()},
      {"cache-size", "8G"},
  };
  EXPECT_EQ(cfg.MountOpts, want);

  setenv("VARNOKMOUNT_VOL", "envvol", 1);
  // The mount point follows VARNOKMOUNT_LETTER; the test expects lower-case q to become "Q:".
  setenv("VARNOKMOUNT_LETTER", "q", 1);
  setenv("VARNOKMOUNT_CACHE_SIZE", "20G", 1);
  cfg = DefaultConfig("g", "b");
  EXPECT_EQ(cfg.VolumeName, "envvol");
  EXPECT_EQ(cfg.MountPoint, "Q:");
  EXPECT_EQ(cfg.MountOpts["cache-size"], "20G");
}

TEST_F(Sandbox, WritebackSwitch) {
  struct {
    const char* value;
    bool writeback;
  } cases[] = {{"0", false}, {"1", true}, {"00", true}, {"false", true}, {"", true}};
  for (const auto& c : cases) {
    setenv("VARNOKMOUNT_WRITEBACK", c.value, 1);
    MountOpts opts = DefaultConfig("g", "b").MountOpts;
    EXPECT_EQ(opts.count("writeback") == 1, c.writeback) << "'" << c.value << "'";
    EXPECT_EQ(opts.count("fast-statfs"), 1u) << "'" << c.value << "'";
  }
}

TEST_F(Sandbox, CapacityFromEnv) {
  struct {
    const char* gib;
    const char* bytes;
    uint64_t want;
  } cases[] = {
      {"", "", 0},
      {"5", "", 5},
      {" 7 ", "", 7},
      {"0", "9999999999", 0},  // a parsed 0 ends the search
      {"x", "1073741825", 2},
      {"", "1073741824", 1},
      {"", "1", 1},
      {"-1", "", 0},
      {"+3", "", 0},
      {"", "18446744073709551615", 17179869184},  // rounds up without wrapping
      {"18446744073709551616", "", 0},            // too large for 64 bits
      {"1.5", "abc", 0},
  };
  // In the "x" case the GiB value fails to parse, so 1073741825 bytes round up to 2 GiB. A sign, a
  // fraction or a value above 2^64-1 also fails, and with no usable bytes value the result is 0.
  for (const auto& c : cases) {
    setenv("VARNOKMOUNT_CAPACITY_GIB", c.gib, 1);
    setenv("VARNOKMOUNT_CAPACITY_BYTES", c.bytes, 1);
    EXPECT_EQ(CapacityGiBFromEnv(), c.want) << "gib='" << c.gib << "' bytes='" << c.bytes << "'";
  }
}

// ---- Validation ----

TEST(ValidateTest, FirstFailureWins) {
  // full passes; each case changes one thing, so the message shows which check fires first, and
  // whitespace-only grants count as missing.
  Config full;
  full.MetaURL = "sqlite3:///m";
  full.VolumeName = "v";
  full.MountPoint = "S:";
  full.Storj = {"g", "b"};
  EXPECT_TRUE(full.Validate().ok());

  struct {
    const char* name;
    std::function<void(Config&)> edit;
    const char* want;
  } cases[] = {
      {"all empty", [](Config& c) { c = Config(); }, "MetaURL is required"},
      {"no volume", [](Config& c) { c.VolumeName.clear(); }, "VolumeName is required"},
      {"no mount point", [](Config& c) { c.MountPoint.clear(); }, "MountPoint is required"},
      {"blank grant", [](Config& c) { c.Storj.AccessGrant = " \t"; }, "access grant is required"},
      {"only bucket missing", [](Config& c) { c.Storj.Bucket = ""; }, "bucket is required"},
  };
  for (const auto& c : cases) {
    Config cfg = full;
    c.edit(cfg);
    EXPECT_EQ(cfg.Validate().message(), c.want) << c.name;
  }
}

// ---- JSON ----

TEST(ConfigJsonTest, EncodesMembersInOrder) {
  Config cfg;
  cfg.MetaURL = "sqlite3:///m";
  cfg.VolumeName = "v";
  cfg.MountPoint = "S:";
  cfg.Storj = {"g<&>", "b"};
  cfg.Format = true;
  cfg.CapacityGiB = 18446744073709551615u;
  cfg.MountOpts = {{"writeback", ""}, {"buffer-size", "512M"}};
  EXPECT_EQ(EncodeJson(ConfigToJson(cfg)),
            R"({"MetaURL":"sqlite3:///m","VolumeName":"v","MountPoint":"S:",)"
            R"("Storj":{"AccessGrant":"g\u003c\u0026\u003e","Bucket":"b"},"Format":true,)"
            R"("CapacityGiB":18446744073709551615,"MountOpts":{"buffer-size":"512M","writeback":""},)"
            R"("Background":false})");
  Result<Config> back = ConfigFromJson(ConfigToJson(cfg));
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Decoding and encoding again must reproduce the same text.
  EXPECT_EQ(EncodeJson(ConfigToJson(*back)), EncodeJson(ConfigToJson(cfg)));
}

TEST(ConfigJsonTest, DecodesNamesRegardlessOfCase) {
  // Every name differs in case from the struct's; a null option value becomes a flag, and the
  // Unknown member is ignored.
  Result<Config> cfg = ConfigFromJson(nlohmann::json::parse(
      R"({"metaurl":"m","VOLUMENAME":"v","mountPoint":"T:","storj":{"accessgrant":"g","BUCKET":"b"},)"
      R"("format":true,"capacitygib":3,"mountopts":{"a":"1","flag":null},"background":true,"Unknown":[1]})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->MetaURL, "m");
  EXPECT_EQ(cfg->VolumeName, "v");
  EXPECT_EQ(cfg->MountPoint, "T:");
  EXPECT_EQ(cfg->Storj.AccessGrant, "g");
  EXPECT_EQ(cfg->Storj.Bucket, "b");
  EXPECT_TRUE(cfg->Format);
  EXPECT_EQ(cfg->CapacityGiB, 3u);
  EXPECT_EQ(cfg->MountOpts, (MountOpts{{"a", "1"}, {"flag", ""}}));
  EXPECT_TRUE(cfg->Background);

  // Missing and null members keep their zero values; the ordered form decodes too.
  Result<Config> sparse = ConfigFromJson(Json::parse(R"({"VolumeName":null,"Format":null})"));
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->VolumeName, "");
  EXPECT_FALSE(sparse->Format);
}

TEST(ConfigJsonTest, RejectsWrongTypes) {
  // Each case fails on type: a negative or fractional CapacityGiB, a non-object Storj or
  // MountOpts, a top-level array or string. Only the message prefix is checked.
  const char* cases[] = {
      R"({"MetaURL":5})",
      R"({"Format":"true"})",
      R"({"CapacityGiB":-1})",
      R"({"CapacityGiB":1.5})",
      R"({"CapacityGiB":"3"})",
      R"({"MountOpts":{"a":1}})",
      R"({"MountOpts":["a"]})",
      R"({"Storj":"g"})",
      R"({"Storj":{"Bucket":false}})",
      R"([])",
      R"("config")",
  };
  for (const char* c : cases) {
    Result<Config> cfg = ConfigFromJson(nlohmann::json::parse(c));
    ASSERT_FALSE(cfg.ok()) << c;
    EXPECT_EQ(cfg.error().message().rfind("json: cannot unmarshal ", 0), 0u) << cfg.error().message();
  }
}

TEST(MountStatusJsonTest, LeavesOutEmptyMembers) {
  EXPECT_EQ(EncodeJson(MountStatusToJson(MountStatus{})), R"({"mounted":false})");
  MountStatus st{true, "S:", "vol", "sqlite3:///m"};
  EXPECT_EQ(EncodeJson(MountStatusToJson(st)),
            R"({"mounted":true,"mount_point":"S:","volume_name":"vol","meta_url":"sqlite3:///m"})");
  Result<MountStatus> back = MountStatusFromJson(MountStatusToJson(st));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, st);
}

// ---- Metadata ----

TEST(SqlitePathTest, OnlyLocalSqliteUrls) {
  // Four slashes leave a path starting with two; the bare scheme and relative paths are rejected.
  struct {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"sqlite3:///home/u/meta/jfs.db", "/home/u/meta/jfs.db"},
      {"sqlite3:////x", "//x"},
      {"sqlite3:///", "/"},
      {"sqlite3://", std::nullopt},
      {"sqlite3://relative/jfs.db", std::nullopt},
      {"sqlite://x/jfs.db", std::nullopt},
      {"redis://localhost/1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SqlitePathFromMetaURL(c.url), c.want) << c.url;
}

TEST_F(Sandbox, MetadataNeedsFormat) {
  const fs::path db = root_ / "meta" / "jfs.db";
  const std::string url = "sqlite3://" + db.string();
  // The boundary is 8192 bytes: a missing or 8191-byte file needs formatting, an 8192-byte one
  // does not.
  EXPECT_TRUE(MetadataNeedsFormat(url)) << "missing";
  MakeFile(db, 8191);
  EXPECT_TRUE(MetadataNeedsFormat(url)) << "8191 bytes";
  MakeFile(db, 8192);
  EXPECT_FALSE(MetadataNeedsFormat(url)) << "8192 bytes";
  EXPECT_FALSE(MetadataNeedsFormat("redis://localhost/1"));
}

// ---- Locating the file-system executable ----

TEST_F(Sandbox, ResolveJuiceFSPrefersTheEnvironment) {
  setenv("VARNOKMOUNT_JUICEFS", "/does/not/exist", 1);
  EXPECT_EQ(*ResolveJuiceFS(), "/does/not/exist");
}

TEST_F(Sandbox, ResolveJuiceFSWalksUpToBin) {
  const fs::path top = root_ / "top";
  MakeFile(top / "bin" / "juicefs.exe");
  MakeFile(top / "bin" / "juicefs-storj.exe");
  MakeFile(top / "bin" / "juicefs-storj");
  fs::create_directories(top / "bin" / "varnok-mount");  // a folder never counts
  fs::create_directories(top / "a" / "b");
  fs::current_path(top / "a" / "b");
  // The walk goes up from a/b through a to top and picks juicefs-storj.exe, which precedes
  // juicefs-storj and juicefs.exe in the search order.
  Result<std::string> p = ResolveJuiceFS();
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, (top / "bin" / "juicefs-storj.exe").string());

  MakeFile(top / "a" / "bin" / "juicefs");  // nearer wins
  EXPECT_EQ(*ResolveJuiceFS(), (top / "a" / "bin" / "juicefs").string());
}

TEST_F(Sandbox, ResolveJuiceFSStopsAtThePlanFolder) {
  const fs::path top = root_ / "top";
  MakeFile(top / "bin" / "juicefs-storj");
  MakeFile(top / "proj" / "Plan" / "plan.md");
  fs::create_directories(top / "proj" / "sub");
  fs::current_path(top / "proj" / "sub");
  // Nothing on PATH either: the error is the search path's.
  setenv("PATH", (root_ / "emptybin").c_str(), 1);
  // The walk goes from proj/sub to proj, sees Plan/plan.md and stops, so top/bin/juicefs-storj is
  // never found and the PATH lookup fails.
  Result<std::string> p = ResolveJuiceFS();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "exec: \"juicefs\": executable file not found in $PATH");

  // The folder holding Plan/plan.md is still searched itself.
  MakeFile(top / "proj" / "bin" / "juicefs");
  EXPECT_EQ(*ResolveJuiceFS(), (top / "proj" / "bin" / "juicefs").string());
}

TEST_F(Sandbox, ResolveJuiceFSFallsBackToPath) {
  MakeFile(root_ / "top" / "Plan" / "plan.md");
  fs::current_path(root_ / "top");
  MakeFile(root_ / "pathbin" / "juicefs", 0, true);
  setenv("PATH", (root_ / "pathbin").c_str(), 1);
  // The walk stops at top at once, so the executable comes from PATH; once juicefs.exe exists
  // there, it is preferred.
  EXPECT_EQ(*ResolveJuiceFS(), (root_ / "pathbin" / "juicefs").string());
  MakeFile(root_ / "pathbin" / "juicefs.exe", 0, true);
  EXPECT_EQ(*ResolveJuiceFS(), (root_ / "pathbin" / "juicefs.exe").string());
}

}  // namespace
}  // namespace varnok::mountctl
