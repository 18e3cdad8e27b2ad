/*
 * Runs the built varnokmount binary as a child process inside a throwaway folder tree, then checks
 * its exit status, stdout, stderr and the files it leaves behind. SetUp points every application
 * folder, the drive folder, the storage URL and the JuiceFS binary at a fake under a fresh
 * temporary root, and clears the variables that could carry settings in from the host. It also
 * issues a grant for bucket "bkt". Mount tests call SetUpGrant first, then read the fake's run log
 * through LastMount to see the exact mount arguments. Two plain tests call MaskGrant and
 * WrapMountHint directly.
 */
#include "core/cmd/varnokmount/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/env.h"
#include "core/mountctl/fake_juicefs_testing.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"

namespace varnok::tool {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// status stays -1 when the child could not be launched, so a launch failure also fails every
// status check that follows.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// A non-empty VARNOK_BIN_DIR wins; otherwise the tool is expected next to the running test binary,
// found through /proc/self/exe.
std::string ToolPath() {
  std::string dir = Getenv("VARNOK_BIN_DIR");
  if (dir.empty()) dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  return dir + "/varnokmount";
}

// Runs the real tool in folders of its own. The Secret Service is out of
// reach (no session bus), so credential writes are refused.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = varnok::testing::MakeTempDir("varnokmount-test-");
    env_.Set("APPDATA", (root_ / "roaming").string());
    env_.Set("LOCALAPPDATA", (root_ / "local").string());
    env_.Set("VARNOKMOUNT_DRIVES", (root_ / "drives").string());
    env_.Set("VARNOKMOUNT_STORAGE", "file://" + (root_ / "store").string());
    env_.Set("FAKEFS_LOG", (root_ / "runs.log").string());
    env_.Set("VARNOKMOUNT_JUICEFS", varnok::testing::WriteFakeJuiceFS(root_));
    // Clears every setting the tool or the fake reads, so a variable in the calling shell cannot
    // change a letter, volume, bucket, tuning choice or failure mode; the bus and display
    // variables are cleared as well.
    for (const char* name : {"VARNOKMOUNT_APPDATA",      "VARNOKMOUNT_LOCAL_DATA",
                             "VARNOKMOUNT_META",         "VARNOKMOUNT_CACHE_DIR",
                             "VARNOKMOUNT_LETTER",       "VARNOKMOUNT_VOL",
                             "VARNOKMOUNT_BUCKET",       "VARNOKMOUNT_FORMAT",
                             "VARNOKMOUNT_BACKGROUND",   "VARNOKMOUNT_AUTOTUNE",
                             "VARNOKMOUNT_WRITEBACK",    "VARNOKMOUNT_AS_LOCAL",
                             "VARNOKMOUNT_CAPACITY_GIB", "VARNOKMOUNT_CAPACITY_BYTES",
                             "VARNOKMOUNT_CACHE_SIZE",   "VARNOK_ACCESS_GRANT_FILE",
                             "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                             "WAYLAND_DISPLAY",          "XDG_RUNTIME_DIR",
                             "FAKEFS_BG_FAIL",           "FAKEFS_FAIL_ARG",
                             "FAKEFS_FAIL_TEXT",         "FAKEFS_NO_DRIVE"}) {
      env_.Unset(name);
    }
    fs::create_directories(root_ / "drives");
    // The grant reaches only "bkt", so any other bucket fails the tool's bucket check, which the
    // second setup in SetupWritesTheGrantAndNotesTheRefusedKeychain relies on.
    Result<std::string> g = objectstore::IssueGrant("bkt");
    ASSERT_TRUE(g.ok()) << g.error().message();
    grant_ = *g;
    // Padded with spaces and a newline so setup must trim the file content; the path holds '/', so
    // the tool reads it as a file rather than as the grant text.
    varnok::testing::WriteText(root_ / "grant.txt", "  " + grant_ + "\n");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a cleanup failure from throwing during teardown.
    fs::remove_all(root_, ec);
  }

  // Puts the binary path in front as argv[0] and caps each run at two minutes; a failed launch is
  // reported once and yields the default Outcome.
  Outcome Tool(std::vector<std::string> args) {
    args.insert(args.begin(), ToolPath());
    Result<platform::RunResult> r =
        platform::Run(Context::Background().WithTimeout(std::chrono::minutes(2)), args);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok()) return {};
    return {r->exit_status, r->out, r->err};
  }
  // The folder where the tool keeps grant.json, mount.log and mount-error.txt, under the APPDATA
  // set in SetUp.
  fs::path AppData() { return root_ / "roaming" / "VARNOKMount"; }
  std::string MountError() { return varnok::testing::ReadText(AppData() / "mount-error.txt"); }
  nlohmann::json GrantFile() {
    return nlohmann::json::parse(varnok::testing::ReadText(AppData() / "grant.json"));
  }
  // Walks every call the fake recorded and keeps the last mount call, skipping the "mount -h"
  // probe; the result is empty when no such call was made.
  std::vector<std::string> LastMount() {
    std::vector<std::string> last;
    for (auto& r : varnok::testing::ReadRuns(root_ / "runs.log")) {
      if (r.size() > 1 && r[0] == "mount" && r[1] != "-h") last = r;
    }
    return last;
  }
  // Saves the grant for bucket "bkt" and volume "myvol" without a letter, so later mounts use S:
  // unless a test sets a letter.
  void SetUpGrant() {
    Outcome o = Tool({"setup", (root_ / "grant.txt").string(), "bkt", "myvol"});
    ASSERT_EQ(o.status, 0) << o.err;
  }

  fs::path root_;
  varnok::testing::ScopedEnv env_;
  std::string grant_;
};

TEST_F(ToolTest, UsageErrors) {
  // None of these is a command the tool accepts (the name is case-sensitive), and each must give
  // status 2 with only the usage text on stderr.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"Mount"}, {"--version"}}) {
    Outcome o = Tool(args);
    EXPECT_EQ(o.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(o.err, kUsage);
    EXPECT_EQ(o.out, "");
  }
  // A known command with missing arguments is a runtime error (status 1), not a usage error, and
  // it is not recorded in mount-error.txt.
  Outcome o = Tool({"setup"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: usage: varnokmount setup <grant-file>\n");
  EXPECT_FALSE(fs::exists(AppData() / "mount-error.txt"));
}

TEST_F(ToolTest, UnreadableGrantFile) {
  Outcome o = Tool({"setup", (root_ / "missing" / "grant.txt").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, StartsWith("error: read grant file: "));
  // Exactly one newline, at the very end, so the cause stays on a single line.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1);
  // substr(7, size - 8) drops the "error: " prefix and the final newline, so mount-error.txt must
  // hold the same message followed by its bracketed timestamp line.
  EXPECT_THAT(MountError(), StartsWith(o.err.substr(7, o.err.size() - 8) + "\n["));
  EXPECT_FALSE(fs::exists(AppData() / "grant.json"));
}

TEST_F(ToolTest, SetupWritesTheGrantAndNotesTheRefusedKeychain) {
  Outcome o = Tool({"setup", (root_ / "grant.txt").string(), "bkt", "myvol", "r"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string app = AppData().string();
  const std::string meta = "sqlite3://" + (root_ / "local" / "VARNOK-Mount" / "meta" / "jfs.db").string();
  // The grant appears only masked, its first six and last six characters around "...", and the
  // letter argument "r" comes back as "R:".
  EXPECT_EQ(o.out, "storage=varnok\nbucket=bkt\ngrant=" + grant_.substr(0, 6) + "..." +
                       grant_.substr(grant_.size() - 6) + "\nmeta_url=" + meta +
                       "\nvolume=myvol\nmount_letter=R:\ngrant_file=" + app + "\n");
  EXPECT_THAT(o.err, StartsWith("note: keychain skipped ("));
  EXPECT_THAT(o.err, ::testing::EndsWith("); grant saved to " + app + "\n"));
  // Neither stream may carry the full grant.
  EXPECT_THAT(o.out + o.err, Not(HasSubstr(grant_)));

  nlohmann::json saved = GrantFile();
  EXPECT_EQ(saved["bucket"], "bkt");
  EXPECT_EQ(saved["access_grant"], grant_);
  EXPECT_EQ(saved["volume_name"], "myvol");
  EXPECT_EQ(saved["mount_letter"], "R:");

  // A second setup without a letter keeps the saved one; the bucket must be
  // one the grant reaches.
  o = Tool({"setup", (root_ / "grant.txt").string()});
  EXPECT_EQ(o.status, 1);
  // Without a bucket argument setup falls back to the default bucket "varnokmount", which the
  // "bkt" grant cannot reach.
  EXPECT_THAT(o.err, StartsWith("error: ensure bucket \"varnokmount\": "));
  o = Tool({"setup", (root_ / "grant.txt").string(), "bkt"});
  ASSERT_EQ(o.status, 0) << o.err;
  // No volume is given, so it falls back to "varnokmount", while the letter saved by the first
  // setup survives.
  EXPECT_THAT(o.out, HasSubstr("\nvolume=varnokmount\nmount_letter=R:\n"));
  EXPECT_EQ(GrantFile()["mount_letter"], "R:");
}

TEST_F(ToolTest, MountWithoutAnyGrant) {
  Outcome o = Tool({"mount"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: no access grant saved — use Connect to add your VARNOK access grant\n");
  EXPECT_THAT(MountError(),
              StartsWith("no access grant saved — use Connect to add your VARNOK access grant\n["));
}

TEST_F(ToolTest, MountOnTheLetterFromTheEnvironmentThenUmount) {
  SetUpGrant();
  // A lower-case letter from the environment is normalised to "R:" and written back into
  // grant.json.
  env_.Set("VARNOKMOUNT_LETTER", "r");
  Outcome o = Tool({"mount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "mounted=R:\nvolume=myvol\n");
  EXPECT_TRUE(fs::is_directory(root_ / "drives" / "R"));
  EXPECT_EQ(GrantFile()["mount_letter"], "R:");
  EXPECT_EQ(GrantFile()["volume_name"], "myvol");
  EXPECT_FALSE(fs::exists(AppData() / "mount-error.txt"));
  const std::string log = varnok::testing::ReadText(AppData() / "mount.log");
  EXPECT_THAT(log, HasSubstr("] varnokmount mount start letter=R: volume=myvol\n"));
  EXPECT_THAT(log, HasSubstr("] varnokmount mount ok letter=R:\n"));
  // Tuned options: sizes from this machine, not the fixed defaults.
  std::vector<std::string> mount = LastMount();
  // mount[0] is the subcommand, mount[1] the metadata URL and mount[2] the letter.
  ASSERT_GE(mount.size(), 3u);
  EXPECT_EQ(mount[2], "R:");
  EXPECT_THAT(mount, Contains(::testing::MatchesRegex("--cache-size=[0-9]+M")));
  EXPECT_THAT(mount, Contains("--hide-internal"));

  // Without an argument umount takes the saved letter.
  env_.Unset("VARNOKMOUNT_LETTER");
  o = Tool({"umount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "unmounted\n");
  EXPECT_FALSE(fs::exists(root_ / "drives" / "R"));
  // umount receives the letter that the mount saved.
  EXPECT_EQ(varnok::testing::ReadRuns(root_ / "runs.log").back(), (std::vector<std::string>{"umount", "R:"}));
}

TEST_F(ToolTest, MountWithTuningOffUsesTheDefaults) {
  SetUpGrant();
  // With tuning off the argument list must equal the fixed defaults exactly; with background on it
  // ends with "-d".
  env_.Set("VARNOKMOUNT_AUTOTUNE", "0");
  env_.Set("VARNOKMOUNT_BACKGROUND", "1");
  Outcome o = Tool({"mount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "mounted=S:\nvolume=myvol\n");
  const std::string cache = (root_ / "local" / "VARNOK-Mount" / "cache").string();
  const std::string meta = "sqlite3://" + (root_ / "local" / "VARNOK-Mount" / "meta" / "jfs.db").string();
  EXPECT_EQ(LastMount(),
            (std::vector<std::string>{"mount", meta, "S:", "--as-local-volume", "--attr-cache=1h",
                                      "--buffer-size=512M", "--cache-dir=" + cache, "--cache-size=8G",
                                      "--dir-entry-cache=1h", "--entry-cache=1h", "--fast-statfs",
                                      "--hide-internal", "--max-stage-write=1000", "--max-uploads=64",
                                      "--open-cache=30m", "--writeback", "-d"}));
}

TEST_F(ToolTest, MountFailureCarriesAHint) {
  SetUpGrant();
  env_.Set("VARNOKMOUNT_BACKGROUND", "1");
  // The fake fails only when its arguments contain "-d", so this failure depends on background
  // mode; the raw failure text names fuse.
  env_.Set("FAKEFS_FAIL_ARG", "-d");
  env_.Set("FAKEFS_FAIL_TEXT", "cannot open /dev/fuse");
  Outcome o = Tool({"mount"});
  EXPECT_EQ(o.status, 1);
  // The user sees sanitised text (juicefs becomes "VARNOK mount", fuse becomes "drive") plus the
  // driver hint, while mount.log keeps the raw text.
  const std::string want =
      "VARNOK mount mount: exit status 1: cannot open /dev/drive\n\nhint: Re-run the VARNOKMount installer "
      "to install "
      "the drive driver, then retry.";
  EXPECT_EQ(o.err, "error: " + want + "\n");
  EXPECT_THAT(MountError(), StartsWith(want + "\n["));
  EXPECT_THAT(varnok::testing::ReadText(AppData() / "mount.log"),
              HasSubstr("] varnokmount mount failed: juicefs mount: exit status 1: cannot open /dev/fuse\n"));

  // The next successful mount clears the recorded failure.
  env_.Unset("FAKEFS_FAIL_ARG");
  o = Tool({"mount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(fs::exists(AppData() / "mount-error.txt"));
}

TEST(MaskGrantTest, Lengths) {
  // A grant of twelve characters or fewer, the empty one included, masks to "****"; from thirteen
  // on, the first six and last six remain, so "0123456789abc" gives "012345...789abc".
  EXPECT_EQ(MaskGrant(""), "****");
  EXPECT_EQ(MaskGrant("0123456789"), "****");
  EXPECT_EQ(MaskGrant("0123456789ab"), "****");
  EXPECT_EQ(MaskGrant("0123456789abc"), "012345...789abc");
  const std::string hundred = "ABCDEF" + std::string(88, 'x') + "UVWXYZ";
  // A long grant still shows only twelve of its characters.
  EXPECT_EQ(MaskGrant(hundred), "ABCDEF...UVWXYZ");
}

TEST(WrapMountHintTest, FirstMatchingHint) {
  const std::string volume_hint =
      "\n\nhint: Local metadata already has a different volume name. The app will auto-detect it on next "
      "mount — "
      "leave Create volume unchecked and use the detected volume name.";
  const std::string wait_hint =
      "\n\nhint: On a new PC, check Create volume (first PC only) once before mount. Re-run the VARNOKMount "
      "installer if the drive driver is missing.";
  const std::string meta_hint =
      "\n\nhint: On a new PC, enable 'Create volume (first PC only)' once, or copy the metadata database "
      "from your "
      "first PC.";
  const std::string driver_hint =
      "\n\nhint: Re-run the VARNOKMount installer to install the drive driver, then retry.";
  // Each case pairs a raw message with what WrapMountHint must return: the sanitised text plus the
  // first hint whose trigger matches, or no hint at all.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"juicefs format: cannot update volume name",
       "VARNOK mount format: cannot update volume name" + volume_hint},
      {"drive S: did not become available — x", "drive S: did not become available — x" + wait_hint},
      {"juicefs mount: timed out waiting for S: (not found)",
       "VARNOK mount mount: timed out waiting for S: (not found)" + wait_hint},
      {"stat fs: no such file", "stat fs: no such file" + meta_hint},
      {"bucket not found", "bucket not found" + meta_hint},
      {"WinFsp driver missing", "VARNOK driver driver missing" + driver_hint},
      {"CreateFile: Access is denied.", "CreateFile: Access is denied." + driver_hint},
      {"access is denied", "access is denied"},
      {"Storj upload failed", "VARNOK upload failed"},
  };
  // The lower-case "access is denied" case shows the driver-hint trigger is case-sensitive; the
  // last case shows sanitising on its own, with no hint.
  for (const Case& c : cases) EXPECT_EQ(WrapMountHint(Error::New(c.text)).message(), c.want) << c.text;
  // An empty Error passes through as success.
  EXPECT_TRUE(WrapMountHint(Error()).ok());
}

}  // namespace
}  // namespace varnok::tool
