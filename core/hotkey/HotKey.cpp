/*
 * Registers each HotKey with a backend under a fresh numeric id and routes the backend's press and
 * release events back to that hot key's handlers. HotKey's constructors and setPaused(false) call
 * registerHotKey, and its destructor and setPaused(true) call unregisterHotKey, so a record exists
 * while a hot key is alive and not paused, unless ids have run out. Records live in a map keyed by
 * id. Lookups by hot key scan that map and compare UUIDs. One event handler, capturing the
 * controller, is installed into the backend and cleared again in the destructor.
 */
#include "core/hotkey/HotKey.h"

#include <limits>

namespace zv {

HotKeysController::HotKeysController(HotKeyBackend* backend) : backend_(backend) {}

// Clears the handler only if one was installed, so a controller whose registrations all failed
// never touches the backend here.
HotKeysController::~HotKeysController() {
  // The backend outlives us: it must not call into a controller that is gone.
  if (installedEventHandler_) backend_->installEventHandler({});
}

std::optional<std::uint32_t> HotKeysController::carbonID(const HotKey& hotKey) const {
  if (const HotKeyBox* box = findBox(hotKey)) return box->carbonHotKeyID;
  return std::nullopt;
}

bool HotKeysController::isRegisteredWithSystem(const HotKey& hotKey) const {
  const HotKeyBox* box = findBox(hotKey);
  // A registration handle of 0 means the backend refused the combination or there is no backend.
  return box && box->carbonEventHotKey != 0;
}

void HotKeysController::registerHotKey(HotKey& hotKey) {
  // A hot key that already has a record keeps its id, for example on setPaused(false) for one that
  // was never paused.
  if (findBox(hotKey)) return;
  // Ids are never reused; once they run out, a new hot key can't be told apart and never fires.
  if (lastCarbonID_ == std::numeric_limits<std::uint32_t>::max()) return;
  // Pre-increment, so the first id is 1 and 0 is never handed out.
  const std::uint32_t id = ++lastCarbonID_;
  auto box = std::make_unique<HotKeyBox>(HotKeyBox{hotKey.identifier(), &hotKey, id});
  // The reference is taken before ownership moves into the map, and the record is filled in after
  // that. The unique_ptr keeps the record's address stable.
  HotKeyBox& record = *box;
  boxesByCarbonID_[id] = std::move(box);
  // With no backend the record stays with handle 0, so isRegisteredWithSystem() reports false.
  if (!backend_) return;
  const KeyCombo& combo = hotKey.keyCombo();
  record.carbonEventHotKey =
      backend_->registerHotKey(combo.carbonKeyCode, combo.carbonModifiers, {hotKeySignature, id});
  // A failed install leaves the flag false, so the next successful registration tries again.
  if (record.carbonEventHotKey == 0 || installedEventHandler_) return;
  installedEventHandler_ = backend_->installEventHandler(
      [this](HotKeyID hotKeyID, HotKeyEvent event) { return handleHotKeyEvent(hotKeyID, event); });
}

void HotKeysController::unregisterHotKey(HotKey& hotKey) {
  HotKeyBox* box = findBox(hotKey);
  if (!box) return;
  // Only a handle the backend accepted is released. The record is erased either way, so resuming
  // registers under a new id.
  if (box->carbonEventHotKey != 0) backend_->unregisterHotKey(box->carbonEventHotKey);
  boxesByCarbonID_.erase(box->carbonHotKeyID);
}

HotKeysController::HotKeyBox* HotKeysController::findBox(const HotKey& hotKey) const {
  // Linear scan over all records, matching by UUID rather than by combination.
  for (const auto& [id, box] : boxesByCarbonID_) {
    if (box->identifier == hotKey.identifier()) return box.get();
  }
  return nullptr;
}

HotKey* HotKeysController::registeredHotKey(std::uint32_t carbonID) const {
  const auto it = boxesByCarbonID_.find(carbonID);
  return it == boxesByCarbonID_.end() ? nullptr : it->second->hotKey;
}

bool HotKeysController::handleHotKeyEvent(HotKeyID id, HotKeyEvent event) {
  // Ids without a record give false as well, for example the old id of a hot key that was paused
  // or destroyed.
  if (id.signature != hotKeySignature) return false;  // somebody else's hot key
  HotKey* hotKey = registeredHotKey(id.id);
  if (!hotKey || hotKey->isPaused()) return false;
  // A copy: the handler may replace itself or destroy the hot key.
  const HotKey::Handler handler = event == HotKeyEvent::pressed ? hotKey->keyDownHandler : hotKey->keyUpHandler;
  if (!handler) return false;
  // Nothing touches hotKey after the call, since the handler may have destroyed it.
  handler();
  return true;
}

// Each hot key gets a fresh UUID, so two hot keys with the same combination are separate records.
// Registration happens once every member is initialised.
HotKey::HotKey(HotKeysController& controller, KeyCombo keyCombo, Handler keyDown, Handler keyUp)
    : keyDownHandler(std::move(keyDown)),
      keyUpHandler(std::move(keyUp)),
      controller_(controller),
      identifier_(QUuid::createUuid()),
      keyCombo_(keyCombo) {
  controller_.registerHotKey(*this);
}

HotKey::HotKey(HotKeysController& controller, std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers,
               Handler keyDown, Handler keyUp)
    : HotKey(controller, KeyCombo{carbonKeyCode, carbonModifiers}, std::move(keyDown), std::move(keyUp)) {}

HotKey::HotKey(HotKeysController& controller, Key key, ModifierFlags modifiers, Handler keyDown, Handler keyUp)
    : HotKey(controller, KeyCombo::fromKey(key, modifiers), std::move(keyDown), std::move(keyUp)) {}

HotKey::~HotKey() { controller_.unregisterHotKey(*this); }

// The flag is written before the controller is called, and handleHotKeyEvent also checks it.
void HotKey::setPaused(bool paused) {
  isPaused_ = paused;
  if (paused) {
    controller_.unregisterHotKey(*this);
  } else {
    controller_.registerHotKey(*this);
  }
}

}  // namespace zv
