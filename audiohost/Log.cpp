#include "audiohost/Log.h"

#include "shared/UserFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zv::host {

namespace {

// The program's log file once setUpLog() chose one; set before any other thread runs, never freed
// (lines may be logged until the process ends).
LogFile* programLog = nullptr;

bool stderrIsTheJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  struct stat st {};
  return stream && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
         st.st_dev == device && st.st_ino == inode;
}

void redirect(int fd, int to) {
  if (fd != to) ::dup2(fd, to);
}

}  // namespace

void logLine(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!programLog) {
    // One call per line, so that lines of different threads don't interleave.
    std::fprintf(stderr, "zorvane-audio-host: %s\n", text);
    return;
  }
  // The file has no time stamps of its own, unlike the journal.
  char when[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  if (::localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  char line[1100];
  const int n = std::snprintf(line, sizeof line, "%s zorvane-audio-host[%d]: %s\n", when, int(::getpid()), text);
  if (n > 0) programLog->append(std::string_view(line, std::size_t(std::min(n, int(sizeof line) - 1))));
}

std::unique_ptr<LogFile> LogFile::open(const std::string& folder, const std::string& name, off_t maxBytes,
                                       bool standardStreams, std::string* error) {
  const std::string problem = folder.empty() ? "no folder for the log" : makePrivateFolder(folder, ::getuid());
  if (!problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  // Checked again on what was opened: the file is reached through this descriptor only.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (dir < 0 || ::fstat(dir, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    if (error) *error = folder + " is not a private folder of this user's";
    if (dir >= 0) ::close(dir);
    return nullptr;
  }
  std::unique_ptr<LogFile> log(new LogFile(dir, name, maxBytes, standardStreams));
  std::lock_guard lock(log->lock_);
  if (!log->reopen(false, error)) return nullptr;
  if (::fstat(log->fd_, &st) == 0 && st.st_size >= maxBytes && !log->reopen(true, error)) return nullptr;
  return log;
}

LogFile::LogFile(int folder, std::string name, off_t maxBytes, bool standardStreams)
    : folder_(folder), name_(std::move(name)), maxBytes_(maxBytes), standardStreams_(standardStreams) {}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
  ::close(folder_);
}

bool LogFile::reopen(bool moveAside, std::string* error) {
  if (moveAside) ::renameat(folder_, name_.c_str(), folder_, (name_ + ".old").c_str());
  struct stat st {};
  const int fd = ::openat(folder_, name_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          0600);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    const std::string why = fd < 0 ? std::strerror(errno) : "not a regular file of this user's";
    if (error) *error = "can't open " + name_ + ": " + why;
    if (fd >= 0) ::close(fd);
    return false;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  if (standardStreams_) {
    redirect(fd_, STDOUT_FILENO);
    redirect(fd_, STDERR_FILENO);
  }
  return true;
}

void LogFile::append(std::string_view line) {
  std::lock_guard lock(lock_);
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_size > 0 && st.st_size + off_t(line.size()) > maxBytes_) reopen(true, nullptr);
  // A lost line is not worth more than trying once.
  [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
}

void setUpLog() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) redirect(null, STDIN_FILENO);
  if (!stderrIsTheJournal()) {
    const PrivateFolder folder = audioHostLogFolder();
    std::string error = folder.problem;
    std::unique_ptr<LogFile> file =
        folder.path.empty() ? nullptr : LogFile::open(folder.path, kLogFileName, kLogMaxBytes, true, &error);
    if (file) {
      programLog = file.release();
      for (const std::string& narrowed : folder.narrowed) logLine("%s", narrowed.c_str());
    } else {
      // Said on the stream we were given, the one place left to say it: a log never vanishes
      // without a word.
      logLine("no place for the log (%s); it is not kept", error.c_str());
      // Nowhere to keep it: better lost than left on a descriptor of whoever started us.
      if (null >= 0) {
        redirect(null, STDOUT_FILENO);
        redirect(null, STDERR_FILENO);
      }
    }
  }
  if (null > STDERR_FILENO) ::close(null);
}

}  // namespace zv::host
