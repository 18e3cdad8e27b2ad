/*
 * Turns user text into drive-letter mount points and drive roots, checks whether a drive is
 * present through platform::PathExists, polls until a drive appears, and builds the ranked letter
 * list for the drive.letters answer. NormalizeLetter and Normalize feed IsMounted, which both Wait
 * and ListLetters call. ListLetters feeds OrderByPreference, whose LetterRank order
 * DriveLettersResult turns into JSON.
 */
#include "core/mountpoint/mountpoint.h"

#include <algorithm>
#include <cctype>

#include "core/base/env.h"
#include "core/platform/platform.h"

namespace varnok::mountpoint {
namespace {

// Delay between Wait's checks, so a drive that appears is noticed within about half a second.
constexpr auto kPollInterval = std::chrono::milliseconds(500);

std::string Upper(std::string_view s) {
  std::string out(s);
  // Casts through unsigned char because std::toupper on a negative char value is undefined.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string DefaultPath() { return "S:"; }

std::string NormalizeLetter(std::string_view text) {
  const std::string s = TrimSpace(Upper(text));
  // Example: " e " trims to "E" and gives "E:". For "e:\folder", the first two characters give
  // "E:".
  if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'Z') return s + ":";
  if (s.size() >= 2 && s[1] == ':') return s.substr(0, 2);
  return DefaultPath();
}

std::string NormalizeMountPoint(std::string_view text) {
  const std::string s = TrimSpace(text);
  if (s.empty()) return DefaultPath();
  return NormalizeLetter(s);
}

std::string Normalize(std::string_view text) {
  std::string s = TrimSpace(text);
  // Only a bare "X:" gains a backslash, and its case is kept: "s:" becomes "s:\", while "S:\a" is
  // returned unchanged.
  if (s.size() == 2 && s[1] == ':') s += '\\';
  return s;
}

bool IsMounted(std::string_view mount_point_or_path) {
  const std::string root = Normalize(mount_point_or_path);
  // An empty root is refused before the platform call, so blank text is never reported as mounted.
  return !root.empty() && platform::PathExists(root);
}

bool Wait(const Context& ctx, std::string_view mount_point, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The check comes before the sleep, so a present drive returns true without waiting. A limit of
  // zero or less returns false without any check.
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsMounted(mount_point)) return true;
    if (!ctx.SleepFor(kPollInterval)) return false;
  }
  return false;
}

Json LetterInfo::ToJson() const {
  Json j = Json::object();
  j["letter"] = letter;
  j["in_use"] = in_use;
  j["recommended"] = recommended;
  return j;
}

std::vector<LetterInfo> ListLetters() {
  std::vector<LetterInfo> out;
  out.reserve(26);
  int recommended = -1;
  for (char c = 'A'; c <= 'Z'; ++c) {
    LetterInfo info;
    info.letter = std::string(1, c) + ":";
    info.in_use = IsMounted(info.letter);
    // Letters A to C are never chosen. The first free letter from D wins, so with C, D and E
    // taken, F is recommended.
    if (recommended < 0 && c >= 'D' && !info.in_use) recommended = c - 'A';
    out.push_back(std::move(info));
  }
  // Fallback when D to Z are all in use: S is recommended while it is also marked in use.
  if (recommended < 0) recommended = 'S' - 'A';
  out[static_cast<size_t>(recommended)].recommended = true;
  return out;
}

int LetterRank(std::string_view letter) {
  const std::string s = Upper(TrimSpace(letter));
  if (s.empty()) return 100;
  const char c = s[0];
  if (s.size() > 2 || (s.size() == 2 && s[1] != ':')) return 100;
  // The ranks keep S-Z first, then D-R, then A-C. Gaps of 20 keep the groups apart: D ranks 20 and
  // R ranks 34.
  if (c >= 'S' && c <= 'Z') return c - 'S';
  if (c >= 'D' && c <= 'R') return 20 + (c - 'D');
  if (c >= 'A' && c <= 'C') return 40 + (c - 'A');
  return 100;
}

std::vector<LetterInfo> OrderByPreference(std::vector<LetterInfo> letters) {
  // stable_sort keeps entries with equal rank, such as several ranking 100, in their input order.
  std::stable_sort(letters.begin(), letters.end(), [](const LetterInfo& a, const LetterInfo& b) {
    return LetterRank(a.letter) < LetterRank(b.letter);
  });
  return letters;
}

Json DriveLettersResult(const std::string& saved_letter) {
  Json letters = Json::array();
  for (const LetterInfo& info : OrderByPreference(ListLetters())) letters.push_back(info.ToJson());
  Json j = Json::object();
  j["letters"] = std::move(letters);
  j["saved_letter"] = saved_letter;
  j["default_letter"] = DefaultPath();
  j["uses_drive_letters"] = true;
  return j;
}

}  // namespace varnok::mountpoint
