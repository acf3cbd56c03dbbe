#include "audiohost/PlugInBundle.h"

#include "audiohost/PropertyList.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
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

// Why someone other than root and this process's user could change `path` itself (a link is not
// followed, and is refused); empty when no one can. Others may write a folder above the plug-in
// folder when it is sticky, like /tmp: they can't move or replace what is not theirs there.
std::string changeableByOthers(const fs::path& path, bool abovePlugInFolder = false) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + " can't be examined: " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return path.string() + " is a link";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return path.string() + " belongs to uid " + std::to_string(st.st_uid);
  const bool sticky = abovePlugInFolder && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return path.string() + " is writable by others";
  return {};
}

// The first reason someone else could change `path`, a physical path, or a folder above it.
std::string changeableByOthersUpward(const fs::path& path) {
  if (std::string why = changeableByOthers(path); !why.empty()) return why;
  for (fs::path dir = path.parent_path();; dir = dir.parent_path()) {
    if (std::string why = changeableByOthers(dir, true); !why.empty()) return why;
    if (dir == dir.root_path()) return {};
  }
}

// The physical path of the bundle folder `path`, or why it can't be trusted: it, the plug-in
// folder that holds it and every folder above both must be beyond other users' reach. A bundle
// that is a link to its folder is taken where the link leads, as the whole way there is checked.
std::string trustedBundleFolder(const fs::path& path, fs::path* physical) {
  std::error_code ec;
  const fs::path plugInFolder = fs::canonical(path.parent_path(), ec);
  if (ec) return path.parent_path().string() + " can't be resolved: " + ec.message();
  if (std::string why = changeableByOthersUpward(plugInFolder); !why.empty()) return why;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path.string() + " can't be examined: " + std::strerror(errno);
  if (!S_ISLNK(st.st_mode)) {
    *physical = plugInFolder / path.filename();
    return changeableByOthers(*physical);
  }
  *physical = fs::canonical(path, ec);
  if (ec) return path.string() + " can't be resolved: " + ec.message();
  return changeableByOthersUpward(*physical);
}

}  // namespace

BundleReading readPlugInBundle(const std::string& path) {
  fs::path bundle;
  if (std::string untrusted = trustedBundleFolder(path, &bundle); !untrusted.empty()) return failed(path, untrusted);
  const fs::path contents = bundle / "Contents";
  const fs::path plistPath = contents / "Info.plist";
  std::error_code ec;
  const auto size = fs::file_size(plistPath, ec);
  if (ec) return failed(path, "no Contents/Info.plist");
  for (const fs::path& part : {contents, plistPath}) {
    if (std::string untrusted = changeableByOthers(part); !untrusted.empty()) return failed(path, untrusted);
  }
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
  for (const fs::path& part : {linux, library}) {
    if (std::string untrusted = changeableByOthers(part); !untrusted.empty()) return failed(path, untrusted);
  }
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
