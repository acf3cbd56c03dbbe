#pragma once

// Where the audio host keeps its log: read by the host, which writes it there, and by the
// application, which says in its own log where the host's lines are. A host that the systemd user
// unit runs logs to the journal instead (audiohost/Log.h).
//
// Plain POSIX, no Qt; any thread.

#include "shared/UserFolder.h"

#include <sys/types.h>
#include <unistd.h>

namespace zv {

// The log file's name in its folder.
inline constexpr const char* kAudioHostLogFileName = "audio-host.log";

// The folder of the host's log: the first private folder of the user's own, the state folder, else
// the cache folder (shared/UserFolder.h: made, or narrowed, as there). Never the runtime folder:
// the session empties it at logout, and a log is read afterwards. An empty `path`, with the
// reason, when neither can be had.
inline PrivateFolder audioHostLogFolder(const UserFolderEnvironment& env, uid_t uid) {
  return privateUserFolder(env, uid, {.runtime = false});
}

// The same for this process's variables and user.
inline PrivateFolder audioHostLogFolder() { return audioHostLogFolder(UserFolderEnvironment::current(), ::getuid()); }

}  // namespace zv
