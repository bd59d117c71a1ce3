// Stand-in for Foundation's file URLs and bundles: the app's own bundle found from the
// running executable, its resources and the identifier of its Info.plist.
//
// Bundle layouts, as on the Mac:
// - An app bundle "X.app/Contents/MacOS/<executable>": the bundle is X.app, its resources
//   are in X.app/Contents/Resources, its Info.plist is X.app/Contents/Info.plist.
// - A folder without "Contents" (a bare executable's folder, as Apple documents for
//   mainBundle of a tool that is not in a bundle): the bundle is the folder itself, which
//   also holds the resources and, when there is one, the Info.plist.
//
// Thread-safe: a bundle's paths and Info.plist are read once, when it is made.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <Foundation/NSObject.h>

// A file URL (the only kind modelled): an absolute path.
class NSURL : public NSObject {
 public:
  // fileURLWithPath:. A relative path is taken relative to the current folder.
  static std::shared_ptr<NSURL> fileURLWithPath(const std::string& path);
  const std::string& path() const { return path_; }
  // absoluteString: "file://" followed by the path (unescaped here).
  std::string absoluteString() const { return "file://" + path_; }

  explicit NSURL(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

class NSBundle : public NSObject {
 public:
  // The bundle of the running executable (found from /proc/self/exe); never null, lives
  // for the process.
  static NSBundle* mainBundle();
  // bundleWithPath:: the bundle at a folder, or null when `path` is no folder.
  static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);

  const std::string& bundlePath() const { return bundlePath_; }
  const std::string& resourcePath() const { return resourcePath_; }
  // CFBundleIdentifier of the Info.plist; none when the bundle has no Info.plist, the file
  // is no readable property list or holds no such text.
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  // URLForResource:withExtension:: the file (or folder) `name` with the extension (none or
  // "": `name` as it stands) in the resource folder; null when there is none.
  std::shared_ptr<NSURL> URLForResource(const std::string& name, const std::optional<std::string>& extension) const;

  explicit NSBundle(const std::string& folder);  // use bundleWithPath or mainBundle

 private:
  std::string bundlePath_;
  std::string resourcePath_;
  std::optional<std::string> bundleIdentifier_;
};
