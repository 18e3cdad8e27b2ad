/*
 * Tests the mount engine against a fake executable that records each run's arguments in runs.log,
 * keeps folders under drives for mounted letters, and fails on demand through FAKEFS_* variables.
 * Each fixture test gets a fresh temp root with sandboxed folders, a grant for bucket "bkt" and an
 * Engine that runs the fake. TakeRuns reads and deletes the run log, so each check sees only the
 * runs since the previous call. The checks compare exact run order, the full mount argument list,
 * mount-log lines, status and the fallback and rollback paths.
 */
#include "core/mountctl/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/grant/grant.h"
#include "core/mountctl/fake_juicefs_testing.h"
#include "core/objectstore/objectstore.h"

namespace varnok::mountctl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Runs = std::vector<std::vector<std::string>>;
using Args = std::vector<std::string>;

// Every test: its own folders, a local object store with a grant for
// "bkt", the fake file system as the executable and the drives folder.
class EngineTest : public ::testing::Test {
 protected:
  // Every variable the engine or the fake reads is cleared, so values from the outer environment
  // cannot change option rules, the drive letter or the fake's failure modes.
  void SetUp() override {
    root_ = testing::MakeTempDir("engine-test-");
    testing::SetSandboxFolders(env_, root_);
    for (const char* name :
         {"VARNOKMOUNT_META", "VARNOKMOUNT_LETTER", "VARNOKMOUNT_AS_LOCAL", "VARNOKMOUNT_WRITEBACK",
          "VARNOKMOUNT_VOL", "VARNOKMOUNT_CACHE_SIZE", "VARNOKMOUNT_JUICEFS", "FAKEFS_BG_FAIL",
          "FAKEFS_FAIL_ARG", "FAKEFS_FAIL_TEXT", "FAKEFS_NO_DRIVE", "FAKEFS_CONFIG_FAIL",
          "FAKEFS_UMOUNT_FAIL", "FAKEFS_INFO_FAIL", "FAKEFS_NO_HIDE"}) {
      env_.Unset(name);
    }
    fs::create_directories(root_ / "drives");
    // The grant is issued for "bkt" only, so the bucket check passes for Cfg() and fails for any
    // other bucket, as FailuresBeforeTheLock shows.
    Result<std::string> g = objectstore::IssueGrant("bkt");
    ASSERT_TRUE(g.ok()) << g.error().message();
    grant_ = *g;
    // The constructor is used instead of New so the engine runs the fake written under root_.
    engine_ = std::make_unique<Engine>(testing::WriteFakeJuiceFS(root_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Config Cfg() {
    Config cfg;
    cfg.MetaURL = DefaultMetaURL();
    cfg.VolumeName = "vol";
    cfg.MountPoint = "S:";
    cfg.Storj = {grant_, "bkt"};
    cfg.MountOpts = {{"buffer-size", "512M"}};
    return cfg;
  }
  // The first test asserts that DefaultMetaURL points at this sqlite file.
  std::string DbPath() { return (root_ / "local" / "meta" / "jfs.db").string(); }
  // Metadata as a formatted volume leaves it.
  void MakeMetadata(const std::string& volume) {
    // A non-empty db file makes the engine treat the metadata as formatted, and the .volname file
    // holds the name the fake reports from "status", as the MetaVolumeName test shows.
    fs::create_directories(fs::path(DbPath()).parent_path());
    testing::WriteText(DbPath(), std::string(8192, '\0'));
    testing::WriteText(DbPath() + ".volname", volume);
  }
  // Tests also call this just to discard runs they do not check.
  Runs TakeRuns() {
    Runs runs = testing::ReadRuns(root_ / "runs.log");
    fs::remove(root_ / "runs.log");
    return runs;
  }
  std::string MountLog() { return testing::ReadText(root_ / "app" / "mount.log"); }
  bool DriveExists(const std::string& letter) { return fs::is_directory(root_ / "drives" / letter); }
  // The mount arguments the engine builds for Cfg() with every rule applied.
  Args MountLine(const std::vector<std::string>& extra_after_buffer = {}) {
    // The list is in option-name order, with extra options slotted after buffer-size; background
    // tests append "-d" after all options.
    Args a = {"mount", DefaultMetaURL(), "S:", "--as-local-volume", "--buffer-size=512M"};
    a.insert(a.end(), extra_after_buffer.begin(), extra_after_buffer.end());
    for (std::string s : {"--cache-dir=" + (root_ / "cache").string(), std::string("--fast-statfs"),
                          std::string("--hide-internal"), std::string("--max-stage-write=1000"),
                          std::string("--writeback")}) {
      a.push_back(s);
    }
    return a;
  }

  fs::path root_;
  testing::ScopedEnv env_;
  std::string grant_;
  std::unique_ptr<Engine> engine_;
  const Context ctx_ = Context::Background();
};

// On empty metadata there are exactly three runs: format with --capacity 5 appended, the help
// probe and the mount. There is no "status" run because MetaVolumeName returns before running, and
// no "config" run because the capacity went with the format.
TEST_F(EngineTest, FirstMountFormatsThenMountsDetached) {
  Config cfg = Cfg();
  cfg.CapacityGiB = 5;
  ASSERT_TRUE(engine_->Mount(ctx_, cfg).ok());

  const std::string meta = DefaultMetaURL();
  EXPECT_EQ(meta, "sqlite3://" + DbPath());
  EXPECT_THAT(TakeRuns(), ElementsAre(Args{"format", "--storage", "storj", "--bucket", "bkt", "--access-key",
                                           grant_, meta, "vol", "--capacity", "5"},
                                      Args{"mount", "-h"}, MountLine()));
  EXPECT_TRUE(DriveExists("S"));

  MountStatus st = engine_->Status();
  EXPECT_EQ(st, (MountStatus{true, "S:", "vol", meta}));
  EXPECT_EQ(engine_->MetaURL(), meta);

  const std::string log = MountLog();
  EXPECT_THAT(log, HasSubstr("] mount begin letter=S: volume=vol format=true background=false\n"));
  EXPECT_THAT(log, HasSubstr("] mount ready letter=S:\n"));
  EXPECT_THAT(log, Not(HasSubstr("setting volume capacity")));
  // The access grant is a format argument but must never reach the log.
  EXPECT_THAT(log, Not(HasSubstr(grant_)));

  // The option probe runs once per engine.
  ASSERT_TRUE(engine_->Umount(ctx_, "S:").ok());
  EXPECT_FALSE(DriveExists("S"));
  EXPECT_FALSE(engine_->Status().mounted);
  TakeRuns();
  // The format is no longer needed and the probe answer is cached, so the second mount on the same
  // engine runs only "status" and the mount.
  ASSERT_TRUE(engine_->Mount(ctx_, Cfg()).ok());
  Runs second = TakeRuns();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], (Args{"status", meta}));
  EXPECT_EQ(second[1], MountLine());
}

// The config and the saved grant say oldvol while the metadata says realvol. The requested format
// is dropped, the volume is mounted as realvol, and the grant file is rewritten with the new name
// while keeping its bucket, grant and letter.
TEST_F(EngineTest, ExistingMetadataSkipsFormatAndKeepsItsVolumeName) {
  MakeMetadata("realvol");
  ASSERT_TRUE(grant::SaveLocal("bkt", grant_, "oldvol", "S:").ok());
  Config cfg = Cfg();
  cfg.VolumeName = "oldvol";
  cfg.Format = true;
  ASSERT_TRUE(engine_->Mount(ctx_, cfg).ok());

  Runs runs = TakeRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (Args{"status", DefaultMetaURL()}));
  EXPECT_EQ(runs[1], (Args{"mount", "-h"}));
  EXPECT_EQ(runs[2], MountLine());

  const std::string log = MountLog();
  EXPECT_THAT(log, HasSubstr("] using metadata volume realvol (saved setting was oldvol)\n"));
  EXPECT_THAT(log, HasSubstr("] format skipped: volume realvol already exists in local metadata\n"));
  EXPECT_THAT(log, HasSubstr("] mount begin letter=S: volume=realvol format=false background=false\n"));

  Result<grant::StoredGrant> saved = grant::LoadLocal();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->volume_name, "realvol");
  EXPECT_EQ(saved->access_grant, grant_);
  EXPECT_EQ(saved->mount_letter, "S:");
  EXPECT_EQ(engine_->Status().volume_name, "realvol");
}

// With existing metadata the runs are status, config, help probe and mount; the failing config run
// only adds a warning line.
TEST_F(EngineTest, CapacityWarningDoesNotStopTheMount) {
  MakeMetadata("vol");
  env_.Set("FAKEFS_CONFIG_FAIL", "capacity locked");
  Config cfg = Cfg();
  cfg.CapacityGiB = 3;
  ASSERT_TRUE(engine_->Mount(ctx_, cfg).ok());
  Runs runs = TakeRuns();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1], (Args{"config", "--capacity", "3", DefaultMetaURL()}));
  EXPECT_EQ(runs[3], MountLine());
  const std::string log = MountLog();
  EXPECT_THAT(log, HasSubstr("] setting volume capacity=3 GiB\n"));
  EXPECT_THAT(log, HasSubstr("] capacity config warning: juicefs config: exit status 1: capacity locked\n"));
  EXPECT_TRUE(DriveExists("S"));
}

// Each case builds a fresh Engine, so the help probe runs again, and only the last run, the mount
// line, is compared; each case unmounts before the next.
TEST_F(EngineTest, OptionRules) {
  MakeMetadata("vol");
  // Configured cache-dir and max-stage-write survive because only missing defaults are filled.
  // VARNOKMOUNT_AS_LOCAL=0 removes even a configured as-local-volume. WRITEBACK=0 removes
  // writeback and also skips fast-statfs, cache-dir and max-stage-write. Any other value, "no" or
  // "false", counts as on.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    MountOpts opts;
    Args want_options;
  } cases[] = {
      {"configured options win over the defaults",
       {},
       {{"cache-dir", "/elsewhere"}, {"max-stage-write", "5"}, {"as-local-volume", ""}},
       {"--as-local-volume", "--cache-dir=/elsewhere", "--fast-statfs", "--hide-internal",
        "--max-stage-write=5", "--writeback"}},
      {"as-local off",
       {{"VARNOKMOUNT_AS_LOCAL", "0"}},
       {{"as-local-volume", ""}},
       {"--cache-dir=" + (root_ / "cache").string(), "--fast-statfs", "--hide-internal",
        "--max-stage-write=1000", "--writeback"}},
      {"writeback off",
       {{"VARNOKMOUNT_WRITEBACK", "0"}},
       {{"writeback", ""}, {"open-cache", "30m"}},
       {"--as-local-volume", "--hide-internal", "--open-cache=30m"}},
      {"writeback value other than 0",
       {{"VARNOKMOUNT_WRITEBACK", "no"}, {"VARNOKMOUNT_AS_LOCAL", "false"}},
       {},
       {"--as-local-volume", "--cache-dir=" + (root_ / "cache").string(), "--fast-statfs", "--hide-internal",
        "--max-stage-write=1000", "--writeback"}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    Engine engine(engine_->JuiceFSPath());
    Config cfg = Cfg();
    cfg.MountOpts = c.opts;
    ASSERT_TRUE(engine.Mount(ctx_, cfg).ok()) << c.name;
    Runs runs = TakeRuns();
    ASSERT_FALSE(runs.empty()) << c.name;
    Args want = {"mount", DefaultMetaURL(), "S:"};
    want.insert(want.end(), c.want_options.begin(), c.want_options.end());
    EXPECT_EQ(runs.back(), want) << c.name;
    ASSERT_TRUE(engine.Umount(ctx_, "S:").ok());
    TakeRuns();
  }
}

// The fake's help output lacks the option, so the engine adds no hide-internal; the cached false
// answer also holds for the second mount.
TEST_F(EngineTest, HideInternalOnlyWhenTheExecutableNamesIt) {
  MakeMetadata("vol");
  env_.Set("FAKEFS_NO_HIDE", "1");
  Config cfg = Cfg();
  ASSERT_TRUE(engine_->Mount(ctx_, cfg).ok());
  Args want = MountLine();
  want.erase(std::find(want.begin(), want.end(), "--hide-internal"));
  EXPECT_EQ(TakeRuns().back(), want);

  // A configured flag stays even when the executable does not name it.
  ASSERT_TRUE(engine_->Umount(ctx_, "S:").ok());
  // With the answer false, the flag now comes only from the configuration, which try_emplace never
  // overrides, so the line matches the full MountLine.
  cfg.MountOpts["hide-internal"] = "";
  TakeRuns();
  ASSERT_TRUE(engine_->Mount(ctx_, cfg).ok());
  EXPECT_EQ(TakeRuns().back(), MountLine());
}

// A background mount adds "-d" after every option and logs background=true.
TEST_F(EngineTest, BackgroundMountAndFallback) {
  MakeMetadata("vol");
  Config cfg = Cfg();
  cfg.Background = true;
  Args background = MountLine();
  background.push_back("-d");

  ASSERT_TRUE(MountWithFallback(ctx_, *engine_, cfg).ok());
  EXPECT_EQ(TakeRuns().back(), background);
  EXPECT_THAT(MountLog(), HasSubstr("background=true\n"));
  ASSERT_TRUE(engine_->Umount(ctx_, "S:").ok());

  // Only the three exact substrings trigger a detached retry; "access is denied" in lower case is
  // case-sensitively different, so it fails like "bad mount point", with the background run's
  // error returned and logged unchanged.
  struct Case {
    std::string stderr_text;
    bool retried;
  } cases[] = {
      {"Failed to make daemon: fork refused", true},
      {"The service WinFsp service is stopped", true},
      {"CreateFile: Access is denied.", true},
      {"bad mount point", false},
      {"access is denied", false},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.Set("FAKEFS_BG_FAIL", c.stderr_text);
    TakeRuns();
    Error err = MountWithFallback(ctx_, *engine_, cfg);
    Runs runs = TakeRuns();
    std::vector<Args> mounts;
    for (const Args& r : runs) {
      // Only real mount runs are kept; the help probe and "status" runs are dropped.
      if (r.size() > 1 && r[0] == "mount" && r[1] != "-h") mounts.push_back(r);
    }
    if (c.retried) {
      EXPECT_TRUE(err.ok()) << c.stderr_text << ": " << err.message();
      EXPECT_THAT(mounts, ElementsAre(background, MountLine())) << c.stderr_text;
      EXPECT_TRUE(DriveExists("S"));
      ASSERT_TRUE(engine_->Umount(ctx_, "S:").ok());
    } else {
      EXPECT_EQ(err.message(), "juicefs mount: exit status 1: " + c.stderr_text);
      EXPECT_THAT(mounts, ElementsAre(background)) << c.stderr_text;
      EXPECT_THAT(MountLog(),
                  HasSubstr("] mount engine error: juicefs mount: exit status 1: " + c.stderr_text + "\n"));
    }
  }
  EXPECT_TRUE(IsWinFspServiceDenied(Error::New("x: Failed to make daemon")));
  EXPECT_FALSE(IsWinFspServiceDenied(Error()));
}

// With the wait cut to 600 ms and no drive ever created, detached mode fails inside
// StartMountDetached with its timeout. Background mode's start run succeeds, so it fails at
// Mount's own wait with the installer hint. Neither sets the last config, so Status reports no
// volume or metadata URL.
TEST_F(EngineTest, DriveThatNeverAppears) {
  MakeMetadata("vol");
  env_.Set("FAKEFS_NO_DRIVE", "1");
  engine_->SetMountWaitForTesting(std::chrono::milliseconds(600));

  Error detached = engine_->Mount(ctx_, Cfg());
  EXPECT_EQ(detached.message(), "juicefs mount: timed out waiting for S:");
  EXPECT_THAT(MountLog(), HasSubstr("] mount engine error: juicefs mount: timed out waiting for S:\n"));

  Config cfg = Cfg();
  cfg.Background = true;
  const std::string want =
      "drive S: did not become available — re-run the VARNOKMount installer, enable Create volume on first "
      "setup, "
      "or check mount.log in AppData";
  Error background = engine_->Mount(ctx_, cfg);
  EXPECT_EQ(background.message(), want);
  EXPECT_THAT(MountLog(), HasSubstr("] " + want + "\n"));

  MountStatus st = engine_->Status();
  EXPECT_EQ(st, (MountStatus{false, "S:", "", ""}));
}

// Validation and bucket failures return before any run and before the first mount-log write, so
// the log file never appears.
TEST_F(EngineTest, FailuresBeforeTheLock) {
  Config cfg = Cfg();
  cfg.VolumeName = "";
  EXPECT_EQ(engine_->Mount(ctx_, cfg).message(), "VolumeName is required");
  cfg = Cfg();
  cfg.Storj.AccessGrant = "vg1" + std::string(64, '0');
  Error err = engine_->Mount(ctx_, cfg);
  EXPECT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("open storj project: "));
  cfg = Cfg();
  cfg.Storj.Bucket = "other";
  EXPECT_THAT(engine_->Mount(ctx_, cfg).message(), HasSubstr("ensure bucket \"other\": "));
  EXPECT_TRUE(TakeRuns().empty());
  EXPECT_FALSE(fs::exists(root_ / "app" / "mount.log"));
}

// Both configs are background, and next differs only in buffer-size, which lets the fake fail just
// the new options.
TEST_F(EngineTest, RemountSafe) {
  MakeMetadata("vol");
  Config prev = Cfg();
  prev.Background = true;
  Config next = prev;
  next.MountOpts["buffer-size"] = "999M";

  EXPECT_EQ(engine_->RemountSafe(ctx_, Config{}, prev).message(), "mount point is required");

  // Not mounted: a plain mount.
  ASSERT_TRUE(engine_->RemountSafe(ctx_, next, prev).ok());
  EXPECT_THAT(TakeRuns().back(), ::testing::Contains("--buffer-size=999M"));
  EXPECT_THAT(MountLog(), Not(HasSubstr("[autotune] remount begin")));

  // Mounted, new options fail: the previous ones are mounted again.
  env_.Set("FAKEFS_FAIL_ARG", "--buffer-size=999M");
  env_.Set("FAKEFS_FAIL_TEXT", "bad buffer");
  Error err = engine_->RemountSafe(ctx_, next, prev);
  EXPECT_EQ(err.message(), "remount failed, rolled back: juicefs mount: exit status 1: bad buffer");
  Runs runs = TakeRuns();
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0], (Args{"umount", "S:"}));
  EXPECT_THAT(runs[2], ::testing::Contains("--buffer-size=999M"));
  EXPECT_THAT(runs[4], ::testing::Contains("--buffer-size=512M"));
  EXPECT_TRUE(DriveExists("S"));
  std::string log = MountLog();
  EXPECT_THAT(log, HasSubstr("] [autotune] remount begin letter=S: background=true\n"));
  EXPECT_THAT(
      log,
      HasSubstr("] [autotune] remount failed, rolling back: juicefs mount: exit status 1: bad buffer\n"));
  EXPECT_THAT(log, HasSubstr("] [autotune] rolled back to previous mount options\n"));

  // The rollback fails too.
  env_.Set("FAKEFS_FAIL_ARG", "-d");
  env_.Set("FAKEFS_FAIL_TEXT", "no daemon");
  err = engine_->RemountSafe(ctx_, next, prev);
  EXPECT_EQ(err.message(),
            "remount failed (juicefs mount: exit status 1: no daemon) and rollback failed (juicefs mount: "
            "exit status "
            "1: no daemon)");
  EXPECT_THAT(MountLog(),
              HasSubstr("] [autotune] rollback mount failed: juicefs mount: exit status 1: no daemon\n"));

  // Unmount fails.
  env_.Unset("FAKEFS_FAIL_ARG");
  // The folder is created so the drive counts as mounted and RemountSafe reaches the failing
  // umount; the wrap prefix ends in "S:", which gives the double colon.
  fs::create_directories(root_ / "drives" / "S");
  env_.Set("FAKEFS_UMOUNT_FAIL", "device busy");
  EXPECT_EQ(engine_->RemountSafe(ctx_, next, prev).message(),
            "autotune umount S:: juicefs umount: exit status 1: device busy");

  // Success with new options.
  env_.Unset("FAKEFS_UMOUNT_FAIL");
  ASSERT_TRUE(engine_->RemountSafe(ctx_, next, prev).ok());
  EXPECT_THAT(MountLog(), HasSubstr("] [autotune] remount ok letter=S:\n"));
}

// Before any mount, Status uses the resolved letter, "S:" by default; VARNOKMOUNT_LETTER "q" gives
// "Q:", and nothing is run.
TEST_F(EngineTest, StatusBeforeAnyMount) {
  EXPECT_EQ(engine_->Status(), (MountStatus{false, "S:", "", ""}));
  env_.Set("VARNOKMOUNT_LETTER", "q");
  fs::create_directories(root_ / "drives" / "Q");
  EXPECT_EQ(engine_->Status(), (MountStatus{true, "Q:", "", ""}));
  EXPECT_EQ(engine_->MetaURL(), DefaultMetaURL());
  EXPECT_TRUE(TakeRuns().empty());
}

// Without metadata the answer is nullopt with no run. A padded name is trimmed, a blank one gives
// nullopt, and without the .volname file no name can be read.
TEST_F(EngineTest, MetaVolumeName) {
  EXPECT_EQ(engine_->MetaVolumeName(ctx_, DefaultMetaURL()), std::nullopt);
  EXPECT_TRUE(TakeRuns().empty());
  MakeMetadata("  myvol ");
  EXPECT_EQ(engine_->MetaVolumeName(ctx_, DefaultMetaURL()), "myvol");
  MakeMetadata("   ");
  EXPECT_EQ(engine_->MetaVolumeName(ctx_, DefaultMetaURL()), std::nullopt);
  fs::remove(DbPath() + ".volname");
  EXPECT_EQ(engine_->MetaVolumeName(ctx_, DefaultMetaURL()), std::nullopt);
}

TEST_F(EngineTest, RmrPath) {
  EXPECT_EQ(engine_->RmrPath(ctx_, "  ").message(), "path is required");
  EXPECT_TRUE(TakeRuns().empty());
  // The path is trimmed at both ends, and its backslashes reach the fake as they are.
  ASSERT_TRUE(engine_->RmrPath(ctx_, " S:\\.trash\\2026-01-01-10 ").ok());
  EXPECT_THAT(TakeRuns(), ElementsAre(Args{"rmr", "S:\\.trash\\2026-01-01-10"}));
}

TEST_F(EngineTest, InodePath) {
  Result<std::string> root = engine_->InodePath(ctx_, "S:", 1);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, "/");
  EXPECT_TRUE(TakeRuns().empty());

  fs::create_directories(root_ / "drives" / "S");
  env_.Set("FAKEFS_INFO_OUT", (root_ / "info.txt").string());
  // "path: unknown" is skipped, so the first slash line after "paths:" wins, and the later "/b/"
  // is ignored.
  testing::WriteText(root_ / "info.txt",
                     "S:\\ :\n  inode: 42\n  path: unknown\n  paths:\n  /docs/a.txt\n  /b/\n");
  // The lower-case "s:" still resolves to the canonical drives/S folder as the working directory,
  // which the fake records in runs.log.cwd.
  Result<std::string> p = engine_->InodePath(ctx_, "s:", 42);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, "/docs/a.txt");
  EXPECT_THAT(TakeRuns(), ElementsAre(Args{"info", "-i", "42"}));
  EXPECT_EQ(testing::ReadText(root_ / "runs.log.cwd"), fs::canonical(root_ / "drives" / "S").string() + "\n");

  testing::WriteText(root_ / "info.txt", "inode: 42\n");
  EXPECT_EQ(engine_->InodePath(ctx_, "S:", 42).error().message(), "path not found in info output");

  // Padded standard error appears trimmed in the message; whitespace-only standard error falls
  // back to the run error, here exit status 3.
  env_.Set("FAKEFS_INFO_FAIL", " no such inode \n");
  EXPECT_EQ(engine_->InodePath(ctx_, "S:", 42).error().message(), "lookup inode 42: no such inode");
  env_.Set("FAKEFS_INFO_FAIL", " ");
  EXPECT_EQ(engine_->InodePath(ctx_, "S:", 42).error().message(),
            "lookup inode 42: juicefs info: exit status 3");
}

// "path:" wins even after a "paths:" list, slash lines before "paths:" are ignored, and an empty
// "path:" with no list entries gives nullopt.
TEST(ParseInodeInfoPathTest, Cases) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
  } cases[] = {
      {"path: /a/b", "/a/b"},
      {"  path:   a/b/  ", "/a/b"},
      {"path: /", "/"},
      {"path: unknown\npaths:\n/x\n/y", "/x"},
      {"paths:\nnot a path\n\n  /z/ \n", "/z"},
      {"/before\npaths:", std::nullopt},
      {"paths:\n/first\npath: /named", "/named"},
      {"path:\npaths:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInodeInfoPath(c.output), c.want) << c.output;
}

// New accepts the configured executable path even though nothing exists there.
TEST(EngineNewTest, UsesTheConfiguredExecutable) {
  testing::ScopedEnv env;
  env.Set("VARNOKMOUNT_JUICEFS", "/opt/none/juicefs-storj");
  Result<std::unique_ptr<Engine>> e = Engine::New();
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->JuiceFSPath(), "/opt/none/juicefs-storj");
}

}  // namespace
}  // namespace varnok::mountctl
