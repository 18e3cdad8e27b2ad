/*
 * Tests the mountpoint functions. Pure cases cover normalizing and ranking. Fixture cases point
 * the drive folder at a fresh temporary directory, so a letter counts as present only after
 * Present creates its subfolder. The Wait tests cover immediate success, an already cancelled
 * context, a letter that appears from another thread, and a timeout.
 */
#include "core/mountpoint/mountpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace varnok::mountpoint {
namespace {

namespace fs = std::filesystem;

// A private drives folder: a letter "is present" while <drives>/<L> exists.
class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so tmpl itself becomes the path of the created
    // directory.
    std::string tmpl = (fs::temp_directory_path() / "mountpoint_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The last argument 1 overwrites any existing value, so the code under test sees only this
    // test's folder.
    setenv("VARNOKMOUNT_DRIVES", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Unsetting the variable keeps later tests from inheriting a folder that is about to be
    // removed.
    unsetenv("VARNOKMOUNT_DRIVES");
    fs::remove_all(dir_);
  }
  void Present(char letter) { fs::create_directories(fs::path(dir_) / std::string(1, letter)); }

  std::string dir_;
};

TEST(NormalizeTest, Letter) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {" e ", "E:"}, {"e:\\folder", "E:"}, {"7", "S:"},  {"7:", "7:"},     {"", "S:"},         {"   ", "S:"},
      {"z:", "Z:"},  {"Q", "Q:"},          {"ab", "S:"}, {"d:/x/y", "D:"}, {"\tf:\\\n", "F:"},
  };
  // The cases cover trimming, tabs and newlines, lower case, a path after the colon, and inputs
  // that fall back to S:, such as "ab", whose second character is not a colon. "7:" passes because
  // the first character is not checked.
  for (const auto& c : cases) EXPECT_EQ(NormalizeLetter(c.in), c.want) << "input '" << c.in << "'";
}

TEST(NormalizeTest, MountPoint) {
  EXPECT_EQ(NormalizeMountPoint(""), "S:");
  EXPECT_EQ(NormalizeMountPoint(" \t "), "S:");
  EXPECT_EQ(NormalizeMountPoint(" t "), "T:");
  EXPECT_EQ(DefaultPath(), "S:");
}

TEST(NormalizeTest, DriveRoot) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"s:", "s:\\"},   {"S:\\", "S:\\"},         {"   ", ""},
      {" X: ", "X:\\"}, {"S:\\a\\b", "S:\\a\\b"}, {"/tmp", "/tmp"},
  };
  // Normalize never changes case and adds a backslash only to a bare two-character "X:".
  for (const auto& c : cases) EXPECT_EQ(Normalize(c.in), c.want) << "input '" << c.in << "'";
}

TEST_F(Drives, IsMountedFollowsTheDriveFolder) {
  EXPECT_FALSE(IsMounted("S:"));
  Present('S');
  EXPECT_TRUE(IsMounted("S:"));
  // The test expects lower case with a root backslash to find the same drive as "S:".
  EXPECT_TRUE(IsMounted("s:\\"));
  EXPECT_FALSE(IsMounted(""));
  EXPECT_FALSE(IsMounted("T:"));
}

TEST_F(Drives, ListLettersRecommendsFirstFreeFromD) {
  Present('C');
  Present('D');
  Present('E');
  std::vector<LetterInfo> letters = ListLetters();
  ASSERT_EQ(letters.size(), 26u);
  EXPECT_EQ(letters.front().letter, "A:");
  EXPECT_EQ(letters.back().letter, "Z:");
  int recommended = 0;
  for (const LetterInfo& l : letters) {
    recommended += l.recommended;
    // Only the three letters created are in use; A, B and every letter from F are free.
    EXPECT_EQ(l.in_use, l.letter == "C:" || l.letter == "D:" || l.letter == "E:") << l.letter;
  }
  EXPECT_EQ(recommended, 1);
  // C, D and E are taken, so F is the first free letter from D, at index 5.
  EXPECT_TRUE(letters['F' - 'A'].recommended);
}

TEST_F(Drives, ListLettersFallsBackToSWhenDToZAreTaken) {
  for (char c = 'D'; c <= 'Z'; ++c) Present(c);
  std::vector<LetterInfo> letters = ListLetters();
  int recommended = 0;
  for (const LetterInfo& l : letters) recommended += l.recommended;
  EXPECT_EQ(recommended, 1);
  EXPECT_TRUE(letters['S' - 'A'].recommended);
  EXPECT_TRUE(letters['S' - 'A'].in_use);
  EXPECT_FALSE(letters['A' - 'A'].recommended);  // A-C are never offered
}

TEST_F(Drives, WaitReturnsAtOnceWhenPresent) {
  Present('S');
  EXPECT_TRUE(Wait(Context::Background(), "S:", std::chrono::hours(1)));
}

TEST_F(Drives, WaitGivesUpWhenTheContextEnds) {
  Context ctx = Context::Background().WithCancel();
  // The context is cancelled before the call, so after one failed check Wait's first sleep fails
  // and it returns false.
  ctx.Cancel();
  // An hour's limit would hang the test if the ended context were ignored.
  EXPECT_FALSE(Wait(ctx, "S:", std::chrono::hours(1)));
}

TEST_F(Drives, WaitSeesALetterThatAppears) {
  std::thread later([this] {
    // T normally appears during Wait's first 500 ms sleep, so a later check finds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Present('T');
  });
  EXPECT_TRUE(Wait(Context::Background(), "T:", std::chrono::hours(1)));
  later.join();
}

TEST_F(Drives, WaitTimesOut) {
  // S was never created, so the first check fails, and a 1 ms limit then runs out.
  EXPECT_FALSE(Wait(Context::Background(), "S:", std::chrono::milliseconds(1)));
}

TEST_F(Drives, DriveLettersResultOrder) {
  Present('S');
  Json j = DriveLettersResult("T:");
  EXPECT_EQ(j["saved_letter"], "T:");
  EXPECT_EQ(j["default_letter"], "S:");
  EXPECT_EQ(j["uses_drive_letters"], true);
  ASSERT_EQ(j["letters"].size(), 26u);
  std::string order;
  for (const auto& l : j["letters"]) order += l["letter"].get<std::string>()[0];
  // S-Z rank first, then D-R, then A-C. With only S present, D is the first free letter from D and
  // is recommended, and it sits at index 8 after the eight letters S to Z.
  EXPECT_EQ(order, "STUVWXYZDEFGHIJKLMNOPQRABC");
  EXPECT_EQ(EncodeJson(j["letters"][0]), R"({"letter":"S:","in_use":true,"recommended":false})");
  EXPECT_EQ(j["letters"][8]["letter"], "D:");
  EXPECT_EQ(j["letters"][8]["recommended"], true);
}

TEST(LetterRankTest, Ranks) {
  EXPECT_EQ(LetterRank("S:"), 0);
  EXPECT_EQ(LetterRank("z"), 7);
  EXPECT_EQ(LetterRank("D:"), 20);
  EXPECT_EQ(LetterRank("R:"), 34);
  EXPECT_EQ(LetterRank("A:"), 40);
  EXPECT_EQ(LetterRank("C:"), 42);
  // A digit falls outside every letter group, so it ranks 100.
  EXPECT_EQ(LetterRank("7:"), 100);
}

}  // namespace
}  // namespace varnok::mountpoint
