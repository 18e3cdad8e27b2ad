/*
 * Picks per-user directories from environment variables, trying the Windows-style names first,
 * then the XDG ones, then paths under HOME. Drive-letter paths are mapped onto per-drive folders
 * below DrivesDir.
 */
#include <sys/stat.h>

#include <cctype>

#include "core/base/env.h"
#include "core/platform/platform.h"

namespace varnok::platform {
namespace {

std::string Home() { return Getenv("HOME"); }

std::string Join(const std::string& a, const std::string& b) {
  // An empty base gives an empty result rather than a path under the root.
  if (a.empty()) return std::string();
  return a.back() == '/' ? a + b : a + "/" + b;
}

}  // namespace

std::string RoamingAppDataDir() {
  if (EnvSet("APPDATA")) return Getenv("APPDATA");
  if (EnvSet("XDG_CONFIG_HOME")) return Getenv("XDG_CONFIG_HOME");
  return Join(Home(), ".config");
}

std::string LocalAppDataDir() {
  if (EnvSet("LOCALAPPDATA")) return Getenv("LOCALAPPDATA");
  if (EnvSet("XDG_DATA_HOME")) return Getenv("XDG_DATA_HOME");
  return Join(Home(), ".local/share");
}

std::string ProfileDir() {
  if (EnvSet("USERPROFILE")) return Getenv("USERPROFILE");
  return Home();
}

std::string TempDir() {
  if (EnvSet("TMPDIR")) return Getenv("TMPDIR");
  return "/tmp";
}

std::string DrivesDir() {
  if (EnvSet("VARNOKMOUNT_DRIVES")) return Getenv("VARNOKMOUNT_DRIVES");
  return Join(Home(), "VARNOK");
}

std::string HostPath(const std::string& path) {
  // Example: "c:\Users\x\" becomes DrivesDir() + "/C/Users/x" and a bare "C:" becomes DrivesDir()
  // + "/C"; anything without a leading letter and colon is returned unchanged.
  if (path.size() < 2 || path[1] != ':' || !std::isalpha(static_cast<unsigned char>(path[0]))) {
    return path;
  }
  std::string out = DrivesDir() + "/" + static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  std::string rest = path.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  // Collapse the separators between the root and the rest.
  size_t i = 0;
  while (i < rest.size() && rest[i] == '/') ++i;
  rest = rest.substr(i);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!rest.empty()) out += "/" + rest;
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st;
  // The path goes through HostPath first, so a drive-letter path is checked on its host folder.
  return ::stat(HostPath(path).c_str(), &st) == 0;
}

}  // namespace varnok::platform
