/*
 * Thin wrappers over the process environment plus an ASCII trim; an unset variable and an empty
 * one read the same.
 */
#include "core/base/env.h"

#include <cstdlib>

namespace varnok {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool EnvSet(const char* name) { return !Getenv(name).empty(); }

std::string TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  // When every character is white space, b meets e and the result is the empty string.
  return std::string(s.substr(b, e - b));
}

}  // namespace varnok
