/*
 * Tests the platform layer on Linux against real files, processes and the session bus. A TempDir
 * fixture gives each test a private folder, writes shell scripts into it and offers polling
 * helpers, while StatField and the process checks read /proc to confirm session, parent and zombie
 * state. The process tests cover output capture, environment, working folder, large stdin,
 * cancellation and deadlines that kill a whole process group, descriptor inheritance, signal
 * deaths, start failures and detached spawns. The secret tests skip without a session bus and use
 * a random target name that TearDown deletes.
 */
#include "core/platform/platform.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/watchdog_testing.h"

namespace varnok::platform {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Field i of a /proc/<pid>/stat line, counted after the command name (0 is
// the state, 1 the parent, 3 the session); -2 gives the pid itself.
std::string StatField(const fs::path& stat_file, int i) {
  // The command name sits in parentheses and may itself contain spaces, so fields are counted from
  // the last ')'.
  const std::string stat = ReadAll(stat_file);
  if (i == -2) return stat.substr(0, stat.find(' '));
  // The +2 skips ") ", so the stream starts at the state letter; the fields after it are state,
  // parent, group, session.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads i+1 words and keeps the last: i of 3 stops on the session id.
  for (int k = 0; k <= i; ++k) in >> field;
  return field;
}

// Masking drops the file-type and special bits, leaving only the permission bits to compare.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "platform_test.XXXXXX").string();
    // mkdtemp fills in the Xs in place and creates the folder with mode 0700.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an executable shell script.
  std::string Script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    // Replaces all bits with rwx for the owner, making the script runnable.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Waits (up to a generous limit) for a file to appear; true when it did.
  static bool WaitForFile(const fs::path& p) {
    // At most 1000 waits of 20 ms, about 20 seconds.
    for (int i = 0; i < 1000 && !fs::exists(p); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fs::exists(p);
  }

  static bool ProcessAlive(const std::string& pid) { return !pid.empty() && fs::exists("/proc/" + pid); }

  // /proc/<pid> of a zombie still exists; the state letter tells them apart.
  static bool ProcessRunning(const std::string& pid) {
    std::string stat = ReadAll("/proc/" + pid + "/stat");
    size_t close = stat.rfind(')');
    // The state letter follows ") "; 'Z' marks a zombie.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }

  fs::path dir_;
};

// ---- Paths ----

TEST(HostPathTest, MapsDriveLettersIntoTheDrivesFolder) {
  // Set before any call, since DrivesDir reads it each time.
  setenv("VARNOKMOUNT_DRIVES", "/drives", 1);
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"S:", "/drives/S"},
      {"S:\\", "/drives/S"},
      {"s:/a\\b", "/drives/S/a/b"},
      {"S:\\.trash\\x", "/drives/S/.trash/x"},
      {"S:\\\\a\\\\", "/drives/S/a"},
      {"/tmp/x", "/tmp/x"},
      {"relative", "relative"},
      {"7:\\x", "7:\\x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPath(c.in), c.want) << c.in;
  EXPECT_EQ(DrivesDir(), "/drives");
  unsetenv("VARNOKMOUNT_DRIVES");
}

// ---- Files ----

TEST_F(TempDir, MakeDirsCreatesOwnerOnlyParents) {
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep.string()).ok());
  EXPECT_EQ(Mode(dir_ / "a"), fs::perms::owner_all);
  EXPECT_EQ(Mode(deep), fs::perms::owner_all);
  EXPECT_TRUE(MakeDirs(deep.string()).ok());  // existing is fine
  std::ofstream(dir_ / "file") << "x";
  // An existing file in place of the folder must fail, not count as present.
  EXPECT_FALSE(MakeDirs((dir_ / "file").string()).ok());
  EXPECT_FALSE(MakeDirs((dir_ / "file" / "sub").string()).ok());
}

TEST_F(TempDir, AppendFileAppendsWithOwnerOnlyMode) {
  const fs::path p = dir_ / "log";
  ASSERT_TRUE(AppendFile(p.string(), "one\n").ok());
  ASSERT_TRUE(AppendFile(p.string(), "two\n").ok());
  EXPECT_EQ(ReadAll(p), "one\ntwo\n");
  EXPECT_EQ(Mode(p), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(AppendFile((dir_ / "missing" / "log").string(), "x").ok());
}

// ---- Processes ----

TEST_F(TempDir, RunCapturesOutputsSeparately) {
  const std::string exe = Script("tool", "echo \"out:$1\"; echo \"err:$2\" >&2; exit 3");
  Result<RunResult> r = platform::Run(Context::Background(), {exe, "a b", "c"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "out:a b\n");
  EXPECT_EQ(r->err, "err:c\n");
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_EQ(r->signal, 0);
}

TEST_F(TempDir, RunPassesEnvCwdAndStdin) {
  // The last command writes nothing to stderr, so r->err is not checked; env must both add ADDED
  // and replace HOME.
  const std::string exe = Script("tool", "pwd; echo \"$ADDED-$HOME\"; cat; cat >&2 </dev/null");
  RunOptions opts;
  opts.cwd = dir_.string();
  opts.env = {{"ADDED", "yes"}, {"HOME", "/replaced"}};
  // More than a pipe's buffer, so writing and reading must interleave.
  opts.stdin_data = std::string(300000, 'z');
  Result<RunResult> r = platform::Run(Context::Background(), {exe}, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // canonical because the temporary folder may be reached through a symlink while pwd prints the
  // resolved path.
  EXPECT_EQ(r->out, fs::canonical(dir_).string() + "\nyes-/replaced\n" + std::string(300000, 'z'));
  EXPECT_EQ(r->exit_status, 0);
}

TEST_F(TempDir, RunWithoutStdinDataReadsEmptyInput) {
  const std::string exe = Script("tool", "cat; echo done");
  Result<RunResult> r = platform::Run(Context::Background(), {exe});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "done\n");
}

TEST_F(TempDir, RunSurvivesAChildThatIgnoresItsInput) {
  const std::string exe = Script("tool", "exit 0");
  RunOptions opts;
  // The child exits without reading 1 MiB of input, so feeding it hits a closed pipe; Run must
  // still return the child's status.
  opts.stdin_data = std::string(1 << 20, 'z');
  Result<RunResult> r = platform::Run(Context::Background(), {exe}, opts);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_status, 0);
}

TEST_F(TempDir, RunEndedContextKillsTheWholeGroup) {
  // The script starts a grandchild that records its pid, then both sleep.
  // The context ends only once the grandchild exists.
  const fs::path pidfile = dir_ / "child.pid";
  // The pid is written to a .tmp name and renamed, so the canceller never sees a half-written
  // file.
  const std::string exe = Script("tool", "sleep 300 & echo $! > " + pidfile.string() + ".tmp; mv " +
                                             pidfile.string() + ".tmp " + pidfile.string() + "; wait");
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    WaitForFile(pidfile);
    ctx.Cancel();
  });
  Result<RunResult> r = platform::Run(ctx, {exe});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
  std::string pid = ReadAll(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // The grandchild is killed too (it may linger briefly as a zombie of init).
  bool gone = false;
  // Up to 500 checks 10 ms apart; a missing /proc entry or a zombie state both count as killed.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !ProcessAlive(pid) || !ProcessRunning(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << pid << " survived";
}

TEST_F(TempDir, RunDeadlineKills) {
  const std::string exe = Script("tool", "sleep 300");
  // Far shorter than the script's sleep, so only the deadline can end the run.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  Result<RunResult> r = platform::Run(ctx, {exe});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
}

TEST_F(TempDir, ChildrenDoNotInheritTheCallersDescriptors) {
  // fopen without "e" leaves the descriptor inheritable, like a socket a
  // library opened without close-on-exec.
  const fs::path marker = dir_ / "inheritable-marker";
  // Held open while both children start, so an inherited descriptor would show as a link to this
  // file's name.
  std::FILE* f = std::fopen(marker.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // ls -l shows each descriptor's target path; the listing goes to a .tmp name first so
  // WaitForFile never sees it half written.
  const std::string exe = Script("tool", "ls -l /proc/$$/fd/ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"");
  Result<RunResult> r = platform::Run(Context::Background(), {exe, (dir_ / "run.txt").string()});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(SpawnDetached({exe, (dir_ / "spawn.txt").string()}).ok());
  ASSERT_TRUE(WaitForFile(dir_ / "spawn.txt"));
  // Closed only after the detached child has written its listing.
  std::fclose(f);
  EXPECT_EQ(ReadAll(dir_ / "run.txt").find("inheritable-marker"), std::string::npos)
      << ReadAll(dir_ / "run.txt");
  EXPECT_EQ(ReadAll(dir_ / "spawn.txt").find("inheritable-marker"), std::string::npos);
}

TEST_F(TempDir, RunReportsSignalDeath) {
  // The shell kills itself, so the run ends by signal and exit_status is -1.
  const std::string exe = Script("tool", "kill -TERM $$");
  Result<RunResult> r = platform::Run(Context::Background(), {exe});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_status, -1);
  EXPECT_EQ(SignalName(r->signal), "terminated");
}

TEST_F(TempDir, RunStartFailures) {
  Result<RunResult> r = platform::Run(Context::Background(), {"varnok-no-such-program"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exec: \"varnok-no-such-program\": executable file not found in $PATH");

  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "data";
  // The file lacks execute permission, so the start fails.
  r = platform::Run(Context::Background(), {plain.string()});
  ASSERT_FALSE(r.ok());

  Context done = Context::Background().WithCancel();
  done.Cancel();
  // Already cancelled before the start, so even "true" never runs.
  r = platform::Run(done, {"true"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST_F(TempDir, RunFindsProgramsOnPath) {
  Result<RunResult> r = platform::Run(Context::Background(), {"sh", "-c", "echo hi"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->out, "hi\n");
}

TEST_F(TempDir, RunReturnsWhenADaemonKeepsThePipesOpen) {
  // The child exits at once but leaves a process holding stdout; the run
  // still ends with the child's status.
  const fs::path pidfile = dir_ / "daemon.pid";
  // The background sleep inherits stdout, so the pipe stays open after the script exits.
  const std::string exe =
      Script("tool", "sleep 300 & echo $! > " + pidfile.string() + "; echo parent; exit 4");
  // The two-minute deadline bounds the test should Run wait for the pipe to close instead of the
  // child's exit.
  Result<RunResult> r = platform::Run(Context::Background().WithTimeout(std::chrono::minutes(2)), {exe});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_status, 4);
  EXPECT_EQ(r->out, "parent\n");
  std::string pid = ReadAll(pidfile);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  (void)platform::Run(Context::Background(), {"kill", "-KILL", pid});
}

TEST_F(TempDir, SpawnDetachedOutlivesTheCallAndLeavesNoZombie) {
  const fs::path out = dir_ / "out";
  const std::string exe =
      Script("tool", "echo \"$$ $(ps -o sid= -p $$) $ADDED $(pwd)\" > " + out.string() + "; exec sleep 300");
  RunOptions opts;
  opts.env = {{"ADDED", "env-ok"}};
  opts.cwd = dir_.string();
  ASSERT_TRUE(SpawnDetached({exe}, opts).ok());
  ASSERT_TRUE(WaitForFile(out));
  std::string line;
  // The shell creates the file before echo fills it, so this polls until a full line is there.
  for (int i = 0; i < 500 && line.find('\n') == std::string::npos; ++i) {
    line = ReadAll(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream in(line);
  std::string pid, sid, env, cwd;
  in >> pid >> sid >> env >> cwd;
  EXPECT_NE(sid, StatField("/proc/self/stat", 3)) << "still in the caller's session";
  EXPECT_EQ(env, "env-ok");
  EXPECT_EQ(cwd, fs::canonical(dir_).string());
  EXPECT_TRUE(ProcessRunning(pid));
  // Not our child: it was handed to init, so it can never become our zombie.
  EXPECT_NE(StatField("/proc/" + pid + "/stat", 1), StatField("/proc/self/stat", -2))
      << "still a child of the caller";
  (void)platform::Run(Context::Background(), {"kill", "-KILL", pid});
}

TEST_F(TempDir, SpawnDetachedReportsAFailedStart) {
  EXPECT_FALSE(SpawnDetached({"varnok-no-such-program"}).ok());
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "data";
  // Executable but neither a binary nor a script, so exec itself fails.
  fs::permissions(plain, fs::perms::owner_all);
  Error err = SpawnDetached({plain.string()});
  EXPECT_FALSE(err.ok());
  // rfind from position 0 equals 0 only when the message starts with "fork/exec ".
  EXPECT_EQ(err.message().rfind("fork/exec ", 0), 0u) << err.message();
}

TEST_F(TempDir, LookPath) {
  const std::string exe = Script("mytool", "true");
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  // The missing first folder must be skipped; PATH is restored before any assertion can return
  // early.
  setenv("PATH", ("/nonexistent:" + dir_.string()).c_str(), 1);
  Result<std::string> p = LookPath("mytool");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, exe);
  EXPECT_EQ(LookPath("varnok-no-such").error().message(),
            "exec: \"varnok-no-such\": executable file not found in $PATH");
}

// ---- Secret Service ----

using ::varnok::testing::Watchdog;

TEST(SecretsUnavailable, ReportsTheServiceError) {
  // A bus address nobody listens on: the call fails with the bus's text
  // instead of hanging or pretending success.
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old ? old : "";
  // A socket path that cannot exist, so connecting to the bus fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/varnok-bus", 1);
  Watchdog watchdog(std::chrono::seconds(60));
  Error err = SecretWrite("VARNOKMount/platform_test/none", "x");
  // The variable is restored, or unset when it was absent, before any check.
  if (old) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(err.message().empty());
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus: run under .ci/with-keyring.sh";
    }
    // A random suffix keeps concurrent runs from touching each other's entries.
    target_ = "VARNOKMount/platform_test/" + std::to_string(std::random_device()());
  }
  void TearDown() override {
    // target_ stays empty when SetUp skipped, so nothing is deleted then.
    if (!target_.empty()) (void)SecretDelete(target_);
  }
  std::string target_;
  Watchdog watchdog_{std::chrono::seconds(60)};
};

TEST_F(Secrets, WriteReadReplaceDelete) {
  EXPECT_EQ(SecretRead(target_).error().message(), kSecretNotFound);
  EXPECT_TRUE(SecretDelete(target_).ok());  // missing is no error

  ASSERT_TRUE(SecretWrite(target_, "first").ok());
  EXPECT_EQ(*SecretRead(target_), "first");
  // An embedded NUL and a 0xff byte check that secrets are kept as bytes, not C strings.
  const std::string binary("a\0b\xff", 4);
  // Writing the same target in the session scope replaces the user-scope entry; the plain
  // SecretWrite below then replaces it back.
  ASSERT_TRUE(SecretWriteScoped(target_, binary, SecretScope::kLogonSession).ok());
  EXPECT_EQ(*SecretRead(target_), binary);
  ASSERT_TRUE(SecretWrite(target_, "back").ok());
  EXPECT_EQ(*SecretRead(target_), "back");

  ASSERT_TRUE(SecretDelete(target_).ok());
  EXPECT_EQ(SecretRead(target_).error().message(), kSecretNotFound);
}

}  // namespace
}  // namespace varnok::platform
