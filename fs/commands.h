// The command lines of the file-system executable. Each command takes the
// arguments after its name, prints its output on standard output, and
// returns the process exit status (0 on success); a failure prints one line
// with the reason on standard error.
#pragma once

#include <string>
#include <vector>

namespace varnok::fs {

using Args = std::vector<std::string>;

int CmdFormat(const Args& args);
int CmdConfig(const Args& args);
int CmdStatus(const Args& args);
int CmdMount(const Args& args);  // mount.cc
int CmdUmount(const Args& args);
int CmdStats(const Args& args);
int CmdInfo(const Args& args);
int CmdRmr(const Args& args);
int CmdGc(const Args& args);
int CmdDump(const Args& args);
int CmdLoad(const Args& args);

// Prints "<command>: <message>" on standard error and returns 1.
int Fail(const std::string& command, const std::string& message);

// The default cache folder: $VARNOKMOUNT_CACHE_DIR, else <local data>/cache.
std::string DefaultCacheDir();

// Finds the root of the mounted volume holding path (walking up), or "".
std::string FindMountRoot(const std::string& path);

// Sends one request to the .control file of the mount at root and returns
// the reply text.
int ControlRequest(const std::string& root, const std::string& request, std::string* reply);

}  // namespace varnok::fs
