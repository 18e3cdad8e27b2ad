// Counters of a running mount, published in Prometheus text form in the
// virtual file .stats. Every field is an atomic updated without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace varnok::fs {

enum class Op : int {
  kLookup,
  kGetattr,
  kSetattr,
  kReadlink,
  kMknod,
  kMkdir,
  kUnlink,
  kRmdir,
  kSymlink,
  kRename,
  kLink,
  kOpen,
  kRead,
  kWrite,
  kFlush,
  kRelease,
  kFsync,
  kOpendir,
  kReaddir,
  kReleasedir,
  kStatfs,
  kCreate,
  kFallocate,
  kCount,
};

// The operation's name as it appears in metric names and the access log.
const char* OpName(Op op);

struct Metrics {
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Op::kCount)> ops{};
  std::atomic<uint64_t> op_nanos{0};
  std::atomic<uint64_t> read_bytes{0};
  std::atomic<uint64_t> write_bytes{0};

  std::atomic<uint64_t> get_bytes{0};
  std::atomic<uint64_t> put_bytes{0};
  std::atomic<uint64_t> get_count{0};
  std::atomic<uint64_t> put_count{0};
  std::atomic<uint64_t> delete_count{0};
  std::atomic<uint64_t> request_errors{0};
  std::atomic<uint64_t> get_nanos{0};
  std::atomic<uint64_t> put_nanos{0};

  // Gauges of the write-back stage.
  std::atomic<int64_t> staging_blocks{0};
  std::atomic<int64_t> staging_bytes{0};
  std::atomic<int64_t> writing_blocks{0};
  std::atomic<int64_t> uploading{0};
  std::atomic<int64_t> staging_errors{0};
  std::atomic<uint64_t> uploaded_blocks{0};

  // The local block cache.
  std::atomic<int64_t> cache_blocks{0};
  std::atomic<int64_t> cache_bytes{0};
  std::atomic<uint64_t> cache_hits{0};
  std::atomic<uint64_t> cache_misses{0};
  std::atomic<uint64_t> cache_read_bytes{0};
  std::atomic<uint64_t> cache_write_bytes{0};

  // Memory buffers for transfers.
  std::atomic<int64_t> buffer_used{0};
  std::atomic<int64_t> buffer_limit{0};

  // Volume usage (set by the mount).
  std::atomic<int64_t> used_space{0};
  std::atomic<int64_t> used_inodes{0};
  std::atomic<int64_t> capacity{0};
  std::atomic<uint64_t> meta_txns{0};

  void Count(Op op, uint64_t nanos) {
    ops[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
    op_nanos.fetch_add(nanos, std::memory_order_relaxed);
  }
};

// Processor use of this process in percent, averaged since the previous
// call (at least 100 ms apart; nearer calls repeat the last figure).
double CpuPercent();

// The Prometheus text of m; uptime in seconds.
std::string PrometheusText(const Metrics& m, double uptime_seconds);

}  // namespace varnok::fs
