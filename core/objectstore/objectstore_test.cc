/*
 * Exercises the local object store end to end through the public API, each store test in a fresh
 * store folder with one grant issued for "bucket-a". The fixture points VARNOKMOUNT_STORAGE at
 * that folder before IssueGrant and OpenProject, so every later call resolves to it. The tests
 * then check grant parsing and lookup, bucket confinement, key rules, atomic uploads, listing,
 * deletion, concurrent writers and cancellation, sometimes inspecting the folder's layout
 * ("buckets", "tmp") directly.
 */
#include "core/objectstore/objectstore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

namespace varnok::objectstore {
namespace {
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent test processes and different tests from sharing
    // one store folder.
    root_ = fs::temp_directory_path() / ("varnok-store-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers of an earlier run, so IssueGrant starts from an empty store.
    fs::remove_all(root_);
    ::setenv("VARNOKMOUNT_STORAGE", ("file://" + root_.string()).c_str(), 1);
    auto grant = IssueGrant("bucket-a");
    ASSERT_TRUE(grant.ok()) << grant.error().message();
    grant_ = *grant;
    auto access = ParseAccess(grant_);
    ASSERT_TRUE(access.ok());
    auto project = OpenProject(Context::Background(), *access);
    ASSERT_TRUE(project.ok()) << project.error().message();
    project_ = std::move(project).value();
  }
  void TearDown() override {
    // The project is dropped before its folder is removed.
    project_.reset();
    fs::remove_all(root_);
    ::unsetenv("VARNOKMOUNT_STORAGE");
  }

  fs::path root_;
  std::string grant_;
  std::unique_ptr<Project> project_;
  Context ctx_ = Context::Background();
};

TEST(ParseAccessTest, AcceptsOnlyTheGrantForm) {
  struct {
    const char* name;
    std::string grant;
    bool ok;
  } cases[] = {
      {"valid", "vg1" + std::string(64, 'a'), true},
      {"empty", "", false},
      {"short", "vg1abc", false},
      {"upper-case hex", "vg1" + std::string(64, 'A'), false},
      {"wrong prefix", "xx1" + std::string(64, 'a'), false},
      {"path characters", "vg1" + std::string(62, 'a') + "/.", false},
  };
  for (const auto& c : cases) {
    auto r = ParseAccess(c.grant);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "malformed access grant") << c.name;
    }
  }
}

TEST_F(StoreTest, UnknownGrantDoesNotOpen) {
  // Well formed, so ParseAccess accepts it, but never issued, so only the store lookup can reject
  // it.
  auto access = ParseAccess("vg1" + std::string(64, '0'));
  ASSERT_TRUE(access.ok());
  auto p = OpenProject(ctx_, *access);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "access grant is not known to this storage");
}

TEST_F(StoreTest, GrantOpensOnlyItsOwnBuckets) {
  auto other = IssueGrant("bucket-b");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(project_->EnsureBucket(ctx_, "bucket-a").ok());
  Error e = project_->Put(ctx_, "bucket-b", "k", "x");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("does not cover bucket \"bucket-b\""), std::string::npos) << e.message();
  // A bucket name with ".." must not reach a sibling folder, even one whose bucket really exists.
  EXPECT_FALSE(project_->EnsureBucket(ctx_, "../bucket-b").ok());
  EXPECT_FALSE(fs::exists(root_ / "buckets" / "bucket-b" / "k"));
}

TEST_F(StoreTest, PutGetRangeAndReplace) {
  ASSERT_TRUE(project_->Put(ctx_, "bucket-a", "vol/chunks/1", "hello world").ok());
  auto got = project_->Get(ctx_, "bucket-a", "vol/chunks/1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "hello world");
  // Offset 6 skips "hello "; asking for 100 bytes past it yields only the 5 remaining, not an
  // error.
  auto part = project_->GetRange(ctx_, "bucket-a", "vol/chunks/1", 6, 100);
  ASSERT_TRUE(part.ok());
  EXPECT_EQ(*part, "world");
  ASSERT_TRUE(project_->Put(ctx_, "bucket-a", "vol/chunks/1", "new").ok());
  EXPECT_EQ(*project_->Get(ctx_, "bucket-a", "vol/chunks/1"), "new");
  auto missing = project_->Get(ctx_, "bucket-a", "vol/chunks/2");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), kObjectNotFound);
}

TEST_F(StoreTest, KeysCannotLeaveTheBucket) {
  // Covers parent steps, a leading slash, an empty segment, an empty key, a "." segment and a
  // trailing slash; each breaks one key rule.
  for (const char* key : {"../escape", "a/../../b", "/abs", "a//b", "", "a/./b", "trailing/"}) {
    EXPECT_FALSE(project_->Put(ctx_, "bucket-a", key, "x").ok()) << key;
  }
  EXPECT_FALSE(fs::exists(root_ / "buckets" / "escape"));
}

TEST_F(StoreTest, UncommittedUploadIsInvisibleAndLeavesNothing) {
  auto up = project_->BeginUpload(ctx_, "bucket-a", "meta/dump-1.json.gz");
  ASSERT_TRUE(up.ok());
  ASSERT_TRUE((*up)->Write("partial").ok());
  // Listing while the upload is open proves uncommitted bytes are not visible as an object.
  auto listed = project_->List(ctx_, "bucket-a", "meta/");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  up->reset();  // dropped without commit
  // Uncommitted bytes live under the store's "tmp" folder, so an empty "tmp" shows destruction
  // removed them.
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  EXPECT_FALSE(project_->Get(ctx_, "bucket-a", "meta/dump-1.json.gz").ok());
}

TEST_F(StoreTest, ListsOneLevelWithPrefixes) {
  for (const char* key : {"meta/dump-1.json.gz", "meta/notes.txt", "meta/deep/dump-2.json.gz", "other/x"}) {
    ASSERT_TRUE(project_->Put(ctx_, "bucket-a", key, "data").ok()) << key;
  }
  auto listed = project_->List(ctx_, "bucket-a", "meta/");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> keys;
  for (const auto& o : *listed) keys.push_back(o.key + (o.is_prefix ? " (prefix)" : ""));
  // "meta/deep/dump-2.json.gz" shows up only as the prefix "meta/deep/", sorted by key with the
  // objects.
  EXPECT_EQ(keys, (std::vector<std::string>{"meta/deep/ (prefix)", "meta/dump-1.json.gz", "meta/notes.txt"}));

  auto all = project_->List(ctx_, "bucket-a", "", true);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 4u);
  // A prefix without a trailing slash filters by name: "meta/d" matches the prefix "meta/deep/"
  // and "meta/dump-1.json.gz", not "meta/notes.txt".
  auto filtered = project_->List(ctx_, "bucket-a", "meta/d");
  ASSERT_TRUE(filtered.ok());
  ASSERT_EQ(filtered->size(), 2u);
}

TEST_F(StoreTest, DeleteRemovesEmptiedFolders) {
  ASSERT_TRUE(project_->Put(ctx_, "bucket-a", "vol/chunks/a/1", "x").ok());
  ASSERT_TRUE(project_->Delete(ctx_, "bucket-a", "vol/chunks/a/1").ok());
  EXPECT_TRUE(project_->Delete(ctx_, "bucket-a", "vol/chunks/a/1").ok());  // missing is fine
  // The emptied "vol/chunks/a/" folders must not survive as prefixes, so the top level lists
  // nothing.
  auto listed = project_->List(ctx_, "bucket-a", "");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(StoreTest, ConcurrentWritersOfOneKeyNeverTearIt) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each writer fills 256 KiB with its own letter, so any mix of letters or short length in a
      // read means a torn object.
      std::string data(256 * 1024, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(project_->Put(ctx_, "bucket-a", "k", data).ok());
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto got = project_->Get(ctx_, "bucket-a", "k");
    // Reads may start before any writer has committed.
    if (!got.ok()) continue;  // not written yet
    ASSERT_EQ(got->size(), 256u * 1024);
    // The whole object must repeat its first byte.
    EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
  }
  for (auto& th : threads) th.join();
}

TEST_F(StoreTest, EndedContextStopsWork) {
  Context ctx = ctx_.WithCancel();
  ctx.Cancel();
  Error e = project_->Put(ctx, "bucket-a", "k", "x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message(), "context canceled");
}

}  // namespace
}  // namespace varnok::objectstore
