// End to end with the real file system: the tool saves a grant, mounts the
// drive through the engine, files written to it survive an unmount and a
// second mount, and the daemon sees and unmounts the same drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/base/env.h"
#include "core/mountctl/fake_juicefs_testing.h"
#include "core/mountctl/rpc_client_testing.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The outcome of one child process; status -1 with the failure text in err means the process could
// not be run at all.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Binaries come from VARNOK_BIN_DIR, else from the directory of the running test binary read
// through /proc/self/exe.
std::string BinDir() {
  std::string dir = Getenv("VARNOK_BIN_DIR");
  if (dir.empty()) dir = fs::read_symlink("/proc/self/exe").parent_path().string();
  return dir;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed on a machine without the FUSE device.
    if (!fs::exists("/dev/fuse")) GTEST_SKIP() << "no /dev/fuse on this machine";
    root_ = varnok::testing::MakeTempDir("varnok-e2e-");
    env_.Set("APPDATA", (root_ / "roaming").string());
    env_.Set("LOCALAPPDATA", (root_ / "local").string());
    env_.Set("VARNOKMOUNT_DRIVES", (root_ / "drives").string());
    env_.Set("VARNOKMOUNT_STORAGE", "file://" + (root_ / "store").string());
    env_.Set("VARNOKMOUNT_JUICEFS", BinDir() + "/juicefs-storj");
    env_.Set("VARNOKMOUNT_LETTER", "T");
    // Inherited values of these variables would change the paths and settings chosen above, so
    // each is removed; VARNOKMOUNT_CACHE_SIZE is then set again.
    for (const char* name :
         {"VARNOKMOUNT_APPDATA", "VARNOKMOUNT_LOCAL_DATA", "VARNOKMOUNT_META", "VARNOKMOUNT_CACHE_DIR",
          "VARNOKMOUNT_VOL", "VARNOKMOUNT_BUCKET", "VARNOKMOUNT_FORMAT", "VARNOKMOUNT_BACKGROUND",
          "VARNOKMOUNT_AUTOTUNE", "VARNOKMOUNT_WRITEBACK", "VARNOKMOUNT_CAPACITY_GIB",
          "VARNOKMOUNT_CAPACITY_BYTES", "VARNOKMOUNT_CACHE_SIZE", "VARNOK_ACCESS_GRANT_FILE",
          "DBUS_SESSION_BUS_ADDRESS"}) {
      env_.Unset(name);
    }
    // Keep the tuned cache small: the test machine's free space must not
    // decide how much the drive may use here.
    env_.Set("VARNOKMOUNT_CACHE_SIZE", "1G");
    // A grant for the test bucket is issued and written to grant.txt with a trailing newline; the
    // first test later checks that it never appears in the mount log.
    Result<std::string> g = objectstore::IssueGrant("e2e-bucket");
    ASSERT_TRUE(g.ok()) << g.error().message();
    grant_ = *g;
    varnok::testing::WriteText(root_ / "grant.txt", grant_ + "\n");
  }

  void TearDown() override {
    if (root_.empty()) return;
    // Never leave a mount behind, whatever failed.
    (void)Run({BinDir() + "/juicefs-storj", "umount", "T:", "-f"});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Outcome Run(std::vector<std::string> argv) {
    // Each child process gets its own three-minute deadline.
    auto r = platform::Run(Context::Background().WithTimeout(std::chrono::minutes(3)), argv);
    if (!r.ok()) return {-1, "", r.error().message()};
    return {r->exit_status, r->out, r->err};
  }
  Outcome Tool(std::vector<std::string> args) {
    args.insert(args.begin(), BinDir() + "/varnokmount");
    return Run(args);
  }
  fs::path Drive() { return root_ / "drives" / "T"; }

  fs::path root_;
  varnok::testing::ScopedEnv env_;
  std::string grant_;
};

// Deterministic bytes that vary with position and seed, so a corrupted or misplaced block shows up
// when the file is read back.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return s;
}

TEST_F(EndToEndTest, FilesSurviveUnmountAndASecondMount) {
  // Setup is given an explicit bucket and volume name, and the mount output is expected to report
  // that volume.
  Outcome o = Tool({"setup", (root_ / "grant.txt").string(), "e2e-bucket", "e2evol"});
  ASSERT_EQ(o.status, 0) << o.err;

  o = Tool({"mount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "mounted=T:\nvolume=e2evol\n");
  ASSERT_TRUE(fs::is_directory(Drive()));

  // A multi-megabyte file that is compared byte for byte after the remount.
  const std::string big = Pattern(9 * 1024 * 1024 + 17, 1);
  varnok::testing::WriteText(Drive() / "big.bin", big);
  fs::create_directories(Drive() / "docs" / "2026");
  varnok::testing::WriteText(Drive() / "docs" / "2026" / "notes.txt", "hello, drive\n");
  // The rename across directories must survive the unmount; the emptied source directory must
  // remain as well.
  fs::rename(Drive() / "docs" / "2026" / "notes.txt", Drive() / "docs" / "notes.txt");

  o = Tool({"umount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "unmounted\n");
  EXPECT_FALSE(fs::exists(Drive()));

  // The volume exists now: the second mount must not format it again.
  o = Tool({"mount"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(varnok::testing::ReadText(Drive() / "big.bin"), big);
  EXPECT_EQ(varnok::testing::ReadText(Drive() / "docs" / "notes.txt"), "hello, drive\n");
  EXPECT_TRUE(fs::is_directory(Drive() / "docs" / "2026"));
  // "format=false" in the log shows the second mount reused the existing volume, and the raw grant
  // must never be logged.
  const std::string log = varnok::testing::ReadText(root_ / "roaming" / "VARNOKMount" / "mount.log");
  EXPECT_THAT(log, HasSubstr("format=false"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(grant_)));

  // A lowercase letter with a colon names the same drive as T.
  o = Tool({"umount", "t:"});
  ASSERT_EQ(o.status, 0) << o.err;
}

TEST_F(EndToEndTest, DaemonReportsAndUnmountsTheToolsDrive) {
  // No volume name is given here, so setup uses its default.
  ASSERT_EQ(Tool({"setup", (root_ / "grant.txt").string(), "e2e-bucket"}).status, 0);
  ASSERT_EQ(Tool({"mount"}).status, 0);

  // A daemon on a free loopback port; it names its address on standard error.
  auto daemon =
      platform::ChildProcess::Start({BinDir() + "/varnokmountd"}, {{"VARNOKMOUNT_RPC_ADDR", "127.0.0.1:0"}});
  ASSERT_TRUE(daemon.ok()) << daemon.error().message();
  Result<std::string> started = (*daemon)->ReadErrLine(std::chrono::seconds(60));
  ASSERT_TRUE(started.ok()) << started.error().message();
  // rfind with position 0 is a prefix test: it returns 0 only when the line starts with "listening
  // on ".
  ASSERT_EQ(started->rfind("listening on ", 0), 0u) << *started;
  const std::string addr = started->substr(std::string("listening on ").size());

  std::optional<std::string> line;
  {
    // The first client lives in its own scope, so its connection is closed before the second
    // client connects.
    varnok::testing::RpcTestClient c(addr);
    ASSERT_TRUE(c.connected());
    c.Send("{\"jsonrpc\":\"2.0\",\"method\":\"mount.status\",\"id\":1}\n");
    line = c.ReadLine();
  }
  ASSERT_TRUE(line.has_value());
  // The daemon reports the drive mounted by the tool, as one exact JSON-RPC line.
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","result":{"mounted":true,"mount_point":"T:"},"id":1})");

  varnok::testing::RpcTestClient c(addr);
  ASSERT_TRUE(c.connected());
  c.Send("{\"jsonrpc\":\"2.0\",\"method\":\"mount.umount\",\"params\":{},\"id\":2}\n");
  line = c.ReadLine();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"jsonrpc":"2.0","result":{"mounted":false,"mount_point":"T:"},"id":2})");
  // The drive directory is gone after the RPC unmount, so the daemon acted on the tool's mount.
  EXPECT_FALSE(fs::exists(Drive()));
}

}  // namespace
}  // namespace varnok
