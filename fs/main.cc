// varnokfs: the file system of a VARNOK drive. main only picks the command.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fs/commands.h"

namespace {

// Printed for help, when no command is given, and after an unknown command.
constexpr const char* kUsage =
    "usage: varnokfs COMMAND [arguments]\n"
    "\n"
    "commands:\n"
    "  format --storage storj --bucket B --access-key G META-URL NAME [--capacity GiB] [--trash-days N]\n"
    "  config META-URL [--capacity GiB] [--storage storj --bucket B --access-key G] [--trash-days N]\n"
    "  status META-URL\n"
    "  mount META-URL DRIVE [--option=value]... [-d]   (mount -h lists the options)\n"
    "  umount DRIVE [-f]\n"
    "  stats DRIVE [--interval SECONDS]\n"
    "  info -i INODE                 (inside the mounted volume)\n"
    "  rmr PATH...\n"
    "  gc META-URL [--compact] [--delete]\n"
    "  dump META-URL FILE [--keep-secret-key]\n"
    "  load META-URL FILE\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace varnok::fs;
  // With no command, the usage goes to standard error and the exit status is 2. An explicit help
  // request prints it on standard output and exits 0.
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0 ||
      std::strcmp(argv[1], "help") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string cmd = argv[1];
  // Each command gets only the arguments after its own name.
  Args args(argv + 2, argv + argc);
  // The version is answered here, without calling any command.
  if (cmd == "version" || cmd == "--version") {
    std::puts("varnokfs 1.0");
    return 0;
  }
  if (cmd == "format") return CmdFormat(args);
  if (cmd == "config") return CmdConfig(args);
  if (cmd == "status") return CmdStatus(args);
  if (cmd == "mount") return CmdMount(args);
  if (cmd == "umount") return CmdUmount(args);
  if (cmd == "stats") return CmdStats(args);
  if (cmd == "info") return CmdInfo(args);
  if (cmd == "rmr") return CmdRmr(args);
  if (cmd == "gc") return CmdGc(args);
  if (cmd == "dump") return CmdDump(args);
  if (cmd == "load") return CmdLoad(args);
  // An unknown command exits with 2, the same status as a missing one.
  std::fprintf(stderr, "varnokfs: unknown command \"%s\"\n%s", cmd.c_str(), kUsage);
  return 2;
}
