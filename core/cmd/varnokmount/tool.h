// The varnokmount command line: setup, mount and umount. main() only hands
// the arguments and the two output streams to Run.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace varnok::tool {

// Written to standard error for a missing or unknown sub-command.
inline constexpr std::string_view kUsage =
    "varnokmount — VARNOK cloud drive mount utility\n\n"
    "  varnokmount setup <grant-file> [bucket]\n"
    "  varnokmount mount [<grant-file>]\n"
    "  varnokmount umount [S:]\n\n"
    "Env: VARNOKMOUNT_BUCKET, VARNOKMOUNT_META, VARNOKMOUNT_VOL, VARNOKMOUNT_LETTER\n\n";

// Runs one command line (args without the program name) within a 15-minute
// deadline. Returns the exit status: 0 on success, 1 on failure (one
// "error: <text>" line on err), 2 for a missing or unknown sub-command.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The first and last 6 characters around "..." for a grant longer than 12
// characters, else "****".
std::string MaskGrant(std::string_view access_grant);

// The error with the first matching user hint appended after an empty line,
// sanitised for users.
Error WrapMountHint(const Error& err);

}  // namespace varnok::tool
