#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

namespace zv {

// One stored value. The kinds are those a preferences store distinguishes: a Boolean, an integer,
// a double, a string and raw bytes. Absence is std::nullopt at the call sites.
using DefaultsValue = std::variant<bool, std::int64_t, double, QString, QByteArray>;

// A typed key-value store for the application's settings, standing in for the platform's user
// defaults. Reads never fail: an absent key, or a value of another kind, is std::nullopt from the
// typed getters. Writes are visible to the next read at once.
//
// Implementations are used from the main thread only.
class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;

  virtual std::optional<DefaultsValue> value(const QString& key) const = 0;
  virtual void setValue(const QString& key, DefaultsValue value) = 0;
  // Removing an absent key is a no-op.
  virtual void remove(const QString& key) = 0;

  bool contains(const QString& key) const { return value(key).has_value(); }

  // Copies whatever is stored under `from` to `to`, also a value of a kind that value() can't
  // represent (a store that keeps such values as found copies them as found). Returns false, and
  // writes nothing, when nothing at all is stored under `from`.
  virtual bool copyStored(const QString& from, const QString& to);
  // Whether anything at all is stored under `key`, also a value of a kind value() can't represent.
  virtual bool hasStored(const QString& key) const { return contains(key); }
  // Whether both keys hold the same stored value, of whatever kind; false when either holds none.
  virtual bool sameStored(const QString& a, const QString& b) const;

  // The value when it converts exactly to the asked kind: a number 0 or 1 reads as a Boolean, a
  // whole double as an integer, a Boolean as 0 or 1, any number as a double. Strings and bytes
  // convert to nothing else.
  std::optional<QString> string(const QString& key) const;
  std::optional<QByteArray> data(const QString& key) const;
  std::optional<bool> boolean(const QString& key) const;
  std::optional<std::int64_t> integer(const QString& key) const;
  std::optional<double> number(const QString& key) const;

  void setString(const QString& key, const QString& v) { setValue(key, v); }
  void setData(const QString& key, const QByteArray& v) { setValue(key, v); }
  void setBool(const QString& key, bool v) { setValue(key, v); }
  void setInteger(const QString& key, std::int64_t v) { setValue(key, v); }
  void setDouble(const QString& key, double v) { setValue(key, v); }
};

// Holds the values in memory only: for tests, and as the base of the file-backed store.
class MemoryDefaultsStore : public DefaultsStore {
 public:
  MemoryDefaultsStore() = default;
  explicit MemoryDefaultsStore(std::map<QString, DefaultsValue> values) : values_(std::move(values)) {}

  std::optional<DefaultsValue> value(const QString& key) const override;
  void setValue(const QString& key, DefaultsValue value) override;
  void remove(const QString& key) override;

  const std::map<QString, DefaultsValue>& values() const { return values_; }

 protected:
  std::map<QString, DefaultsValue> values_;
};

}  // namespace zv
