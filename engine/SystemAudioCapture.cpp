#include "engine/SystemAudioCapture.h"

#include "platform/log/Log.h"
#include "platform/tasks/MainThread.h"

#include <QPointer>

ZV_LOG_CATEGORY(lcSysAudio, "SysAudio")

namespace zv {

SystemAudioCapture::SystemAudioCapture(AudioSystem* audio, QObject* parent) : QObject(parent), audio_(audio) {}

SystemAudioCapture::~SystemAudioCapture() {
  // Neither capture calls back once stopped, so no task can be posted after this point; those
  // already posted are dropped with this object.
  if (pending_) pending_->stop();
  if (session_) session_->stop();
}

void SystemAudioCapture::start(std::function<void(AudioStatus)> done) {
  if (session_) {
    postTo(this, [done = std::move(done)] {
      if (done) done(AudioStatus::success());
    });
    return;
  }
  waiting_.push_back(std::move(done));
  if (pending_) return;
  const std::uint64_t generation = ++generation_;
  if (!audio_) {
    postTo(this, [this, generation] { finishStart(generation, AudioStatus::failure("no audio layer")); });
    return;
  }
  pending_ = audio_->makeSystemOutputCapture();

  // The capture's thread only passes things on; each becomes its own main-thread task, run in
  // the order they were posted, and dropped when this object is gone.
  SystemOutputCapture::Handlers handlers;
  handlers.onBuffer = [this, generation](CapturedBuffer buffer) {
    postTo(this, [this, generation, buffer = std::move(buffer)] {
      if (generation == generation_ && session_) handleBuffer(buffer);
    });
  };
  handlers.onStopped = [this, generation](std::string reason) {
    postTo(this, [this, generation, reason = std::move(reason)] {
      if (generation != generation_ || !session_) return;
      qCCritical(lcSysAudio, "stream stopped: %s", reason.c_str());
      session_->stop();
      session_.reset();
      if (onStopped) onStopped(QString::fromStdString(reason));
    });
  };
  pending_->start(std::move(handlers), [this, generation](AudioStatus status) {
    postTo(this, [this, generation, status = std::move(status)] { finishStart(generation, status); });
  });
}

void SystemAudioCapture::finishStart(std::uint64_t generation, AudioStatus status) {
  if (generation != generation_) return;
  if (status.ok()) {
    session_ = std::move(pending_);
    qCInfo(lcSysAudio, "system audio capture started");
  } else {
    // A failed start leaves nothing running, so the next start tries again from scratch.
    if (pending_) pending_->stop();
    pending_.reset();
  }
  notifyWaiting(status);
}

void SystemAudioCapture::notifyWaiting(const AudioStatus& status) {
  // The callers may start or stop again from their callbacks.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& done : waiting) {
    if (done) done(status);
  }
}

void SystemAudioCapture::stop() {
  if (pending_) {
    ++generation_;
    pending_->stop();
    pending_.reset();
    notifyWaiting(AudioStatus::failure("capture stopped before it started"));
  }
  if (!session_) return;
  ++generation_;
  const AudioStatus status = session_->stop();
  if (!status.ok()) qCCritical(lcSysAudio, "stop capture: %s", status.error.c_str());
  session_.reset();
  converter_.reset();
  inputFormat_.reset();
}

void SystemAudioCapture::handleBuffer(const CapturedBuffer& buffer) {
  const AudioFormat& format = buffer.format;
  // The capture is set up for mono; anything else (or a sample type without a converter) would
  // be read as garbage, so it is dropped.
  if (!format.isValid() || format.channels != 1) return;

  // A converter's input type is fixed, so a change of sample type rebuilds it as a change of
  // rate does.
  if (!inputFormat_ || inputFormat_->sampleRate != format.sampleRate ||
      inputFormat_->sampleFormat != format.sampleFormat) {
    inputFormat_ = format;
    converter_ = SampleRateConverter::create(format, targetFormat_);
  }
  if (!converter_) return;
  if (buffer.frames() == 0) return;

  const std::span<const std::byte> bytes(buffer.bytes.data(), buffer.frames() * format.bytesPerFrame());
  chunk_.clear();
  chunk_.reserve(std::size_t(double(buffer.frames()) * targetFormat_.sampleRate / format.sampleRate) + 64);
  if (!converter_->convertBuffer(bytes, chunk_) || chunk_.empty()) return;
  if (onAudio) onAudio(QByteArray(reinterpret_cast<const char*>(chunk_.data()), qsizetype(chunk_.size() * 2)));
}

}  // namespace zv
