/*
 * Turns a mount's counters into the Prometheus text that is read from the stats file, and supplies
 * the names of file operations and a measure of processor use. OpName maps each operation to the
 * word used in metric names. CpuPercent keeps its previous sample in function statics under a
 * mutex and reports use over the time since that sample. PrometheusText reads every counter of a
 * Metrics with relaxed loads and writes one line per metric, preceded by a help line when there is
 * help text.
 */
#include "fs/metrics.h"

#include <fmt/format.h>

#include <chrono>

#include "fs/posix_io.h"

namespace varnok::fs {

// The switch covers every operation, so a value outside it, including kCount, falls through to
// "unknown".
const char* OpName(Op op) {
  switch (op) {
    case Op::kLookup:
      return "lookup";
    case Op::kGetattr:
      return "getattr";
    case Op::kSetattr:
      return "setattr";
    case Op::kReadlink:
      return "readlink";
    case Op::kMknod:
      return "mknod";
    case Op::kMkdir:
      return "mkdir";
    case Op::kUnlink:
      return "unlink";
    case Op::kRmdir:
      return "rmdir";
    case Op::kSymlink:
      return "symlink";
    case Op::kRename:
      return "rename";
    case Op::kLink:
      return "link";
    case Op::kOpen:
      return "open";
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kFlush:
      return "flush";
    case Op::kRelease:
      return "release";
    case Op::kFsync:
      return "fsync";
    case Op::kOpendir:
      return "opendir";
    case Op::kReaddir:
      return "readdir";
    case Op::kReleasedir:
      return "releasedir";
    case Op::kStatfs:
      return "statfs";
    case Op::kCreate:
      return "create";
    case Op::kFallocate:
      return "fallocate";
    case Op::kCount:
      break;
  }
  return "unknown";
}

// The statics are set on the first call, so that call measures from itself and returns the
// starting 0 or a figure over a tiny span only if 100 ms have passed.
double CpuPercent() {
  static std::mutex mu;
  static double last_cpu = io::ProcessCpuSeconds();
  static auto last_at = std::chrono::steady_clock::now();
  static double last_pct = 0;
  // The lock keeps concurrent callers from interleaving updates of the three samples.
  std::lock_guard<std::mutex> l(mu);
  auto now = std::chrono::steady_clock::now();
  double wall = std::chrono::duration<double>(now - last_at).count();
  // Below 100 ms the earlier figure is returned and the samples are left alone, so the next
  // interval still starts at the last real sample.
  if (wall < 0.1) return last_pct;
  double cpu = io::ProcessCpuSeconds();
  // For example, 0.5 processor seconds over 2 seconds of wall time gives 25; several busy threads
  // can push it past 100.
  last_pct = (cpu - last_cpu) / wall * 100.0;
  last_cpu = cpu;
  last_at = now;
  return last_pct;
}

std::string PrometheusText(const Metrics& m, double uptime_seconds) {
  std::string out;
  // A help line is only written when help text is given; no type lines are written.
  auto line = [&](std::string_view name, double v, std::string_view help) {
    if (!help.empty()) fmt::format_to(std::back_inserter(out), "# HELP {} {}\n", name, help);
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, v);
  };
  // Relaxed loads mean the figures can come from slightly different moments while other threads
  // keep counting.
  auto u = [](const std::atomic<uint64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };
  auto s = [](const std::atomic<int64_t>& a) {
    return static_cast<double>(a.load(std::memory_order_relaxed));
  };

  line("juicefs_uptime", uptime_seconds, "Seconds since the mount started.");
  line("juicefs_cpu_usage", CpuPercent(), "Processor use of the mount process in percent.");
  line("juicefs_memory", static_cast<double>(io::ResidentBytes()),
       "Resident memory of the mount process in bytes.");

  uint64_t total = 0;
  // Each operation gets its own counter line named from OpName, and the counts are summed for the
  // total line below.
  for (int i = 0; i < static_cast<int>(Op::kCount); ++i) {
    uint64_t n = m.ops[i].load(std::memory_order_relaxed);
    total += n;
    line(fmt::format("juicefs_fuse_ops_total_{}", OpName(static_cast<Op>(i))), static_cast<double>(n), "");
  }
  line("juicefs_fuse_ops_durations_histogram_seconds_total", static_cast<double>(total),
       "Operations answered.");
  // Nanoseconds are divided by 1e9 to give seconds, matching the metric name.
  line("juicefs_fuse_ops_durations_histogram_seconds_sum", u(m.op_nanos) / 1e9, "");
  line("juicefs_fuse_read_size_bytes_sum", u(m.read_bytes), "Bytes read by programs.");
  line("juicefs_fuse_written_size_bytes_sum", u(m.write_bytes), "Bytes written by programs.");
  line("juicefs_transaction_durations_histogram_seconds_total", u(m.meta_txns), "Metadata transactions.");

  line("juicefs_object_request_data_bytes_GET", u(m.get_bytes), "Bytes downloaded from the object store.");
  line("juicefs_object_request_data_bytes_PUT", u(m.put_bytes), "Bytes uploaded to the object store.");
  line("juicefs_object_request_durations_histogram_seconds_GET_total", u(m.get_count), "");
  line("juicefs_object_request_durations_histogram_seconds_PUT_total", u(m.put_count), "");
  line("juicefs_object_request_durations_histogram_seconds_GET_sum", u(m.get_nanos) / 1e9, "");
  line("juicefs_object_request_durations_histogram_seconds_PUT_sum", u(m.put_nanos) / 1e9, "");
  line("juicefs_object_request_durations_histogram_seconds_DELETE_total", u(m.delete_count), "");
  line("juicefs_object_request_errors", u(m.request_errors), "Failed object requests.");
  line("juicefs_object_request_uploading", s(m.uploading), "Uploads in flight.");

  line("juicefs_staging_blocks", s(m.staging_blocks), "Blocks staged locally, not yet uploaded.");
  line("juicefs_staging_block_bytes", s(m.staging_bytes), "Bytes of the staged blocks.");
  line("juicefs_staging_writing_blocks", s(m.writing_blocks), "Blocks being written to the stage.");
  line("juicefs_staging_block_errors", s(m.staging_errors), "Staged blocks whose last upload failed.");
  line("juicefs_staging_uploaded_blocks", u(m.uploaded_blocks), "Staged blocks uploaded since the mount.");

  line("juicefs_blockcache_blocks", s(m.cache_blocks), "Blocks in the local cache.");
  line("juicefs_blockcache_bytes", s(m.cache_bytes), "Bytes in the local cache.");
  line("juicefs_blockcache_hits", u(m.cache_hits), "Block reads served locally.");
  line("juicefs_blockcache_miss", u(m.cache_misses), "Block reads that needed a download.");
  line("juicefs_blockcache_read_bytes", u(m.cache_read_bytes), "Bytes read from local blocks.");
  line("juicefs_blockcache_write_bytes", u(m.cache_write_bytes), "Bytes written to local blocks.");

  line("juicefs_used_buffer_size_bytes", s(m.buffer_used), "Transfer buffers in use.");
  line("juicefs_buffer_size_bytes", s(m.buffer_limit), "Transfer buffer limit.");
  line("juicefs_used_space", s(m.used_space), "Bytes used in the volume.");
  line("juicefs_used_inodes", s(m.used_inodes), "Inodes used in the volume.");
  line("juicefs_capacity_bytes", s(m.capacity), "Capacity of the volume (0: no limit).");
  return out;
}

}  // namespace varnok::fs
