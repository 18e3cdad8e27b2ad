/*
 * Tests the tuning controller against an engine that drives a fake JuiceFS in a per-test sandbox.
 * The fake records its runs in runs.log. It treats a directory under drives as a mounted drive
 * letter. Each test builds its own controller from the sandboxed environment. Between them the
 * tests cover status content, knob values, the Run/Stop lifecycle, the check order in RemountNow,
 * sampling, and the time format.
 */
#include "core/autotune/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/grant/grant.h"
#include "core/mountctl/fake_juicefs_testing.h"
#include "core/objectstore/objectstore.h"

namespace varnok::autotune {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::Not;

class ControllerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temp root, and the user folders are pointed into it, so profiles,
  // grants and caches never touch the real machine.
  void SetUp() override {
    root_ = varnok::testing::MakeTempDir("controller-test-");
    varnok::testing::SetSandboxFolders(env_, root_);
    // These variables change the Auto flag, mount config or desktop probing. They are cleared so
    // results do not depend on the developer's shell.
    for (const char* name :
         {"VARNOKMOUNT_AUTOTUNE", "VARNOKMOUNT_WRITEBACK", "VARNOKMOUNT_LETTER", "VARNOKMOUNT_META",
          "VARNOKMOUNT_BACKGROUND", "VARNOKMOUNT_VOL", "VARNOKMOUNT_CAPACITY_GIB",
          "VARNOKMOUNT_CAPACITY_BYTES", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}) {
      env_.Unset(name);
    }
    // The fake engine reports a drive as mounted when a directory for its letter exists here.
    fs::create_directories(root_ / "drives");
    engine_ = std::make_unique<mountctl::Engine>(varnok::testing::WriteFakeJuiceFS(root_));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  varnok::testing::ScopedEnv env_;
  std::unique_ptr<mountctl::Engine> engine_;
};

TEST_F(ControllerTest, StartsFromTheMachineProfile) {
  std::unique_ptr<Controller> c = Controller::NewController(*engine_);
  const MachineProfile p = c->Profile();
  EXPECT_EQ(p.CacheDir, (root_ / "cache").string());
  EXPECT_EQ(c->Opts(), InitialMountOpts("desktop-app", p));
  c->SetBucket("bkt");
  EXPECT_EQ(c->Bucket(), "bkt");

  Json st = c->Status();
  std::vector<std::string> keys;
  for (auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::UnorderedElementsAre("auto", "workload", "mount_opts", "knob_values", "profile",
                                              "last_adjust", "last_remount", "interval_sec"));
  EXPECT_EQ(st["auto"], true);
  EXPECT_EQ(st["workload"], "desktop-app");
  EXPECT_EQ(st["interval_sec"], 45);
  EXPECT_EQ(st["last_adjust"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["last_remount"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(st["mount_opts"]["max-uploads"], c->Opts()["max-uploads"]);
  EXPECT_EQ(st["profile"]["cache_dir"], (root_ / "cache").string());
  EXPECT_EQ(st["profile"]["cpus"], p.CPUs);
  // Knob values are clamped, so max-uploads shows at most 64 even when the raw option is larger.
  EXPECT_EQ(st["knob_values"]["max-uploads"], std::min<int64_t>(ParseInt(c->Opts()["max-uploads"]), 64));

  // Auto is read from the environment only at construction, so a new controller is needed to see
  // the change.
  env_.Set("VARNOKMOUNT_AUTOTUNE", "0");
  EXPECT_EQ(Controller::NewController(*engine_)->Status()["auto"], false);
}

TEST_F(ControllerTest, KnobsFollowOptions) {
  std::unique_ptr<Controller> c = Controller::NewController(*engine_);
  Json knobs = c->KnobState();
  ASSERT_EQ(knobs["knobs"].size(), 5u);
  // Index 1 is max-uploads; the JSON pins its label, its range 10..64 and step 1.
  EXPECT_EQ(EncodeJson(knobs["knobs"][1]),
            R"({"key":"max-uploads","label":"Max uploads","min":10,"max":64,"step":1,"unit":""})");

  // The empty writeback value removes that key, while the other two values are stored.
  Json st = c->SetOpts({{"writeback", ""}, {"buffer-size", "1000M"}, {"max-readahead", "64M"}});
  EXPECT_FALSE(st["mount_opts"].contains("writeback"));
  EXPECT_EQ(st["mount_opts"]["buffer-size"], "1000M");
  EXPECT_EQ(st["knob_values"]["buffer-size"], 1000);
  // The raw option says 64M, but the knob value reports 32.
  EXPECT_EQ(st["knob_values"]["max-readahead"], 32);
  EXPECT_THAT(c->Opts(), Not(Contains(Key("writeback"))));
  knobs = c->KnobState();
  EXPECT_EQ(knobs["values"]["buffer-size"], 1000);

  EXPECT_EQ(c->SetAuto(false)["auto"], false);
  EXPECT_EQ(c->SetAuto(true)["auto"], true);

  // Reprofiling discards the options set by hand.
  st = c->Reprofile();
  EXPECT_EQ(c->Opts(), InitialMountOpts("desktop-app", c->Profile()));
  // Reprofiling brings back writeback, which InitialMountOpts sets with an empty value.
  EXPECT_EQ(st["mount_opts"]["writeback"], "");
}

TEST_F(ControllerTest, RunWaitsForStopOrContext) {
  {
    env_.Set("VARNOKMOUNT_AUTOTUNE", "0");
    std::unique_ptr<Controller> off = Controller::NewController(*engine_);
    off->Run(Context::Background());  // returns at once: tuning is off
  }
  env_.Unset("VARNOKMOUNT_AUTOTUNE");
  std::unique_ptr<Controller> c = Controller::NewController(*engine_);
  std::thread stopped([&] { c->Run(Context::Background()); });
  // Stop may run before the thread enters Run. This still works because stopped_ stays set and
  // Run's loop checks it first.
  c->Stop();
  stopped.join();
  c->Stop();  // idempotent

  std::unique_ptr<Controller> d = Controller::NewController(*engine_);
  Context ctx = Context::Background().WithCancel();
  std::thread canceled([&] { d->Run(ctx); });
  // Cancellation has no wake-up, so Run notices it at its next 200 ms poll, and join may wait that
  // long.
  ctx.Cancel();
  canceled.join();
}

TEST_F(ControllerTest, RemountNowRefusesWithoutUploadCertainty) {
  std::unique_ptr<Controller> c = Controller::NewController(*engine_);
  const Context ctx = Context::Background();
  // No upload check is wired, so the wrapped "not available" error comes back.
  EXPECT_EQ(c->RemountNow(ctx).message(), "cannot verify upload status: upload status is not available");

  c->SetUploadCheck(
      [](const Context&, const std::string&) -> Result<bool> { return Error::New("stats unreadable"); });
  EXPECT_EQ(c->RemountNow(ctx).message(), "cannot verify upload status: stats unreadable");

  c->SetUploadCheck([](const Context&, const std::string&) -> Result<bool> { return true; });
  EXPECT_EQ(c->RemountNow(ctx).message(), "upload in progress — wait for sync to finish before remounting");

  c->SetUploadCheck([](const Context&, const std::string&) -> Result<bool> { return false; });
  // Once uploads are known to be idle, the missing grant in the sandbox is the next failure.
  EXPECT_EQ(c->RemountNow(ctx).message(), "no saved grant; run varnokmount setup");
  // No runs.log proves the fake JuiceFS was never started, and the unchanged last_remount shows a
  // failure does not stamp the time.
  EXPECT_FALSE(fs::exists(root_ / "runs.log"));
  EXPECT_EQ(c->Status()["last_remount"], "0001-01-01T00:00:00Z");
}

TEST_F(ControllerTest, RemountNowMountsTheCurrentOptions) {
  Result<std::string> g = objectstore::IssueGrant("bkt");
  ASSERT_TRUE(g.ok()) << g.error().message();
  // Saving a local grant with letter T: gives BuildConfigFromOpts a grant to load.
  ASSERT_TRUE(grant::SaveLocal("bkt", *g, "vol", "T:").ok());

  std::unique_ptr<Controller> c = Controller::NewController(*engine_);
  std::string checked;
  c->SetUploadCheck([&](const Context&, const std::string& mp) -> Result<bool> {
    checked = mp;
    return false;
  });
  // attr-cache is sent empty, so it is removed from the tuned options.
  c->SetOpts({{"buffer-size", "777M"}, {"attr-cache", ""}});
  ASSERT_THAT(c->Opts(), Not(Contains(Key("attr-cache"))));
  ASSERT_TRUE(c->RemountNow(Context::Background()).ok());
  // The upload check is called with the engine's mount point, which here is the saved T:.
  EXPECT_EQ(checked, "T:");
  EXPECT_TRUE(fs::is_directory(root_ / "drives" / "T"));

  auto runs = varnok::testing::ReadRuns(root_ / "runs.log");
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back()[0], "mount");
  EXPECT_EQ(runs.back()[2], "T:");
  EXPECT_THAT(runs.back(), Contains("--buffer-size=777M"));
  // The default --attr-cache=1h still appears in the mount command even though the tuned options
  // dropped it.
  EXPECT_THAT(runs.back(), Contains("--attr-cache=1h")) << "default options lie under the tuned ones";

  const std::string last = c->Status()["last_remount"];
  EXPECT_NE(last, "0001-01-01T00:00:00Z");
  // The pattern allows a fraction only without trailing zeros, followed by Z or a numeric offset.
  EXPECT_THAT(
      last,
      ::testing::MatchesRegex(
          R"([0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](\.[0-9]*[1-9])?(Z|[+-][0-9][0-9]:[0-9][0-9]))"))
      << last;
}

TEST_F(ControllerTest, SampleStats) {
  std::unique_ptr<Controller> c = Controller::NewController(*engine_);
  const Context ctx = Context::Background();
  // The sandbox's default drive is S:. It is unmounted until its directory exists.
  EXPECT_EQ(c->SampleStats(ctx).error().message(), "VARNOK drive S: is not mounted");
  fs::create_directories(root_ / "drives" / "S");
  // With the drive present, the missing sampler is the next error.
  EXPECT_EQ(c->SampleStats(ctx).error().message(), "no stats: statistics sampling is not available");
  c->SetSampler([](const Context&, const std::string& mp) -> Result<Json> {
    return Json{{"mount_point", mp}};
  });
  Result<Json> s = c->SampleStats(ctx);
  ASSERT_TRUE(s.ok());
  // The sampler gets the current mount point.
  EXPECT_EQ((*s)["mount_point"], "S:");
}

TEST(FormatStatusTimeTest, Forms) {
  using namespace std::chrono;
  EXPECT_EQ(FormatStatusTime(system_clock::time_point{}), "0001-01-01T00:00:00Z");
  const sys_days day = year(2026) / March / 1;
  // Local time with its zone; the fraction sits between the seconds and the zone.
  const std::string clock = "2026-0[23]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:00";
  const std::string zone = "(Z|[+-][0-9][0-9]:[0-9][0-9])";
  EXPECT_THAT(FormatStatusTime(day + hours(10) + milliseconds(250)),
              ::testing::MatchesRegex(clock + "\\.25" + zone));
  // With a whole second the fraction and its dot are left out entirely.
  EXPECT_THAT(FormatStatusTime(day + hours(10)), ::testing::MatchesRegex(clock + zone));
}

}  // namespace
}  // namespace varnok::autotune
