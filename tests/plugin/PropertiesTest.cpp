/*
 * Checks the driver's property tables for its three objects, the plug-in (1), the device (2) and
 * the stream (3), as data: each Row gives a selector, the size GetPropertyDataSize must report and
 * the bytes or string GetPropertyData must produce. checkRow probes one row with a buffer of
 * exactly the reported size and with one a byte too short, and checkExactlyThese confirms that no
 * other selector known to any table answers on that object. Further tests cover unknown objects
 * and null pointers, which properties are settable, setting the nominal rate with the
 * configuration change requests it causes, and translating a UID on the plug-in. SetUp starts the
 * driver before every test.
 */
#include "tests/plugin/DriverFixture.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace zv::test {
namespace {

using Bytes = std::vector<unsigned char>;

// The bytes of the values laid end to end.
template <class... T>
Bytes bytes(const T&... values) {
  // The fold appends each argument's object representation in argument order, padding included;
  // bytes(UInt32(1), UInt32(1)) gives 8 bytes.
  Bytes out;
  (out.insert(out.end(), reinterpret_cast<const unsigned char*>(&values),
              reinterpret_cast<const unsigned char*>(&values) + sizeof values),
   ...);
  return out;
}
Bytes u32(UInt32 value) { return bytes(value); }
// The four characters become one UInt32 via fourCharCode, stored in native byte order as the
// driver writes it.
Bytes code(const char (&text)[5]) { return bytes(fourCharCode(text)); }

AudioStreamBasicDescription format(Float64 rate) {
  // A mono 32-bit linear PCM description with 4 bytes per frame and per packet, at the given rate;
  // its 40 bytes match the 'sfmt' and 'pft ' rows.
  return {rate, fourCharCode("lpcm"), 9, 4, 1, 4, 1, 32, 0};
}

// Scopes given as four-character codes; Row defaults to the global one.
constexpr UInt32 kGlobal = fourCharCode("glob");
constexpr UInt32 kInput = fourCharCode("inpt");
constexpr UInt32 kOutput = fourCharCode("outp");

// One row of an object's property table, as the audio server sees it.
struct Row {
  AudioObjectPropertySelector selector;
  // What GetPropertyDataSize must report; for some list rows it is larger than what
  // GetPropertyData writes.
  UInt32 reportedSize;
  Bytes value;                  // what GetPropertyData writes (unless `text`)
  const char* text = nullptr;   // the value is a new string with this text
  bool listWhenSmall = false;   // a too-small buffer gives success with size 0, not '!siz'
  UInt32 scope = kGlobal;
  const char* qualifier = nullptr;  // a string passed as the qualifier

  // A string property writes one ZvStringRef, counted as 8 bytes.
  UInt32 writtenSize() const { return text ? 8 : UInt32(value.size()); }
};

// str, val and list build global-scope rows with no qualifier; only list sets listWhenSmall.
Row str(const char (&selector)[5], const char* text) { return {fourCharCode(selector), 8, {}, text}; }
Row val(const char (&selector)[5], UInt32 size, Bytes value) { return {fourCharCode(selector), size, value}; }
Row list(const char (&selector)[5], UInt32 size, Bytes value) {
  return {fourCharCode(selector), size, value, nullptr, true};
}

// The 'uidd' row carries the device UID as qualifier, so translating it must give object 2.
const std::vector<Row> kPlugIn = {
    val("bcls", 4, code("aobj")),
    val("clas", 4, code("aplg")),
    val("stdv", 4, u32(0)),
    str("lmak", "Zorvane"),
    list("ownd", 4, u32(2)),
    list("dev#", 4, u32(2)),
    {fourCharCode("uidd"), 4, u32(2), nullptr, false, kGlobal, "ZorvaneDevice"},
    str("rsrc", ""),
};

// One channel description; with the three count fields the struct is 32 bytes, the size the 'srnd'
// row expects.
const AudioChannelLayout kMono{0, 0, 1, {{42, 0, {0, 0, 0}}}};

// Some rows appear once per scope: 'dflt' is 1 in global and input scopes but 0 in output, and
// output 'stm#' reports and writes nothing. 'nsr#' reports 48 bytes but writes one 16-byte range.
const std::vector<Row> kDevice = {
    val("bcls", 4, code("aobj")),
    val("clas", 4, code("adev")),
    val("stdv", 4, u32(1)),
    str("lnam", "Zorvane"),
    str("lmak", "Zorvane"),
    str("uid ", "ZorvaneDevice"),
    str("muid", "ZorvaneModel"),
    val("tran", 4, code("virt")),
    list("akin", 4, u32(2)),
    val("clkd", 4, u32(0)),
    val("livn", 4, u32(1)),
    val("goin", 4, u32(0)),
    val("dflt", 4, u32(1)),
    {fourCharCode("dflt"), 4, u32(1), nullptr, false, kInput},
    {fourCharCode("dflt"), 4, u32(0), nullptr, false, kOutput},
    val("sflt", 4, u32(0)),
    val("hidn", 4, u32(0)),
    val("ltnc", 4, u32(0)),
    val("saft", 4, u32(0)),
    list("stm#", 4, u32(3)),
    {fourCharCode("stm#"), 4, u32(3), nullptr, true, kInput},
    {fourCharCode("stm#"), 0, {}, nullptr, true, kOutput},
    list("ownd", 4, u32(3)),
    list("ctrl", 0, {}),
    val("nsrt", 8, bytes(48000.0)),
    list("nsr#", 48, bytes(AudioValueRange{48000.0, 48000.0})),
    val("ring", 4, u32(16384)),
    val("dch2", 8, bytes(UInt32(1), UInt32(1))),
    val("srnd", 32, bytes(kMono)),
};

// 'sfma' and 'pfta' report 168 bytes but write one 40-byte format followed by one 16-byte range,
// 56 bytes in all.
const std::vector<Row> kStream = {
    val("bcls", 4, code("aobj")),
    val("clas", 4, code("astr")),
    val("stdv", 4, u32(2)),
    str("lnam", "Zorvane Input"),
    val("ltnc", 4, u32(0)),
    val("sact", 4, u32(1)),
    val("schn", 4, u32(1)),
    val("sdir", 4, u32(1)),
    val("term", 4, code("micr")),
    val("sfmt", 40, bytes(format(48000))),
    val("pft ", 40, bytes(format(48000))),
    list("sfma", 168, bytes(format(48000), AudioValueRange{48000, 48000})),
    list("pfta", 168, bytes(format(48000), AudioValueRange{48000, 48000})),
};

// Selectors no object has, or that only another object has.
const std::vector<UInt32> kForeignSelectors = {fourCharCode("lmod"), fourCharCode("icon"), fourCharCode("capp"),
                                               fourCharCode("xxxx"), 0};

// Renders a selector high byte first, so 'nsrt' prints as nsrt; selector 0 gives four NUL
// characters.
std::string name(UInt32 selector) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) text[size_t(i)] = char(selector >> (24 - 8 * i));
  return text;
}

class PropertiesTest : public DriverFixture {
 protected:
  void SetUp() override {
    // The base SetUp loads the plug-in and sets the ring name; the driver can only be started
    // after that.
    DriverFixture::SetUp();
    startDriver();
  }

  // Shorthands for the function table and the driver reference.
  const AudioServerPlugInDriverInterface& t() const { return host->table(); }
  AudioServerPlugInDriverRef d() const { return host->driver(); }

  // Checks one row: presence, reported size, the value in a buffer of exactly the reported size,
  // and a buffer one byte too small (which must stay untouched).
  void checkRow(AudioObjectID object, const Row& row) {
    SCOPED_TRACE("object " + std::to_string(object) + " '" + name(row.selector) + "' scope '" + name(row.scope) + "'");
    const AudioObjectPropertyAddress address{row.selector, row.scope, 0};
    ZvStringRef qualifier = ZvStringCreateWithUTF8(row.qualifier);
    // A null string reference means no qualifier at all (size 0, null data); otherwise the
    // reference is passed by address, sizeof(ZvStringRef) bytes.
    const UInt32 qualifierSize = qualifier ? sizeof qualifier : 0;
    const void* qualifierData = qualifier ? &qualifier : nullptr;

    EXPECT_TRUE(t().HasProperty(d(), object, 0, &address));
    // Preset to an odd value so a call that never writes the size is caught.
    UInt32 size = 12345;
    ASSERT_EQ(t().GetPropertyDataSize(d(), object, 0, &address, qualifierSize, qualifierData, &size),
              kAudioHardwareNoError);
    EXPECT_EQ(size, row.reportedSize);

    // Heap buffers of exact sizes, so that a write past inDataSize is caught.
    auto buffer = std::make_unique<unsigned char[]>(row.reportedSize);
    size = 12345;
    ASSERT_EQ(t().GetPropertyData(d(), object, 0, &address, qualifierSize, qualifierData, row.reportedSize, &size,
                                  buffer.get()),
              kAudioHardwareNoError);
    // For list rows the written size can be smaller than the buffer, as with 'nsr#' writing 16 of
    // 48 bytes.
    ASSERT_EQ(size, row.writtenSize());
    if (row.text) {
      ZvStringRef string;
      // Copied out byte-wise because the buffer carries no alignment; the caller owns the returned
      // string and releases it.
      std::memcpy(&string, buffer.get(), sizeof string);
      EXPECT_STREQ(ZvStringGetUTF8(string), row.text);
      EXPECT_NE(string, nullptr);
      ZvStringRelease(string);
    } else {
      EXPECT_EQ(Bytes(buffer.get(), buffer.get() + size), row.value);
    }

    // Rows that write nothing, such as 'ctrl', are skipped, since writtenSize() - 1 would wrap to
    // a huge UInt32.
    if (row.writtenSize() > 0) {
      // One byte short of what is written: 7 for 'nsrt' or any string, 15 for 'nsr#' even though
      // 48 is reported.
      const UInt32 small = row.writtenSize() - 1;
      auto smallBuffer = std::make_unique<unsigned char[]>(small);
      // Filled with 0xEE so any partial write, even on success, shows up in the comparison below.
      std::memset(smallBuffer.get(), 0xEE, small);
      size = 12345;
      const OSStatus status = t().GetPropertyData(d(), object, 0, &address, qualifierSize, qualifierData, small,
                                                  &size, smallBuffer.get());
      // List rows answer a short buffer with success and size 0, every other row with a size
      // error; neither may touch the buffer.
      if (row.listWhenSmall) {
        EXPECT_EQ(status, kAudioHardwareNoError);
        EXPECT_EQ(size, 0u);
      } else {
        EXPECT_EQ(status, kAudioHardwareBadPropertySizeError);
      }
      EXPECT_EQ(Bytes(smallBuffer.get(), smallBuffer.get() + small), Bytes(small, 0xEE));
    }
    ZvStringRelease(qualifier);
  }

  // Every selector in `rows` is present, and no other selector the tables know of.
  void checkExactlyThese(AudioObjectID object, const std::vector<Row>& rows) {
    // Selectors repeated across scopes, such as 'dflt' and 'stm#', collapse to one entry here.
    std::set<UInt32> own;
    for (const Row& row : rows) own.insert(row.selector);
    // The union of every table plus the foreign selectors, so a selector owned only by another
    // object must be absent here.
    std::set<UInt32> all(kForeignSelectors.begin(), kForeignSelectors.end());
    for (const auto* table : {&kPlugIn, &kDevice, &kStream}) {
      for (const Row& row : *table) all.insert(row.selector);
    }
    for (UInt32 selector : all) {
      SCOPED_TRACE("object " + std::to_string(object) + " '" + name(selector) + "'");
      // Only the global scope is probed.
      const AudioObjectPropertyAddress address{selector, kGlobal, 0};
      const bool has = own.count(selector) > 0;
      EXPECT_EQ(bool(t().HasProperty(d(), object, 0, &address)), has);
      // Present selectors are already checked by checkRow; absent ones must fail both data calls
      // with kAudioHardwareUnknownPropertyError.
      if (has) continue;
      UInt32 size = 0;
      unsigned char buffer[256];
      EXPECT_EQ(t().GetPropertyDataSize(d(), object, 0, &address, 0, nullptr, &size),
                kAudioHardwareUnknownPropertyError);
      EXPECT_EQ(t().GetPropertyData(d(), object, 0, &address, 0, nullptr, sizeof buffer, &size, buffer),
                kAudioHardwareUnknownPropertyError);
    }
  }

  // dataSize is passed as given, independent of the 8-byte Float64 pointed to, so short and long
  // sizes can be tried.
  OSStatus setRate(AudioObjectID object, UInt32 selector, UInt32 dataSize, Float64 rate) {
    const AudioObjectPropertyAddress address{selector, kGlobal, 0};
    return t().SetPropertyData(d(), object, 0, &address, 0, nullptr, dataSize, &rate);
  }
};

TEST_F(PropertiesTest, PlugInTable) {
  // Object ids 1, 2 and 3 are the plug-in, the device and the stream.
  for (const Row& row : kPlugIn) checkRow(1, row);
  checkExactlyThese(1, kPlugIn);
}

TEST_F(PropertiesTest, DeviceTable) {
  for (const Row& row : kDevice) checkRow(2, row);
  checkExactlyThese(2, kDevice);
}

TEST_F(PropertiesTest, StreamTable) {
  for (const Row& row : kStream) checkRow(3, row);
  checkExactlyThese(3, kStream);
}

TEST_F(PropertiesTest, UnknownObjectsAndMissingPointers) {
  const AudioObjectPropertyAddress address{fourCharCode("bcls"), kGlobal, 0};
  UInt32 size = 0;
  UInt32 value = 0;
  // 0, one past the stream and the largest id are all unknown objects.
  for (AudioObjectID object : {0u, 4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(object);
    EXPECT_FALSE(t().HasProperty(d(), object, 0, &address));
    EXPECT_EQ(t().GetPropertyDataSize(d(), object, 0, &address, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_EQ(t().GetPropertyData(d(), object, 0, &address, 0, nullptr, 4, &size, &value),
              kAudioHardwareBadObjectError);
  }
  const auto nope = kAudioHardwareIllegalOperationError;
  Boolean settable = 0;
  Float64 rate = 48000;
  // A null address makes HasProperty false; any other null pointer argument makes the call fail
  // with kAudioHardwareIllegalOperationError.
  EXPECT_FALSE(t().HasProperty(d(), 2, 0, nullptr));
  EXPECT_EQ(t().IsPropertySettable(d(), 2, 0, nullptr, &settable), nope);
  EXPECT_EQ(t().IsPropertySettable(d(), 2, 0, &address, nullptr), nope);
  EXPECT_EQ(t().GetPropertyDataSize(d(), 2, 0, nullptr, 0, nullptr, &size), nope);
  EXPECT_EQ(t().GetPropertyDataSize(d(), 2, 0, &address, 0, nullptr, nullptr), nope);
  EXPECT_EQ(t().GetPropertyData(d(), 2, 0, nullptr, 0, nullptr, 4, &size, &value), nope);
  EXPECT_EQ(t().GetPropertyData(d(), 2, 0, &address, 0, nullptr, 4, nullptr, &value), nope);
  EXPECT_EQ(t().GetPropertyData(d(), 2, 0, &address, 0, nullptr, 4, &size, nullptr), nope);
  EXPECT_EQ(t().SetPropertyData(d(), 2, 0, nullptr, 0, nullptr, 8, &rate), nope);
  EXPECT_EQ(t().SetPropertyData(d(), 2, 0, &address, 0, nullptr, 8, nullptr), nope);
}

TEST_F(PropertiesTest, OnlyTheDeviceRateIsSettableWhateverTheObject) {
  struct Row {
    AudioObjectID object;
    UInt32 selector;
    bool settable;
  };
  const UInt32 nsrt = fourCharCode("nsrt");
  const Row rows[] = {{2, nsrt, true},  {2, fourCharCode("lnam"), false}, {2, fourCharCode("sfmt"), false},
                      {3, nsrt, false}, {1, nsrt, false},                 {4, nsrt, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.object) + " '" + name(row.selector) + "'");
    const AudioObjectPropertyAddress address{row.selector, kGlobal, 0};
    // Preset to 7 so the comparison fails unless the driver writes exactly 0 or 1, even for
    // settable rows.
    Boolean settable = 7;
    // IsPropertySettable succeeds even for unknown object 4, just answering false.
    EXPECT_EQ(t().IsPropertySettable(d(), row.object, 0, &address, &settable), kAudioHardwareNoError);
    EXPECT_EQ(settable, row.settable);
  }
}

TEST_F(PropertiesTest, SettingTheRateTakesEffectAtOnceAndAsksTheHostOnlyForAChange) {
  struct Step {
    const char* name;
    AudioObjectID object;
    UInt32 selector;
    UInt32 dataSize;
    Float64 rate;
    OSStatus status;
    Float64 rateAfter;
    size_t requestsAfter;
  };
  const UInt32 nsrt = fourCharCode("nsrt");
  // Steps run in order and their expected states accumulate: an equal rate asks nothing, the first
  // 44100 makes one request, repeating it adds none, and 16000 with a 16-byte size is accepted as
  // the second request. Refused steps leave 48000 and no request.
  const Step steps[] = {
      {"on the stream", 3, nsrt, 8, 44100, kAudioHardwareUnknownPropertyError, 48000, 0},
      {"another selector", 2, fourCharCode("lnam"), 8, 44100, kAudioHardwareUnknownPropertyError, 48000, 0},
      {"short data", 2, nsrt, 4, 44100, kAudioHardwareBadPropertySizeError, 48000, 0},
      {"96 kHz", 2, nsrt, 8, 96000, kAudioHardwareIllegalOperationError, 48000, 0},
      {"not a number", 2, nsrt, 8, std::nan(""), kAudioHardwareIllegalOperationError, 48000, 0},
      {"the same rate", 2, nsrt, 8, 48000, kAudioHardwareNoError, 48000, 0},
      {"44.1 kHz", 2, nsrt, 8, 44100, kAudioHardwareNoError, 44100, 1},
      {"44.1 kHz again", 2, nsrt, 8, 44100, kAudioHardwareNoError, 44100, 1},
      {"16 kHz", 2, nsrt, 16, 16000, kAudioHardwareNoError, 16000, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(setRate(step.object, step.selector, step.dataSize, step.rate), step.status);
    // Read back at once, so the new rate is visible before the host carries out the requested
    // change.
    checkRow(2, val("nsrt", 8, bytes(step.rateAfter)));
    EXPECT_EQ(host->configurationChanges().size(), step.requestsAfter);
  }
  // The current formats follow the rate; what is available stays at 48 kHz.
  checkRow(3, val("sfmt", 40, bytes(format(16000))));
  checkRow(3, val("pft ", 40, bytes(format(16000))));
  // The available formats reuse the unchanged kStream rows, so they must still list only 48 kHz.
  for (const Row& row : kStream) {
    if (row.selector == fourCharCode("sfma") || row.selector == fourCharCode("pfta")) checkRow(3, row);
  }
  checkRow(2, list("nsr#", 48, bytes(AudioValueRange{48000.0, 48000.0})));
  // Every request is for device 2 with action 0 and no info pointer.
  for (const auto& change : host->configurationChanges()) {
    EXPECT_EQ(change.device, 2u);
    EXPECT_EQ(change.action, 0u);
    EXPECT_EQ(change.info, nullptr);
  }
}

TEST_F(PropertiesTest, TranslatingAUIDNeedsAStringQualifier) {
  struct Case {
    const char* name;
    const char* uid;        // the string passed, or null for a null string reference
    UInt32 qualifierSize;   // 0 with no qualifier data at all
    OSStatus status;
    UInt32 device;
  };
  // Only an exact, case-sensitive match of the device UID gives 2; any other string, including the
  // model UID or a null string, succeeds with 0. A qualifier size of 4 or 0 is refused and leaves
  // the output at 99.
  const Case cases[] = {
      {"device UID", "ZorvaneDevice", 8, kAudioHardwareNoError, 2},
      {"model UID", "ZorvaneModel", 8, kAudioHardwareNoError, 0},
      {"other case", "zorvanedevice", 8, kAudioHardwareNoError, 0},
      {"longer", "ZorvaneDevice2", 8, kAudioHardwareNoError, 0},
      {"null string", nullptr, 8, kAudioHardwareNoError, 0},
      {"short qualifier", "ZorvaneDevice", 4, kAudioHardwareBadPropertySizeError, 99},
      {"no qualifier", "ZorvaneDevice", 0, kAudioHardwareBadPropertySizeError, 99},
  };
  const AudioObjectPropertyAddress address{fourCharCode("uidd"), kGlobal, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZvStringRef uid = ZvStringCreateWithUTF8(c.uid);
    UInt32 device = 99;
    UInt32 size = 0;
    // The qualifier data is the address of the string reference; size 0 passes no data at all.
    EXPECT_EQ(t().GetPropertyData(d(), 1, 0, &address, c.qualifierSize, c.qualifierSize ? &uid : nullptr,
                                  sizeof device, &size, &device),
              c.status);
    EXPECT_EQ(device, c.device);
    ZvStringRelease(uid);
  }
}

}  // namespace
}  // namespace zv::test
