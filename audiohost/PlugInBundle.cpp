#include "audiohost/PlugInBundle.h"

#include "audiohost/PropertyList.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zv::host {

namespace fs = std::filesystem;

namespace {

// The plug-in type as a property list spells it.
constexpr const char* kPlugInType = "443ABAB8-E7B3-491A-B985-BEB9187030DB";
// An Info.plist is a few kilobytes; anything far larger is not one.
constexpr std::uintmax_t kMaxPropertyListBytes = 1 << 20;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return text;
}

// The entry of `dict` whose key equals `key` ignoring case (UUIDs are written either way).
const PropertyListValue* findUUID(const PropertyListValue* dict, const std::string& key) {
  if (!dict || dict->kind != PropertyListValue::Kind::dict) return nullptr;
  for (const auto& [k, v] : dict->entries) {
    if (upper(k) == upper(key)) return &v;
  }
  return nullptr;
}

BundleReading failed(const std::string& path, const std::string& why) { return {{path, {}, {}}, why}; }

}  // namespace

BundleReading readPlugInBundle(const std::string& path) {
  const fs::path contents = fs::path(path) / "Contents";
  const fs::path plistPath = contents / "Info.plist";
  std::error_code ec;
  const auto size = fs::file_size(plistPath, ec);
  if (ec) return failed(path, "no Contents/Info.plist");
  if (size > kMaxPropertyListBytes) return failed(path, "Contents/Info.plist is too large");
  std::ifstream in(plistPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return failed(path, "Contents/Info.plist can't be read");

  std::string why;
  const auto plist = parsePropertyList(text.str(), &why);
  if (!plist) return failed(path, "Contents/Info.plist is damaged: " + why);
  if (plist->kind != PropertyListValue::Kind::dict) return failed(path, "Contents/Info.plist holds no dictionary");

  const PropertyListValue* factories = findUUID(plist->find("CFPlugInTypes"), kPlugInType);
  if (!factories || factories->kind != PropertyListValue::Kind::array || factories->items.empty() ||
      factories->items.front().kind != PropertyListValue::Kind::string) {
    return failed(path, "Contents/Info.plist lists no factory for the audio-server plug-in type");
  }
  const PropertyListValue* factory = findUUID(plist->find("CFPlugInFactories"), factories->items.front().text);
  if (!factory || factory->kind != PropertyListValue::Kind::string || factory->text.empty()) {
    return failed(path, "Contents/Info.plist names no function for factory " + factories->items.front().text);
  }

  const fs::path linux = contents / "Linux";
  fs::path library;
  if (auto executable = plist->string("CFBundleExecutable"); executable && !executable->empty()) {
    // A name, not a path: the library stays inside the bundle.
    if (executable->find('/') != std::string::npos) return failed(path, "CFBundleExecutable is not a file name");
    library = linux / *executable;
  } else {
    for (const auto& entry : fs::directory_iterator(linux, ec)) {
      if (entry.path().extension() != ".so") continue;
      if (!library.empty()) return failed(path, "Contents/Linux holds more than one library");
      library = entry.path();
    }
  }
  if (library.empty() || !fs::is_regular_file(library, ec)) return failed(path, "no library in Contents/Linux");
  return {{path, library.string(), factory->text}, {}};
}

std::vector<BundleReading> readPlugInFolder(const std::string& folder) {
  std::vector<std::string> bundles;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".driver" && entry.is_directory(ec)) bundles.push_back(entry.path().string());
  }
  std::sort(bundles.begin(), bundles.end());
  std::vector<BundleReading> readings;
  for (const auto& b : bundles) readings.push_back(readPlugInBundle(b));
  return readings;
}

}  // namespace zv::host
