#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::host {

// A value of an XML property list, as far as bundle descriptions use them: dictionaries, arrays
// and strings; every other leaf (integers, booleans, dates, data) is kept as its text.
struct PropertyListValue {
  enum class Kind { string, array, dict };
  Kind kind = Kind::string;
  std::string text;                                 // string and other leaves
  std::vector<PropertyListValue> items;             // array
  std::map<std::string, PropertyListValue> entries; // dict

  // The entry `key` of a dictionary that is a string; absent otherwise.
  std::optional<std::string> string(const std::string& key) const;
  // The entry `key` of a dictionary; null when absent or this is no dictionary.
  const PropertyListValue* find(const std::string& key) const;
};

// Parses an XML property list ("<plist><dict>…</dict></plist>"); absent, with the reason in
// `error`, when the text is not one.
std::optional<PropertyListValue> parsePropertyList(const std::string& xml, std::string* error);

}  // namespace zv::host
