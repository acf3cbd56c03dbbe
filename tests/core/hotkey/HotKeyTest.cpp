// Registration records, ids and event dispatch of global hot keys, over the fake backend.

#include "core/hotkey/HotKey.h"
#include "platform/hotkeys/FakeHotKeyBackend.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

// Each id the controller hands out pairs this signature with a carbon id, so every expected
// HotKeyID below is built from it, and a send with any other signature counts as foreign.
constexpr std::uint32_t kOurs = HotKeysController::hotKeySignature;

// Pins the signature's exact value, so a change to the constant fails here and not only through
// the dispatch tests that use it.
TEST(HotKeys, TheSignatureIsVqrx) { EXPECT_EQ(kOurs, 0x56717278u); }

// Ids start at 1 and rise with each registration. A refused registration still takes an id and
// keeps a record, because being registered with the system is tracked apart from the record.
TEST(HotKeys, IdsCountFromOneAndARefusedRegistrationKeepsItsRecordAndId) {
  FakeHotKeyBackend backend;
  HotKeysController controller(&backend);
  backend.refuseRegistrations = true;
  auto refused = std::make_unique<HotKey>(controller, Key::v, kModifierCommand);
  EXPECT_EQ(controller.carbonID(*refused), 1u);
  EXPECT_FALSE(controller.isRegisteredWithSystem(*refused));
  EXPECT_EQ(controller.recordCount(), 1u);
  // A refused registration does not install the event handler.
  EXPECT_EQ(backend.handlerInstalls, 0);

  backend.refuseRegistrations = false;
  // This overload takes a raw key code and Carbon modifiers, so the backend is asked for exactly
  // code 11 with shiftKey.
  HotKey accepted(controller, 11, carbon::shiftKey);
  EXPECT_EQ(controller.carbonID(accepted), 2u);
  EXPECT_TRUE(controller.isRegisteredWithSystem(accepted));
  EXPECT_TRUE(backend.find(11, carbon::shiftKey));

  // Only the refused key's record goes, so the count drops from 2 to 1 and the accepted key keeps
  // its record.
  refused.reset();
  EXPECT_EQ(controller.recordCount(), 1u) << "destroying the refused hot key removes its record";
}

TEST(HotKeys, AKeyWithPlatformFlagsRegistersItsCombination) {
  FakeHotKeyBackend backend;
  HotKeysController controller(&backend);
  // The extra 0x10000 bit has no Carbon counterpart and is dropped. Key::v becomes code 9, and
  // shift plus command becomes 0x300.
  HotKey hotKey(controller, Key::v, kModifierShift | kModifierCommand | 0x10000);
  EXPECT_EQ(hotKey.keyCombo(), (KeyCombo{9, 0x300}));
  ASSERT_EQ(backend.grabs().size(), 1u);
  EXPECT_EQ(backend.grabs().begin()->second.id, (HotKeyID{kOurs, 1}));
}

// The first key's handler install is refused. The second key tries again and succeeds, and the
// third finds it installed. handlerInstalls ends at 1, so it counts only successful installs.
TEST(HotKeys, TheEventHandlerIsInstalledOnceAndRetriedOnlyAfterAFailure) {
  FakeHotKeyBackend backend;
  HotKeysController controller(&backend);
  backend.refuseEventHandler = true;
  HotKey first(controller, Key::a, 0);
  backend.refuseEventHandler = false;
  HotKey second(controller, Key::b, 0);
  HotKey third(controller, Key::c, 0);
  EXPECT_EQ(backend.handlerInstalls, 1);
}

TEST(HotKeys, EventDispatch) {
  FakeHotKeyBackend backend;
  HotKeysController controller(&backend);
  int downs = 0, ups = 0;
  // Ids follow construction order: both gets 1, upOnly gets 2 and gone gets 3.
  HotKey both(controller, Key::v, 0, [&] { ++downs; }, [&] { ++ups; });
  HotKey upOnly(controller, Key::b, 0, {}, [&] { ++ups; });
  auto gone = std::make_unique<HotKey>(controller, Key::c, 0, [&] { ++downs; });
  // The id is read before destruction, so a later send can aim at the slot the destroyed key held.
  const std::uint32_t goneID = *controller.carbonID(*gone);
  gone.reset();

  // send returns true only when a handler ran for the event.
  EXPECT_TRUE(backend.send({kOurs, 1}, HotKeyEvent::pressed));
  EXPECT_TRUE(backend.send({kOurs, 1}, HotKeyEvent::released));
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 1);

  // The id matches a live key, so the signature is checked as well as the id.
  EXPECT_FALSE(backend.send({0x41424344, 1}, HotKeyEvent::pressed)) << "a foreign signature with our id";
  EXPECT_FALSE(backend.send({kOurs, 2}, HotKeyEvent::pressed)) << "no key-down handler";
  EXPECT_TRUE(backend.send({kOurs, 2}, HotKeyEvent::released)) << "the key-up handler stands alone";
  EXPECT_FALSE(backend.send({kOurs, goneID}, HotKeyEvent::pressed)) << "a destroyed hot key";
  EXPECT_FALSE(backend.send({kOurs, 99}, HotKeyEvent::pressed)) << "an id never handed out";
  EXPECT_EQ(downs, 1);
  EXPECT_EQ(ups, 2);

  // Handlers can be set after creation and replaced at any time.
  both.keyDownHandler = [&] { downs += 10; };
  // The replacement adds 10, so downs goes from 1 to 11, which shows the new handler ran instead
  // of the old one.
  EXPECT_TRUE(backend.send({kOurs, 1}, HotKeyEvent::pressed));
  EXPECT_EQ(downs, 11);
}

TEST(HotKeys, PausingUnregistersAndResumingRegistersUnderANewId) {
  FakeHotKeyBackend backend;
  HotKeysController controller(&backend);
  int downs = 0;
  HotKey hotKey(controller, Key::v, 0, [&] { ++downs; });

  hotKey.setPaused(true);
  // A second pause is a no-op.
  hotKey.setPaused(true);
  EXPECT_TRUE(hotKey.isPaused());
  EXPECT_EQ(controller.recordCount(), 0u);
  EXPECT_TRUE(backend.grabs().empty());
  EXPECT_FALSE(backend.send({kOurs, 1}, HotKeyEvent::pressed));

  hotKey.setPaused(false);
  hotKey.setPaused(false);
  // Resuming allocates a fresh id (2) rather than reusing 1.
  EXPECT_EQ(controller.carbonID(hotKey), 2u);
  EXPECT_EQ(controller.lastCarbonID(), 2u) << "the second resume found the record and did nothing";
  EXPECT_EQ(backend.grabs().size(), 1u);
  EXPECT_FALSE(backend.send({kOurs, 1}, HotKeyEvent::pressed)) << "the old id is gone";
  EXPECT_TRUE(backend.send({kOurs, 2}, HotKeyEvent::pressed));
  EXPECT_EQ(downs, 1);
}

TEST(HotKeys, WithoutABackendEveryRegistrationIsRefusedQuietly) {
  // With no backend, every registration is refused, yet the key still gets its record and id 1.
  HotKeysController controller(nullptr);
  HotKey hotKey(controller, Key::v, kModifierCommand);
  EXPECT_EQ(controller.carbonID(hotKey), 1u);
  EXPECT_FALSE(controller.isRegisteredWithSystem(hotKey));
}

TEST(HotKeys, AControllerThatIsGoneIsRemovedFromTheBackend) {
  FakeHotKeyBackend backend;
  {
    HotKeysController controller(&backend);
    HotKey hotKey(controller, Key::v, 0, [] {});
  }
  // Once the controller is destroyed, the backend no longer dispatches its ids.
  EXPECT_FALSE(backend.send({kOurs, 1}, HotKeyEvent::pressed));
}

}  // namespace
}  // namespace zv
