#pragma once

#include "platform/defaults/DefaultsStore.h"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace zv {

// The defaults store of the running application: one JSON object in a file, by default
// "$XDG_CONFIG_HOME/zorvane/defaults.json". It holds session tokens, so the file and every
// replacement of it are created with mode 0600, and a file found open to others is narrowed to its
// owner when it is read.
//
// The file is read once at construction; changes made to it by others later are seen at the
// next construction. Every change writes only its own key: the file is read again, the key set
// or removed in what it holds now, and the result written to a fresh temporary file beside it
// (created exclusively under an unpredictable name, so no link or file left there is followed or
// reused) and renamed into place, so a crash never leaves half a file behind and keys that another
// writer added or changed meanwhile survive. Writers through this class are serialised by a lock
// on "<file>.lock". When the file has gone, a change writes everything this store holds. The file
// is written with one top-level key per line and each value compact, so it never grows with the
// depth of what it holds.
//
// A file that is not a JSON object, that is larger than kMaxFileBytes or nests deeper than
// kMaxDepth, or that is not a regular file at all (a FIFO, a socket, a device: never opened for
// reading) is renamed to "<file>.unreadable" (or ".unreadable.N" when such a copy exists already;
// never deleted): at construction the store then starts empty, at a write it writes everything it
// holds. A file that exists but can't be read (a folder, no permission), or can't be set aside, is
// never overwritten: at construction the store then keeps its changes in memory only, at a write
// that change is not saved. A failed write is logged; the in-memory value stays current. Stored
// values of a kind this store doesn't know are kept as found, and copyStored() copies them as
// found.
//
// Stored kinds: JSON true/false, integers without a fraction, numbers with one (doubles are
// always written with a fraction), strings, and bytes as {"data": "<base64>"}.
class JsonFileDefaultsStore final : public MemoryDefaultsStore {
 public:
  // The largest file read; settings take a few kilobytes.
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
  // The most arrays and objects nested in one another, the top-level object included; the
  // values this store writes nest two deep.
  static constexpr int kMaxDepth = 64;

  explicit JsonFileDefaultsStore(QString path);

  // "$XDG_CONFIG_HOME/zorvane/defaults.json" (or ~/.config when the variable is unset).
  static QString standardPath();

  void setValue(const QString& key, DefaultsValue value) override;
  void remove(const QString& key) override;
  bool copyStored(const QString& from, const QString& to) override;
  bool hasStored(const QString& key) const override;
  bool sameStored(const QString& a, const QString& b) const override;

  const QString& path() const { return path_; }

 private:
  enum class FileState { object, missing, setAside, failed };
  // Reads the file into `root`; a file that is not a JSON object within the limits is renamed
  // aside first.
  FileState readFile(nlohmann::json& root) const;
  FileState setAside(const char* why) const;
  void load();
  // Sets `key` to `stored` in the file, or removes it when `stored` is null.
  void writeChange(const std::string& key, const nlohmann::json* stored) const;

  const QString path_;
  bool writable_ = true;
  // Values of an unknown kind, as found in the file; written back until their key is set.
  nlohmann::json foreign_ = nlohmann::json::object();
};

}  // namespace zv
