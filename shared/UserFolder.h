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
// 0700, missing parents too) when absent, then checked like 1. A variable that is unset, empty or
// not an absolute path is ignored, as the desktop's base-directory rules say. There is no fallback
// to a shared folder such as /tmp: another user could take a name there first.
//
// Plain POSIX, no Qt; any thread. Failures are values: an empty path and a problem in words.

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
// Why it is not a private folder of `uid`, or empty when it is. An existing folder is never
// changed: one that fails the check stays as it is.
inline std::string makePrivateFolder(const std::string& dir, uid_t uid) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
  return privateFolderProblem(dir, uid);
}

// The longest path a local socket can be bound to: sun_path holds it with its terminating NUL.
inline constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
static_assert(kMaxSocketPath == 107);

// The first candidate folder (see the top of this file) that is private to `uid`. With a
// non-empty `socketName`, a candidate is also skipped when "<folder>/<socketName>" is longer than
// `maxSocketPath` bytes, too long to bind a local socket to, so that a long runtime folder gives
// way to a shorter one.
inline PrivateFolder privateUserFolder(const UserFolderEnvironment& env, uid_t uid, const std::string& socketName = {},
                                       std::size_t maxSocketPath = kMaxSocketPath) {
  // A trailing slash would make lstat follow a link, so it goes.
  const auto trimmed = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  const auto absolute = [](const std::string& path) { return !path.empty() && path[0] == '/'; };
  std::vector<std::string> problems;
  const auto tryFolder = [&](const std::string& dir, bool make) {
    const std::size_t socketPath = dir.size() + 1 + socketName.size();
    if (!socketName.empty() && socketPath > maxSocketPath) {
      problems.push_back(dir + "/" + socketName + " is too long for a local socket (" + std::to_string(socketPath) +
                         " bytes, at most " + std::to_string(maxSocketPath) + ")");
      return false;
    }
    std::string why = make ? makePrivateFolder(dir, uid) : privateFolderProblem(dir, uid);
    if (why.empty()) return true;
    problems.push_back(std::move(why));
    return false;
  };

  if (absolute(env.runtimeDir)) {
    const std::string dir = trimmed(env.runtimeDir);
    if (tryFolder(dir, false)) return {dir, {}};
  } else {
    problems.push_back(env.runtimeDir.empty() ? "XDG_RUNTIME_DIR is not set"
                                              : "XDG_RUNTIME_DIR is not an absolute path");
  }
  struct Own {
    const std::string& variable;
    const char* variableName;
    const char* underHome;
  } own[] = {{env.stateHome, "XDG_STATE_HOME", "/.local/state"}, {env.cacheHome, "XDG_CACHE_HOME", "/.cache"}};
  for (const Own& o : own) {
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
    const std::string dir = (base == "/" ? std::string() : base) + "/zorvane";
    if (tryFolder(dir, true)) return {dir, {}};
  }

  PrivateFolder none;
  for (const std::string& p : problems) none.problem += (none.problem.empty() ? "" : "; ") + p;
  return none;
}

// The same for this process's variables and user.
inline PrivateFolder privateUserFolder() { return privateUserFolder(UserFolderEnvironment::current(), ::getuid()); }

}  // namespace zv
