// The settings file "tovasker.ini" beside the program: ten options of ClientState (and the
// STUN server of the NAT measurement when one is set), one
// "key value" line each, the password scrambled.
#pragma once

#include <string>

namespace norvela {

inline constexpr const char* kSettingsFileName = "tovasker.ini";

// Full path of the settings file.
std::string settingsFilePath();

// Reads the file into ClientState::instance(). Sets signedIn to 0 first; a missing file
// keeps every member as it is. Called on the UI thread.
void readSettings();

// Writes the options of ClientState::instance(). The old file is replaced only once the
// new content is completely on disk. Returns false when nothing could be written
// (callers do not tell the user).
bool saveSettings();

// The STUN server the lines' NAT types are measured against ("stunserver", "a.b.c.d:port"):
// read with the file, written after the ten options only when set; empty by default (the
// types then stay "—"). Any thread.
std::string stunServerSetting();
void setStunServerSetting(std::string server);

}  // namespace norvela
