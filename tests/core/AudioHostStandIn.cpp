// Stands in for the audio host where the installer's tests start one through the supervisor:
// invoked as the host is (`--plugin-folder DIR`), it takes the per-user host lock, "loads" the
// installed plug-in by copying its Info.plist to the file named by ZV_STAND_IN_REPORT, then waits
// for SIGTERM.

#include "shared/AudioHostLock.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--plugin-folder") != 0) return 2;
  const int lock = zv::acquireAudioHostLock(zv::audioHostLockPath());
  if (lock < 0) return 3;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (const char* report = std::getenv("ZV_STAND_IN_REPORT"); report && *report) {
    std::stringstream plist;
    plist << std::ifstream(std::string(argv[2]) + "/ZorvaneDriver.driver/Contents/Info.plist").rdbuf();
    const std::string tmp = std::string(report) + ".tmp";
    std::ofstream(tmp) << plist.str();
    std::rename(tmp.c_str(), report);
  }
  int sig = 0;
  sigwait(&set, &sig);
  ::close(lock);
  return 0;
}
