#pragma once

// The audio host's log: one line per event. Any thread; printf-style.
//
// Where the lines go is chosen once, by the program's main() before any other thread runs
// (setUpLog()): to the journal when systemd started the host, else to the host's own file in the
// user's state folder, or cache folder (shared/AudioHostLog.h). The host never writes to
// descriptors it inherited from whoever started it: the application's terminal or pipe would
// otherwise stay open for as long as the host runs (a `Zorvane 2>&1 | cat` would not end after
// Quit). Until then (tests, `--stop`), lines go to stderr.

#include "shared/AudioHostLog.h"

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zv::host {

[[gnu::format(printf, 1, 2)]] void logLine(const char* format, ...);

// The log file's name, and the size it is kept under (the file is then moved to NAME.old and
// begun again): the log never takes more than about twice this.
inline constexpr const char* kLogFileName = kAudioHostLogFileName;
inline constexpr off_t kLogMaxBytes = 1 << 20;

// A log file of bounded size in a folder of this user's. Any thread.
class LogFile {
 public:
  // Opens `name` in `folder` for appending (created with mode 0600; a file of `maxBytes` or more is
  // moved to NAME.old first). The folder is made as a private folder of this user's, with any
  // missing parent (makePrivateFolder() of shared/UserFolder.h), and must be one. The file must be
  // a regular one of this user's, and is narrowed to 0600: links are not followed. With `standardStreams`, stdout and stderr
  // are made this file too (and follow it to each new file), so that what a library or a sanitizer
  // writes there lands in the log. Null, with the reason in `error`, when it can't be had.
  static std::unique_ptr<LogFile> open(const std::string& folder, const std::string& name, off_t maxBytes,
                                       bool standardStreams, std::string* error);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends `line` (which ends in a line break) in one write. When it would take the file past
  // maxBytes, the file is first moved to NAME.old, replacing the one before, and a new one begun.
  void append(std::string_view line);

 private:
  LogFile(int folder, std::string name, off_t maxBytes, bool standardStreams);
  // Opens the file anew, first moving it to NAME.old when `moveAside`; false with the reason in
  // `error` (the file open before stays in use).
  bool reopen(bool moveAside, std::string* error);

  // Constant after construction.
  const int folder_;
  const std::string name_;
  const off_t maxBytes_;
  const bool standardStreams_;

  std::mutex lock_;
  int fd_ = -1;  // guarded by lock_
};

// Chooses where the log goes (see the top of this file): when stderr is the journal's stream
// ($JOURNAL_STREAM names its device and inode) it stays there; else the log, stdout and stderr go
// to kLogFileName in audioHostLogFolder() (a folder narrowed to 0700 on the way is logged there).
// Where no such file can be had they go to /dev/null, after a line on stderr that says why. stdin
// reads /dev/null. Call once, before any other thread runs.
void setUpLog();

}  // namespace zv::host
