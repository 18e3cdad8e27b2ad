/*
 * Turns a run of the file-system executable into a RunOutput. It prepends exe to args, runs the
 * result through platform::Run under ctx, trims both captured streams, and folds a nonzero exit
 * status or a signal into an error prefixed with a step name built from the first argument.
 * StartDetached spawns the same kind of argv without waiting, and MountArgs lays out the arguments
 * for a mount.
 */
#include "core/mountctl/runner.h"

#include "core/base/env.h"

namespace varnok::mountctl {

RunOutput RunJuiceFS(const Context& ctx, const std::string& exe, const std::vector<std::string>& args,
                     const platform::RunOptions& opts) {
  // Only the first argument names the step, e.g. {"format", "--storage", ...} gives "juicefs
  // format".
  const std::string step = "juicefs " + (args.empty() ? std::string() : args.front());
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());

  RunOutput out;
  Result<platform::RunResult> r = platform::Run(ctx, argv, opts);
  if (!r.ok()) {
    // The start failed, or ctx ended and the run was killed.
    out.err = Error::Wrap(step, r.error());
    return out;
  }
  // Both streams are stored before the exit check, so a failed run still returns its partial
  // output.
  out.output = TrimSpace(r->out);
  out.err_text = TrimSpace(r->err);
  // Success needs both a zero status and no signal.
  if (r->exit_status == 0 && r->signal == 0) return out;

  const std::string exit_text = r->signal != 0 ? "signal: " + platform::SignalName(r->signal)
                                               : "exit status " + std::to_string(r->exit_status);
  // stderr that is blank after trimming gives the shorter "exit status N" form, with no trailing
  // ": ".
  if (out.err_text.empty()) {
    out.err = Error::Wrap(step, Error::New(exit_text));
  } else {
    out.err = Error::Wrap(step, Error::Wrap(exit_text, Error::New(out.err_text)));
  }
  return out;
}

Error StartDetached(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(exe);
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::SpawnDetached(argv);
}

std::vector<std::string> MountArgs(const std::string& meta_url, const std::string& mount_point,
                                   const MountOpts& opts, bool background) {
  std::vector<std::string> args = {"mount", meta_url, mount_point};
  for (const auto& [key, value] : opts) {  // std::map: sorted by key
    // An empty value yields a bare flag, e.g. {"writeback", ""} gives "--writeback".
    args.push_back(value.empty() ? "--" + key : "--" + key + "=" + value);
  }
  if (background) args.push_back("-d");
  return args;
}

}  // namespace varnok::mountctl
