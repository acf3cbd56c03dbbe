// A ring writer in a process of its own, for the two-process tests of the virtual microphone: the
// application's AudioBridge on the real host clock, over the ring named by the first argument.
//
// Commands, one per line on stdin, each answered by one line on stdout:
//   tone FIRST COUNT   pushes COUNT samples of the counting signal from index FIRST
//                      (sample k is (k + 1) / 2^20); answers "pushed T", T the host time before the push
//   clear              empties the queue; answers "cleared T", T the host time after it
//   quit               ends the process (as does the end of stdin)
// At start it answers "ready 1" when the ring is mapped, "ready 0" when not.

#include "engine/AudioBridge.h"
#include "shared/HostClock.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RING-NAME\n", argv[0]);
    return 2;
  }
  zv::AudioBridge::Options options;
  options.ringName = argv[1];
  zv::AudioBridge bridge(options);
  std::printf("ready %d\n", bridge.isMapped() ? 1 : 0);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "tone") {
      unsigned long long first = 0;
      unsigned long long count = 0;
      in >> first >> count;
      std::vector<float> samples(count);
      for (unsigned long long i = 0; i < count; ++i) samples[i] = float(first + i + 1) / 1048576.0f;
      const unsigned long long before = zv::hostTimeNow();
      bridge.push(samples);
      std::printf("pushed %llu\n", before);
    } else if (command == "clear") {
      bridge.clear();
      std::printf("cleared %llu\n", static_cast<unsigned long long>(zv::hostTimeNow()));
    } else if (command == "quit") {
      break;
    } else {
      std::printf("unknown\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
