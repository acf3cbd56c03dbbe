#pragma once

#include <string>
#include <vector>

namespace zv::host {

// A plug-in bundle as it lies in the plug-in folder: NAME.driver/Contents/Info.plist, which names
// the factory function for the audio-server plug-in type, and the library in Contents/Linux/.
struct PlugInBundle {
  std::string path;          // the bundle folder
  std::string libraryPath;   // the shared library to load, by its physical path
  std::string factoryName;   // the exported factory for the plug-in type
};

// What reading one bundle gave: the bundle, or why it can't be used (error not empty).
struct BundleReading {
  PlugInBundle bundle;
  std::string error;
  bool ok() const { return error.empty(); }
};

// Reads the bundle folder `path`. The library is Contents/Linux/ plus the property list's
// CFBundleExecutable, or the folder's only ".so" when the list names none; the factory is the
// entry of CFPlugInFactories that CFPlugInTypes lists first for the plug-in type.
//
// Loading the library runs its code as this user, so a bundle is used only when no other account
// can change what gets loaded: the library, Contents/Linux/, Contents/ and its Info.plist, the
// bundle folder, the plug-in folder holding it and every folder above must belong to root or to
// this process's user and be writable by no one else (a folder above the plug-in folder may be
// sticky, like /tmp). These are examined without following links, and a link among the bundle's
// parts is refused; a bundle that is itself a link is examined, and loaded, where the link leads.
// The error then names the part and why: "… is writable by others", "… belongs to uid N".
BundleReading readPlugInBundle(const std::string& path);

// Every "*.driver" entry of `folder`, sorted by name, each read with readPlugInBundle. Empty when
// the folder does not exist or can't be listed.
std::vector<BundleReading> readPlugInFolder(const std::string& folder);

}  // namespace zv::host
