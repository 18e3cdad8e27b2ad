/*
 * Tests the grant module: choosing and creating folders from environment variables, writing and
 * reading the grant file, resolving the mount letter, the mount log and its rotation, the mount
 * error file, cleaning user messages, reading a grant from the command line, checking a bucket
 * against the local object store, and storing records in the credential store. Each Sandbox test
 * runs in a fresh temporary folder with its own VARNOKMOUNT_* variables, and everything is removed
 * afterwards. Keychain tests also need a session bus and delete their own entry when they finish.
 */
#include "core/grant/grant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/base/watchdog_testing.h"
#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"

namespace varnok::grant {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode. If the file does not exist, the stream reads nothing and
// the result is an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates the file, so each write fully replaces what an earlier case left. Binary mode keeps
// the bytes exactly as given.
void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// "2026-11-30T12:00:00Z" or "2026-11-30T13:00:00+01:00".
bool IsLogTime(std::string_view t) {
  // True when the n characters starting at from are all ASCII digits. The bounds check returns
  // false on a short string instead of reading past its end.
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
    }
    return true;
  };
  // The fixed date and time part takes indexes 0 to 18. A minimum length of 20 makes sure at least
  // one zone character follows it.
  if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' || !digits(8, 2) ||
      t[10] != 'T' || !digits(11, 2) || t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2)) {
    return false;
  }
  // The zone is either "Z" or six characters in the form ±HH:MM. digits(20, 2) and digits(23, 2)
  // index the whole string, so they check zone[1..2] and zone[4..5].
  const std::string_view zone = t.substr(19);
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(20, 2) && zone[3] == ':' &&
         digits(23, 2);
}

// Masks with perms::mask so only permission bits are compared, and perms::unknown never matches an
// expected mode.
fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

// Every test gets its own folders and a clean set of VARNOKMOUNT_* variables.
class Sandbox : public ::testing::Test {
 protected:
  // The app folder is two levels deep and does not exist yet, so tests can see that AppDataDir
  // creates the parent folders. The host's APPDATA and LOCALAPPDATA are unset so their fallbacks
  // cannot leak into a test.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "grant_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's writable buffer.
    // If it fails, the ASSERT ends the test before root_ is used.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    app_ = root_ / "app" / "nested";  // does not exist yet
    local_ = root_ / "local";
    for (const char* v :
         {"VARNOKMOUNT_VOL", "VARNOKMOUNT_LETTER", "VARNOKMOUNT_BUCKET", "APPDATA", "LOCALAPPDATA"}) {
      unsetenv(v);
    }
    setenv("VARNOKMOUNT_APPDATA", app_.c_str(), 1);
    setenv("VARNOKMOUNT_LOCAL_DATA", local_.c_str(), 1);
    setenv("VARNOKMOUNT_STORAGE", ("file://" + (root_ / "store").string()).c_str(), 1);
  }
  // Unsets every variable, including those that individual tests set, so no test sees another
  // test's environment.
  void TearDown() override {
    for (const char* v :
         {"VARNOKMOUNT_APPDATA", "VARNOKMOUNT_LOCAL_DATA", "VARNOKMOUNT_STORAGE", "VARNOKMOUNT_VOL",
          "VARNOKMOUNT_LETTER", "VARNOKMOUNT_BUCKET", "APPDATA", "LOCALAPPDATA"}) {
      unsetenv(v);
    }
    fs::remove_all(root_);
  }

  fs::path root_, app_, local_;
};

// ---- Folders ----

TEST_F(Sandbox, AppDataDirIsCreatedOwnerOnlyAndHoldsTheGrantFile) {
  ASSERT_FALSE(fs::exists(app_));
  // AppDataDir both returns the folder and creates it with mode 0700.
  EXPECT_EQ(AppDataDir(), app_.string());
  EXPECT_TRUE(fs::is_directory(app_));
  EXPECT_EQ(Mode(app_), fs::perms::owner_all);
  // An empty volume and letter are allowed. SaveLocal puts grant.json inside the app folder with
  // mode 0600.
  ASSERT_TRUE(SaveLocal("b", "g", "", "").ok());
  EXPECT_TRUE(fs::exists(app_ / "grant.json"));
  EXPECT_EQ(Mode(app_ / "grant.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(MountLogPath(), (app_ / "mount.log").string());
  EXPECT_EQ(MountErrorPath(), (app_ / "mount-error.txt").string());
}

TEST_F(Sandbox, FolderFallbacks) {
  // With both VARNOKMOUNT_ folder variables unset, the folders come from APPDATA and LOCALAPPDATA,
  // each with its own fixed subfolder name.
  unsetenv("VARNOKMOUNT_APPDATA");
  unsetenv("VARNOKMOUNT_LOCAL_DATA");
  setenv("APPDATA", (root_ / "roaming").c_str(), 1);
  setenv("LOCALAPPDATA", (root_ / "localapp").c_str(), 1);
  EXPECT_EQ(AppDataDir(), (root_ / "roaming" / "VARNOKMount").string());
  EXPECT_EQ(LocalDataDir(), (root_ / "localapp" / "VARNOK-Mount").string());
  // LocalDataDir also creates the folder it returns.
  EXPECT_TRUE(fs::is_directory(root_ / "localapp" / "VARNOK-Mount"));
  // A variable counts as set only when it is non-empty.
  setenv("VARNOKMOUNT_APPDATA", "", 1);
  EXPECT_EQ(AppDataDir(), (root_ / "roaming" / "VARNOKMount").string());
}

// ---- The grant file ----

TEST_F(Sandbox, SaveLocalWritesCompactEscapedJson) {
  ASSERT_TRUE(SaveLocal("bkt", "a<b>&c", "", "").ok());
  EXPECT_EQ(ReadAll(app_ / "grant.json"),
            R"({"bucket":"bkt","access_grant":"a\u003cb\u003e\u0026c","volume_name":"varnokmount"})");

  setenv("VARNOKMOUNT_VOL", "envvol", 1);
  ASSERT_TRUE(SaveLocal("bkt", "g", "", " e:\\ ").ok());
  EXPECT_EQ(ReadAll(app_ / "grant.json"),
            R"({"bucket":"bkt","access_grant":"g","volume_name":"envvol","mount_letter":"E:"})");

  // An explicit volume wins over VARNOKMOUNT_VOL, which is still set here. The bare letter "t"
  // becomes "T:".
  ASSERT_TRUE(SaveLocal("bkt", "g", "myvol", "t").ok());
  EXPECT_EQ(ReadAll(app_ / "grant.json"),
            R"({"bucket":"bkt","access_grant":"g","volume_name":"myvol","mount_letter":"T:"})");
}

// The file already exists with mode 0644. SaveLocal must narrow it to 0600, not only set the mode
// when it creates the file.
TEST_F(Sandbox, SaveLocalTightensAnOldWideFile) {
  AppDataDir();
  WriteAll(app_ / "grant.json", "{}");
  fs::permissions(app_ / "grant.json", fs::perms(0644));
  ASSERT_TRUE(SaveLocal("b", "g", "", "").ok());
  EXPECT_EQ(Mode(app_ / "grant.json"), fs::perms::owner_read | fs::perms::owner_write);
}

// The letter is normalised on save, so "x:" comes back as "X:".
TEST_F(Sandbox, LoadLocalRoundTrip) {
  ASSERT_TRUE(SaveLocal("bkt", "grant", "vol", "x:").ok());
  Result<StoredGrant> g = LoadLocal();
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(*g, (StoredGrant{"bkt", "grant", "vol", "X:"}));
}

// When the current file is missing, the legacy file in the local folder is read. The default
// volume is filled in and "q" becomes "Q:". Nothing is migrated: no current file is created and
// the legacy file keeps its exact bytes.
TEST_F(Sandbox, LoadLocalUsesTheLegacyFileUnchangedOnDisk) {
  fs::create_directories(local_);
  const std::string legacy = R"({"bucket":"old","access_grant":"g","mount_letter":"q"})";
  WriteAll(local_ / "varnokmount-grant.json", legacy);
  Result<StoredGrant> g = LoadLocal();
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(*g, (StoredGrant{"old", "g", "varnokmount", "Q:"}));
  EXPECT_FALSE(fs::exists(app_ / "grant.json"));
  EXPECT_EQ(ReadAll(local_ / "varnokmount-grant.json"), legacy);
}

// With neither file present, the error names the current file's path, not the legacy one.
TEST_F(Sandbox, LoadLocalReportsTheCurrentFilesError) {
  Result<StoredGrant> g = LoadLocal();
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.error().message().find((app_ / "grant.json").string()), std::string::npos)
      << g.error().message();
  EXPECT_EQ(g.error().message().find("varnokmount-grant.json"), std::string::npos) << g.error().message();
}

// Each case writes a grant.json and checks whether LoadLocal accepts it and what it decodes.
TEST_F(Sandbox, LoadLocalDecoding) {
  struct {
    const char* name;
    const char* file;
    bool ok;
    StoredGrant want;
  } cases[] = {
      {"unknown members ignored",
       R"({"bucket":"b","access_grant":"g","extra":[1,2]})",
       true,
       {"b", "g", "varnokmount", ""}},
      {"names match regardless of case",
       R"({"Bucket":"b","ACCESS_GRANT":"g","Volume_Name":"v"})",
       true,
       {"b", "g", "v", ""}},
      {"null leaves a member empty",
       R"({"bucket":null,"access_grant":"g"})",
       true,
       {"", "g", "varnokmount", ""}},
      {"wrong member type", R"({"bucket":5,"access_grant":"g"})", false, {}},
      {"not an object", R"(["b"])", false, {}},
      {"not json", "bucket=b", false, {}},
  };
  // Creates the app folder first, because the ofstream in WriteAll does not create missing
  // folders.
  AppDataDir();
  for (const auto& c : cases) {
    WriteAll(app_ / "grant.json", c.file);
    Result<StoredGrant> g = LoadLocal();
    // ASSERT stops the loop at the first case whose success or failure differs from what is
    // expected.
    ASSERT_EQ(g.ok(), c.ok) << c.name << ": " << g.error().message();
    if (c.ok) {
      EXPECT_EQ(*g, c.want) << c.name;
    }
  }
}

// Priority, checked step by step: with no file the letter is "S:"; a saved letter comes next; a
// non-empty VARNOKMOUNT_LETTER, trimmed and normalised, overrides both; an empty variable counts
// as unset.
TEST_F(Sandbox, ResolvedMountPoint) {
  EXPECT_EQ(ResolvedMountPoint(), "S:");
  ASSERT_TRUE(SaveLocal("b", "g", "", "k").ok());
  EXPECT_EQ(ResolvedMountPoint(), "K:");
  setenv("VARNOKMOUNT_LETTER", " m:\\ ", 1);
  EXPECT_EQ(ResolvedMountPoint(), "M:");
  setenv("VARNOKMOUNT_LETTER", "", 1);
  EXPECT_EQ(ResolvedMountPoint(), "K:");
}

// ---- The mount log ----

TEST(LogTimeTest, Rfc3339WithZone) {
  // TZ is saved and restored because tzset changes local time for the whole process and would
  // affect later tests.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // POSIX TZ offsets have the opposite sign. "CET-1" is one hour east and gives +01:00, while
  // "XST+3:30" gives -03:30, which tests both a negative sign and non-zero minutes.
  const auto t = std::chrono::system_clock::from_time_t(1796040000);  // 2026-11-30T12:00:00Z
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2026-11-30T12:00:00Z");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2026-11-30T13:00:00+01:00");
  setenv("TZ", "XST+3:30", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(t), "2026-11-30T08:30:00-03:30");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Sandbox, AppendMountLogWritesTimestampedLines) {
  // The {} placeholders are filled in order, and bools are written as true and false.
  AppendMountLog("mount begin letter={} format={} background={}", "S:", true, false);
  AppendMountLogLine("second");
  const std::string log = ReadAll(app_ / "mount.log");
  // Splits the log at its first newline. Each line must have the form "[time] message\n".
  const size_t first_end = log.find('\n') + 1;
  const std::string first = log.substr(0, first_end);
  const std::string second = log.substr(first_end);
  ASSERT_GT(first.size(), 3u) << log;
  EXPECT_EQ(first[0], '[');
  // The text between '[' and ']' must be a log time as checked by IsLogTime.
  EXPECT_TRUE(IsLogTime(first.substr(1, first.find(']') - 1))) << first;
  EXPECT_EQ(first.substr(first.find(']')), "] mount begin letter=S: format=true background=false\n");
  EXPECT_TRUE(IsLogTime(second.substr(1, second.find(']') - 1))) << second;
  EXPECT_EQ(second.substr(second.find(']')), "] second\n");
  // The log is created with mode 0600.
  EXPECT_EQ(Mode(app_ / "mount.log"), fs::perms::owner_read | fs::perms::owner_write);
}

// Rotation happens before an append, and only when the log is strictly larger than 1048576 bytes.
TEST_F(Sandbox, RotationAboveOneMebibyte) {
  AppDataDir();
  const fs::path log = app_ / "mount.log";
  WriteAll(log, std::string(1048576, 'a'));
  AppendMountLogLine("kept");
  EXPECT_FALSE(fs::exists(app_ / "mount.log.1")) << "exactly 1 MiB must not rotate";
  const auto size = fs::file_size(log);
  EXPECT_GT(size, 1048576u);

  // The earlier append pushed the log above the limit. This append moves it to .1 unchanged, so .1
  // has exactly the recorded size, and then writes "fresh" into a new, empty log.
  AppendMountLogLine("fresh");  // now larger than 1 MiB: rotates first
  EXPECT_EQ(fs::file_size(app_ / "mount.log.1"), size);
  EXPECT_FALSE(fs::exists(app_ / "mount.log.2"));
  EXPECT_NE(ReadAll(log).find("] fresh\n"), std::string::npos);
  // The new log holds only the timestamped "fresh" line, which contains no 'a'.
  EXPECT_EQ(ReadAll(log).find('a'), std::string::npos);

  // Two more rotations: .1 moves to .2, the old .2 is dropped.
  WriteAll(log, std::string(1048577, 'b'));
  // This rotation moves .1, which holds the 'a' file plus "kept", to .2, and moves the 'b' file to
  // .1.
  AppendMountLogLine("third");
  EXPECT_EQ(ReadAll(app_ / "mount.log.2").substr(0, 3), "aaa");
  EXPECT_EQ(ReadAll(app_ / "mount.log.1"), std::string(1048577, 'b'));
  WriteAll(log, std::string(1048577, 'c'));
  // A third rotation drops the old .2, so at most two rotated files are ever kept.
  AppendMountLogLine("fourth");
  EXPECT_EQ(ReadAll(app_ / "mount.log.2"), std::string(1048577, 'b'));
  EXPECT_EQ(ReadAll(app_ / "mount.log.1"), std::string(1048577, 'c'));
  EXPECT_FALSE(fs::exists(app_ / "mount.log.3"));
}

TEST_F(Sandbox, MountErrorFile) {
  // A default Error is ok, and nothing is written for it.
  WriteMountError(Error());
  EXPECT_FALSE(fs::exists(app_ / "mount-error.txt"));
  // The file holds the cleaned, flattened message on one line, followed by "[time]\n". Product
  // names in the wrapped text are replaced, as with SanitizeUserMessage.
  WriteMountError(Error::Wrap("juicefs mount", Error::New("exit status 1: WinFsp service failed")));
  const std::string text = ReadAll(app_ / "mount-error.txt");
  const std::string head = "VARNOK mount mount: exit status 1: VARNOK driver service failed\n[";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "]\n") << text;
  EXPECT_TRUE(IsLogTime(text.substr(head.size(), text.size() - 2 - head.size()))) << text;
  // Clearing removes the file. The second call shows that clearing a missing file is harmless.
  ClearMountError();
  EXPECT_FALSE(fs::exists(app_ / "mount-error.txt"));
  ClearMountError();  // a missing file is fine
}

// ---- User messages ----

TEST(SanitizeTest, Messages) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"juicefs mount: WinFsp missing, see https://winfsp.dev/rel",
       "VARNOK mount mount: VARNOK driver missing, see https://VARNOK support/rel"},
      {"JuiceFS on Storj via storj uplink", "VARNOK mount on VARNOK via VARNOK uplink"},
      {"winfsp-x64 FUSE fuse3", "VARNOK driver-x64 drive drive3"},
      {"JUICEFS stays", "JUICEFS stays"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeUserMessage(c.in), c.want) << c.in;
  // An ok error stays ok. A wrapped error becomes a single cleaned message with no cause, so the
  // original wording cannot be reached through Cause().
  EXPECT_TRUE(SanitizeUserError(Error()).ok());
  Error e = SanitizeUserError(Error::Wrap("open storj project", Error::New("x")));
  EXPECT_EQ(e.message(), "open VARNOK project: x");
  EXPECT_EQ(e.Cause(), nullptr);
}

// ---- Grant and bucket from the command line ----

TEST_F(Sandbox, ReadGrant) {
  // Grant files used by the cases: a result taken from a file is trimmed, and a file that holds
  // only whitespace gives its own error.
  WriteAll(root_ / "GRANT.TXT", "  from-upper-txt \n");
  WriteAll(root_ / "notes.md", "from-md");
  WriteAll(root_ / "empty.txt", " \n\t");
  // Relative file names such as "GRANT.TXT" are resolved against the working directory, so the
  // test moves into root_ and moves back at the end.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root_);
  struct {
    std::string in;
    std::string want;  // value, or the error text when err is set
    bool err;
  } cases[] = {
      {"GRANT.TXT", "from-upper-txt", false},
      {(root_ / "notes.md").string(), "from-md", false},
      {"  vg1abc  ", "vg1abc", false},
      {" \t ", "access grant is empty", true},
      {"empty.txt", "access grant file is empty", true},
  };
  for (const auto& c : cases) {
    Result<std::string> g = ReadGrant(c.in);
    if (c.err) {
      EXPECT_EQ(g.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(g.ok()) << c.in << ": " << g.error().message();
      EXPECT_EQ(*g, c.want) << c.in;
    }
  }
  // An argument naming a file that does not exist gives an error starting with "read grant file:
  // ".
  Result<std::string> missing = ReadGrant("sub/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("read grant file: ", 0), 0u) << missing.error().message();
  fs::current_path(old_cwd);
}

TEST_F(Sandbox, ConfigFromGrantBucket) {
  // The bucket is trimmed. A blank bucket falls back to "varnokmount", or to the trimmed
  // VARNOKMOUNT_BUCKET when that is set, and DefaultBucket gives the same value.
  Result<GrantAndBucket> r = ConfigFromGrant("g", "  mine ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->access_grant, "g");
  EXPECT_EQ(r->bucket, "mine");
  EXPECT_EQ(ConfigFromGrant("g", " ")->bucket, "varnokmount");
  setenv("VARNOKMOUNT_BUCKET", " envb ", 1);
  EXPECT_EQ(ConfigFromGrant("g", "")->bucket, "envb");
  EXPECT_EQ(DefaultBucket(), "envb");
  EXPECT_EQ(ConfigFromGrant("", "b").error().message(), "access grant is empty");
}

TEST(ValidateTest, FirstMissingField) {
  // The access grant is checked first, and a value that is only whitespace counts as missing.
  EXPECT_EQ((Config{" ", ""}.Validate().message()), "access grant is required");
  EXPECT_EQ((Config{"g", " \t"}.Validate().message()), "bucket is required");
  EXPECT_TRUE((Config{"g", "b"}.Validate().ok()));
}

// ---- Bucket check against the local object store ----

TEST_F(Sandbox, EnsureStorjBucket) {
  Result<std::string> grant = objectstore::IssueGrant("mine");
  ASSERT_TRUE(grant.ok()) << grant.error().message();

  // The checks run in order: blank grant, empty bucket, unparsable grant. A null context is
  // accepted.
  EXPECT_EQ(EnsureStorjBucket(nullptr, "  ", "mine").message(), "access grant is required");
  EXPECT_EQ(EnsureStorjBucket(nullptr, *grant, "").message(), "bucket is required");
  EXPECT_EQ(EnsureStorjBucket(nullptr, "not-a-grant", "mine").message(),
            "parse access grant: malformed access grant");

  // A well-formed grant the store never issued.
  std::string unknown = "vg1" + std::string(64, '0');
  Error err = EnsureStorjBucket(nullptr, unknown, "mine");
  EXPECT_EQ(err.message().rfind("open storj project: ", 0), 0u) << err.message();

  Context ctx = Context::Background();
  // Succeeds with either an explicit context or nullptr, and calling it again for a bucket that
  // already exists is still success.
  EXPECT_TRUE(EnsureStorjBucket(&ctx, *grant, "mine").ok());
  EXPECT_TRUE(EnsureStorjBucket(nullptr, *grant, "mine").ok());  // existing bucket is success

  // A bucket other than the one the grant was issued for fails with an "ensure bucket" prefix.
  err = EnsureStorjBucket(nullptr, *grant, "other");
  EXPECT_EQ(err.message().rfind("ensure bucket \"other\": ", 0), 0u) << err.message();
}

// ---- The credential entry ----

TEST_F(Sandbox, SaveKeychainRefusesOversizeRecordWithoutTheStore) {
  // Sizes the grant so the encoded record is exactly 2561 bytes, by subtracting the length of the
  // encoding with an empty grant.
  const std::string grant(2561 - StoredGrant({"b", "", "", ""}).Encode().size(), 'g');
  ASSERT_EQ(StoredGrant({"b", grant, "", ""}).Encode().size(), 2561u);
  // No Secret Service is needed: the store must not be reached at all.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_bus = bus ? bus : "";
  // The bus address points at a path that does not exist, so reaching the store would fail with a
  // different message. The expected text therefore shows that the size check comes first.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  Error err = SaveKeychain("grant_test-oversize", "b", grant, "", "");
  if (bus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  EXPECT_EQ(err.message(),
            "grant too large for Windows Credential Manager (2561 bytes); using local grant file");
}

using ::varnok::testing::Watchdog;

// Runs only when a session bus is present. GTEST_SKIP returns before Sandbox::SetUp, so name_
// stays empty and TearDown does nothing. A random name keeps concurrent or earlier runs from
// sharing an entry.
class Keychain : public Sandbox {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus: run under .ci/with-keyring.sh";
    }
    Sandbox::SetUp();
    name_ = "grant_test-" + std::to_string(std::random_device()());
  }
  void TearDown() override {
    if (name_.empty()) return;  // skipped before the sandbox was made
    (void)platform::SecretDelete(CredentialTarget(name_));
    Sandbox::TearDown();
  }
  std::string name_;
  Watchdog watchdog_{std::chrono::seconds(60)};
};

TEST_F(Keychain, RoundTripUnchanged) {
  // Before any save, loading gives the store's not-found message.
  EXPECT_EQ(LoadKeychain(name_).error().message(), "CredReadW: Element not found.");
  ASSERT_TRUE(SaveKeychain(name_, "bkt", "a<b>", "", "e").ok());
  Result<StoredGrant> g = LoadKeychain(name_);
  ASSERT_TRUE(g.ok()) << g.error().message();
  // No default volume and no letter normalisation on this path.
  EXPECT_EQ(*g, (StoredGrant{"bkt", "a<b>", "", "e"}));
  // The raw record is compact, escaped JSON. Unlike the grant file, an empty volume_name is left
  // out.
  Result<std::string> blob = platform::SecretRead(CredentialTarget(name_));
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*blob, R"({"bucket":"bkt","access_grant":"a\u003cb\u003e","mount_letter":"e"})");

  // Saving again under the same name replaces the earlier record.
  ASSERT_TRUE(SaveKeychain(name_, "bkt2", "g2", "v", "F:").ok());  // replaces
  EXPECT_EQ(*LoadKeychain(name_), (StoredGrant{"bkt2", "g2", "v", "F:"}));

  // An oversize record leaves the stored one alone.
  EXPECT_FALSE(SaveKeychain(name_, "b", std::string(3000, 'g'), "", "").ok());
  // The refused oversize save left the earlier record in place.
  EXPECT_EQ(LoadKeychain(name_)->bucket, "bkt2");
}

TEST_F(Keychain, UndecodableEntry) {
  // Writes text that is not JSON straight into the store.
  ASSERT_TRUE(platform::SecretWrite(CredentialTarget(name_), "not json").ok());
  Result<StoredGrant> g = LoadKeychain(name_);
  ASSERT_FALSE(g.ok());
  // The error must not start with the read-call prefix, which shows the failure comes from
  // decoding and not from reading the entry.
  EXPECT_EQ(g.error().message().rfind("CredReadW", 0), std::string::npos);
}

}  // namespace
}  // namespace varnok::grant
