#pragma once

// The user's private folder: where a lock, a local socket or a named pipe of ours lives, so that
// no other local user can make its name first, replace it, or listen in its place.
//
// A folder is private to a user when it is a directory itself (not a symbolic link to one), owned
// by the user, with no access for group or others. That is checked every time, never assumed from
// a folder's name. The candidates, first private one wins:
//   1. $XDG_RUNTIME_DIR, used as it is (the session makes it; we never create or change it);
//   2. $XDG_STATE_HOME/zorvane, else $HOME/.local/state/zorvane;
//   3. $XDG_CACHE_HOME/zorvane, else $HOME/.cache/zorvane.
// 2 and 3 lie in the user's own folders, where nobody else can create them: they are made (mode
// 0700, missing parents too) when absent, narrowed to 0700 when they are the user's own but open to
// others (made by hand, or under a wide umask), then checked like 1. A variable that is unset,
// empty or not an absolute path is ignored, as the desktop's base-directory rules say. There is no
// fallback to a shared folder such as /tmp: another user could take a name there first.
//
// Plain POSIX, no Qt; any thread. Failures are values: an empty path and a problem in words.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zv {

// The variables the private folder is chosen by; an empty member is an unset variable.
struct UserFolderEnvironment {
  std::string runtimeDir;  // XDG_RUNTIME_DIR
  std::string stateHome;   // XDG_STATE_HOME
  std::string cacheHome;   // XDG_CACHE_HOME
  std::string home;        // HOME

  // This process's variables.
  static UserFolderEnvironment current() {
    const auto get = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    return {get("XDG_RUNTIME_DIR"), get("XDG_STATE_HOME"), get("XDG_CACHE_HOME"), get("HOME")};
  }
};

// A private folder of the user, or why none could be had.
struct PrivateFolder {
  std::string path;     // without a trailing slash; empty when no candidate was private
  std::string problem;  // when `path` is empty: each candidate and why it was refused, "; "-joined
  std::vector<std::string> narrowed;  // folders of the user's that were open to others, now 0700: a
                                      // sentence each, for the caller's log
};

// Every candidate folder that is private, in the order of the top of this file.
struct PrivateFolders {
  std::vector<std::string> paths;     // without trailing slashes; empty when none was private
  std::string problem;                // each candidate refused and why, "; "-joined
  std::vector<std::string> narrowed;  // as in PrivateFolder
};

// Why `dir` is not a private folder of `uid`, or empty when it is.
inline std::string privateFolderProblem(const std::string& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return dir + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return dir + " is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return dir + " is not a folder";
  if (st.st_uid != uid) return dir + " belongs to uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    return dir + " is open to other users (mode " + mode + ")";
  }
  return {};
}

// Makes `dir` with mode 0700, and any missing parent likewise, unless it exists; then checks it.
// Why it is not a private folder of `uid`, or empty when it is. An existing folder that is the
// user's own (a folder itself, not a link, owned by `uid`) but open to group or others is narrowed
// to 0700, as the settings file is narrowed to 0600, and `narrowed` (when given) says so in a
// sentence; any other folder that fails the check (a link, a file, another account's) stays as it is.
inline std::string makePrivateFolder(const std::string& dir, uid_t uid, std::string* narrowed = nullptr) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
  std::string why = privateFolderProblem(dir, uid);
  if (why.empty()) return why;
  // Changed through a descriptor of the folder itself, never by name: a link put in its place
  // meanwhile is not followed, and the checks are made on what was opened.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return why;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 &&
      ::fchmod(fd, 0700) == 0 && narrowed) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *narrowed = dir + " was open to other users (mode " + mode + "); now only its owner may enter it (0700)";
  }
  ::close(fd);
  // Checked again by name: what the path leads to now is what a caller will use.
  return privateFolderProblem(dir, uid);
}

// The longest path a local socket can be bound to: sun_path holds it with its terminating NUL.
inline constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
static_assert(kMaxSocketPath == 107);

// Which candidates (see the top of this file) a search takes, and how many it returns.
struct FolderSearch {
  // With a non-empty name, a candidate is also skipped when "<folder>/<socketName>" is longer
  // than `maxSocketPath` bytes, too long to bind a local socket to, so that a long runtime folder
  // gives way to a shorter one.
  std::string socketName = {};
  std::size_t maxSocketPath = kMaxSocketPath;
  // False leaves out the runtime folder: the search keeps to the folders of the user's own.
  bool runtime = true;
  // The search stops once it found this many (a candidate after that is neither made nor checked).
  std::size_t most = std::size_t(-1);
};

// The candidate folders that are private to `uid`, in their order, up to `search.most` of them.
inline PrivateFolders privateUserFolders(const UserFolderEnvironment& env, uid_t uid, const FolderSearch& search = {}) {
  // A trailing slash would make lstat follow a link, so it goes.
  const auto trimmed = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  const auto absolute = [](const std::string& path) { return !path.empty() && path[0] == '/'; };
  PrivateFolders found;
  std::vector<std::string> problems;
  const auto tryFolder = [&](const std::string& dir, bool make) {
    const std::size_t socketPath = dir.size() + 1 + search.socketName.size();
    if (!search.socketName.empty() && socketPath > search.maxSocketPath) {
      problems.push_back(dir + "/" + search.socketName + " is too long for a local socket (" +
                         std::to_string(socketPath) + " bytes, at most " + std::to_string(search.maxSocketPath) + ")");
      return;
    }
    std::string narrowed;
    std::string why = make ? makePrivateFolder(dir, uid, &narrowed) : privateFolderProblem(dir, uid);
    if (!narrowed.empty()) found.narrowed.push_back(std::move(narrowed));
    if (why.empty()) {
      found.paths.push_back(dir);
    } else {
      problems.push_back(std::move(why));
    }
  };
  const auto done = [&] { return found.paths.size() >= search.most; };

  if (search.runtime && absolute(env.runtimeDir)) {
    tryFolder(trimmed(env.runtimeDir), false);
  } else if (search.runtime) {
    problems.push_back(env.runtimeDir.empty() ? "XDG_RUNTIME_DIR is not set"
                                              : "XDG_RUNTIME_DIR is not an absolute path");
  }
  struct Own {
    const std::string& variable;
    const char* variableName;
    const char* underHome;
  } own[] = {{env.stateHome, "XDG_STATE_HOME", "/.local/state"}, {env.cacheHome, "XDG_CACHE_HOME", "/.cache"}};
  for (const Own& o : own) {
    if (done()) break;
    std::string base;
    if (absolute(o.variable)) {
      base = trimmed(o.variable);
    } else if (absolute(env.home)) {
      // The home folder itself is never made, only what is missing below it.
      struct stat st {};
      if (::stat(env.home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problems.push_back("the home folder " + env.home + " is missing");
        continue;
      }
      const std::string home = trimmed(env.home);
      base = (home == "/" ? std::string() : home) + o.underHome;
    } else {
      problems.push_back(std::string("neither ") + o.variableName + " nor HOME is set");
      continue;
    }
    tryFolder((base == "/" ? std::string() : base) + "/zorvane", true);
  }

  for (const std::string& p : problems) found.problem += (found.problem.empty() ? "" : "; ") + p;
  return found;
}

// The first candidate folder of `search` that is private to `uid`: where this user's lock,
// socket or pipe lives.
inline PrivateFolder privateUserFolder(const UserFolderEnvironment& env, uid_t uid, FolderSearch search = {}) {
  search.most = 1;
  PrivateFolders found = privateUserFolders(env, uid, search);
  if (found.paths.empty()) return {{}, std::move(found.problem), std::move(found.narrowed)};
  return {std::move(found.paths.front()), {}, std::move(found.narrowed)};
}

// The same for this process's variables and user.
inline PrivateFolder privateUserFolder() { return privateUserFolder(UserFolderEnvironment::current(), ::getuid()); }

}  // namespace zv
