// One inbound voice-proxy frame, as the service (or anyone between) may send it.

#include "engine/VoiceProxyProtocol.h"
#include "tests/fuzz/FuzzSupport.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  const QByteArray frame(reinterpret_cast<const char*>(data), qsizetype(size));
  const auto inbound = zv::decodeVoiceProxyMessage(frame);
  if (!inbound) return 0;
  // Consumers play the decoded audio without decoding the text again: the two must agree.
  if (const auto* event = std::get_if<zv::VoiceProxyEvent>(&*inbound)) {
    if (const auto* audio = std::get_if<zv::voiceevent::Audio>(event)) {
      ZV_FUZZ_CHECK(audio->pcm == QByteArray::fromBase64(audio->pcm16k16BitMonoBase64.toLatin1()));
    }
  }
  return 0;
}
