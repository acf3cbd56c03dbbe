/*
 * Implements the typed getters and the copy and compare helpers on top of the three virtual
 * primitives, so any store gets them by supplying value(), setValue() and remove(). Each getter
 * reads value() once and converts only when the conversion is exact, otherwise it returns nullopt.
 * MemoryDefaultsStore supplies the primitives with a std::map.
 */
#include "platform/defaults/DefaultsStore.h"

namespace zv {

namespace {
// Merges the lambdas into one visitor for std::visit. In each getter, the generic const auto&
// lambda catches the kinds that have no reading, such as strings and bytes.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out: not every compiler deduces an aggregate's template arguments by itself yet.
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::optional<QString> DefaultsStore::string(const QString& key) const {
  auto v = value(key);
  if (v && std::holds_alternative<QString>(*v)) return std::get<QString>(*v);
  return std::nullopt;
}

std::optional<QByteArray> DefaultsStore::data(const QString& key) const {
  auto v = value(key);
  if (v && std::holds_alternative<QByteArray>(*v)) return std::get<QByteArray>(*v);
  return std::nullopt;
}

std::optional<bool> DefaultsStore::boolean(const QString& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  return std::visit(Overload{[](bool b) -> std::optional<bool> { return b; },
                             [](std::int64_t i) -> std::optional<bool> {
                               // An integer 2 reads as no Boolean at all rather than as true.
                               if (i == 0 || i == 1) return i == 1;
                               return std::nullopt;
                             },
                             [](double d) -> std::optional<bool> {
                               if (d == 0.0 || d == 1.0) return d == 1.0;
                               return std::nullopt;
                             },
                             [](const auto&) -> std::optional<bool> { return std::nullopt; }},
                    *v);
}

std::optional<std::int64_t> DefaultsStore::integer(const QString& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  // NaN fails both comparisons of the range test, and 9.2e18 stays below INT64_MAX (about
  // 9.223e18), so the cast is defined. A value of 2.5 fails the whole-number test.
  return std::visit(
      Overload{[](bool b) -> std::optional<std::int64_t> { return b ? 1 : 0; },
               [](std::int64_t i) -> std::optional<std::int64_t> { return i; },
               [](double d) -> std::optional<std::int64_t> {
                 // Only a whole number in range has an integer reading (the cast of anything else
                 // would be lossy or undefined).
                 if (!(d >= -9.2e18 && d <= 9.2e18) || d != double(std::int64_t(d))) return std::nullopt;
                 return static_cast<std::int64_t>(d);
               },
               [](const auto&) -> std::optional<std::int64_t> { return std::nullopt; }},
      *v);
}

std::optional<double> DefaultsStore::number(const QString& key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  // An integer above 2^53 in magnitude may round to the nearest double here.
  return std::visit(Overload{[](bool b) -> std::optional<double> { return b ? 1.0 : 0.0; },
                             [](std::int64_t i) -> std::optional<double> { return double(i); },
                             [](double d) -> std::optional<double> { return d; },
                             [](const auto&) -> std::optional<double> { return std::nullopt; }},
                    *v);
}

bool DefaultsStore::copyStored(const QString& from, const QString& to) {
  auto v = value(from);
  if (!v) return false;
  // Goes through the virtual setValue, so a subclass's own handling of a write also applies to the
  // copy.
  setValue(to, std::move(*v));
  return true;
}

bool DefaultsStore::sameStored(const QString& a, const QString& b) const {
  const auto va = value(a);
  // Checking va first keeps two absent keys from comparing equal as nullopt == nullopt.
  return va && va == value(b);
}

std::optional<DefaultsValue> MemoryDefaultsStore::value(const QString& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryDefaultsStore::setValue(const QString& key, DefaultsValue value) {
  values_[key] = std::move(value);
}

void MemoryDefaultsStore::remove(const QString& key) { values_.erase(key); }

}  // namespace zv
