#pragma once

// The audio host's log: one line per event on stderr, which the user's session manager (systemd's
// journal, or the application that started the host) keeps. Any thread; printf-style.

#include <cstdarg>
#include <cstdio>

namespace zv::host {

[[gnu::format(printf, 1, 2)]] inline void logLine(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // One call per line, so that lines of different threads don't interleave.
  std::fprintf(stderr, "zorvane-audio-host: %s\n", line);
}

}  // namespace zv::host
