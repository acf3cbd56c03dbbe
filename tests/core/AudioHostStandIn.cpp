// Stands in for the audio host in the installer's tests: takes the per-user host lock, "loads"
// the installed plug-in by copying its Info.plist to a report file, then waits for SIGTERM.
// Arguments: LOCK_PATH INFO_PLIST REPORT_FILE.

#include "shared/AudioHostLock.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  int lock = -1;
  // The previous stand-in may still be on its way out.
  for (int i = 0; i < 500 && lock < 0; ++i) {
    lock = zv::acquireAudioHostLock(argv[1]);
    if (lock < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (lock < 0) return 3;
  std::stringstream plist;
  plist << std::ifstream(argv[2]).rdbuf();
  const std::string tmp = std::string(argv[3]) + ".tmp";
  std::ofstream(tmp) << plist.str();
  std::rename(tmp.c_str(), argv[3]);
  for (;;) ::pause();
}
