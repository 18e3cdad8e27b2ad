// Environment variables: a variable counts as set only when it is non-empty.
#pragma once

#include <string>

namespace varnok {

// The value of name, or "" when unset.
std::string Getenv(const char* name);
// True when name is set and non-empty.
bool EnvSet(const char* name);
// Trims ASCII white space from both ends.
std::string TrimSpace(std::string_view s);

}  // namespace varnok
