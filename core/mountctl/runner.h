// Running the file-system executable.
//
// Each run inherits the caller's environment (plus opts.env), captures
// standard output and standard error separately and is bound to a context:
// when the context ends first, the run's whole process group is killed.
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/mountctl/config.h"
#include "core/platform/platform.h"

namespace varnok::mountctl {

struct RunOutput {
  std::string output;    // standard output, trimmed; set on success and failure alike
  std::string err_text;  // standard error, trimmed
  Error err;             // no error when the executable exited with status 0
};

// Runs exe with args and waits. Errors (in err):
//   "juicefs <args[0]>: exit status N: <stderr>" or, with empty stderr,
//   "juicefs <args[0]>: exit status N";
//   "juicefs <args[0]>: signal: killed" (or the signal's name) when a signal
//   ended it;
//   "juicefs <args[0]>: <ctx error>[: <stderr>]" when ctx ended first;
//   "juicefs <args[0]>: <start error>" when it could not be started.
RunOutput RunJuiceFS(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                     const platform::RunOptions& opts = {});

// Starts exe with args in a new session, detached, with no console, and does
// not wait. Errors: the start failed (the caller adds its step).
Error StartDetached(const std::string& exe, const std::vector<std::string>& args);

// "mount", meta_url, mount_point, then per option (sorted by key) "--k=v", or
// "--k" for an empty value, then "-d" when background.
std::vector<std::string> MountArgs(const std::string& meta_url, const std::string& mount_point,
                                   const MountOpts& opts, bool background);

}  // namespace varnok::mountctl
