/*
 * Reads a process's resident memory from /proc, raises the open-file limit, and starts children
 * through ChildProcess. The child's stdin and stdout go to /dev/null and its stderr arrives on a
 * pipe. The owner reads that output with ReadErrLine or ReadErrRest, may signal the child with
 * SendStop, and collects its exit code with Wait. Destroying a ChildProcess whose child is
 * unreaped kills the child and waits for it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/env.h"
#include "core/platform/platform.h"

extern char** environ;

namespace varnok::platform {

Result<uint64_t> ProcessResidentBytes(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  // "VmRSS:	   12345 kB"
  size_t at = text->find("\nVmRSS:");
  if (at == std::string::npos) return Error::New("read " + path + ": no VmRSS line");
  size_t end = text->find('\n', at + 1);
  // The offset 7 skips "\nVmRSS:". Only leading digits count: "12345 kB" gives 12345 KiB, returned
  // as 12641280 bytes, and i == 0 means no digit.
  std::string field =
      TrimSpace(text->substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
  uint64_t kib = 0;
  size_t i = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) kib = kib * 10 + (field[i] - '0');
  if (i == 0) return Error::New("read " + path + ": bad VmRSS line");
  return kib * 1024;
}

std::vector<int> StopSignalNumbers() { return {SIGINT, SIGTERM, SIGHUP}; }

uint64_t RaiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // The soft limit is raised to the hard one. If setrlimit fails the old soft limit is returned, 0
  // means getrlimit failed, and unlimited is reported as UINT64_MAX.
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(lim.rlim_cur);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& env,
                                                          const std::string& cwd) {
  if (argv.empty()) return Error::New("start: empty command");
  std::vector<std::string> env_strings;
  // Inherited variables are kept unless env has one of the same name, which replaces it.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    if (env.count(name) == 0) env_strings.emplace_back(kv);
  }
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("start " + argv[0] + ": pipe", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path, and it returns an error number
  // instead of setting errno.
  int rc = ::posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Error::FromErrno("start " + argv[0], rc);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, fds[0]));
}

ChildProcess::~ChildProcess() {
  // An unreaped child is killed and waited for, so no zombie remains.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

Result<std::string> ChildProcess::ReadErrLine(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = err_buf_.find('\n');
    // Complete buffered lines come first, without their newline: "a\nb" yields "a" and keeps "b".
    if (nl != std::string::npos) {
      std::string line = err_buf_.substr(0, nl);
      err_buf_.erase(0, nl + 1);
      return line;
    }
    if (err_fd_ < 0) return Error::New("read stderr: end of output");
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("read stderr: timed out");
    struct pollfd p = {err_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read stderr: poll", errno);
    // A poll timeout loops back, where the spent deadline returns "timed out".
    if (n == 0) continue;
    char buf[4096];
    ssize_t got = ::read(err_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error closes the pipe and returns any unterminated tail as a last
    // line; later calls report end of output.
    if (got <= 0) {
      ::close(err_fd_);
      err_fd_ = -1;
      if (!err_buf_.empty()) {
        std::string line = std::move(err_buf_);
        err_buf_.clear();
        return line;
      }
      continue;
    }
    err_buf_.append(buf, static_cast<size_t>(got));
  }
}

std::string ChildProcess::ReadErrRest(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Result<std::string> line = ReadErrLine(left);
    if (!line.ok()) break;
    // Every line gets a newline back, including an unterminated last one.
    out += *line;
    out += '\n';
  }
  return out;
}

Error ChildProcess::SendStop(Stop kind) {
  // Any kind other than interrupt or terminate sends SIGHUP; once reaped, the pid may belong to
  // another process, so signalling is refused.
  int sig = kind == Stop::kInterrupt ? SIGINT : kind == Stop::kTerminate ? SIGTERM : SIGHUP;
  if (reaped_) return Error::New("signal: process already ended");
  if (::kill(pid_, sig) != 0) return Error::FromErrno("signal", errno);
  return Error();
}

Result<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st = 0;
    // Checks with WNOHANG every 10 ms until the deadline; a zero timeout still checks once.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::FromErrno("wait", errno);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by a signal is stored as -1, and later calls return the stored status at
      // once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return Error::New("wait: process still running");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

}  // namespace varnok::platform
