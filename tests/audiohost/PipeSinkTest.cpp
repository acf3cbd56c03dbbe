// The pipe toward the sound server, read from its other end as the server's pipe source reads it.

#include "audiohost/PipeSink.h"

#include "tests/support/ChildProcess.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace zv::host {
namespace {

class PipeSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(sink.open(openModulePipe(path, nullptr)));
    reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
  }
  void TearDown() override {
    if (reader >= 0) ::close(reader);
  }

  // Everything the server could read now.
  std::vector<float> readAll() {
    std::vector<float> out;
    float buffer[1024];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) {
      out.insert(out.end(), buffer, buffer + std::size_t(n) / sizeof(float));
    }
    return out;
  }

  QTemporaryDir dir;
  std::string path = dir.filePath("pipe").toStdString();
  PipeSink sink{path};
  int reader = -1;
};

// A server that reads an empty pipe when a recording starts may never read it again for that
// recording: the pipe holds a little silence from the start and after every discard, and never the
// frames discard() dropped.
TEST_F(PipeSinkTest, ThePipeIsNeverLeftEmptyAndDiscardKeepsOnlySilence) {
  const std::vector<float> silence(PipeSink::kPrimeFrames, 0.0f);
  EXPECT_EQ(sink.queuedFrames(), PipeSink::kPrimeFrames) << "after open";
  EXPECT_EQ(readAll(), silence);

  const std::vector<float> cycle(DeviceIO::kCycleFrames, 0.25f);
  ASSERT_TRUE(sink.write(cycle));
  ASSERT_TRUE(sink.write(cycle));
  sink.discard();
  EXPECT_EQ(readAll(), silence) << "after a discard";

  // A pipe the server stopped reading is full: the discard still leaves the silence alone.
  int written = 0;
  while (written < 10000 && sink.write(cycle)) ++written;
  ASSERT_LT(written, 10000) << "the pipe never filled";
  sink.discard();
  EXPECT_EQ(readAll(), silence) << "after discarding a full pipe";
}

// A host that hands its source over closes its sink and leaves the pipe to the server, which holds
// it open; the next host's sink opens the same pipe, and the server reads on from it.
TEST_F(PipeSinkTest, ASinkThatGoesLeavesThePipeForTheNextOne) {
  readAll();
  const std::vector<float> cycle(DeviceIO::kCycleFrames, 0.25f);
  ASSERT_TRUE(sink.write(cycle));
  sink.close();
  EXPECT_FALSE(sink.write(cycle));
  {
    PipeSink next(path);
    ASSERT_TRUE(next.open(openModulePipe(path, nullptr)));
    ASSERT_TRUE(next.write(cycle));
  }
  struct stat st {};
  EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the pipe went with its sink";

  std::vector<float> expected = cycle;
  expected.insert(expected.end(), PipeSink::kPrimeFrames, 0.0f);
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(readAll(), expected);
}

// What stands of the prime at the pipe's front, once the server has read some of it, can be
// trimmed; a frame the host wrote, silence or not, never is.
TEST_F(PipeSinkTest, TrimSilenceTakesOnlyThePrimeThatStandsAtTheFront) {
  std::vector<float> front(1000);
  ASSERT_EQ(::read(reader, front.data(), front.size() * sizeof(float)), ssize_t(front.size() * sizeof(float)));
  const std::vector<float> silentCycle(DeviceIO::kCycleFrames, 0.0f);
  const std::vector<float> cycle(DeviceIO::kCycleFrames, 0.25f);
  ASSERT_TRUE(sink.write(silentCycle));
  ASSERT_TRUE(sink.write(cycle));

  EXPECT_EQ(sink.trimSilence(60), 60u) << "no more than asked for";
  EXPECT_EQ(sink.trimSilence(SIZE_MAX), PipeSink::kPrimeFrames - 1000 - 60);
  EXPECT_EQ(sink.trimSilence(SIZE_MAX), 0u) << "only written frames are left";
  ASSERT_TRUE(sink.write(cycle));
  std::vector<float> expected = silentCycle;
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(readAll(), expected);

  // A discard primes the pipe again: its silence can go as well.
  ASSERT_TRUE(sink.write(cycle));
  sink.discard();
  EXPECT_EQ(sink.trimSilence(SIZE_MAX), PipeSink::kPrimeFrames);
  EXPECT_EQ(sink.queuedFrames(), 0u);
}

// A host that takes over a module whose pipe was removed from the folder writes into the pipe the
// module still reads: the sound server holds it open, and it is found through that process only.
TEST_F(PipeSinkTest, APipeRemovedFromItsFolderIsFoundThroughTheProcessThatHoldsIt) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  readAll();
  std::string why;
  EXPECT_EQ(openModulePipe(path, &why), -1) << "this process's own descriptors were taken";
  EXPECT_NE(why.find("no process"), std::string::npos) << why;

  // A process of this user's that holds the pipe open on `fd` of ours, as the server holds its
  // module's.
  const auto holder = [this](int fd) {
    auto process = std::make_unique<test::ChildProcess>(
        test::ChildProcess::Options{.program = "sleep",
                                    .arguments = {"1000"},
                                    .inputFile = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(fd)});
    const QString held = QStringLiteral("/proc/%1/fd/0").arg(process->pid());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return QFileInfo(held).symLinkTarget() == QString::fromStdString(path) + " (deleted)"; }, 5000));
    return process;
  };
  const auto server = holder(reader);
  const int pipe = openModulePipe(path, &why);
  ASSERT_GE(pipe, 0) << why;
  PipeSink adopted(path);
  ASSERT_TRUE(adopted.open(pipe));
  const std::vector<float> cycle(DeviceIO::kCycleFrames, 0.25f);
  ASSERT_TRUE(adopted.write(cycle));
  std::vector<float> expected(PipeSink::kPrimeFrames, 0.0f);
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(readAll(), expected) << "written into another pipe";

  // A second pipe removed from the same name: which one the module reads can't be told.
  {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int second = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const auto other = holder(second);
    EXPECT_EQ(openModulePipe(path, &why), -1);
    EXPECT_NE(why.find("more than one"), std::string::npos) << why;
    ::close(second);
  }
}

}  // namespace
}  // namespace zv::host
