// The file system's own log: one line per event on standard error, which a
// background mount points at its log file.
#pragma once

#include <fmt/format.h>

#include <string>

namespace varnok::fs {

// Writes "<UTC time> <level> <message>" as one line (thread-safe).
void LogLine(const char* level, const std::string& message);

template <typename... A>
void LogInfo(fmt::format_string<A...> f, A&&... args) {
  LogLine("INFO", fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void LogWarn(fmt::format_string<A...> f, A&&... args) {
  LogLine("WARN", fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void LogError(fmt::format_string<A...> f, A&&... args) {
  LogLine("ERROR", fmt::format(f, std::forward<A>(args)...));
}

// Turns INFO lines off (commands print only warnings and errors).
void SetLogQuiet(bool quiet);

}  // namespace varnok::fs
