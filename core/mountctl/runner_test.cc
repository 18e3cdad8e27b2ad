/*
 * Drives RunJuiceFS, StartDetached and MountArgs against a shell script written into a fresh
 * temporary directory as the executable. Environment variables set through RunOptions tell the
 * script what to print, how long to sleep and how to exit. The script reports back through files
 * in that directory: its arguments, and its own and its sleeping child's pids. The tests read
 * those files to check argument passing, error texts, trimming, and that an ended context kills
 * the whole process group.
 */
#include "core/mountctl/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace varnok::mountctl {
namespace {

namespace fs = std::filesystem;

// Yields an empty string when the file cannot be opened. Pid and Ended depend on this to detect a
// file or process that is not there yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A stand-in executable whose behaviour each test sets through the
// environment: it records its arguments one per line, then prints, sleeps
// and exits as told.
constexpr const char* kScript = R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > "$FAKE_DIR/args"
[ -n "$FAKE_OUT" ] && printf '%s' "$FAKE_OUT"
[ -n "$FAKE_ERR" ] && printf '%s' "$FAKE_ERR" >&2
if [ -n "$FAKE_SLEEP" ]; then
  sleep "$FAKE_SLEEP" &
  echo $! > "$FAKE_DIR/child.pid"
  echo $$ > "$FAKE_DIR/self.pid"
  wait
fi
exit "${FAKE_EXIT:-0}"
)";

class Runner : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX with a unique name. FAKE_DIR points the script at this directory
  // for its args and pid files.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "runner_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    exe_ = (dir_ / "juicefs-storj").string();
    // The temporary stream is flushed and closed at the end of this statement, before permissions
    // make the file executable.
    std::ofstream(exe_) << kScript;
    fs::permissions(exe_, fs::perms::owner_all);
    opts_.env["FAKE_DIR"] = dir_.string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Strips the newline that echo appends to the pid.
  std::string Pid(const char* file) {
    std::string pid = ReadAll(dir_ / file);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
  }

  // True when the process is gone or only a zombie waiting for its parent.
  static bool Ended(const std::string& pid) {
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain parentheses.
    const std::string stat = ReadAll("/proc/" + pid + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }

  fs::path dir_;
  std::string exe_;
  platform::RunOptions opts_;
};

TEST_F(Runner, PassesArgumentsAndTrimsOutput) {
  // Leading and trailing newlines and spaces must all be trimmed from the output.
  opts_.env["FAKE_OUT"] = "\n  {\"Setting\":{}}  \n\n";
  // Arguments containing spaces must reach the script as single arguments, one per line in the
  // args file.
  RunOutput r = RunJuiceFS(Context::Background(), exe_, {"status", "sqlite3:///m db", "--x=a b"}, opts_);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "{\"Setting\":{}}");
  EXPECT_EQ(ReadAll(dir_ / "args"), "status\nsqlite3:///m db\n--x=a b\n");
}

TEST_F(Runner, FailureTexts) {
  struct {
    const char* name;
    const char* exit_code;
    const char* err;
    std::string want;
  } cases[] = {
      {"with stderr", "3", "  disk full\n", "juicefs format: exit status 3: disk full"},
      {"blank stderr", "2", " \n", "juicefs format: exit status 2"},
      {"no stderr", "1", "", "juicefs format: exit status 1"},
  };
  for (const auto& c : cases) {
    opts_.env["FAKE_EXIT"] = c.exit_code;
    // " \n" trims to empty, so the "blank stderr" case expects the form without stderr.
    opts_.env["FAKE_ERR"] = c.err;
    opts_.env["FAKE_OUT"] = " partial \n";
    RunOutput r = RunJuiceFS(Context::Background(), exe_, {"format", "--storage", "storj"}, opts_);
    EXPECT_EQ(r.err.message(), c.want) << c.name;
    EXPECT_EQ(r.output, "partial") << c.name << ": output is kept on failure";
  }
}

TEST_F(Runner, SuccessKeepsStderrApart) {
  opts_.env["FAKE_OUT"] = "out";
  opts_.env["FAKE_ERR"] = "warning: slow disk";
  RunOutput r = RunJuiceFS(Context::Background(), exe_, {"config"}, opts_);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.output, "out");
  EXPECT_EQ(r.err_text, "warning: slow disk");
}

// The script sleeps 300 s against a 300 ms deadline. The error is the context's text with the step
// prefix, and no stderr follows because the script wrote none.
TEST_F(Runner, DeadlineFailsTheRun) {
  opts_.env["FAKE_SLEEP"] = "300";
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  RunOutput r = RunJuiceFS(ctx, exe_, {"stats", "S:", "--interval", "0.2"}, opts_);
  EXPECT_EQ(r.err.message(), "juicefs stats: context deadline exceeded");
}

TEST_F(Runner, EndedContextKillsTheRunAndItsChildren) {
  opts_.env["FAKE_SLEEP"] = "300";
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    // End the run once the executable and its child both exist.
    for (int i = 0; i < 3000 && Pid("self.pid").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.Cancel();
  });
  RunOutput r = RunJuiceFS(ctx, exe_, {"stats", "S:"}, opts_);
  canceller.join();
  EXPECT_EQ(r.err.message(), "juicefs stats: context canceled");
  const std::string self = Pid("self.pid");
  const std::string child = Pid("child.pid");
  ASSERT_FALSE(self.empty());
  ASSERT_FALSE(child.empty());
  bool ended = false;
  // Allows up to 500 × 10 ms = 5 s for both processes to end. The sleeping child has to go too,
  // which shows the whole process group was killed.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = Ended(self) && Ended(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ended) << "processes " << self << " and " << child << " survived";
}

TEST_F(Runner, StartFailure) {
  RunOutput r = RunJuiceFS(Context::Background(), (dir_ / "missing").string(), {"mount"}, opts_);
  // Only the step prefix is checked, because the rest of the message is the platform's start
  // error.
  EXPECT_EQ(r.err.message().rfind("juicefs mount: ", 0), 0u) << r.err.message();
}

TEST_F(Runner, StartDetachedDoesNotWait) {
  // The detached process sees no added variables, so it reads FAKE_DIR from
  // the process environment.
  setenv("FAKE_DIR", dir_.c_str(), 1);
  // Both variables are set only around the spawn and unset again, so later tests do not inherit
  // them.
  setenv("FAKE_SLEEP", "300", 1);
  Error err = StartDetached(exe_, {"mount", "sqlite3:///m", "S:"});
  unsetenv("FAKE_SLEEP");
  unsetenv("FAKE_DIR");
  ASSERT_TRUE(err.ok()) << err.message();
  // self.pid is written last, so once it is there both are.
  for (int i = 0; i < 1000 && Pid("self.pid").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string self = Pid("self.pid");
  const std::string child = Pid("child.pid");
  ASSERT_FALSE(self.empty());
  ASSERT_FALSE(child.empty());
  // The script is still sleeping after StartDetached returned, which shows the call did not wait
  // for it.
  EXPECT_FALSE(Ended(self));
  EXPECT_EQ(ReadAll(dir_ / "args"), "mount\nsqlite3:///m\nS:\n");
  (void)platform::Run(Context::Background(), {"kill", "-KILL", self, child});

  // A missing executable must be reported as an error from the spawn itself.
  EXPECT_FALSE(StartDetached((dir_ / "missing").string(), {"mount"}).ok());
}

TEST(MountArgsTest, Layout) {
  // The map sorts by key, so buffer-size comes first, and the empty writeback value becomes a bare
  // flag.
  const MountOpts opts = {{"writeback", ""}, {"cache-size", "8G"}, {"buffer-size", "512M"}};
  EXPECT_EQ(MountArgs("sqlite3:///m", "S:", opts, false),
            (std::vector<std::string>{"mount", "sqlite3:///m", "S:", "--buffer-size=512M", "--cache-size=8G",
                                      "--writeback"}));
  // With no options and background set, "-d" follows the mount point directly.
  EXPECT_EQ(MountArgs("sqlite3:///m", "T:", {}, true),
            (std::vector<std::string>{"mount", "sqlite3:///m", "T:", "-d"}));
}

}  // namespace
}  // namespace varnok::mountctl
