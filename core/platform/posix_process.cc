#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/base/env.h"
#include "core/platform/platform.h"

extern char** environ;

namespace varnok::platform {
namespace {

// How long output is still collected after the started process has exited
// while something it left behind keeps its output pipes open (a program that
// daemonises without closing them would otherwise hold the caller forever).
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
// Longest single wait in the poll loop; a cancelled context without a
// deadline is noticed within this time.
constexpr int kPollSliceMs = 50;

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The environment of a child: ours with the additions replacing same-named
// variables.
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (add.count(name) == 0) env.emplace_back(kv);
  }
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Resolves argv[0] as LookPath does when it has no slash.
Result<std::string> ResolveProgram(const std::string& name) {
  if (name.empty()) return Error::New("exec: no command");
  if (name.find('/') != std::string::npos) return name;
  return LookPath(name);
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int r = -1;
  int w = -1;
  ~Pipe() {
    CloseFd(r);
    CloseFd(w);
  }
  Error Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
    r = fds[0];
    w = fds[1];
    return Error();
  }
};

// Blocks SIGPIPE in this thread while a child's stdin is written, so a child
// that exits without reading its input cannot end the caller; a pending
// SIGPIPE raised by our own write is consumed before the mask is restored.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~ScopedSigpipeBlock() {
    if (got_epipe_ && !was_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      struct timespec zero = {0, 0};
      while (sigtimedwait(&set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void NoteEpipe() { got_epipe_ = true; }

 private:
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

// Spawn attributes shared by every child: default signal dispositions and an
// empty signal mask, whatever the caller has set up for itself.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  Error Init(short extra_flags) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    int rc = posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
    return rc == 0 ? Error() : Error::FromErrno("posix_spawnattr_setflags", rc);
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

int WaitChild(pid_t pid, int options) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, options);
    if (r == pid) return status;
    if (r == 0) return -1;  // WNOHANG: still running
    if (errno != EINTR) return 0;
  }
}

void FillExit(int status, RunResult* out) {
  if (WIFEXITED(status)) {
    out->exit_status = WEXITSTATUS(status);
    out->signal = 0;
  } else if (WIFSIGNALED(status)) {
    out->exit_status = -1;
    out->signal = WTERMSIG(status);
  }
}

// Closes every descriptor above stderr except keep. Async-signal-safe: used
// between fork and exec.
void CloseDescriptorsExcept(int keep) {
  const unsigned first = STDERR_FILENO + 1;
  const unsigned k = static_cast<unsigned>(keep);
  bool ok = true;
  if (k > first) ok = ::close_range(first, k - 1, 0) == 0;
  if (ok) ok = ::close_range(k + 1, ~0U, 0) == 0;
  if (ok) return;
  // Kernels without close_range.
  struct rlimit rl;
  rlim_t max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < max)
    max = rl.rlim_cur;
  for (rlim_t fd = first; fd < max; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Error::New("exec: " + Quote(name) + ": not an executable file");
  }
  const std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return Error::New("exec: " + Quote(name) + ": executable file not found in $PATH");
}

Result<RunResult> Run(const Context& ctx, const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) return Error::New("exec: no command");
  if (Error err = ctx.Err(); !err.ok()) return err;
  Result<std::string> program = ResolveProgram(argv[0]);
  if (!program.ok()) return program.error();

  Pipe out_pipe, err_pipe, in_pipe;
  if (Error e = out_pipe.Open(); !e.ok()) return e;
  if (Error e = err_pipe.Open(); !e.ok()) return e;
  if (opts.stdin_data) {
    if (Error e = in_pipe.Open(); !e.ok()) return e;
  }

  FileActions actions;
  if (opts.stdin_data) {
    posix_spawn_file_actions_adddup2(&actions.fa, in_pipe.r, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.fa, out_pipe.w, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions.fa, err_pipe.w, STDERR_FILENO);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, opts.cwd.c_str());
  // Descriptors the caller opened without close-on-exec (a listening socket)
  // must not live on in the child, least of all in one that daemonises.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, STDERR_FILENO + 1);

  SpawnAttr attr;
  if (Error e = attr.Init(POSIX_SPAWN_SETPGROUP); !e.ok()) return e;
  posix_spawnattr_setpgroup(&attr.attr, 0);  // its own group, so the whole tree can be killed

  std::vector<std::string> args = argv;
  std::vector<char*> c_args = CStrings(args);
  std::vector<std::string> env = BuildEnv(opts.env);
  std::vector<char*> c_env = CStrings(env);

  std::optional<ScopedSigpipeBlock> sigpipe;
  if (opts.stdin_data) sigpipe.emplace();

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions.fa, &attr.attr, c_args.data(), c_env.data());
  if (rc != 0) return Error::FromErrno("fork/exec " + *program, rc);
  CloseFd(out_pipe.w);
  CloseFd(err_pipe.w);
  CloseFd(in_pipe.r);

  std::string_view input = opts.stdin_data ? std::string_view(*opts.stdin_data) : std::string_view();
  if (in_pipe.w >= 0) {
    ::fcntl(in_pipe.w, F_SETFL, ::fcntl(in_pipe.w, F_GETFL) | O_NONBLOCK);
    if (input.empty()) CloseFd(in_pipe.w);
  }

  RunResult result;
  bool exited = false;
  std::optional<Context::Clock::time_point> drain_until;
  char buf[65536];
  while (out_pipe.r >= 0 || err_pipe.r >= 0 || !exited) {
    if (ctx.Done()) {
      // Once the process has exited its result stands; only what it left
      // behind is still being drained.
      if (exited) break;
      ::kill(-pid, SIGKILL);
      WaitChild(pid, 0);
      return ctx.Err();
    }
    if (!exited) {
      int status = WaitChild(pid, WNOHANG);
      if (status != -1) {
        exited = true;
        FillExit(status, &result);
        drain_until = Context::Clock::now() + kDrainAfterExit;
        CloseFd(in_pipe.w);
      }
    }
    if (exited && out_pipe.r < 0 && err_pipe.r < 0) break;
    if (drain_until && Context::Clock::now() >= *drain_until) break;

    int timeout_ms = kPollSliceMs;
    if (auto dl = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, kPollSliceMs));
    }
    struct pollfd fds[3];
    int n = 0;
    int out_idx = -1, err_idx = -1, in_idx = -1;
    if (out_pipe.r >= 0) {
      out_idx = n;
      fds[n++] = {out_pipe.r, POLLIN, 0};
    }
    if (err_pipe.r >= 0) {
      err_idx = n;
      fds[n++] = {err_pipe.r, POLLIN, 0};
    }
    if (in_pipe.w >= 0) {
      in_idx = n;
      fds[n++] = {in_pipe.w, POLLOUT, 0};
    }
    if (n == 0) {
      // Both outputs closed while the process still runs: wait for its exit.
      struct timespec ts = {0, static_cast<long>(timeout_ms) * 1000000L};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      Error err = Error::FromErrno("poll", errno);
      ::kill(-pid, SIGKILL);
      if (!exited) WaitChild(pid, 0);
      return err;
    }
    auto drain = [&](int idx, Pipe& p, std::string& dst) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(p.r, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseFd(p.r);
      }
    };
    drain(out_idx, out_pipe, result.out);
    drain(err_idx, err_pipe, result.err);
    if (in_idx >= 0 && fds[in_idx].revents != 0) {
      if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
        CloseFd(in_pipe.w);
      } else {
        ssize_t w = ::write(in_pipe.w, input.data(), input.size());
        if (w > 0) {
          input.remove_prefix(static_cast<size_t>(w));
          if (input.empty()) CloseFd(in_pipe.w);
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          if (errno == EPIPE) sigpipe->NoteEpipe();
          CloseFd(in_pipe.w);
        }
      }
    }
  }
  return result;
}

Error SpawnDetached(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty()) return Error::New("exec: no command");
  Result<std::string> program = ResolveProgram(argv[0]);
  if (!program.ok()) return program.error();

  // Everything the children need is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args = CStrings(args);
  std::vector<std::string> env = BuildEnv(opts.env);
  std::vector<char*> c_env = CStrings(env);
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  const char* path = program->c_str();

  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (O_CLOEXEC) and the parent reads end-of-file.
  Pipe report;
  if (Error e = report.Open(); !e.ok()) return e;

  pid_t mid = ::fork();
  if (mid < 0) return Error::FromErrno("fork", errno);
  if (mid == 0) {
    // Intermediate child: start a new session, fork the real child and leave
    // at once, so the real child is adopted by init and never a zombie of ours.
    ::close(report.r);
    if (::setsid() < 0) _exit(127);
    pid_t child = ::fork();
    if (child < 0) {
      int e = errno;
      (void)!::write(report.w, &e, sizeof e);
      _exit(127);
    }
    if (child > 0) _exit(0);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0 || ::dup2(devnull, STDIN_FILENO) < 0 || ::dup2(devnull, STDOUT_FILENO) < 0 ||
        ::dup2(devnull, STDERR_FILENO) < 0 || (cwd != nullptr && ::chdir(cwd) != 0)) {
      int e = errno;
      (void)!::write(report.w, &e, sizeof e);
      _exit(127);
    }
    if (devnull > STDERR_FILENO) ::close(devnull);
    // The long-lived child must not hold the caller's other descriptors (a
    // listening socket would stay bound after the caller exits); only the
    // report pipe stays until exec closes it.
    CloseDescriptorsExcept(report.w);
    ::execve(path, c_args.data(), c_env.data());
    int e = errno;
    (void)!::write(report.w, &e, sizeof e);
    _exit(127);
  }

  CloseFd(report.w);
  int child_errno = 0;
  size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t r = ::read(report.r, reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  int status = WaitChild(mid, 0);
  if (got == sizeof child_errno) return Error::FromErrno("fork/exec " + *program, child_errno);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Error::New("fork/exec " + *program + ": could not start a new session");
  }
  return Error();
}

}  // namespace varnok::platform
