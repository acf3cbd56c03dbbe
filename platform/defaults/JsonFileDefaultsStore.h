#pragma once

#include "platform/defaults/DefaultsStore.h"

#include <nlohmann/json.hpp>

namespace zv {

// The defaults store of the running application: one JSON object in a file, by default
// "$XDG_CONFIG_HOME/zorvane/defaults.json". It holds session tokens, so the file and every
// replacement of it are created with mode 0600.
//
// The file is read once at construction and rewritten whole after every change, through a
// temporary file in the same folder and a rename, so a crash never leaves half a file behind.
// A file that is not a JSON object is renamed to "<file>.unreadable" (or ".unreadable.N" when
// such a copy exists already; never deleted) and the store starts empty. A file that exists but
// can't be read, or can't be set aside, is never overwritten: the store then keeps its changes in
// memory only. A failed write is logged; the in-memory value stays current. Stored values of a
// kind this store doesn't know are kept and written back unchanged.
//
// Stored kinds: JSON true/false, integers without a fraction, numbers with one (doubles are
// always written with a fraction), strings, and bytes as {"data": "<base64>"}.
class JsonFileDefaultsStore final : public MemoryDefaultsStore {
 public:
  explicit JsonFileDefaultsStore(QString path);

  // "$XDG_CONFIG_HOME/zorvane/defaults.json" (or ~/.config when the variable is unset).
  static QString standardPath();

  void setValue(const QString& key, DefaultsValue value) override;
  void remove(const QString& key) override;

  const QString& path() const { return path_; }

 private:
  void load();
  void write() const;

  const QString path_;
  bool writable_ = true;
  // Values of an unknown kind, as found in the file; written back until their key is set.
  nlohmann::json foreign_ = nlohmann::json::object();
};

}  // namespace zv
