// The mount command: opens the volume, prepares the drive folder, serves
// the FUSE session until unmounted, and cleans up. With -d the work runs in
// a child process and the command returns once the drive is usable (or with
// the child's reason for failing).

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "core/objectstore/objectstore.h"
#include "core/platform/platform.h"
#include "fs/block_store.h"
#include "fs/commands.h"
#include "fs/fuse_ops.h"
#include "fs/log.h"
#include "fs/meta.h"
#include "fs/options.h"
#include "fs/posix_io.h"
#include "fs/vfs.h"

namespace varnok::fs {
namespace {

// Where a background mount reports readiness: "OK\n" or "ERR <reason>\n".
class Readiness {
 public:
  // A negative descriptor turns every report into a no-op; the foreground mount passes -1 because
  // nobody waits on a pipe.
  explicit Readiness(int fd) : fd_(fd) {}
  // Closing here still gives the reader end of file when neither Ok nor Fail was called, and the
  // parent then reports that the mount process ended early.
  ~Readiness() { Close(); }
  void Ok() { Send("OK\n"); }
  void Fail(const std::string& reason) { Send("ERR " + reason + "\n"); }

 private:
  // Only the first report is sent: it closes the descriptor, so any later Ok or Fail finds fd_ at
  // -1 and returns. A failed write is ignored because the process has no other channel to the
  // waiting parent.
  void Send(const std::string& msg) {
    if (fd_ < 0) return;
    (void)io::WriteAll(fd_, msg.data(), msg.size());
    Close();
  }
  void Close() {
    if (fd_ >= 0) io::Close(fd_);
    fd_ = -1;
  }
  // Write end of the readiness pipe, or -1 once closed or when there is no waiting parent.
  int fd_;
};

// meta_path is the local metadata file taken from meta_url, drive is the mount point as the user
// typed it (such as "S:"), and host is the absolute folder it maps to, with no trailing slash.
struct MountPlan {
  std::string meta_url;
  std::string meta_path;
  std::string drive;
  std::string host;
  MountOptions opts;
};

// Makes the drive folder ready: a dead mount left by a killed process is
// detached, an existing empty folder is reused. Sets *created when the
// folder was made here.
Error PrepareMountPoint(const std::string& drive, const std::string& host, bool* created) {
  *created = false;
  // A dead mount is detached first because checking the folder through it would fail with a
  // connection error instead of describing the folder.
  if (io::IsDeadMount(host)) {
    LogWarn("detaching the dead mount left at {}", host);
    (void)io::Unmount(host, true);
  }
  io::FileStat st;
  int rc = io::Stat(host, &st);
  if (rc == 0 && io::IsFuseMountPoint(host)) {
    // The kernel may still show a dead mount's root from its cache; asking
    // the mount itself tells.
    int fd = io::Open(host + "/.config", io::OpenMode::kRead);
    if (fd >= 0) io::Close(fd);
    // Only a connection that is gone (ENOTCONN or ECONNABORTED) marks the mount as dead; a
    // successful open or any other error means a live mount answered, so the drive is refused.
    if (fd != -ENOTCONN && fd != -ECONNABORTED) return Error::Format("drive {} is already mounted", drive);
    LogWarn("detaching the dead mount left at {}", host);
    (void)io::Unmount(host, true);
    // Stat again after detaching, so the checks below see the bare folder or -ENOENT.
    rc = io::Stat(host, &st);
  }
  if (rc == 0) {
    if (!st.is_dir) return Error::Format("mount point {} ({}) is not a folder", drive, host);
    std::vector<std::string> names;
    if (io::ListDir(host, &names) == 0 && !names.empty()) {
      return Error::Format("mount point {} ({}) is in use: the folder is not empty", drive, host);
    }
    return Error();
  }
  // Any Stat error other than a missing folder, such as a permission error, stops here.
  if (rc != -ENOENT) return Error::FromErrno("mount point " + host, -rc);
  // The parent folder is created first: for host "/a/drives/S" this runs MkdirAll("/a/drives"). A
  // path directly under "/" (slash at 0) has no parent to create.
  size_t slash = host.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    rc = io::MkdirAll(host.substr(0, slash));
    if (rc != 0) return Error::FromErrno("create drives folder", -rc);
  }
  rc = io::Mkdir(host, 0755);
  // -EEXIST means the folder appeared after the Stat; it is used, but created stays false so a
  // failed mount does not remove a folder it did not make.
  if (rc != 0 && rc != -EEXIST) return Error::FromErrno("create mount point " + host, -rc);
  *created = rc == 0;
  return Error();
}

// Everything of one mount, from opening the volume to unmounting.
int Serve(const MountPlan& plan, Readiness* ready) {
  // Every early exit goes through here, so the parent of a background mount receives the reason
  // and the process exits with 1.
  auto fail = [&](const std::string& reason) {
    ready->Fail(reason);
    LogError("mount failed: {}", reason);
    return 1;
  };
  io::RaiseFdLimit();
  auto meta_r = MetaStore::Open(plan.meta_path, false);
  if (!meta_r.ok()) return fail(meta_r.error().message());
  std::unique_ptr<MetaStore> meta = std::move(meta_r).value();
  auto format = meta->LoadFormat();
  if (!format.ok()) return fail(format.error().message() + " (run format first)");
  if (format->access_key.empty()) {
    return fail(fmt::format("volume {} has no access grant: run config --access-key", format->name));
  }
  // The lock file sits next to the metadata file and is held until io::Close(lock) at the end of
  // this function, so a second mount of the same volume gets -EWOULDBLOCK.
  int lock = io::TryLockFile(plan.meta_path + ".mount.lock");
  if (lock == -EWOULDBLOCK) {
    std::string where;
    // The most recently added session names the process that holds the volume; without sessions
    // the message has no location.
    auto sessions = meta->Sessions();
    if (!sessions.empty()) {
      where = fmt::format(" (process {} at {})", sessions.back().value("ProcessID", 0),
                          sessions.back().value("MountPoint", std::string("?")));
    }
    return fail(fmt::format("volume {} is already mounted{}", format->name, where));
  }
  if (lock < 0) return fail(fmt::format("lock metadata: {}", io::ErrnoText(-lock)));

  // The 60-second deadline covers parsing the grant, opening the project and checking the bucket.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto access = objectstore::ParseAccess(format->access_key);
  if (!access.ok()) return fail(Error::Wrap("parse access grant", access.error()).message());
  auto project = objectstore::OpenProject(ctx, *access);
  if (!project.ok()) return fail(Error::Wrap("open storj project", project.error()).message());
  if (Error e = (*project)->EnsureBucket(ctx, format->bucket)) {
    return fail(Error::Wrap("ensure bucket " + format->bucket, e).message());
  }

  Metrics metrics;
  // One cache folder per volume uuid, so volumes sharing a cache_dir keep their blocks apart.
  std::string cache_root = plan.opts.cache_dir + "/" + format->uuid;
  BlockStore::Options bo;
  bo.root = cache_root;
  bo.cache_size = plan.opts.cache_size;
  bo.max_uploads = plan.opts.max_uploads;
  bo.buffer_size = plan.opts.buffer_size;
  BlockStore blocks(bo, &metrics, std::shared_ptr<objectstore::Project>(std::move(project).value()),
                    format->bucket, format->name);
  if (Error e = blocks.Init()) return fail(e.message());

  // Blocks staged by an earlier mount (also under another cache folder)
  // are uploaded now.
  std::vector<std::string> known = meta->KnownCacheDirs();
  // The current cache root is kept out of other_roots and only flagged. The other folders recorded
  // by earlier mounts are searched for staged blocks, which covers a remount with a different
  // cache_dir.
  std::vector<std::string> other_roots;
  bool listed = false;
  for (const auto& d : known) {
    if (d == cache_root)
      listed = true;
    else
      other_roots.push_back(d);
  }
  std::unordered_set<uint64_t> referenced;
  if (meta->ReferencedIds(&referenced) != 0) return fail("read block references failed");
  uint64_t queued = blocks.RecoverStage(other_roots, referenced);
  if (queued > 0) LogInfo("{} staged blocks from an earlier mount queued for upload", queued);
  // Recording this root lets a later mount with another cache_dir find blocks staged here.
  if (!listed) {
    known.push_back(cache_root);
    meta->SetKnownCacheDirs(known);
  }
  if (Error e = meta->UseBackgroundCheckpoints()) return fail(e.message());
  int64_t sd = 0, id = 0;
  (void)meta->PurgeOrphans(&sd, &id);
  // With the lock held, no other mount of this volume is running, so stored sessions are leftovers
  // and are dropped before this process adds its own.
  meta->ClearSessions();
  auto sid = meta->AddSession(io::Getpid(), io::Hostname(), plan.drive, cache_root);
  if (!sid.ok()) return fail(sid.error().message());

  bool created = false;
  // The mount point is prepared only after metadata, storage and the session are ready, so those
  // failures leave no folder behind.
  if (Error e = PrepareMountPoint(plan.drive, plan.host, &created)) return fail(e.message());

  VfsConfig cfg;
  cfg.opts = plan.opts;
  cfg.format = *format;
  cfg.meta_url = plan.meta_url;
  cfg.mount_point = plan.drive;
  cfg.host_path = plan.host;
  Vfs vfs(cfg, meta.get(), &blocks, &metrics);
  vfs.Start();
  blocks.Start();
  FuseServer server(&vfs, plan.opts);
  // On failure the already started parts are undone, and the folder is removed only when this call
  // created it.
  if (Error e = server.Mount(plan.host, "varnok:" + format->name)) {
    vfs.Shutdown();
    blocks.Stop();
    if (created) (void)io::Rmdir(plan.host);
    meta->RemoveSession(*sid);
    return fail(e.message());
  }
  // The kernel starts FUSE mounts with a small read-ahead window.
  if (int rc = io::SetMountReadahead(plan.host, plan.opts.max_readahead); rc != 0) {
    LogWarn("could not set read-ahead to {} bytes: {}", plan.opts.max_readahead, io::ErrnoText(-rc));
  }
  LogInfo("volume {} mounted at {} ({})", format->name, plan.drive, plan.host);
  // Readiness is reported only once the kernel mount exists, so a background parent returns with a
  // drive that is already usable.
  ready->Ok();
  // Loop blocks until the drive is unmounted, and its result becomes the exit code.
  int rc = server.Loop();
  LogInfo("unmounting {}", plan.drive);
  // Requests stop before the filesystem and block store are shut down. The session is then removed
  // and a final checkpoint written.
  server.Unmount();
  vfs.Shutdown();
  blocks.Stop();
  meta->RemoveSession(*sid);
  (void)meta->Checkpoint(false);
  io::FileStat st;
  // The folder is removed only when it is no longer a FUSE mount point, so a mount still attached
  // keeps its folder.
  if (io::Stat(plan.host, &st) == 0 && !io::IsFuseMountPoint(plan.host)) (void)io::Rmdir(plan.host);
  // The lock is released last, so a new mount of the volume cannot start while this one is still
  // cleaning up.
  io::Close(lock);
  LogInfo("volume {} unmounted", format->name);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int CmdMount(const Args& args) {
  // A help flag anywhere in the arguments wins over all other checks.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      std::fputs(MountHelp().c_str(), stdout);
      return 0;
    }
  }
  // The metadata URL and the drive must be the first two arguments, and neither may look like an
  // option.
  if (args.size() < 2 || args[0].compare(0, 1, "-") == 0 || args[1].compare(0, 1, "-") == 0) {
    return Fail("mount", "usage: mount META-URL DRIVE [--option=value]... [-d]");
  }
  MountPlan plan;
  plan.meta_url = args[0];
  plan.drive = args[1];
  auto opts = ParseMountOptions(Args(args.begin() + 2, args.end()));
  if (!opts.ok()) return Fail("mount", opts.error().message());
  plan.opts = *opts;
  if (plan.opts.cache_dir.empty()) plan.opts.cache_dir = DefaultCacheDir();
  auto path = SqlitePathFromMetaURL(plan.meta_url);
  if (!path.ok()) return Fail("mount", path.error().message());
  plan.meta_path = *path;
  // Trailing slashes are trimmed but a lone "/" is kept: "/mnt/x//" becomes "/mnt/x".
  plan.host = platform::HostPath(plan.drive);
  while (plan.host.size() > 1 && plan.host.back() == '/') plan.host.pop_back();
  if (plan.host.empty() || plan.host[0] != '/') {
    return Fail("mount",
                fmt::format("mount point \"{}\" is neither a drive (S:) nor an absolute path", plan.drive));
  }
  io::FileStat st;
  // These checks run before any fork, so their errors reach the caller directly.
  if (io::Stat(plan.meta_path, &st) != 0) {
    return Fail("mount", fmt::format("metadata file {} does not exist (run format first)", plan.meta_path));
  }
  int rc = io::MkdirAll(plan.opts.cache_dir);
  if (rc != 0)
    return Fail("mount", fmt::format("create cache folder {}: {}", plan.opts.cache_dir, io::ErrnoText(-rc)));
  // Ignoring SIGPIPE makes a write to a closed pipe or socket return an error instead of ending
  // the process.
  io::IgnoreSigpipe();

  if (!plan.opts.background) {
    Readiness ready(-1);
    return Serve(plan, &ready);
  }
  int fds[2];
  rc = io::Pipe(fds);
  if (rc != 0) return Fail("mount", fmt::format("Failed to make daemon: {}", io::ErrnoText(-rc)));
  // Buffered output is flushed before the fork so it is not written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  int pid = io::Fork();
  if (pid < 0) return Fail("mount", fmt::format("Failed to make daemon: {}", io::ErrnoText(-pid)));
  // The child keeps only the pipe's write end, then starts its own session so it is no longer tied
  // to the caller's terminal.
  if (pid == 0) {
    io::Close(fds[0]);
    io::CloseInheritedFds(fds[1]);
    (void)io::Setsid();
    // The caller may be reading our output through pipes: let go of them.
    std::string log = plan.opts.log.empty() ? plan.opts.cache_dir + "/varnokfs.log" : plan.opts.log;
    io::RedirectStdio(log);
    Readiness ready(fds[1]);
    int code = Serve(plan, &ready);
    std::fflush(stderr);
    io::ExitNow(code);
  }
  // The parent must close its copy of the write end, or the read loop would never see end of file.
  io::Close(fds[1]);
  std::string msg;
  char buf[4096];
  // Read until end of file; because Send closes the pipe right after writing, end of file follows
  // the single report or the child's exit.
  while (true) {
    int64_t n = io::Read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  io::Close(fds[0]);
  // After "OK" the parent returns at once and leaves the child serving the drive.
  if (msg.compare(0, 2, "OK") == 0) return 0;
  if (msg.compare(0, 4, "ERR ") == 0) {
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    return Fail("mount", msg.substr(4));
  }
  // With no report the child ended before it was ready, so it is reaped and its exit status is
  // shown.
  int status = io::WaitPid(pid);
  return Fail("mount", fmt::format("the mount process ended before the drive was ready (status {})", status));
}

}  // namespace varnok::fs
