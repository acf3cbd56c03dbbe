#pragma once

namespace zv {

class LoginItemLayer;

// Makes the application's login item match `enabled`: registers it when it should start at login
// and is not enabled (also when the desktop has it disabled), unregisters it when it should not
// and is enabled, and otherwise makes no call. A refusal is logged at error level as
// "toggle failed: <description>" (category "LaunchAtLogin").
//
// Returns whether the login item is enabled afterwards, as the system reports it.
// Main thread only.
bool setLaunchAtLogin(LoginItemLayer& layer, bool enabled);

}  // namespace zv
