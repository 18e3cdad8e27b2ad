// The same POSIX calls on the mounted drive and on a plain folder of the
// local disk must give the same results and the same errno.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/platform.h"
#include "fs/posix_io.h"
#include "fs/testutil.h"

namespace varnok::fs {
namespace {

using testing::ReadFile;
using testing::Sandbox;
using testing::WriteFile;

// What a call did, as text: "ok", "ok <value>" or the errno's name.
std::string R(int64_t rc) {
  // Any non-negative result, a descriptor included, counts as plain "ok", so descriptor numbers
  // never differ between the two sides. Failures arrive as negated errno values.
  if (rc >= 0) return "ok";
  switch (-rc) {
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case EINVAL:
      return "EINVAL";
    case EPERM:
      return "EPERM";
    case EACCES:
      return "EACCES";
    case ENAMETOOLONG:
      return "ENAMETOOLONG";
    case EXDEV:
      return "EXDEV";
    default:
      return "errno " + std::to_string(-rc);
  }
}

// Returns a file's text in quotes, or "unreadable" when ReadFile fails.
std::string Content(const std::string& path) {
  std::string s;
  return ReadFile(path, &s) ? "'" + s + "'" : "unreadable";
}

std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  int rc = io::ListDir(dir, &names);
  if (rc != 0) return R(rc);
  // Sorted because the two file systems may list entries in different orders.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

std::string Kind(const std::string& path) {
  io::FileStat st;
  int rc = io::Lstat(path, &st);
  if (rc != 0) return R(rc);
  // Directories report size and link count as 0, so only their mode is compared.
  return fmt::format("mode {:o} size {} nlink {}", st.mode, st.is_dir ? 0 : st.size,
                     st.is_dir ? 0 : st.nlink);
}

using Scenario = std::function<std::vector<std::string>(const std::string& root)>;

struct Case {
  const char* name;
  Scenario run;
};

// Each scenario takes its folder and returns one text per step. It runs once on the local folder
// and once on the drive, and the two lists must match step by step.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"create_exclusive_and_names",
       [](const std::string& d) {
         std::vector<std::string> t;
         // Probes exclusive create. The first call creates f and the second hits the existing
         // name. The calls after that try a missing file, paths through a regular file, and names
         // of 256 and 255 bytes.
         int fd = io::Open(d + "/f", io::OpenMode::kCreateExcl, 0644);
         t.push_back(R(fd));
         if (fd >= 0) io::Close(fd);
         t.push_back(R(io::Open(d + "/f", io::OpenMode::kCreateExcl, 0644)));
         t.push_back(R(io::Open(d + "/missing", io::OpenMode::kRead)));
         t.push_back(R(io::Open(d + "/f/x", io::OpenMode::kCreateExcl, 0644)));
         t.push_back(R(io::Mkdir(d + "/f/x", 0755)));
         t.push_back(R(io::Open(d + "/" + std::string(256, 'n'), io::OpenMode::kCreateExcl, 0644)));
         t.push_back(R(io::Open(d + "/" + std::string(255, 'n'), io::OpenMode::kCreateExcl, 0644)));
         t.push_back(R(io::Mkdir(d + "/dir", 0755)));
         t.push_back(R(io::Open(d + "/dir", io::OpenMode::kReadWrite)));
         t.push_back(Kind(d + "/f"));
         return t;
       }},
      {"write_read_across_blocks",
       [](const std::string& d) {
         std::vector<std::string> t;
         int fd = io::Open(d + "/f", io::OpenMode::kCreateExcl, 0644);
         std::string a(100, 'a'), b = "across-the-block-boundary";
         t.push_back(R(io::Pwrite(fd, a.data(), a.size(), 0)));
         // The 25-byte string starts at 4 MiB - 10, so it straddles the 4 MiB offset. The 64-byte
         // read starts 2 bytes earlier and returns 27 bytes, 2 zero bytes plus the string, ending
         // at the end of the file.
         t.push_back(R(io::Pwrite(fd, b.data(), b.size(), (4 << 20) - 10)));
         char buf[64] = {0};
         int64_t n = io::Pread(fd, buf, sizeof buf, (4 << 20) - 12);
         t.push_back(fmt::format("read {} '{}'", n, std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)));
         n = io::Pread(fd, buf, 8, 200);
         // Bytes 200 to 207 lie between the two writes and were never written, so they must read
         // back as zeros.
         t.push_back(fmt::format("hole {} {}", n, std::string(buf, 8) == std::string(8, '\0')));
         io::Close(fd);
         t.push_back(Kind(d + "/f"));
         // Two appends must land one after the other.
         int ap = io::Open(d + "/log", io::OpenMode::kWriteAppend, 0644);
         io::WriteAll(ap, "one\n", 4);
         io::WriteAll(ap, "two\n", 4);
         io::Close(ap);
         t.push_back(Content(d + "/log"));
         return t;
       }},
      {"remove_errors",
       [](const std::string& d) {
         std::vector<std::string> t;
         io::Mkdir(d + "/full", 0755);
         WriteFile(d + "/full/x", "x");
         WriteFile(d + "/file", "y");
         // Each call hits one misuse: a missing name, unlink on a folder, rmdir on a file, rmdir
         // on a non-empty folder, and mkdir on an existing name. The last two calls then empty
         // full and remove it.
         t.push_back(R(io::Unlink(d + "/missing")));
         t.push_back(R(io::Unlink(d + "/full")));
         t.push_back(R(io::Rmdir(d + "/file")));
         t.push_back(R(io::Rmdir(d + "/full")));
         t.push_back(R(io::Mkdir(d + "/full", 0755)));
         t.push_back(R(io::Unlink(d + "/full/x")));
         t.push_back(R(io::Rmdir(d + "/full")));
         t.push_back(Listing(d));
         return t;
       }},
      {"rename_rules",
       [](const std::string& d) {
         std::vector<std::string> t;
         io::MkdirAll(d + "/a/sub");
         io::Mkdir(d + "/empty", 0755);
         WriteFile(d + "/f", "F");
         WriteFile(d + "/g", "G");
         // Renames a file onto a folder and a folder onto a file, then a folder into its own
         // subfolder.
         t.push_back(R(io::Rename(d + "/f", d + "/a")));
         t.push_back(R(io::Rename(d + "/a", d + "/f")));
         t.push_back(R(io::Rename(d + "/a", d + "/a/sub/x")));
         // Rename2 gets the same flag values on both sides. The contents of f and g are recorded
         // afterwards to show what each call did.
         t.push_back(R(io::Rename2(d + "/f", d + "/g", 1)));
         t.push_back(R(io::Rename2(d + "/f", d + "/g", 2)));
         t.push_back(Content(d + "/f") + Content(d + "/g"));
         t.push_back(R(io::Rename2(d + "/f", d + "/none", 2)));
         t.push_back(R(io::Rename(d + "/f", d + "/g")));
         t.push_back(Content(d + "/g") + R(io::Open(d + "/f", io::OpenMode::kRead)));
         // Renames a name onto itself, an empty folder onto a non-empty one, and a folder onto an
         // empty one.
         t.push_back(R(io::Rename(d + "/g", d + "/g")));
         t.push_back(R(io::Rename(d + "/empty", d + "/a")));
         t.push_back(R(io::Rename(d + "/a", d + "/empty")));
         t.push_back(R(io::Rename(d + "/missing", d + "/z")));
         // Once a has replaced empty, empty/sub exists. g moves into it, so the next call finds no
         // g.
         t.push_back(R(io::Rename(d + "/g", d + "/empty/sub/g")));
         t.push_back(R(io::Rename(d + "/g", d + "/empty/sub/g2")));
         t.push_back(Listing(d) + "| " + Listing(d + "/empty/sub"));
         return t;
       }},
      {"links",
       [](const std::string& d) {
         std::vector<std::string> t;
         io::Mkdir(d + "/dir", 0755);
         WriteFile(d + "/f", "data");
         // Probes hard links: a folder as the source, a new link, and the same link again. It then
         // records the link count of f and checks that f2 keeps the data once f is gone.
         t.push_back(R(io::Link(d + "/dir", d + "/dir2")));
         t.push_back(R(io::Link(d + "/f", d + "/f2")));
         t.push_back(R(io::Link(d + "/f", d + "/f2")));
         t.push_back(Kind(d + "/f"));
         t.push_back(R(io::Unlink(d + "/f")));
         t.push_back(Kind(d + "/f2") + " " + Content(d + "/f2"));
         // The symlink target is relative, so reading through s resolves against d. readlink on a
         // regular file and a symlink over an existing name probe failures.
         t.push_back(R(io::Symlink("f2", d + "/s")));
         std::string target;
         t.push_back(R(io::Readlink(d + "/s", &target)) + " " + target);
         t.push_back(R(io::Readlink(d + "/f2", &target)));
         t.push_back(Content(d + "/s"));
         t.push_back(R(io::Symlink("x", d + "/s")));
         return t;
       }},
      {"truncate_and_sparse",
       [](const std::string& d) {
         std::vector<std::string> t;
         WriteFile(d + "/f", "0123456789");
         // Shrinks the file to 4 bytes, then grows it to 8. The grown tail must read as 4 zero
         // bytes.
         t.push_back(R(io::Truncate(d + "/f", 4)));
         t.push_back(Content(d + "/f"));
         t.push_back(R(io::Truncate(d + "/f", 8)));
         std::string c;
         ReadFile(d + "/f", &c);
         t.push_back(fmt::format("{} {}", c.size(), c == std::string("0123") + std::string(4, '\0')));
         io::Mkdir(d + "/dir", 0755);
         t.push_back(R(io::Truncate(d + "/dir", 0)));
         int fd = io::Open(d + "/sparse", io::OpenMode::kCreateExcl, 0644);
         // A write at 5 GiB makes a sparse file. After cutting it to 3 GiB + 5, a 4-byte read at 3
         // GiB + 3 must return just the 2 bytes before the end.
         t.push_back(R(io::Pwrite(fd, "z", 1, (5ull << 30))));
         t.push_back(R(io::Ftruncate(fd, (3ull << 30) + 5)));
         char buf[4];
         t.push_back(fmt::format("{}", io::Pread(fd, buf, 4, (3ull << 30) + 3)));
         io::Close(fd);
         t.push_back(Kind(d + "/sparse"));
         return t;
       }},
      {"modes_and_times",
       [](const std::string& d) {
         std::vector<std::string> t;
         WriteFile(d + "/f", "x");
         t.push_back(R(io::Chmod(d + "/f", 0640)));
         t.push_back(Kind(d + "/f"));
         // Times with non-zero last digits check that nanoseconds survive the round trip through
         // Stat.
         t.push_back(R(io::Utimens(d + "/f", 1600000000000000001LL, 1500000000000000002LL)));
         io::FileStat st;
         io::Stat(d + "/f", &st);
         t.push_back(fmt::format("{} {}", st.atime_ns, st.mtime_ns));
         io::Mkdir(d + "/dir", 0700);
         t.push_back(Kind(d + "/dir"));
         t.push_back(R(io::Chmod(d + "/missing", 0600)));
         return t;
       }},
  };
  return cases;
}

class ParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox must hold a grant, format a volume and mount it as S:. raw is a plain folder
    // beside it that serves as the reference.
    ASSERT_FALSE(sb_.grant.empty());
    ASSERT_EQ(sb_.Format().status, 0);
    auto r = sb_.Mount("S:");
    ASSERT_EQ(r.status, 0) << r.err;
    raw_ = sb_.dir() + "/raw";
    ASSERT_EQ(io::MkdirAll(raw_), 0);
  }
  void TearDown() override { (void)sb_.Umount("S:"); }
  Sandbox sb_;
  std::string raw_;
};

TEST_F(ParityTest, SameResultsAsALocalFolder) {
  for (const auto& c : Cases()) {
    // Each case gets its own folder on each side, so scenarios never see one another's files.
    std::string on_drive = sb_.Host("S:") + "/" + c.name;
    std::string on_disk = raw_ + "/" + c.name;
    ASSERT_EQ(io::Mkdir(on_drive, 0755), 0);
    ASSERT_EQ(io::Mkdir(on_disk, 0755), 0);
    // The local folder runs first, and its results are the expected ones. Any mismatch is reported
    // with the step's index.
    std::vector<std::string> want = c.run(on_disk);
    std::vector<std::string> got = c.run(on_drive);
    ASSERT_EQ(want.size(), got.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.name << " step " << i;
  }
}

}  // namespace
}  // namespace varnok::fs
