#pragma once

#include "platform/audio/AudioSystem.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

// An audio layer that the test drives: it records what the code under test asks of it, fails
// where told to, and hands over the taps and capture handlers so that the test can deliver
// buffers itself (standing in for the layer's threads).
class FakeAudioSystem final : public AudioSystem {
 public:
  // Input.
  AudioFormat inputFormat{48000, 1, SampleFormat::float32};
  std::optional<std::string> inputStartError;
  int inputsMade = 0;
  int inputsStarted = 0;
  int inputsStopped = 0;
  std::uint32_t tapFrames = 0;
  AudioTap tap;  // of the running input; empty when none runs
  // Device selection: the listed devices, the device each started input records from (empty:
  // the default), and names whose selection fails.
  std::vector<AudioDevice> deviceList;
  std::string inputDevice;
  std::vector<std::string> unselectableDevices;


  // System-output capture.
  bool completeStartsAtOnce = true;
  std::optional<std::string> captureStartError;
  std::optional<std::string> captureStopError;
  int capturesMade = 0;
  int capturesStopped = 0;
  SystemOutputCapture::Handlers handlers;              // of the last capture started
  std::function<void()> completePendingStart;        // when starts don't complete at once

  // Playback: what the running output streams hold and have not played. Nothing plays here; a
  // stop drops the queue, as the real stream does, and a stream that does not run takes nothing.
  std::optional<std::string> outputStartError;
  std::vector<float> playQueue;
  int outputsStarted = 0;
  int outputsStopped = 0;
  // The tap of the last output started, for the test to call; empty once that output stops.
  std::uint32_t outputTapFrames = 0;
  AudioTap outputTap;
  // The server ends every output stream running now (it went away, or the output did).
  void endOutputs() { ++outputEnds; }
  int outputEnds = 0;

  // Passes a buffer to the running capture the way its thread would.
  void deliver(AudioFormat format, std::span<const std::byte> bytes) const {
    CapturedBuffer b{format, {bytes.begin(), bytes.end()}};
    if (handlers.onBuffer) handlers.onBuffer(std::move(b));
  }

  std::unique_ptr<AudioInputStream> makeInput() override {
    ++inputsMade;
    return std::make_unique<Input>(*this);
  }
  std::unique_ptr<AudioOutputStream> makeOutput(AudioFormat format) override {
    return std::make_unique<Output>(*this, format);
  }
  std::unique_ptr<SystemOutputCapture> makeSystemOutputCapture() override {
    ++capturesMade;
    return std::make_unique<Capture>(*this);
  }
  std::vector<AudioDevice> devices() override { return deviceList; }

 private:
  class Input final : public AudioInputStream {
   public:
    explicit Input(FakeAudioSystem& fake) : fake_(fake), format_(fake.inputFormat) {}
    ~Input() override { stop(); }
    AudioFormat format() const override { return format_; }
    AudioStatus setDevice(const std::string& name) override {
      for (const auto& bad : fake_.unselectableDevices) {
        if (bad == name) return AudioStatus::failure("cannot select " + name);
      }
      for (const auto& d : fake_.deviceList) {
        if (d.name == name) {
          device_ = name;
          format_ = d.format;
          return AudioStatus::success();
        }
      }
      return AudioStatus::failure("no input device named " + name);
    }
    AudioStatus start(std::uint32_t frames, AudioTap tap) override {
      if (fake_.inputStartError) return AudioStatus::failure(*fake_.inputStartError);
      ++fake_.inputsStarted;
      fake_.inputDevice = device_;
      fake_.tapFrames = frames;
      fake_.tap = std::move(tap);
      running_ = true;
      return AudioStatus::success();
    }
    void stop() override {
      if (!running_) return;
      running_ = false;
      ++fake_.inputsStopped;
      fake_.tap = nullptr;
    }

   private:
    FakeAudioSystem& fake_;
    AudioFormat format_;
    std::string device_;
    bool running_ = false;
  };

  class Output final : public AudioOutputStream {
   public:
    Output(FakeAudioSystem& fake, AudioFormat format) : fake_(fake), format_(format) {}
    ~Output() override { stop(); }
    AudioFormat format() const override { return format_; }
    AudioStatus start(std::uint32_t tapFrames, AudioTap tap) override {
      if (isRunning()) return AudioStatus::failure("the output stream is already running");
      stop();
      if (fake_.outputStartError) return AudioStatus::failure(*fake_.outputStartError);
      running_ = true;
      startedAtEnds_ = fake_.outputEnds;
      ++fake_.outputsStarted;
      fake_.outputTapFrames = tapFrames;
      fake_.outputTap = std::move(tap);
      return AudioStatus::success();
    }
    void schedule(std::span<const float> interleaved) override {
      if (isRunning()) fake_.playQueue.insert(fake_.playQueue.end(), interleaved.begin(), interleaved.end());
    }
    std::size_t queuedSamples() const override { return fake_.playQueue.size(); }
    bool isRunning() const override { return running_ && startedAtEnds_ == fake_.outputEnds; }
    void stop() override {
      if (!running_) return;
      running_ = false;
      ++fake_.outputsStopped;
      fake_.playQueue.clear();
      fake_.outputTap = nullptr;
    }

   private:
    FakeAudioSystem& fake_;
    const AudioFormat format_;
    bool running_ = false;
    int startedAtEnds_ = 0;
  };

  class Capture final : public SystemOutputCapture {
   public:
    explicit Capture(FakeAudioSystem& fake) : fake_(fake) {}
    void start(Handlers handlers, std::function<void(AudioStatus)> done) override {
      fake_.handlers = std::move(handlers);
      const AudioStatus status =
          fake_.captureStartError ? AudioStatus::failure(*fake_.captureStartError) : AudioStatus::success();
      if (fake_.completeStartsAtOnce) {
        done(status);
      } else {
        fake_.completePendingStart = [done = std::move(done), status] { done(status); };
      }
    }
    AudioStatus stop() override {
      ++fake_.capturesStopped;
      fake_.handlers = {};
      return fake_.captureStopError ? AudioStatus::failure(*fake_.captureStopError) : AudioStatus::success();
    }

   private:
    FakeAudioSystem& fake_;
  };
};

}  // namespace zv::test
