// Mount points and drive letters.
//
// A mount point is one upper-case letter and a colon ("S:"); its drive root
// adds a backslash ("S:\"). On this machine a drive is the folder that
// platform::HostPath maps it to, and it is present while that folder exists.
// None of these functions fails; all are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/json.h"

namespace varnok::mountpoint {

// "S:"
std::string DefaultPath();

// Upper-cases and trims: one letter A-Z gives "X:"; two or more characters
// with ':' second give the first character and ':' (the rest is dropped, the
// first character is not checked); anything else gives "S:".
std::string NormalizeLetter(std::string_view text);

// Blank text gives "S:"; otherwise NormalizeLetter.
std::string NormalizeMountPoint(std::string_view text);

// Trims; blank gives ""; "X:" (any case) gives "X:\"; anything else is
// returned trimmed.
std::string Normalize(std::string_view text);

// True when Normalize(text) is non-empty and its attributes can be read
// (through platform::PathExists).
bool IsMounted(std::string_view mount_point_or_path);

// Polls IsMounted every 500 ms until it holds (true) or limit passes (false).
// The first check is immediate; returns false at once when ctx ends during a
// sleep.
bool Wait(const Context& ctx, std::string_view mount_point, std::chrono::steady_clock::duration limit);

struct LetterInfo {
  std::string letter;  // "A:".."Z:"
  bool in_use = false;
  bool recommended = false;

  // {"letter":..,"in_use":..,"recommended":..}
  Json ToJson() const;
  bool operator==(const LetterInfo&) const = default;
};

// 26 entries A: to Z: in order. Exactly one is recommended: the first of D-Z
// not in use, else "S:" (even though it is in use).
std::vector<LetterInfo> ListLetters();

// The preference rank of a letter ("S:" or "s"): S-Z 0-7, D-R 20-34, A-C
// 40-42; 100 for anything else.
int LetterRank(std::string_view letter);

// The entries ordered by LetterRank: S..Z, D..R, A..C.
std::vector<LetterInfo> OrderByPreference(std::vector<LetterInfo> letters);

// The drive.letters answer: {"letters": [ordered ListLetters()],
// "saved_letter": saved_letter, "default_letter": "S:",
// "uses_drive_letters": true}. saved_letter is the caller's saved mount point.
Json DriveLettersResult(const std::string& saved_letter);

}  // namespace varnok::mountpoint
