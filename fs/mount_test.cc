// End-to-end tests of the varnokfs executable: real volumes in the local
// object store, mounted with FUSE in a temporary drives folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "core/base/json.h"
#include "core/platform/platform.h"
#include "fs/meta.h"
#include "fs/posix_io.h"
#include "fs/testutil.h"

namespace varnok::fs {
namespace {

using testing::RandomBytes;
using testing::ReadFile;
using testing::RunOut;
using testing::Sandbox;
using testing::WriteFile;

// The condition is polled every 50 ms until the deadline, then checked one last time, so a
// condition that becomes true exactly at the deadline still passes.
bool Eventually(const std::function<bool()>& cond, int seconds = 60) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// Returns the sorted entry names, or an empty list if the folder cannot be listed.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> n;
  (void)io::ListDir(dir, &n);
  std::sort(n.begin(), n.end());
  return n;
}

// Files below dir, recursively.
int CountFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (io::ListDir(dir, &names) != 0) return 0;
  int n = 0;
  for (const auto& name : names) {
    io::FileStat st;
    if (io::Stat(dir + "/" + name, &st) != 0) continue;
    n += st.is_dir ? CountFiles(dir + "/" + name) : 1;
  }
  return n;
}

class MountTest : public ::testing::Test {
 protected:
  // Each test starts from a freshly formatted volume in its own sandbox; without a grant from the
  // local object store nothing can run.
  void SetUp() override {
    ASSERT_FALSE(sb_.grant.empty()) << "the local object store issued no grant";
    RunOut r = sb_.Format();
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A zero exit status is not enough: the host folder must already be a FUSE mount point when the
  // command returns, which is what the readiness report promises.
  void Mount(const std::vector<std::string>& extra = {}, const std::string& drive = "S:") {
    RunOut r = sb_.Mount(drive, extra);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(io::IsFuseMountPoint(sb_.Host(drive)));
  }
  // Unmounting must also remove the drive folder, so Stat must report -ENOENT.
  void Umount(const std::string& drive = "S:") {
    RunOut r = sb_.Umount(drive);
    ASSERT_EQ(r.status, 0) << r.err;
    io::FileStat st;
    EXPECT_EQ(io::Stat(sb_.Host(drive), &st), -ENOENT) << "the drive folder must go with the mount";
  }
  // Waits until every written block reached the object store.
  void WaitSynced(const std::string& drive = "S:") {
    // All three gauges must read zero: no block staged, none being written to the stage, and no
    // upload in flight.
    ASSERT_TRUE(Eventually([&] {
      return sb_.Metric(drive, "juicefs_staging_blocks") == 0 &&
             sb_.Metric(drive, "juicefs_staging_writing_blocks") == 0 &&
             sb_.Metric(drive, "juicefs_object_request_uploading") == 0;
    })) << "uploads did not drain";
  }
  std::string S(const std::string& rel = "") { return sb_.Host("S:") + rel; }
  // Counts the objects stored under the volume's chunks prefix in the local store's bucket folder.
  int Chunks() { return CountFiles(sb_.storage + "/buckets/" + sb_.bucket + "/" + sb_.volume + "/chunks"); }
  // Returns the single trash batch name, or an empty string when the trash has no batch or more
  // than one.
  std::string Batch() {
    auto b = Names(S("/.trash"));
    return b.size() == 1 ? b[0] : std::string();
  }

  Sandbox sb_;
};

TEST_F(MountTest, DataSurvivesUnmountAndMount) {
  Mount();
  // 9 MiB + 12345 bytes spans several blocks, and the last one is partial.
  std::string big = RandomBytes(9 * 1024 * 1024 + 12345, 1);
  ASSERT_EQ(io::MkdirAll(S("/docs/deep")), 0);
  ASSERT_TRUE(WriteFile(S("/docs/deep/big.bin"), big));
  ASSERT_TRUE(WriteFile(S("/hello.txt"), "hello\n"));
  ASSERT_TRUE(WriteFile(S("/empty"), ""));
  // Sparse, past 4 GiB.
  int fd = io::Open(S("/sparse"), io::OpenMode::kCreateExcl, 0644);
  ASSERT_GE(fd, 0);
  // far = 5 GiB + 7 puts data beyond 32-bit offsets, so the expected size is far + 4.
  uint64_t far = (5ull << 30) + 7;
  ASSERT_EQ(io::Pwrite(fd, "tail", 4, far), 4);
  ASSERT_EQ(io::Pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(io::Fsync(fd), 0);
  ASSERT_EQ(io::Close(fd), 0);
  ASSERT_EQ(io::Symlink("docs/deep/big.bin", S("/link")), 0);
  ASSERT_EQ(io::Link(S("/hello.txt"), S("/docs/hello-again.txt")), 0);
  ASSERT_EQ(io::Chmod(S("/hello.txt"), 0600), 0);
  // The nanosecond digits check that full timestamp precision survives the remount.
  int64_t mtime = 1700000000123456789LL;
  ASSERT_EQ(io::Utimens(S("/docs/deep/big.bin"), mtime, mtime), 0);
  WaitSynced();
  Umount();
  // Drop every local copy: what comes back must come from the object store.
  ASSERT_EQ(io::RemoveAll(sb_.cache), 0);
  Mount();
  std::string got;
  ASSERT_TRUE(ReadFile(S("/docs/deep/big.bin"), &got));
  EXPECT_TRUE(got == big) << "content of the multi-block file changed";
  ASSERT_TRUE(ReadFile(S("/hello.txt"), &got));
  EXPECT_EQ(got, "hello\n");
  ASSERT_TRUE(ReadFile(S("/empty"), &got));
  EXPECT_EQ(got, "");
  io::FileStat st;
  ASSERT_EQ(io::Stat(S("/sparse"), &st), 0);
  EXPECT_EQ(st.size, far + 4);
  fd = io::Open(S("/sparse"), io::OpenMode::kRead);
  ASSERT_GE(fd, 0);
  char buf[8] = {0};
  ASSERT_EQ(io::Pread(fd, buf, 4, far), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // Eight bytes at 4 GiB fall inside the hole between "head" and "tail", so they must read back as
  // zeros.
  ASSERT_EQ(io::Pread(fd, buf, 8, 1ull << 32), 8);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
  io::Close(fd);
  std::string target;
  ASSERT_EQ(io::Readlink(S("/link"), &target), 0);
  EXPECT_EQ(target, "docs/deep/big.bin");
  ASSERT_EQ(io::Stat(S("/docs/hello-again.txt"), &st), 0);
  // Two names share one inode, so the link count is 2 and the 0600 set through hello.txt also
  // shows on the second name.
  EXPECT_EQ(st.nlink, 2u);
  EXPECT_EQ(st.mode & 07777, 0600u);
  ASSERT_EQ(io::Stat(S("/docs/deep/big.bin"), &st), 0);
  EXPECT_EQ(st.mtime_ns, mtime);
  Umount();
}

TEST_F(MountTest, KillNineKeepsStagedBlocksAndTheNextMountUploadsThem) {
  // A file where the store keeps partial uploads makes every upload fail.
  ASSERT_EQ(io::RemoveAll(sb_.storage + "/tmp"), 0);
  ASSERT_TRUE(WriteFile(sb_.storage + "/tmp", "blocked"));
  Mount();
  std::string data = RandomBytes(6 * 1024 * 1024, 2);
  ASSERT_TRUE(WriteFile(S("/a.bin"), data));
  ASSERT_TRUE(WriteFile(S("/b.txt"), "small"));
  // Three blocks wait in the stage and report their failed uploads.
  ASSERT_TRUE(Eventually([&] {
    // With the two-blocks-per-8-MiB size used in these tests, the 6 MiB file makes two blocks and
    // "small" one, so 3 blocks hold 6 MiB + 5 bytes.
    return sb_.Metric("S:", "juicefs_staging_blocks") == 3 &&
           sb_.Metric("S:", "juicefs_staging_block_errors") >= 1;
  }));
  EXPECT_EQ(sb_.Metric("S:", "juicefs_staging_block_bytes"), 6 * 1024 * 1024 + 5);
  RunOut stats = sb_.Run({"stats", "S:"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_NE(stats.out.find("staging:     3 blocks"), std::string::npos) << stats.out;
  EXPECT_EQ(Chunks(), 0);

  int pid = sb_.MountPid("S:");
  ASSERT_GT(pid, 0);
  // A hard kill skips all cleanup: the mount is left dead and its session, lock file and staged
  // blocks are left as they were.
  ASSERT_EQ(io::KillHard(pid), 0);
  ASSERT_TRUE(Eventually([&] { return !io::ProcessAlive(pid); }, 10));
  // Once its process is gone, a dead mount must not be reported as an existing path.
  EXPECT_TRUE(Eventually([&] { return !platform::PathExists("S:"); }, 5))
      << "a dead mount must not count as mounted";

  // With uploads working again, the next mount must detach the dead mount, reuse the folder and
  // queue the staged blocks for upload, which gives 3 chunks.
  ASSERT_EQ(io::Unlink(sb_.storage + "/tmp"), 0);
  Mount();
  WaitSynced();
  EXPECT_EQ(Chunks(), 3);
  Umount();
  // Removing the cache and mounting again proves the recovered blocks really reached the store.
  ASSERT_EQ(io::RemoveAll(sb_.cache), 0);
  Mount();
  std::string got;
  ASSERT_TRUE(ReadFile(S("/a.bin"), &got));
  EXPECT_TRUE(got == data);
  ASSERT_TRUE(ReadFile(S("/b.txt"), &got));
  EXPECT_EQ(got, "small");
  Umount();
}

TEST_F(MountTest, WithoutWritebackCloseReturnsAfterTheUpload) {
  Mount({"--writeback=false"});
  ASSERT_TRUE(WriteFile(S("/a.txt"), "uploaded on close"));
  // Without writeback the chunk already exists when WriteFile returns, and nothing remains staged.
  EXPECT_EQ(Chunks(), 1);
  EXPECT_EQ(sb_.Metric("S:", "juicefs_staging_blocks"), 0);
  // When the store refuses the upload, close says so instead of succeeding.
  ASSERT_EQ(io::RemoveAll(sb_.storage + "/tmp"), 0);
  ASSERT_TRUE(WriteFile(sb_.storage + "/tmp", "blocked"));
  int fd = io::Open(S("/b.txt"), io::OpenMode::kCreateExcl, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(io::Pwrite(fd, "b", 1, 0), 1);
  // The failed upload appears as -EIO from close.
  EXPECT_EQ(io::Close(fd), -EIO);
  // The block stays staged and goes up once the store works again.
  ASSERT_EQ(io::Unlink(sb_.storage + "/tmp"), 0);
  WaitSynced();
  // Two chunks: the one from a.txt and the block of b.txt, which was kept after its close failed.
  EXPECT_EQ(Chunks(), 2);
  std::string got;
  ASSERT_TRUE(ReadFile(S("/b.txt"), &got));
  EXPECT_EQ(got, "b");
  Umount();
}

TEST_F(MountTest, DeletedFilesGoToTheTrashAndCopyBack) {
  Mount({"--hide-internal"});
  ASSERT_EQ(io::Mkdir(S("/docs"), 0755), 0);
  ASSERT_TRUE(WriteFile(S("/docs/report-v2.docx"), "quarterly"));
  io::FileStat docs, file;
  ASSERT_EQ(io::Stat(S("/docs"), &docs), 0);
  ASSERT_EQ(io::Stat(S("/docs/report-v2.docx"), &file), 0);
  int64_t before = NowNs();
  ASSERT_EQ(io::Unlink(S("/docs/report-v2.docx")), 0);
  ASSERT_EQ(io::Rmdir(S("/docs")), 0);

  // Internal names stay out of the root listing but answer by name.
  for (const auto& n : Names(S(""))) EXPECT_TRUE(n.empty() || n[0] != '.') << n;
  io::FileStat st;
  EXPECT_EQ(io::Stat(S("/.trash"), &st), 0);
  EXPECT_EQ(io::Stat(S("/.stats"), &st), 0);

  std::string batch = Batch();
  ASSERT_FALSE(batch.empty());
  // Either timestamp is accepted, in case the deletion and this check fall on opposite sides of a
  // batch boundary.
  EXPECT_TRUE(batch == TrashBatchName(before) || batch == TrashBatchName(NowNs())) << batch;
  // Trash entries are named parent inode, inode and name; docs was directly under the root, whose
  // inode is 1.
  std::string file_entry = std::to_string(docs.ino) + "-" + std::to_string(file.ino) + "-report-v2.docx";
  std::string dir_entry = "1-" + std::to_string(docs.ino) + "-docs";
  EXPECT_EQ(Names(S("/.trash/" + batch)), (std::vector<std::string>{dir_entry, file_entry}));

  std::string got;
  ASSERT_TRUE(ReadFile(S("/.trash/" + batch + "/" + file_entry), &got));
  EXPECT_EQ(got, "quarterly");
  ASSERT_TRUE(WriteFile(S("/restored.docx"), got));
  ASSERT_TRUE(ReadFile(S("/restored.docx"), &got));
  EXPECT_EQ(got, "quarterly");
  // The trash takes no new names and no changes.
  EXPECT_EQ(io::Open(S("/.trash/" + batch + "/new"), io::OpenMode::kCreateExcl), -EPERM);
  EXPECT_EQ(io::Open(S("/.trash/" + batch + "/" + file_entry), io::OpenMode::kReadWrite), -EPERM);

  // Replacing a file by rename keeps the replaced version in the trash.
  ASSERT_TRUE(WriteFile(S("/a.txt"), "v1"));
  ASSERT_EQ(io::Stat(S("/a.txt"), &file), 0);
  ASSERT_TRUE(WriteFile(S("/a.tmp"), "v2"));
  ASSERT_EQ(io::Rename(S("/a.tmp"), S("/a.txt")), 0);
  ASSERT_TRUE(ReadFile(S("/a.txt"), &got));
  EXPECT_EQ(got, "v2");
  batch = Batch();
  // The version replaced by the rename is kept under root inode 1 and the inode that a.txt had
  // before.
  ASSERT_TRUE(ReadFile(S("/.trash/" + batch + "/1-" + std::to_string(file.ino) + "-a.txt"), &got));
  EXPECT_EQ(got, "v1");
  Umount();
}

TEST_F(MountTest, RmrAndGcReclaimStorage) {
  Mount();
  ASSERT_TRUE(WriteFile(S("/big.bin"), RandomBytes(5 * 1024 * 1024, 3)));
  ASSERT_EQ(io::MkdirAll(S("/tree/a/b")), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFile(S("/tree/a/b/f" + std::to_string(i)), "x"));
  WaitSynced();
  int with_data = Chunks();
  // 22 = 2 blocks for the 5 MiB file + 20 one-block small files.
  EXPECT_EQ(with_data, 22);
  // rmr removes a tree for good, not into the trash.
  RunOut r = sb_.Run({"rmr", "S:\\tree"});
  ASSERT_EQ(r.status, 0) << r.err;
  io::FileStat st;
  EXPECT_EQ(io::Stat(S("/tree"), &st), -ENOENT);
  // rmr deletes for good, so nothing from the tree appears in the trash.
  EXPECT_TRUE(Names(S("/.trash")).empty());
  // Deleting keeps the data in the trash until the trash is emptied.
  ASSERT_EQ(io::Unlink(S("/big.bin")), 0);
  std::string batch = Batch();
  ASSERT_FALSE(batch.empty());
  r = sb_.Run({"rmr", "S:\\.trash\\" + batch});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Names(S("/.trash")).empty());
  EXPECT_EQ(io::Stat(S("/.trash/" + batch), &st), -ENOENT);
  // rmr of a missing path must fail.
  r = sb_.Run({"rmr", "S:\\no-such-thing"});
  EXPECT_NE(r.status, 0);
  Umount();

  // An object no block references, as a crashed upload could leave.
  std::string leaked = sb_.storage + "/buckets/" + sb_.bucket + "/" + sb_.volume + "/chunks/0/0/999";
  ASSERT_EQ(io::MkdirAll(sb_.storage + "/buckets/" + sb_.bucket + "/" + sb_.volume + "/chunks/0/0"), 0);
  ASSERT_TRUE(WriteFile(leaked, "junk"));
  // Compaction followed by deletion must leave no chunk: the tree went with rmr, big.bin with its
  // trash batch, and the leaked object is unreferenced.
  r = sb_.Run({"gc", "--compact", sb_.meta_url});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb_.Run({"gc", "--delete", sb_.meta_url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Chunks(), 0);
}

TEST_F(MountTest, InfoPrintsThePathsOfAnInode) {
  Mount();
  ASSERT_EQ(io::MkdirAll(S("/a/b")), 0);
  ASSERT_TRUE(WriteFile(S("/a/b/c.txt"), "c"));
  io::FileStat dir, file;
  ASSERT_EQ(io::Stat(S("/a/b"), &dir), 0);
  ASSERT_EQ(io::Stat(S("/a/b/c.txt"), &file), 0);
  // info is run from a folder inside the mount, and the inode is looked up in the volume mounted
  // there.
  RunOut r = sb_.Run({"info", "-i", std::to_string(dir.ino)}, S(""));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("path: /a/b\n"), std::string::npos) << r.out;
  ASSERT_EQ(io::Link(S("/a/b/c.txt"), S("/d.txt")), 0);
  r = sb_.Run({"info", "-i", std::to_string(file.ino)}, S("/a"));
  ASSERT_EQ(r.status, 0) << r.err;
  // After the hard link both paths are listed, /d.txt first.
  EXPECT_NE(r.out.find("paths:\n/d.txt\n/a/b/c.txt\n"), std::string::npos) << r.out;
  r = sb_.Run({"info", "-i", "987654"}, S(""));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // The sandbox folder lies outside any mount, so the inode lookup must fail.
  r = sb_.Run({"info", "-i", "5"}, sb_.dir());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("not inside a mounted volume"), std::string::npos) << r.err;
  Umount();
}

TEST_F(MountTest, DumpAndLoadGiveTheSameTreeElsewhere) {
  Mount();
  ASSERT_EQ(io::MkdirAll(S("/photos/2024")), 0);
  std::string img = RandomBytes(4 * 1024 * 1024 + 99, 4);
  ASSERT_TRUE(WriteFile(S("/photos/2024/img.jpg"), img));
  ASSERT_TRUE(WriteFile(S("/notes.txt"), "n"));
  ASSERT_EQ(io::Chmod(S("/notes.txt"), 0640), 0);
  ASSERT_EQ(io::Symlink("photos", S("/p")), 0);
  WaitSynced();
  io::FileStat img_st, notes_st;
  ASSERT_EQ(io::Stat(S("/photos/2024/img.jpg"), &img_st), 0);
  ASSERT_EQ(io::Stat(S("/notes.txt"), &notes_st), 0);
  Umount();

  std::string plain = sb_.dir() + "/dump-plain.json.gz";
  std::string keep = sb_.dir() + "/dump-keep.json.gz";
  // The plain dump leaves the grant out; --keep-secret-key keeps it.
  ASSERT_EQ(sb_.Run({"dump", sb_.meta_url, plain}).status, 0);
  ASSERT_EQ(sb_.Run({"dump", sb_.meta_url, keep, "--keep-secret-key"}).status, 0);

  // "Another machine": new metadata file, empty cache folder.
  std::string other = "sqlite3://" + sb_.dir() + "/meta2/jfs.db";
  RunOut r = sb_.Run({"load", other, plain});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb_.Run({"status", other});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(sb_.grant), std::string::npos);
  // The loaded volume has no grant, so the background mount fails, and its reason travels back
  // through the readiness pipe.
  r = sb_.Run({"mount", other, "T:", "-d"});
  EXPECT_NE(r.status, 0) << "a volume without a grant cannot mount";
  EXPECT_NE(r.err.find("no access grant"), std::string::npos) << r.err;
  r = sb_.Run({"config", "--storage", "storj", "--bucket", sb_.bucket, "--access-key", sb_.grant, other});
  ASSERT_EQ(r.status, 0) << r.err;
  // A separate cache folder ensures that nothing can be read from the first mount's cache.
  r = sb_.Mount("T:", {"--cache-dir=" + sb_.dir() + "/cache2"}, other);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string t = sb_.Host("T:");
  std::string got;
  ASSERT_TRUE(ReadFile(t + "/photos/2024/img.jpg", &got));
  EXPECT_TRUE(got == img);
  io::FileStat st;
  ASSERT_EQ(io::Stat(t + "/notes.txt", &st), 0);
  EXPECT_EQ(st.mode & 07777, 0640u);
  EXPECT_EQ(st.mtime_ns, notes_st.mtime_ns);
  ASSERT_EQ(io::Stat(t + "/photos/2024/img.jpg", &st), 0);
  EXPECT_EQ(st.size, img.size());
  // The load keeps inode numbers as well as content, mode and mtime.
  EXPECT_EQ(st.ino, img_st.ino);
  std::string target;
  ASSERT_EQ(io::Readlink(t + "/p", &target), 0);
  EXPECT_EQ(target, "photos");
  EXPECT_EQ(sb_.Umount("T:").status, 0);

  // The dump with the key restores the grant too; load refuses a used file.
  std::string third = "sqlite3://" + sb_.dir() + "/meta3/jfs.db";
  ASSERT_EQ(sb_.Run({"load", third, keep}).status, 0);
  // Loading into a metadata file that already holds a volume is refused.
  r = sb_.Run({"load", third, keep});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("already holds volume vol"), std::string::npos) << r.err;
}

TEST_F(MountTest, CapacityIsReportedAndEnforced) {
  RunOut r = sb_.Run({"config", "--capacity", "1", sb_.meta_url});
  ASSERT_EQ(r.status, 0) << r.err;
  Mount();
  io::FsSpace sp;
  ASSERT_EQ(io::StatFs(S(""), &sp), 0);
  // A capacity of 1 is in GiB, so total is 1 << 30 bytes.
  EXPECT_EQ(sp.total, 1ull << 30);
  ASSERT_GT(sp.avail, 0u);
  uint64_t avail = sp.avail;
  // Sparse files count with their length, which makes filling up cheap.
  int fd = io::Open(S("/fill"), io::OpenMode::kCreateExcl, 0644);
  ASSERT_GE(fd, 0);
  // Writing 3 bytes that end exactly at avail uses up all space at once, because a sparse file
  // counts with its length.
  ASSERT_EQ(io::Pwrite(fd, "end", 3, avail - 3), 3);
  ASSERT_EQ(io::StatFs(S(""), &sp), 0);
  EXPECT_EQ(sp.avail, 0u);
  // Growing by one byte, by write or by truncate, and creating a folder all fail with -ENOSPC.
  EXPECT_EQ(io::Pwrite(fd, "x", 1, avail), -ENOSPC);
  EXPECT_EQ(io::Ftruncate(fd, avail + 4096), -ENOSPC);
  io::Close(fd);
  EXPECT_EQ(io::Mkdir(S("/more"), 0755), -ENOSPC);
  // The trash still holds the data; emptying it frees the space.
  ASSERT_EQ(io::Unlink(S("/fill")), 0);
  ASSERT_EQ(io::StatFs(S(""), &sp), 0);
  // Unlinking moves the file into the trash, so avail stays at 0 until the batch is removed.
  EXPECT_EQ(sp.avail, 0u);
  r = sb_.Run({"rmr", "S:\\.trash\\" + Batch()});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(io::StatFs(S(""), &sp), 0);
  EXPECT_EQ(sp.avail, avail);
  Umount();
}

TEST_F(MountTest, FailuresSayWhatIsWrong) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"mount", sb_.meta_url, "T:", "--bogus", "-d"}, "unknown mount option --bogus"},
      {{"mount", sb_.meta_url, "T:", "--cache-size=huge", "-d"}, "invalid value \"huge\" for --cache-size"},
      {{"mount", "mysql://host/db", "T:", "-d"}, "unsupported metadata URL"},
      {{"mount", "sqlite3://relative.db", "T:", "-d"}, "absolute path"},
      {{"mount", "sqlite3://" + sb_.dir() + "/none.db", "T:", "-d"}, "does not exist"},
      {{"status", "sqlite3://" + sb_.dir() + "/none.db"}, "does not exist"},
      {{"format", "--storage", "storj", "--bucket", sb_.bucket, "--access-key", sb_.grant, sb_.meta_url,
        "other"},
       "cannot update volume name"},
      {{"format", "--storage", "storj", "--bucket", sb_.bucket, "--access-key", "garbage",
        "sqlite3://" + sb_.dir() + "/new.db", "v2"},
       "parse access grant"},
      {{"nonsense"}, "unknown command"},
  };
  // Each case must fail, name the problem on stderr, and leave no T: folder behind.
  for (const auto& c : cases) {
    RunOut r = sb_.Run(c.args);
    EXPECT_NE(r.status, 0) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << "want \"" << c.want << "\" in: " << r.err;
    EXPECT_FALSE(platform::PathExists("T:")) << c.want;
  }
  // One volume, one mount.
  Mount();
  // The second mount fails on the volume lock, which comes before the mount point is prepared, so
  // no T: folder is created.
  RunOut r = sb_.Mount("T:");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("already mounted"), std::string::npos) << r.err;
  EXPECT_FALSE(platform::PathExists("T:"));
  Umount();
}

TEST_F(MountTest, StatusShowsTheVolumeButNotTheGrant) {
  RunOut r = sb_.Run({"status", sb_.meta_url});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing starts at the first '{', skipping any text printed before the JSON.
  auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  EXPECT_EQ(j["Setting"]["Name"], "vol");
  EXPECT_EQ(j["Setting"]["Bucket"], sb_.bucket);
  EXPECT_EQ(r.out.find(sb_.grant), std::string::npos) << "the grant must never be printed";
  io::FileStat st;
  ASSERT_EQ(io::Stat(sb_.dir() + "/meta/jfs.db", &st), 0);
  // At least 8192 bytes shows that the metadata file is a real, initialized database.
  EXPECT_GE(st.size, 8192u);
  // Formatting again under the same name updates the settings.
  r = sb_.Run({"format", "--storage", "storj", "--bucket", sb_.bucket, "--access-key", sb_.grant,
               sb_.meta_url, "vol", "--capacity", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = sb_.Run({"status", sb_.meta_url});
  j = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
  // Capacity 3 is stored in bytes: 3 << 30.
  EXPECT_EQ(j["Setting"]["Capacity"], 3ull << 30);
}

TEST_F(MountTest, StatsLinesAndUnmountWhileBusy) {
  Mount();
  RunOut r = sb_.Run({"stats", "S:", "--interval", "0.2", "--count", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  int lines = 0;
  size_t pos = 0;
  // Blank lines, lines starting with '-' and header lines are skipped; each of the two sample
  // lines must have exactly four '|' separators and a percentage.
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '-' || line.find("usage") != std::string::npos) continue;
    ++lines;
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 4) << line;
    EXPECT_NE(line.find("% "), std::string::npos) << line;
  }
  EXPECT_EQ(lines, 2) << r.out;

  // An open file keeps a plain unmount busy; the forced unmount then succeeds, and the process
  // must exit and take the folder with it.
  int fd = io::Open(S("/open.txt"), io::OpenMode::kCreateExcl, 0644);
  ASSERT_GE(fd, 0);
  r = sb_.Umount("S:");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;
  int pid = sb_.MountPid("S:");
  r = sb_.Umount("S:", true);
  EXPECT_EQ(r.status, 0) << r.err;
  io::Close(fd);
  EXPECT_TRUE(Eventually([&] { return !io::ProcessAlive(pid); }, 90));
  EXPECT_FALSE(platform::PathExists("S:"));
}

TEST_F(MountTest, ConcurrentWritersAndReadersOfOneFile) {
  Mount();
  constexpr size_t kChunk = 256 * 1024;
  constexpr int kWriters = 4;
  constexpr int kChunksEach = 8;  // 8 MiB in all, two blocks
  std::string path = S("/shared.bin");
  ASSERT_TRUE(WriteFile(path, ""));
  // Each chunk's content depends only on its writer and index, so the reader and the final check
  // can rebuild it.
  auto pattern = [](int w, int c) { return RandomBytes(kChunk, static_cast<uint32_t>(100 + w * 31 + c)); };
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    int fd = io::Open(path, io::OpenMode::kRead);
    std::string buf(kChunk, '\0');
    while (!done) {
      for (int w = 0; w < kWriters; ++w) {
        for (int c = 0; c < kChunksEach; ++c) {
          // Each writer owns its own 2 MiB range: w = 1, c = 2 gives (8 + 2) × 256 KiB = 2.5 MiB.
          uint64_t off = (static_cast<uint64_t>(w) * kChunksEach + c) * kChunk;
          int64_t n = io::Pread(fd, buf.data(), kChunk, off);
          // Short reads happen before the file has grown past this offset and are skipped.
          if (n != static_cast<int64_t>(kChunk)) continue;
          // A read racing a write may see any part of it (the kernel copies
          // into and out of its page cache without locking one against the
          // other); what it must never see is a byte that is neither zero
          // (not written yet) nor the byte written there.
          const std::string want = pattern(w, c);
          for (size_t i = 0; i < kChunk; ++i) {
            if (buf[i] != want[i] && buf[i] != '\0') {
              // A torn chunk is counted once per pass, at its first wrong byte.
              torn++;
              break;
            }
          }
        }
      }
    }
    io::Close(fd);
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      int fd = io::Open(path, io::OpenMode::kReadWrite);
      for (int c = 0; c < kChunksEach; ++c) {
        std::string p = pattern(w, c);
        (void)io::Pwrite(fd, p.data(), p.size(), (static_cast<uint64_t>(w) * kChunksEach + c) * kChunk);
      }
      io::Close(fd);
    });
  }
  // The writers are joined before done is set, so the reader runs for the whole time they write.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  std::string got;
  ASSERT_TRUE(ReadFile(path, &got));
  ASSERT_EQ(got.size(), kChunk * kWriters * kChunksEach);
  for (int w = 0; w < kWriters; ++w) {
    for (int c = 0; c < kChunksEach; ++c) {
      uint64_t off = (static_cast<uint64_t>(w) * kChunksEach + c) * kChunk;
      EXPECT_TRUE(got.compare(off, kChunk, pattern(w, c)) == 0) << "writer " << w << " chunk " << c;
    }
  }
  Umount();
}

}  // namespace
}  // namespace varnok::fs
