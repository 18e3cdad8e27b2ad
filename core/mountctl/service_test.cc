/*
 * Runs the Service against a real Engine whose file-system executable is the fake script, behind a
 * loopback Server, with every folder in a temporary sandbox. Each test sends raw JSON-RPC lines
 * through one RpcTestClient and compares exact response lines, or parses the response where member
 * order is not the point. RunCommands reads runs.log under the sandbox root to check which
 * commands the fake executable was started with, and FAKEFS_UMOUNT_FAIL makes its unmount fail.
 * SetUp builds engine, service, server and client in that order, and TearDown closes client and
 * server before deleting the sandbox.
 */
#include "core/mountctl/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/grant/grant.h"
#include "core/mountctl/engine.h"
#include "core/mountctl/fake_juicefs_testing.h"
#include "core/mountctl/rpc_client_testing.h"
#include "core/mountctl/server.h"
#include "core/objectstore/objectstore.h"

namespace varnok::mountctl {
namespace {

namespace fs = std::filesystem;
using testing::RpcTestClient;

// A daemon service on a real engine (driving the fake file-system script) and
// a loopback server, in a sandbox of temporary folders.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::MakeTempDir("varnok-service-test-");
    testing::SetSandboxFolders(env_, root_);
    // Clears variables the surrounding environment could carry, so the engine's defaults and the
    // fake script's normal behaviour apply.
    for (const char* name :
         {"VARNOKMOUNT_META", "VARNOKMOUNT_LETTER", "VARNOKMOUNT_JUICEFS", "FAKEFS_BG_FAIL",
          "FAKEFS_FAIL_ARG", "FAKEFS_NO_DRIVE", "FAKEFS_UMOUNT_FAIL", "FAKEFS_NO_HIDE"}) {
      env_.Unset(name);
    }
    fs::create_directories(root_ / "drives");
    // A grant issued for bucket bkt, used in mount configs and backup params.
    Result<std::string> g = objectstore::IssueGrant("bkt");
    ASSERT_TRUE(g.ok()) << g.error().message();
    grant_ = *g;

    // The engine runs the fake script written into the sandbox instead of a real file-system
    // executable.
    engine_ = std::make_unique<Engine>(testing::WriteFakeJuiceFS(root_));
    // No tuning controller: none of the served methods needs one.
    service_ = std::make_unique<Service>(engine_.get(), nullptr);
    // Member order keeps the engine, then the service, alive longer than the server that calls
    // into them.
    auto s = ListenOn(lifetime_, *service_, "127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    client_ = std::make_unique<RpcTestClient>(server_->Addr());
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    // The client closes first, then the lifetime is cancelled and the server destroyed, so the
    // server is gone before its sandbox folders are removed.
    client_.reset();
    lifetime_.Cancel();
    server_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // One call; the raw response line.
  std::string Call(const std::string& line) { return client_->Call(line).value_or("<no response>"); }

  // The default meta URL the service reports resolves into the sandbox's local data folder; the
  // mount.meta answers compare against this.
  std::string MetaURL() const { return "sqlite3://" + (root_ / "local" / "meta" / "jfs.db").string(); }

  // Metadata as the fake file system's format leaves it.
  void FormatMetadata(const std::string& volume) {
    fs::create_directories(root_ / "local" / "meta");
    // An 8192-byte zero-filled jfs.db and a jfs.db.volname file holding the volume name.
    testing::WriteText(root_ / "local" / "meta" / "jfs.db", std::string(8192, '\0'));
    testing::WriteText(root_ / "local" / "meta" / "jfs.db.volname", volume);
  }

  // Config in the engine's member names; Format is the flag that mount.remount drops when metadata
  // already exists.
  std::string ConfigJson(const std::string& volume, const std::string& letter, bool format) {
    Json cfg = Json::object();
    cfg["MetaURL"] = MetaURL();
    cfg["VolumeName"] = volume;
    cfg["MountPoint"] = letter;
    cfg["Storj"] = Json{{"AccessGrant", grant_}, {"Bucket", "bkt"}};
    cfg["Format"] = format;
    cfg["MountOpts"] = Json::object();
    return EncodeJson(cfg);
  }

  std::vector<std::string> RunCommands() {
    std::vector<std::string> cmds;
    // An empty recorded run is kept as an empty string, so the list length still equals the number
    // of runs.
    for (const auto& run : testing::ReadRuns(root_ / "runs.log")) cmds.push_back(run.empty() ? "" : run[0]);
    return cmds;
  }

  fs::path root_;
  std::string grant_;
  testing::ScopedEnv env_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<Service> service_;
  Context lifetime_ = Context::Background().WithCancel();
  std::unique_ptr<Server> server_;
  std::unique_ptr<RpcTestClient> client_;
};

TEST_F(ServiceTest, DispatchAndErrorCodes) {
  // Absent params fail as -32602 with the decoder's text, null params decode to a default Config
  // that Mount rejects with -32603, and the backup methods report their params errors as -32603
  // since they do not go through BadParams.
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"ping ignores params", R"({"jsonrpc":"2.0","method":"ping","params":[1,2],"id":1})",
       R"({"jsonrpc":"2.0","result":"pong","id":1})"},
      {"version before method", R"({"jsonrpc":"1.0","method":"nope","id":2})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"invalid jsonrpc version"},"id":2})"},
      {"empty method", R"({"id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: "},"id":3})"},
      {"mount without params", R"({"method":"mount.mount","id":4})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unexpected end of JSON input"},"id":4})"},
      {"remount without params", R"({"method":"mount.remount","id":5})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unexpected end of JSON input"},"id":5})"},
      {"umount without params", R"({"method":"mount.umount","id":6})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unexpected end of JSON input"},"id":6})"},
      {"mount params an array", R"({"method":"mount.mount","params":[],"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"cannot unmarshal array into MountParams object"},"id":7})"},
      {"umount point a number", R"({"method":"mount.umount","params":{"mount_point":5},"id":8})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"cannot unmarshal number into UmountParams.mount_point of type string"},"id":8})"},
      {"config without volume",
       R"({"method":"mount.mount","params":{"config":{"MetaURL":"sqlite3:///x"}},"id":9})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"VolumeName is required"},"id":9})"},
      {"null params decode as zero values", R"({"method":"mount.mount","params":null,"id":10})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"MetaURL is required"},"id":10})"},
      {"backups without params", R"({"method":"metadata.upload_backups","id":11})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"invalid params: unexpected end of JSON input"},"id":11})"},
      {"backups without dir", R"({"method":"metadata.download_backups","params":{},"id":12})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"local_dir is required"},"id":12})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.line), c.want) << c.name;

  // A config member of the wrong type is a parameter error too.
  const std::string bad_type =
      Call(R"({"method":"mount.mount","params":{"config":{"Format":"yes"}},"id":13})");
  // Only the -32602 prefix is checked: the message text comes from the config decoder.
  EXPECT_EQ(bad_type.rfind(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":")", 0), 0u) << bad_type;
}

TEST_F(ServiceTest, MethodsServedLaterAreUnknownForNow) {
  // Names not in the method table, sent with params; each must be -32601 with the name echoed.
  for (const char* method :
       {"mount.stats", "upload.status", "metrics.sample", "trash.list", "trash.restore", "trash.delete",
        "trash.empty", "drive.listdir", "drive.search", "autotune.status", "autotune.knobs",
        "autotune.set_auto", "autotune.set_opts", "autotune.remount", "autotune.reprofile"}) {
    EXPECT_EQ(Call(std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","params":{},"id":1})"),
              std::string(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"unknown method: )") + method +
                  R"("},"id":1})");
  }
}

TEST_F(ServiceTest, StatusAndMetaBeforeAnyMount) {
  EXPECT_EQ(Call(R"({"method":"mount.status","id":1})"),
            R"({"jsonrpc":"2.0","result":{"mounted":false,"mount_point":"S:"},"id":1})");
  // With no database the volume is empty, no metadata exists and a format is needed.
  EXPECT_EQ(Call(R"({"method":"mount.meta","id":2})"),
            R"({"jsonrpc":"2.0","result":{"meta_url":")" + MetaURL() +
                R"(","volume_name":"","metadata_exists":false,"needs_format":true},"id":2})");
  EXPECT_TRUE(RunCommands().empty());  // no database: the executable is not run

  // With a grant saved for T: and a T folder under drives, status reports T: mounted although no
  // mount was made through the engine.
  ASSERT_TRUE(grant::SaveLocal("bkt", grant_, "", "T:").ok());
  fs::create_directories(root_ / "drives" / "T");
  EXPECT_EQ(Call(R"({"method":"mount.status","id":3})"),
            R"({"jsonrpc":"2.0","result":{"mounted":true,"mount_point":"T:"},"id":3})");

  FormatMetadata("vol-a");
  // After FormatMetadata the volume name is read back and no format is needed; an empty params
  // object is accepted.
  EXPECT_EQ(Call(R"({"method":"mount.meta","params":{},"id":4})"),
            R"({"jsonrpc":"2.0","result":{"meta_url":")" + MetaURL() +
                R"(","volume_name":"vol-a","metadata_exists":true,"needs_format":false},"id":4})");
}

TEST_F(ServiceTest, MountStatusUmountRemount) {
  FormatMetadata("vol-a");
  // Once a mount has happened, status also carries the volume name and meta URL.
  const std::string mounted_t =
      R"({"mounted":true,"mount_point":"T:","volume_name":"vol-a","meta_url":")" + MetaURL() + R"("})";
  const std::string unmounted_t =
      R"({"mounted":false,"mount_point":"T:","volume_name":"vol-a","meta_url":")" + MetaURL() + R"("})";

  EXPECT_EQ(Call(R"({"jsonrpc":"2.0","method":"mount.mount","params":{"config":)" +
                 ConfigJson("vol-a", "T:", false) + R"(},"id":1})"),
            R"({"jsonrpc":"2.0","result":)" + mounted_t + R"(,"id":1})");
  // Mounting creates the drive folder, and unmounting removes it again.
  EXPECT_TRUE(fs::is_directory(root_ / "drives" / "T"));
  EXPECT_EQ(Call(R"({"method":"mount.status","id":2})"),
            R"({"jsonrpc":"2.0","result":)" + mounted_t + R"(,"id":2})");

  // {} unmounts the engine's current mount point.
  EXPECT_EQ(Call(R"({"method":"mount.umount","params":{},"id":3})"),
            R"({"jsonrpc":"2.0","result":)" + unmounted_t + R"(,"id":3})");
  EXPECT_FALSE(fs::exists(root_ / "drives" / "T"));

  // Remounting a drive that is not mounted simply mounts it; the format flag
  // is dropped because the metadata exists.
  EXPECT_EQ(Call(R"({"method":"mount.remount","params":{"config":)" + ConfigJson("vol-a", "T:", true) +
                 R"(},"id":4})"),
            R"({"jsonrpc":"2.0","result":)" + mounted_t + R"(,"id":4})");
  // No run of the fake executable was a format, though the remount config asked for one.
  for (const std::string& cmd : RunCommands()) EXPECT_NE(cmd, "format");

  // Failures of the engine are -32603 with its text.
  env_.Set("FAKEFS_UMOUNT_FAIL", "device busy");
  const std::string failed = Call(R"({"method":"mount.umount","params":{"mount_point":"T:"},"id":5})");
  EXPECT_EQ(failed.rfind(R"({"jsonrpc":"2.0","error":{"code":-32603,"message":")", 0), 0u) << failed;
  EXPECT_NE(failed.find("device busy"), std::string::npos) << failed;
}

TEST_F(ServiceTest, DriveLettersInPreferenceOrder) {
  // The saved letter is given lower-case and without a colon, and comes back as W:.
  ASSERT_TRUE(grant::SaveLocal("bkt", grant_, "", "w").ok());
  // Folders under drives stand for letters in use.
  for (const char* d : {"C", "D", "S"}) fs::create_directories(root_ / "drives" / d);
  const std::string got = Call(R"({"method":"drive.letters","id":1})");
  Json doc = Json::parse(got);
  const Json& result = doc["result"];
  std::string order, in_use, recommended;
  for (const auto& l : result["letters"]) {
    order += l["letter"].get<std::string>().substr(0, 1);
    if (l["in_use"].get<bool>()) in_use += l["letter"].get<std::string>();
    if (l["recommended"].get<bool>()) recommended += l["letter"].get<std::string>();
  }
  // Letters are listed from S to Z, then D to R, then A, B and C; in_use follows that listing
  // order.
  EXPECT_EQ(order, "STUVWXYZDEFGHIJKLMNOPQRABC");
  EXPECT_EQ(in_use, "S:D:C:");
  EXPECT_EQ(recommended, "E:");
  EXPECT_EQ(EncodeJson(result["letters"][0]), R"({"letter":"S:","in_use":true,"recommended":false})");
  EXPECT_EQ(result["saved_letter"], "W:");
  EXPECT_EQ(result["default_letter"], "S:");
  EXPECT_EQ(result["uses_drive_letters"], true);
  // Exactly four members in the result: letters, saved_letter, default_letter and
  // uses_drive_letters.
  EXPECT_EQ(result.size(), 4u);
}

TEST_F(ServiceTest, MetadataBackupsOverRpc) {
  const fs::path out = root_ / "dumps-out";
  fs::create_directories(out);
  // Of the two files only the dump is synced, so files_synced is 1.
  testing::WriteText(out / "dump-1.json.gz", "dump one");
  testing::WriteText(out / "readme.txt", "not a dump");
  // The grant is padded with a space and a newline, and the calls still succeed with it.
  auto params = [&](const fs::path& dir) {
    return EncodeJson(
        Json{{"access_grant", " " + grant_ + "\n"}, {"bucket", "bkt"}, {"local_dir", dir.string()}});
  };
  EXPECT_EQ(Call(R"({"method":"metadata.upload_backups","params":)" + params(out) + R"(,"id":1})"),
            R"({"jsonrpc":"2.0","result":{"files_synced":1},"id":1})");
  const fs::path in = root_ / "dumps-in";
  // Downloading into a folder that does not exist yet creates it and brings back the uploaded
  // dump.
  EXPECT_EQ(Call(R"({"method":"metadata.download_backups","params":)" + params(in) + R"(,"id":2})"),
            R"({"jsonrpc":"2.0","result":{"files_synced":1},"id":2})");
  EXPECT_EQ(testing::ReadText(in / "dump-1.json.gz"), "dump one");

  // The supervisor's probe: a grant that does not parse.
  const fs::path probe = root_ / "probe";
  // A malformed grant fails as -32603 with the parse error.
  EXPECT_EQ(
      Call(
          R"({"method":"metadata.download_backups","params":{"access_grant":"x","bucket":"bkt","local_dir":")" +
          probe.string() + R"("},"id":3})"),
      R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"parse access grant: malformed access grant"},"id":3})");
  // The local folder is created even though the grant is rejected.
  EXPECT_TRUE(fs::is_directory(probe));
}

}  // namespace
}  // namespace varnok::mountctl
