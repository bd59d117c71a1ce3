// Stand-in for Foundation's user defaults (the standard defaults of the app's domain) and
// the current user's name and home.
//
// The standard defaults live in a property-list file of the simulated user,
// "$HOME/Library/Preferences/<domain>.plist", where the domain is the main bundle's
// identifier (the executable's file name for a tool without one). The file (XML or binary)
// is read at the first use; a missing, unreadable or damaged file reads as no values. Every
// change is written at once as a binary property list, atomically (a temporary file in the
// same folder, then a rename), so a value survives a restart of the app; a failed write
// keeps the value in memory and leaves the file as it was.
//
// Thread-safe.
#pragma once

#include <string>

#include <Foundation/NSObject.h>

class NSUserDefaults : public NSObject {
 public:
  // The app's standard defaults; never null, lives for the process.
  static NSUserDefaults* standardUserDefaults();

  // boolForKey:: a boolean as it is; a number: non-zero; a text: "YES", "true" (any case)
  // or one starting with a non-zero digit; anything else, or no value: false.
  bool boolForKey(const std::string& key);
  // setBool:forKey:
  void setBool(bool value, const std::string& key);
  // Whether the key holds a value (objectForKey: is not nil).
  bool hasValueForKey(const std::string& key);
  // The file the values are kept in.
  std::string path();

  struct Store;
  explicit NSUserDefaults(Store* store) : store_(store) {}

 private:
  Store* store_;  // lives for the process
};

// NSUserName: the login name of the current user: the simulated Mac's account of the
// process's user id (see simmac/across_processes.h), else the system's.
std::string NSUserName();
// NSHomeDirectory: the current user's home folder ($HOME).
std::string NSHomeDirectory();
