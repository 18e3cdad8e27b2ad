/*
 * Tests the metadata store against a fresh SQLite volume per test: parsing of meta URLs, trash
 * batch and entry naming, and the store's file operations. The MetaTest fixture creates a
 * temporary directory, opens and formats a store in SetUp, and deletes both in TearDown, so no
 * state carries between tests. Its helpers Make, Remove, List and Batch wrap store calls and
 * report failures through gtest instead of return codes. The tests check results through the
 * public calls (GetAttr, ReadDir, LoadBlocks, PendingDeletes, LoadUsage, Paths), so they depend
 * only on what those calls report.
 */
#include "fs/meta.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include "core/platform/platform.h"
#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

// Only absolute paths are accepted: an extra slash is kept as the path's root, a query string is
// dropped, and a relative path, another scheme or an empty path give an error.
TEST(MetaURLTest, Forms) {
  struct {
    std::string url;
    std::string want;  // "" means an error
  } cases[] = {
      {"sqlite3:///home/u/meta/jfs.db", "/home/u/meta/jfs.db"},
      {"sqlite3:////x/jfs.db", "/x/jfs.db"},
      {"sqlite://"
       "/a/b.db",
       "/a/b.db"},
      {"sqlite3:///a/b.db?_journal=WAL", "/a/b.db"},
      {"sqlite3://relative/b.db", ""},
      {"mysql://host/db", ""},
      {"sqlite3://", ""},
      {"/plain/path.db", ""},
  };
  for (const auto& c : cases) {
    auto r = SqlitePathFromMetaURL(c.url);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(TrashNamesTest, BatchAndEntryNames) {
  // 2024-05-01T13:59:59Z
  int64_t t = 1714571999LL * 1000000000LL;
  EXPECT_EQ(TrashBatchName(t), "2024-05-01-13");
  // A batch name parses back to the start of its hour, 3599 seconds before t.
  EXPECT_EQ(ParseTrashBatchName("2024-05-01-13"), 1714568400LL * 1000000000LL);
  // Each bad name breaks the format differently: month 13, a day February lacks, hour 24, no hour
  // field, and a non-digit.
  for (const char* bad : {"2024-13-01-00", "2024-02-30-00", "2024-05-01-24", "2024-05-01", "x024-05-01-13"}) {
    EXPECT_EQ(ParseTrashBatchName(bad), -1) << bad;
  }
  EXPECT_EQ(TrashEntryName(1, 8844, "report.docx"), "1-8844-report.docx");
  // Long names are cut to 255 bytes without splitting a UTF-8 character.
  std::string longname;
  // Each é is two bytes, so 400 bytes of name must be cut to fit the limit.
  for (int i = 0; i < 200; ++i) longname += "\xC3\xA9";  // é
  std::string e = TrashEntryName(123, 456, longname);
  EXPECT_LE(e.size(), 255u);
  EXPECT_EQ(e.compare(0, 8, "123-456-"), 0);
  // After the 8-byte prefix an odd count of bytes would mean half of a two-byte character was
  // kept.
  EXPECT_EQ((e.size() - 8) % 2, 0u);
}

// Each test gets its own directory and formatted volume, so inode numbers and usage start from the
// same point every time.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = io::MakeTempDir(platform::TempDir() + "/varnokfs-meta.");
    ASSERT_FALSE(dir_.empty());
    auto m = MetaStore::Open(dir_ + "/jfs.db", true);
    ASSERT_TRUE(m.ok()) << m.error().message();
    meta_ = std::move(m).value();
    VolumeFormat f;
    f.name = "vol";
    f.uuid = "u-1";
    f.bucket = "b";
    // A non-empty access key is set so the dump test can check that it is left out of the dump.
    f.access_key = "vg1secret";
    ASSERT_TRUE(meta_->Init(f).ok());
  }
  void TearDown() override {
    meta_.reset();
    (void)io::RemoveAll(dir_);
  }

  Attr Make(uint64_t parent, const std::string& name, uint32_t mode, const std::string& target = "") {
    Attr a;
    // Every object is created as uid 1000, gid 1000 with rdev 0; a non-zero return fails the test
    // and names the entry.
    EXPECT_EQ(meta_->Create(Caller{1000, 1000, 1}, parent, name, mode, 0, target, &a), 0) << name;
    return a;
  }
  int Remove(uint64_t parent, const std::string& name, bool dir, RemoveResult* r,
             std::function<bool(uint64_t)> open = nullptr) {
    return meta_->Remove(parent, name, dir, true, open, r);
  }
  // ReadDir's entries are keyed by name, which drops their order and lets tests look up an inode
  // by name.
  std::map<std::string, uint64_t> List(uint64_t dir) {
    std::vector<DirEntry> es;
    EXPECT_EQ(meta_->ReadDir(dir, false, &es), 0);
    std::map<std::string, uint64_t> out;
    for (auto& e : es) out[e.name] = e.ino;
    return out;
  }
  // Tests expect every trashed entry to land in one hourly batch, so exactly one batch directory
  // must exist; 0 is returned when none does so later calls fail instead of crashing.
  uint64_t Batch() {
    auto batches = List(kTrashIno);
    EXPECT_EQ(batches.size(), 1u);
    return batches.empty() ? 0 : batches.begin()->second;
  }

  std::string dir_;
  std::unique_ptr<MetaStore> meta_;
};

TEST_F(MetaTest, DeleteMovesIntoHourlyBatchWithParentAndInode) {
  Attr docs = Make(kRootIno, "docs", kIfDir | 0755);
  Attr a = Make(docs.ino, "a-b.txt", kIfReg | 0644);
  RemoveResult r;
  ASSERT_EQ(Remove(docs.ino, "a-b.txt", false, &r), 0);
  EXPECT_TRUE(r.moved_to_trash);
  ASSERT_EQ(Remove(kRootIno, "docs", true, &r), 0);
  auto entries = List(Batch());
  // Trash entry names join the old parent's inode, the inode and the name with dashes, so a child
  // of the root begins with 1-.
  std::string file_entry = std::to_string(docs.ino) + "-" + std::to_string(a.ino) + "-a-b.txt";
  std::string dir_entry = "1-" + std::to_string(docs.ino) + "-docs";
  ASSERT_EQ(entries.count(file_entry), 1u);
  ASSERT_EQ(entries.count(dir_entry), 1u);
  EXPECT_EQ(entries[file_entry], a.ino);
  EXPECT_TRUE(List(kRootIno).empty());
  // One of the trashed file or its batch must count as in the trash.
  EXPECT_TRUE(meta_->InTrash(a.ino) || meta_->InTrash(Batch()));
  // The trash is read-only for new names.
  Attr x;
  EXPECT_EQ(meta_->Create(Caller{}, Batch(), "new", kIfReg | 0644, 0, "", &x), -EPERM);
  // Removing inside the trash is for good and queues the blocks.
  int64_t delta = 0;
  // Block 0 with id 7 and 100 bytes is committed so that purging the file has a block to queue.
  ASSERT_EQ(meta_->CommitBlocks(a.ino, {{0, 7, 100}}, 100, NowNs(), true, false, &delta), 0);
  ASSERT_EQ(Remove(Batch(), file_entry, false, &r), 0);
  EXPECT_TRUE(r.purged);
  std::vector<BlockRef> pending;
  ASSERT_EQ(meta_->PendingDeletes(10, &pending), 0);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 7u);
  Attr gone;
  // After the purge the inode itself is gone, not just its name.
  EXPECT_EQ(meta_->GetAttr(a.ino, &gone), -ENOENT);
}

TEST_F(MetaTest, RenameRules) {
  Attr d1 = Make(kRootIno, "d1", kIfDir | 0755);
  Attr d2 = Make(d1.ino, "d2", kIfDir | 0755);
  Attr f = Make(kRootIno, "f", kIfReg | 0644);
  Attr g = Make(kRootIno, "g", kIfReg | 0644);
  uint64_t moved = 0;
  RemoveResult r;
  // The result is cleared before each call so checks of r only see what the latest rename set.
  auto rename = [&](uint64_t p, const char* n, uint64_t np, const char* nn, uint32_t flags) {
    r = RemoveResult{};
    return meta_->Rename(p, n, np, nn, flags, true, nullptr, &moved, &r);
  };
  EXPECT_EQ(rename(kRootIno, "d1", d2.ino, "x", 0), -EINVAL);  // into its own subtree
  EXPECT_EQ(rename(kRootIno, "f", kRootIno, "d1", 0), -EISDIR);
  EXPECT_EQ(rename(kRootIno, "d1", kRootIno, "f", 0), -ENOTDIR);
  EXPECT_EQ(rename(kRootIno, "f", kRootIno, "g", MetaStore::kRenameNoReplace), -EEXIST);
  EXPECT_EQ(rename(kRootIno, "missing", kRootIno, "g", 0), -ENOENT);
  EXPECT_EQ(rename(kRootIno, "f", kTrashIno, "f", 0), -EPERM);
  // Exchange swaps the two names.
  ASSERT_EQ(rename(kRootIno, "f", d1.ino, "d2", MetaStore::kRenameExchange), 0);
  EXPECT_EQ(List(kRootIno)["f"], d2.ino);
  EXPECT_EQ(List(d1.ino)["d2"], f.ino);
  // Swapping back restores the names for the checks that follow.
  ASSERT_EQ(rename(kRootIno, "f", d1.ino, "d2", MetaStore::kRenameExchange), 0);
  // Replacing a file sends the old one to the trash.
  ASSERT_EQ(rename(kRootIno, "f", kRootIno, "g", 0), 0);
  EXPECT_TRUE(r.moved_to_trash);
  EXPECT_EQ(r.ino, g.ino);
  EXPECT_EQ(List(kRootIno)["g"], f.ino);
  EXPECT_EQ(List(Batch()).count("1-" + std::to_string(g.ino) + "-g"), 1u);
  // A folder moved across parents updates both link counts.
  Attr root_before, d1_before;
  ASSERT_EQ(meta_->GetAttr(kRootIno, &root_before), 0);
  ASSERT_EQ(meta_->GetAttr(d1.ino, &d1_before), 0);
  ASSERT_EQ(rename(d1.ino, "d2", kRootIno, "d2", 0), 0);
  Attr root_after, d1_after;
  ASSERT_EQ(meta_->GetAttr(kRootIno, &root_after), 0);
  ASSERT_EQ(meta_->GetAttr(d1.ino, &d1_after), 0);
  // A directory's link count includes its children's parent links, so moving d2 adds one to the
  // root and takes one from d1.
  EXPECT_EQ(root_after.nlink, root_before.nlink + 1);
  EXPECT_EQ(d1_after.nlink, d1_before.nlink - 1);
}

TEST_F(MetaTest, OpenFileKeptAsOrphanUntilPurged) {
  Attr f = Make(kRootIno, "f", kIfReg | 0644);
  RemoveResult r;
  ASSERT_EQ(Remove(kRootIno, "f", false, &r), 0);  // into the trash
  std::string entry = "1-" + std::to_string(f.ino) + "-f";
  // The callback reports f as open, so the final remove keeps the inode with zero links instead of
  // purging it.
  ASSERT_EQ(Remove(Batch(), entry, false, &r, [&](uint64_t ino) { return ino == f.ino; }), 0);
  EXPECT_TRUE(r.orphaned);
  Attr a;
  ASSERT_EQ(meta_->GetAttr(f.ino, &a), 0);
  EXPECT_EQ(a.nlink, 0u);
  int64_t sd = 0, id = 0;
  // Purging the orphan later removes it; the inode delta of -1 shows one inode was released.
  ASSERT_EQ(meta_->PurgeInode(f.ino, &sd, &id), 0);
  EXPECT_EQ(meta_->GetAttr(f.ino, &a), -ENOENT);
  EXPECT_EQ(id, -1);
}

TEST_F(MetaTest, TruncateReleasesBlocksPastTheEnd) {
  Attr f = Make(kRootIno, "f", kIfReg | 0644);
  int64_t delta = 0;
  uint64_t size = 3 * kBlockSize;
  ASSERT_EQ(meta_->CommitBlocks(f.ino, {{0, 11, kBlockSize}, {1, 12, kBlockSize}, {2, 13, kBlockSize}}, size,
                                NowNs(), true, false, &delta),
            0);
  EXPECT_EQ(delta, static_cast<int64_t>(size));
  Attr a;
  // Cutting to one block plus 1000 bytes keeps blocks 0 and 1, shortens block 1 to 1000 bytes and
  // queues block 2, id 13.
  ASSERT_EQ(meta_->Truncate(f.ino, kBlockSize + 1000, NowNs(), &delta, &a), 0);
  std::map<uint64_t, BlockRef> blocks;
  ASSERT_EQ(meta_->LoadBlocks(f.ino, &blocks), 0);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].len, 1000u);
  std::vector<BlockRef> pending;
  ASSERT_EQ(meta_->PendingDeletes(10, &pending), 0);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 13u);
  // A new version of a block queues the old one.
  ASSERT_EQ(meta_->CommitBlocks(f.ino, {{0, 21, kBlockSize}}, a.size, NowNs(), true, false, &delta), 0);
  ASSERT_EQ(meta_->PendingDeletes(10, &pending), 0);
  EXPECT_EQ(pending.size(), 2u);
  Usage u = meta_->LoadUsage();
  // Used space follows the truncated length rounded up to 4 KiB, on top of the 8192 bytes the test
  // expects besides.
  EXPECT_EQ(u.used_space, 8192 + static_cast<int64_t>(Align4K(kBlockSize + 1000)));
}

TEST_F(MetaTest, PathsOfHardLinksAndTrashEntries) {
  Attr d = Make(kRootIno, "d", kIfDir | 0755);
  Attr f = Make(d.ino, "f", kIfReg | 0644);
  Attr out;
  ASSERT_EQ(meta_->Link(f.ino, kRootIno, "g", &out), 0);
  EXPECT_EQ(out.nlink, 2u);
  std::vector<std::string> paths;
  ASSERT_EQ(meta_->Paths(f.ino, &paths), 0);
  // The test expects the root's link g to be listed before d/f.
  EXPECT_EQ(paths, (std::vector<std::string>{"/g", "/d/f"}));
  RemoveResult r;
  ASSERT_EQ(Remove(kRootIno, "g", false, &r), 0);
  EXPECT_FALSE(r.moved_to_trash);  // another name remains
  ASSERT_EQ(Remove(d.ino, "f", false, &r), 0);
  ASSERT_EQ(meta_->Paths(f.ino, &paths), 0);
  ASSERT_EQ(paths.size(), 1u);
  // Once the last name is removed the only path left is the entry inside the current hour's trash
  // batch.
  EXPECT_EQ(paths[0], "/.trash/" + TrashBatchName(NowNs()) + "/" + std::to_string(d.ino) + "-" +
                          std::to_string(f.ino) + "-f");
  EXPECT_EQ(meta_->Paths(999999, &paths), -ENOENT);
}

// Five directories of 600 files each plus the top directory make 3006 inodes, more than the test
// expects one transaction to remove.
TEST_F(MetaTest, RemoveTreeAcrossSeveralTransactions) {
  Attr top = Make(kRootIno, "top", kIfDir | 0755);
  for (int d = 0; d < 5; ++d) {
    Attr sub = Make(top.ino, "s" + std::to_string(d), kIfDir | 0755);
    for (int i = 0; i < 600; ++i) Make(sub.ino, "f" + std::to_string(i), kIfReg | 0644);
  }
  Usage before = meta_->LoadUsage();
  int64_t sd = 0, id = 0;
  uint64_t count = 0;
  ASSERT_EQ(meta_->RemoveTree(kRootIno, "top", nullptr, &sd, &id, &count), 0);
  EXPECT_EQ(count, 3006u);
  EXPECT_TRUE(List(kRootIno).empty());
  // RemoveTree deletes outright, so no batch appears in the trash.
  EXPECT_TRUE(List(kTrashIno).empty());  // for good, not into the trash
  Usage after = meta_->LoadUsage();
  EXPECT_EQ(after.inodes, before.inodes - 3006);
  EXPECT_EQ(id, -3006);
}

TEST_F(MetaTest, DumpAndLoadKeepEverything) {
  Attr d = Make(kRootIno, "docs", kIfDir | 0750);
  // The byte 0xFF makes the name invalid UTF-8, checking that dump and load keep names as raw
  // bytes.
  Attr f = Make(d.ino, "r\xFFport.bin", kIfReg | 0600);  // not UTF-8
  Make(kRootIno, "link", kIfLnk | 0777, "docs/r\xFFport.bin");
  int64_t delta = 0;
  ASSERT_EQ(meta_->CommitBlocks(f.ino, {{0, 5, 123}, {3, 6, 77}}, 3 * kBlockSize + 77, 1234567890123, true,
                                false, &delta),
            0);
  // The removed file stays in the trash so the dump must also carry trash entries.
  Attr g = Make(kRootIno, "gone", kIfReg | 0644);
  RemoveResult r;
  ASSERT_EQ(Remove(kRootIno, "gone", false, &r), 0);
  std::string dump = dir_ + "/dump.json.gz";
  ASSERT_TRUE(meta_->Dump(dump, false).ok());
  auto m2 = MetaStore::Open(dir_ + "/other.db", true);
  ASSERT_TRUE(m2.ok());
  Error e = (*m2)->Load(dump);
  ASSERT_TRUE(e.ok()) << e.message();
  auto f2 = (*m2)->LoadFormat();
  ASSERT_TRUE(f2.ok());
  EXPECT_EQ(f2->name, "vol");
  EXPECT_EQ(f2->uuid, "u-1");
  EXPECT_EQ(f2->access_key, "");  // left out without --keep-secret-key
  // g is in the trash by now; its attributes must survive the round trip too.
  for (uint64_t ino : {kRootIno, d.ino, f.ino, g.ino}) {
    Attr a1, a2;
    ASSERT_EQ(meta_->GetAttr(ino, &a1), 0);
    ASSERT_EQ((*m2)->GetAttr(ino, &a2), 0);
    EXPECT_EQ(a1.mode, a2.mode);
    EXPECT_EQ(a1.size, a2.size);
    EXPECT_EQ(a1.mtime_ns, a2.mtime_ns);
    EXPECT_EQ(a1.nlink, a2.nlink);
  }
  Attr a;
  ASSERT_EQ((*m2)->Lookup(d.ino, "r\xFFport.bin", &a), 0);
  std::map<uint64_t, BlockRef> b;
  ASSERT_EQ((*m2)->LoadBlocks(f.ino, &b), 0);
  // Block 3 must keep its id and its short length of 77 bytes.
  EXPECT_EQ(b[3].id, 6u);
  EXPECT_EQ(b[3].len, 77u);
  Attr l;
  ASSERT_EQ((*m2)->Lookup(kRootIno, "link", &l), 0);
  std::string target;
  ASSERT_EQ((*m2)->Readlink(l.ino, &target), 0);
  EXPECT_EQ(target, "docs/r\xFFport.bin");
  std::vector<std::string> paths;
  ASSERT_EQ((*m2)->Paths(g.ino, &paths), 0);
  EXPECT_NE(paths[0].find("/.trash/"), std::string::npos);
  EXPECT_EQ((*m2)->LoadUsage().used_space, meta_->LoadUsage().used_space);
  // A damaged dump fails without leaving a half-loaded volume.
  ASSERT_EQ(io::WriteFileAtomic(dir_ + "/bad.gz", "not gzip at all", 0600), 0);
  auto m3 = MetaStore::Open(dir_ + "/third.db", true);
  ASSERT_TRUE(m3.ok());
  EXPECT_FALSE((*m3)->Load(dir_ + "/bad.gz").ok());
  // Empty checks that the failed load left the third store with nothing in it.
  EXPECT_TRUE((*m3)->Empty());
}

}  // namespace
}  // namespace varnok::fs
