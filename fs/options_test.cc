/*
 * Checks the mount option parsers against tables of inputs and expected results. It covers
 * accepted and rejected size and duration texts, a full set of options parsed into MountOptions,
 * the error texts for typical mistakes, and that the help text lists options.
 */
#include "fs/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnok::fs {
namespace {

// "1.5G" shows that fractions are allowed: 1.5 × 2^30 = 3 × 2^29. "1024" without a unit counts as
// MiB, and "0" is a valid size.
TEST(ParseSizeTest, Forms) {
  struct {
    std::string in;
    uint64_t want;
  } cases[] = {
      {"512M", 512ull << 20},   {"8G", 8ull << 30},   {"1024", 1024ull << 20}, {"4K", 4096},
      {"1T", 1ull << 40},       {"16m", 16ull << 20}, {"2GiB", 2ull << 30},    {"0", 0},
      {" 300M ", 300ull << 20}, {"1.5G", 3ull << 29},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // "12Q" has an unknown unit. "-1G" starts with a sign that is never read as part of the number.
  // "1..2M" has a number that from_chars cannot consume whole.
  for (const char* bad : {"", "M", "12Q", "-1G", "1..2M"}) EXPECT_FALSE(ParseSize(bad).ok()) << bad;
}

TEST(ParseDurationTest, Forms) {
  struct {
    std::string in;
    double want;
  } cases[] = {{"1h", 3600}, {"30m", 1800},  {"2h", 7200}, {"1h30m", 5400},
               {"10s", 10},  {"500ms", 0.5}, {"2.5", 2.5}};
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_DOUBLE_EQ(*r, c.want) << c.in;
  }
  // "5 5" fails because a space cannot start a segment, and "1x" has an unknown unit.
  for (const char* bad : {"", "h", "1x", "5 5"}) EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
}

// The options the engine and the tuning controller pass must all be taken.
TEST(ParseMountOptionsTest, EveryProductOption) {
  // --prefetch=0 is the lowest accepted prefetch value. Flags are given bare, so each one reads as
  // true, and -d sets background.
  std::vector<std::string> args = {"--as-local-volume",
                                   "--attr-cache=1h",
                                   "--buffer-size=512M",
                                   "--cache-dir=/tmp/c",
                                   "--cache-size=8G",
                                   "--dir-entry-cache=1h",
                                   "--entry-cache=1h",
                                   "--fast-statfs",
                                   "--hide-internal",
                                   "--max-readahead=16M",
                                   "--max-stage-write=1000",
                                   "--max-uploads=79",
                                   "--open-cache=30m",
                                   "--prefetch=0",
                                   "--writeback",
                                   "-d"};
  auto r = ParseMountOptions(args);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->as_local_volume && r->fast_statfs && r->hide_internal && r->writeback && r->background);
  EXPECT_EQ(r->buffer_size, 512ull << 20);
  EXPECT_EQ(r->cache_size, 8ull << 30);
  EXPECT_EQ(r->max_readahead, 16ull << 20);
  EXPECT_EQ(r->max_uploads, 79);
  EXPECT_EQ(r->prefetch, 0);
  EXPECT_DOUBLE_EQ(r->attr_cache, 3600);
  EXPECT_DOUBLE_EQ(r->open_cache, 1800);
  EXPECT_EQ(r->cache_dir, "/tmp/c");
}

// Each case checks only that the message contains the fragment. "--attr-cache" fails because no
// argument follows to supply its value, and 0 is below the minimum of --max-uploads.
TEST(ParseMountOptionsTest, ClearFailures) {
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--bogus=1"}, "unknown mount option --bogus"},
      {{"--buffer-size=lots"}, "invalid value \"lots\" for --buffer-size"},
      {{"--max-uploads=0"}, "invalid value \"0\" for --max-uploads"},
      {{"--attr-cache"}, "mount option --attr-cache needs a value"},
      {{"stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto r = ParseMountOptions(c.args);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(MountHelpTest, ListsHideInternal) {
  EXPECT_NE(MountHelp().find("hide-internal"), std::string::npos);
  EXPECT_NE(MountHelp().find("--writeback"), std::string::npos);
}

}  // namespace
}  // namespace varnok::fs
