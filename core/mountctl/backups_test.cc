/*
 * Tests the meta-backup transfer between a local folder and the bucket's meta/ prefix, using an
 * object store kept in a temporary folder. The BackupsTest fixture points VARNOKMOUNT_STORAGE at
 * that folder, issues a grant for one bucket and keeps an open project. Tests use that project to
 * put, list and read objects directly around calls to UploadMetaBackups and DownloadMetaBackups.
 * Separate tests cover the dump-name filter, parameter decoding, and the errors raised before
 * anything moves. Others cover how SaveDownload handles a source that fails or is canceled
 * mid-stream, with FlakyDownload as that source.
 */
#include "core/mountctl/backups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/mountctl/fake_juicefs_testing.h"
#include "core/objectstore/objectstore.h"

namespace varnok::mountctl {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// A local object store in a temporary folder with one bucket and its grant.
class BackupsTest : public ::testing::Test {
 protected:
  // The storage variable must be set before IssueGrant and OpenProject so that both work against
  // the temporary store.
  void SetUp() override {
    root_ = testing::MakeTempDir("varnok-backups-test-");
    env_.Set("VARNOKMOUNT_STORAGE", "file://" + (root_ / "store").string());
    Result<std::string> g = objectstore::IssueGrant(kBucket);
    ASSERT_TRUE(g.ok()) << g.error().message();
    grant_ = *g;
    auto access = objectstore::ParseAccess(grant_);
    ASSERT_TRUE(access.ok());
    auto project = objectstore::OpenProject(ctx_, *access);
    ASSERT_TRUE(project.ok()) << project.error().message();
    project_ = std::move(*project);
  }
  void TearDown() override {
    // Closes the project before deleting the folder that holds its store; removal errors go into
    // ec so a leftover file does not fail the test.
    project_->Close();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Members go in the order grant, bucket, local folder, matching MetaBackupSyncParams' aggregate
  // initialization.
  MetaBackupSyncParams Params(const fs::path& dir) const { return {grant_, kBucket, dir.string()}; }

  // Lists every object under prefix, nested ones included; on a list failure the test is marked
  // failed and an empty vector comes back.
  std::vector<std::string> Keys(const std::string& prefix) {
    auto list = project_->List(ctx_, kBucket, prefix, /*recursive=*/true);
    EXPECT_TRUE(list.ok()) << list.error().message();
    std::vector<std::string> keys;
    if (list.ok()) {
      for (const auto& o : *list) keys.push_back(o.key);
    }
    return keys;
  }

  // Sorted so comparisons do not depend on directory order; directory_iterator throws when dir
  // does not exist, so each call also requires that the folder is there.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static constexpr const char* kBucket = "backup-bucket";
  Context ctx_ = Context::Background();
  fs::path root_;
  std::string grant_;
  std::unique_ptr<objectstore::Project> project_;
  testing::ScopedEnv env_;
};

// The cases pin the name rule: an exact lower-case dump- prefix, a .json.gz ending and no slash,
// with an empty middle as in dump-.json.gz still accepted.
TEST(IsDumpFileName, MatchesTheDumpForm) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"dump-2026-01-01.json.gz", true}, {"dump-.json.gz", true},        {"dump-1.json", false},
      {"Dump-1.json.gz", false},         {"dump-1.json.gz.part", false}, {"x/dump-1.json.gz", false},
      {"dump-a/b.json.gz", false},       {"notes.txt", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDumpFileName(c.name), c.want) << c.name;
}

// Of the four entries only dump-1.json.gz counts: the folder with a dump name, the text file and
// the .part file are skipped, so the count is 1 and the only key is meta/dump-1.json.gz.
TEST_F(BackupsTest, UploadTakesOnlyDumpFiles) {
  const fs::path dir = root_ / "local";
  fs::create_directories(dir / "dump-2.json.gz");  // a folder with a dump name
  WriteText(dir / "dump-1.json.gz", "first dump");
  WriteText(dir / "notes.txt", "not a dump");
  WriteText(dir / "dump-3.json.gz.part", "partial");

  Result<int64_t> n = UploadMetaBackups(ctx_, Params(dir));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Keys(""), std::vector<std::string>{"meta/dump-1.json.gz"});
  EXPECT_EQ(project_->Get(ctx_, kBucket, "meta/dump-1.json.gz").value(), "first dump");

  // A second upload replaces the object.
  WriteText(dir / "dump-1.json.gz", "newer dump");
  n = UploadMetaBackups(ctx_, Params(dir));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(project_->Get(ctx_, kBucket, "meta/dump-1.json.gz").value(), "newer dump");
}

TEST_F(BackupsTest, DownloadTakesOnlyDumpObjectsDirectlyUnderMeta) {
  // 3 * 262144 + 17 = 786449 bytes, three full chunks and a 17-byte tail, so the copy must
  // continue past full buffers and write a short last one.
  const std::string big(3 * 256 * 1024 + 17, 'z');  // several copy chunks
  // Only meta/dump-a.json.gz qualifies: other.txt fails the name test, deeper/ lies below meta/
  // rather than directly in it, and dump-c.json.gz sits outside meta/.
  ASSERT_TRUE(project_->Put(ctx_, kBucket, "meta/dump-a.json.gz", big).ok());
  ASSERT_TRUE(project_->Put(ctx_, kBucket, "meta/other.txt", "other").ok());
  ASSERT_TRUE(project_->Put(ctx_, kBucket, "meta/deeper/dump-b.json.gz", "deeper").ok());
  ASSERT_TRUE(project_->Put(ctx_, kBucket, "dump-c.json.gz", "top level").ok());

  const fs::path dir = root_ / "new" / "nested" / "restore";  // does not exist yet
  Result<int64_t> n = DownloadMetaBackups(ctx_, Params(dir));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"dump-a.json.gz"});
  EXPECT_EQ(ReadText(dir / "dump-a.json.gz"), big);
  // The folder the download creates gets owner read, write and execute only, with no group or
  // other bits.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second download replaces the file, and a stale .part is cleaned up.
  ASSERT_TRUE(project_->Put(ctx_, kBucket, "meta/dump-a.json.gz", "replaced").ok());
  // A leftover .part beside the dump must not survive the next download, which the Names check
  // below confirms.
  WriteText(dir / "dump-a.json.gz.part", "stale");
  n = DownloadMetaBackups(ctx_, Params(dir));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(ReadText(dir / "dump-a.json.gz"), "replaced");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"dump-a.json.gz"});
}

TEST_F(BackupsTest, RoundTripThroughTheBucket) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  // Ten bytes including an embedded NUL, built with an explicit length so the bytes after the NUL
  // are kept; the round trip must preserve them exactly.
  WriteText(out / "dump-1.json.gz", std::string("\x1f\x8b\x08\0binary", 10));
  WriteText(out / "dump-2.json.gz", "second");
  ASSERT_EQ(UploadMetaBackups(ctx_, Params(out)).value(), 2);
  const fs::path in = root_ / "in";
  // The in folder does not exist yet; the download creates it and must bring back both dumps.
  ASSERT_EQ(DownloadMetaBackups(ctx_, Params(in)).value(), 2);
  EXPECT_EQ(ReadText(in / "dump-1.json.gz"), ReadText(out / "dump-1.json.gz"));
  EXPECT_EQ(ReadText(in / "dump-2.json.gz"), "second");
}

TEST_F(BackupsTest, ErrorsBeforeAnyTransfer) {
  const fs::path file = root_ / "plain-file";
  WriteText(file, "x");
  const fs::path missing = root_ / "missing";
  const fs::path fresh = root_ / "fresh";
  const std::string unknown_grant = "vg1" + std::string(64, '0');

  using Op = std::function<Result<int64_t>(const Context&, const MetaBackupSyncParams&)>;
  const Op up = UploadMetaBackups, down = DownloadMetaBackups;
  struct Case {
    const char* name;
    Op op;
    MetaBackupSyncParams params;
    std::string want;
  } cases[] = {
      {"upload, empty dir", up, {grant_, kBucket, "  "}, "local_dir is required"},
      {"download, empty dir", down, {grant_, kBucket, ""}, "local_dir is required"},
      {"upload, missing dir",
       up,
       {grant_, kBucket, missing.string()},
       "read local backup dir: open " + missing.string() + ": No such file or directory"},
      {"upload, dir is a file",
       up,
       {grant_, kBucket, file.string()},
       "read local backup dir: open " + file.string() + ": Not a directory"},
      {"download, dir is a file",
       down,
       {grant_, kBucket, file.string()},
       "create local backup dir: mkdir " + file.string() + ": Not a directory"},
      {"upload, blank grant", up, {" \t", kBucket, root_.string()}, "access grant is required"},
      {"download, blank bucket", down, {grant_, " ", fresh.string()}, "bucket is required"},
      {"download, malformed grant",
       down,
       {"not-a-grant", kBucket, fresh.string()},
       "parse access grant: malformed access grant"},
      {"upload, unknown grant",
       up,
       {unknown_grant, kBucket, root_.string()},
       "open storj project: access grant is not known to this storage"},
  };
  // Each case must fail with exactly the message shown; blank strings such as two spaces or a
  // space and a tab count as missing, and file-system errors name the operation and the path.
  for (const auto& c : cases) {
    Result<int64_t> got = c.op(ctx_, c.params);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
  // The failed upload did not create the missing folder.
  EXPECT_FALSE(fs::exists(missing));
  // The download created its folder before the grant was looked at.
  EXPECT_TRUE(fs::is_directory(fresh));
  // No case reached the bucket, which still holds no objects.
  EXPECT_TRUE(Keys("").empty());
}

// A missing value fails like empty input, while a JSON null decodes to empty params; member names
// match regardless of case, as Bucket shows, and unknown members such as x are skipped.
TEST_F(BackupsTest, DecodingParams) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> params;
    std::string want;  // error text; "" for success
  } cases[] = {
      {"absent", std::nullopt, "invalid params: unexpected end of JSON input"},
      {"array", nlohmann::json::array(),
       "invalid params: cannot unmarshal array into MetaBackupSyncParams object"},
      {"wrong member type", nlohmann::json{{"bucket", 5}},
       "invalid params: cannot unmarshal number into MetaBackupSyncParams.bucket of type string"},
      {"null", nlohmann::json(nullptr), ""},
      {"all members", nlohmann::json{{"access_grant", "g"}, {"Bucket", "b"}, {"local_dir", "/d"}, {"x", 1}},
       ""},
  };
  for (const auto& c : cases) {
    Result<MetaBackupSyncParams> got = DecodeMetaBackupSyncParams(c.params);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // Checks that the case-folded Bucket lands in bucket and that the other members keep their
  // values.
  auto p =
      DecodeMetaBackupSyncParams(nlohmann::json{{"access_grant", "g"}, {"Bucket", "b"}, {"local_dir", "/d"}});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->access_grant, "g");
  EXPECT_EQ(p->bucket, "b");
  EXPECT_EQ(p->local_dir, "/d");
}

// A download that hands out chunks and then runs `then` on the next read.
class FlakyDownload : public objectstore::Download {
 public:
  FlakyDownload(int good_reads, std::function<Result<size_t>()> then)
      : good_reads_(good_reads), then_(std::move(then)) {}
  // The first good_reads_ calls fill the whole buffer with 'n' and report len bytes; every later
  // call returns what then_ gives. With good_reads_ = 2, calls 0 and 1 are good and call 2 runs
  // then_.
  Result<size_t> Read(char* buf, size_t len) override {
    if (reads_++ < good_reads_) {
      std::fill(buf, buf + len, 'n');
      return len;
    }
    return then_();
  }
  void Close() override {}

 private:
  int good_reads_;
  int reads_ = 0;
  std::function<Result<size_t>()> then_;
};

TEST_F(BackupsTest, InterruptedDownloadLeavesNoPartialDump) {
  const fs::path dir = root_ / "restore";
  fs::create_directories(dir);
  const fs::path final_path = dir / "dump-1.json.gz";
  WriteText(final_path, "the complete older dump");

  // The expected error for the second case relies on c.ctx, a copy of canceled, seeing the Cancel
  // made through canceled inside the callback.
  Context canceled = Context::Background().WithCancel();
  struct Case {
    const char* name;
    Context ctx;
    std::function<Result<size_t>()> then;
    std::string want;
  } cases[] = {
      {"read fails", Context::Background(), [] { return Result<size_t>(Error::New("connection reset")); },
       "write " + final_path.string() + ": connection reset"},
      {"context ends", canceled,
       [&] {
         canceled.Cancel();
         // Reports 7 bytes as if the read succeeded; the expected error shows that the
         // cancellation is still caught after a read that returned data.
         return Result<size_t>(size_t{0} + 7);
       },
       "write " + final_path.string() + ": context canceled"},
  };
  // After each failure the older dump must be untouched, and no .part file may be left beside it.
  for (auto& c : cases) {
    FlakyDownload src(2, c.then);
    Error err = SaveDownload(c.ctx, src, final_path.string());
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(Names(dir), std::vector<std::string>{"dump-1.json.gz"}) << c.name;
    EXPECT_EQ(ReadText(final_path), "the complete older dump") << c.name;
  }

  // One full read followed by 0, the end of the stream, writes exactly one 256 KiB buffer, so
  // 262144 bytes replace the older dump.
  FlakyDownload whole(1, [] { return Result<size_t>(size_t{0}); });
  ASSERT_TRUE(SaveDownload(ctx_, whole, final_path.string()).ok());
  EXPECT_EQ(fs::file_size(final_path), 256u * 1024);
  EXPECT_EQ(Names(dir), std::vector<std::string>{"dump-1.json.gz"});
}

// With the context already ended, the download fails while opening the project, before any object
// is read. The folder still exists, because Names would throw otherwise, and it is empty.
TEST_F(BackupsTest, DownloadWithAnEndedContextWritesNothing) {
  ASSERT_TRUE(project_->Put(ctx_, kBucket, "meta/dump-1.json.gz", "data").ok());
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  const fs::path dir = root_ / "restore";
  Result<int64_t> n = DownloadMetaBackups(ended, Params(dir));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "open storj project: context canceled");
  EXPECT_TRUE(Names(dir).empty());
}

}  // namespace
}  // namespace varnok::mountctl
