/*
 * Exercises the driver's lifecycle entry points through the function table that the loaded library
 * hands to PlugInHost: the factory, QueryInterface, AddRef and Release, Initialize, the device
 * creation and client calls, and a rate change whose host callback stops IO. Each test gets a
 * fresh plug-in and a private ring from DriverFixture. DriverTest reads the device's nominal rate
 * and running flag through GetPropertyData and writes the rate through SetPropertyData, so every
 * effect is seen the way the audio server would see it. A separate fixture-free test checks the
 * bundle's Info.plist against the built library path.
 */
#include "tests/plugin/DriverFixture.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zv::test {
namespace {

// Global-scope, main-element addresses of the device's nominal sample rate and its running flag,
// used by the tests to read and write that state.
constexpr AudioObjectPropertyAddress kRate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
constexpr AudioObjectPropertyAddress kRunning{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal,
                                              kAudioObjectPropertyElementMain};

class DriverTest : public DriverFixture {
 protected:
  // The driver reference as an untyped pointer, so it compares directly with what the factory and
  // QueryInterface return.
  void* ref() const { return const_cast<void*>(static_cast<const void*>(host->driver())); }

  // The reference count, observed through the driver's own AddRef and Release.
  ULONG refCount() {
    // AddRef followed by Release leaves the count as it was and returns it; for a count of 2,
    // AddRef gives 3 and Release returns 2.
    host->table().AddRef(ref());
    return host->table().Release(ref());
  }

  // Always passes sizeof(Float64), 8 bytes, to the device object.
  OSStatus setRate(Float64 rate) {
    return host->table().SetPropertyData(host->driver(), PlugInHost::kDevice, 0, &kRate, 0, nullptr, sizeof rate,
                                         &rate);
  }
  template <class T>
  T get(const AudioObjectPropertyAddress& address) {
    // Zero-initialised so a failed read yields 0; EXPECT rather than ASSERT because the helper
    // must still return a value.
    T value{};
    UInt32 size = 0;
    EXPECT_EQ(host->table().GetPropertyData(host->driver(), PlugInHost::kDevice, 0, &address, 0, nullptr,
                                            sizeof value, &size, &value),
              kAudioHardwareNoError);
    return value;
  }
};

TEST_F(DriverTest, FactoryCreatesTheDriverOnlyForThePlugInTypeAndResetsRateAndRunning) {
  // The factory answers only the plug-in type; the driver interface and IUnknown ids, which
  // QueryInterface accepts, give null here.
  EXPECT_EQ(host->factory()(nullptr, nullptr), nullptr);
  EXPECT_EQ(host->factory()(nullptr, &kAudioServerPlugInDriverInterfaceUUID), nullptr);
  EXPECT_EQ(host->factory()(nullptr, &IUnknownUUID), nullptr);

  startDriver();
  // Every successful call returns the same driver object, not a new instance.
  EXPECT_EQ(host->factory()(nullptr, &kAudioServerPlugInTypeUUID), ref());
  ASSERT_EQ(setRate(44100), kAudioHardwareNoError);
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);

  // Another type leaves the state alone; the plug-in type brings back 48 kHz, not running.
  const ZvUUID other = uuidFromString("443ABAB8-E7B3-491A-B985-BEB9187030DC");
  // An unrecognised type returns null and must not reset the rate or running state set above.
  EXPECT_EQ(host->factory()(nullptr, &other), nullptr);
  EXPECT_EQ(get<Float64>(kRate), 44100.0);
  EXPECT_EQ(get<UInt32>(kRunning), 1u);
  // Asking again for the plug-in type resets the device to 48000 Hz and not running.
  EXPECT_EQ(host->factory()(nullptr, &kAudioServerPlugInTypeUUID), ref());
  EXPECT_EQ(get<Float64>(kRate), 48000.0);
  EXPECT_EQ(get<UInt32>(kRunning), 0u);
}

TEST_F(DriverTest, QueryInterfaceHandsOutTheDriverForItsTwoInterfacesOnly) {
  void* created = host->factory()(nullptr, &kAudioServerPlugInTypeUUID);
  ASSERT_NE(created, nullptr);
  auto table = *static_cast<AudioServerPlugInDriverRef>(created);
  auto count = [&] {
    table->AddRef(created);
    return table->Release(created);
  };
  ASSERT_EQ(count(), 1u);  // as loaded; the factory does not count

  struct Row {
    const char* name;
    ZvUUID interface;
    HRESULT result;
    ULONG countAfter;
  };
  // Rows run in order and counts accumulate: each success adds one reference (1 to 2 to 3), each
  // refusal leaves the count where it was.
  const Row rows[] = {
      {"driver interface", kAudioServerPlugInDriverInterfaceUUID, S_OK, 2},
      {"base interface", IUnknownUUID, S_OK, 3},
      {"plug-in type", kAudioServerPlugInTypeUUID, E_NOINTERFACE, 3},
      {"zero id", ZvUUID{}, E_NOINTERFACE, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    void* result = &count;  // a marker that must survive a refusal
    EXPECT_EQ(table->QueryInterface(created, row.interface, &result), row.result);
    EXPECT_EQ(result, row.result == S_OK ? created : static_cast<void*>(&count));
    EXPECT_EQ(count(), row.countAfter);
  }
  // A null output pointer is refused with E_INVALIDARG and takes no reference.
  EXPECT_EQ(table->QueryInterface(created, kAudioServerPlugInDriverInterfaceUUID, nullptr), E_INVALIDARG);
  EXPECT_EQ(count(), 3u);
}

TEST_F(DriverTest, ReleaseStopsAtZeroAndTheCountIsAtomic) {
  startDriver();  // QueryInterface raised the count to 2
  // From 2 the count drops to 1, then 0; a further Release stays at 0 rather than wrapping, and
  // AddRef from 0 gives 1.
  EXPECT_EQ(host->table().Release(ref()), 1u);
  EXPECT_EQ(host->table().Release(ref()), 0u);
  EXPECT_EQ(host->table().Release(ref()), 0u);
  EXPECT_EQ(host->table().AddRef(ref()), 1u);

  // Several threads counting up and down at once end where they began.
  std::vector<std::thread> threads;
  // Four threads each add and drop 50000 references; any lost update would leave the final count
  // other than 1.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) host->table().AddRef(ref());
      for (int i = 0; i < 50000; ++i) host->table().Release(ref());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refCount(), 1u);
}

TEST_F(DriverTest, InitializeKeepsTheHostOnlyForItsOwnDriverReference) {
  void* created = host->factory()(nullptr, &kAudioServerPlugInTypeUUID);
  auto driver = static_cast<AudioServerPlugInDriverRef>(created);
  const AudioServerPlugInDriverInterface* foreignPointer = *driver;
  // Points at a local copy of the table pointer: it reaches the same functions but has a different
  // address, so Initialize must reject it with kAudioHardwareBadObjectError.
  const AudioServerPlugInDriverRef foreign = &foreignPointer;  // same table, another reference

  EXPECT_EQ((*driver)->Initialize(foreign, host->hostRef()), kAudioHardwareBadObjectError);
  Float64 rate = 16000;
  // Without a successful Initialize the driver has no host, so this rate change records no
  // configuration change request.
  ASSERT_EQ((*driver)->SetPropertyData(driver, 2, 0, &kRate, 0, nullptr, sizeof rate, &rate), kAudioHardwareNoError);
  EXPECT_TRUE(host->configurationChanges().empty());

  // Once initialised with its own reference, a rate change sends exactly one request for device 2,
  // with action 0 and no info pointer.
  EXPECT_EQ((*driver)->Initialize(driver, host->hostRef()), kAudioHardwareNoError);
  rate = 44100;
  ASSERT_EQ((*driver)->SetPropertyData(driver, 2, 0, &kRate, 0, nullptr, sizeof rate, &rate), kAudioHardwareNoError);
  ASSERT_EQ(host->configurationChanges().size(), 1u);
  EXPECT_EQ(host->configurationChanges()[0].device, 2u);
  EXPECT_EQ(host->configurationChanges()[0].action, 0u);
  EXPECT_EQ(host->configurationChanges()[0].info, nullptr);
}

TEST_F(DriverTest, AHostThatStopsIOInsideTheChangeRequestDoesNotDeadlock) {
  startDriver();
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  // The host now calls StopIO from inside its configuration change callback; the test passes only
  // if SetPropertyData still returns.
  host->stopIOInConfigurationChanges(true);
  const Float64 rate = 44100;
  EXPECT_EQ(host->table().SetPropertyData(host->driver(), 2, 0, &kRate, 0, nullptr, sizeof rate, &rate), kAudioHardwareNoError);
  EXPECT_EQ(host->configurationChanges().size(), 1u);
}

TEST_F(DriverTest, DevicesCannotBeMadeAndClientsAndConfigurationChangesAlwaysSucceed) {
  startDriver();
  const auto& t = host->table();
  const auto driver = host->driver();
  AudioObjectID created = 77;
  const AudioServerPlugInClientInfo client{.mClientID = 5, .mProcessID = 1234};
  EXPECT_EQ(t.CreateDevice(driver, nullptr, &client, &created), kAudioHardwareUnsupportedOperationError);
  // A refused CreateDevice must leave the output id untouched.
  EXPECT_EQ(created, 77u);
  EXPECT_EQ(t.DestroyDevice(driver, 2), kAudioHardwareUnsupportedOperationError);
  // Object 99 does not exist, yet client and configuration change calls still report success.
  for (AudioObjectID object : {1u, 2u, 3u, 99u}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(t.AddDeviceClient(driver, object, &client), kAudioHardwareNoError);
    EXPECT_EQ(t.RemoveDeviceClient(driver, object, nullptr), kAudioHardwareNoError);
    EXPECT_EQ(t.PerformDeviceConfigurationChange(driver, object, 0, nullptr), kAudioHardwareNoError);
    EXPECT_EQ(t.AbortDeviceConfigurationChange(driver, object, 7, nullptr), kAudioHardwareNoError);
  }
}

TEST(DriverBundle, InfoPlistCarriesTheVersionAndNamesTheLibraryBesideIt) {
  const std::string contents = std::string(ZV_DRIVER_BUNDLE_DIR) + "/Contents/";
  std::ifstream file(contents + "Info.plist");
  ASSERT_TRUE(file) << contents;
  std::stringstream text;
  text << file.rdbuf();
  // Matches the exact key/string pair, including the newline and tab, with ZV_VERSION joined in at
  // compile time, so a plist laid out differently fails.
  EXPECT_NE(text.str().find("<key>CFBundleShortVersionString</key>\n\t<string>" ZV_VERSION "</string>"),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("<key>CFBundleExecutable</key>\n\t<string>ZorvaneDriver.so</string>"), std::string::npos);
  // The library under test must be the one inside this bundle, under Contents/Linux beside the
  // plist.
  EXPECT_EQ(std::string(ZV_DRIVER_LIBRARY), contents + "Linux/ZorvaneDriver.so");
}

}  // namespace
}  // namespace zv::test
