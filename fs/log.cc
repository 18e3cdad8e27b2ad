#include "fs/log.h"

#include <fmt/chrono.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "fs/posix_io.h"

namespace varnok::fs {
namespace {

std::mutex g_mu;
std::atomic<bool> g_quiet{false};

}  // namespace

void SetLogQuiet(bool quiet) { g_quiet = quiet; }

void LogLine(const char* level, const std::string& message) {
  if (g_quiet && level[0] == 'I') return;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z {} {}\n", secs, ms, level, message);
  // Straight to the descriptor, not through stdio: a thread cancelled inside
  // stdio (libfuse cancels its workers at unmount) can leave stdio's lock
  // held forever.
  io::NoCancel no_cancel;
  std::lock_guard<std::mutex> l(g_mu);
  (void)io::WriteAll(2, line.data(), line.size());
}

}  // namespace varnok::fs
