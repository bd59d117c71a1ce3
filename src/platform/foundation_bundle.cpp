// Foundation stand-in: file URLs and bundles (see Foundation/NSBundle.h).
#include <Foundation/NSBundle.h>

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Finds bundles on disk and resolves the resources inside them. A bundle is built from a folder:
// its layout, with or without a Contents folder, decides where the resources and Info.plist are
// looked for, and the identifier is read once during construction. The main bundle is derived from
// the path of the running executable, other bundles from a path given by the caller. Resource
// lookups then only join names to the stored resource path and check that the result exists.
bool is_folder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for folders as well as files, so a resource may itself be a folder.
bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// CFBundleIdentifier of a property-list file (XML or binary); none when unreadable.
std::optional<std::string> identifier_in(const std::string& info_plist) {
  // Binary mode keeps the bytes unchanged, which a binary property list needs.
  std::ifstream in(info_plist, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The parser takes a 32-bit length, so a larger file is refused rather than cut short by the
  // cast.
  if (bytes.empty() || bytes.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  std::optional<std::string> identifier;
  if (plist_get_node_type(root) == PLIST_DICT) {
    // The item still belongs to root and must not be freed separately. The text is a separate
    // allocation, which is copied and then freed here.
    plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
    if (item && plist_get_node_type(item) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(item, &text);
      if (text) identifier = std::string(text);
      free(text);
    }
  }
  plist_free(root);
  return identifier;
}

// The folder of the bundle that holds `executable`: X.app for X.app/Contents/MacOS/exe,
// else the executable's own folder.
std::string bundle_of_executable(const std::string& executable) {
  const fs::path exe(executable);
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  // "/a/X.app/Contents/MacOS/exe" gives "/a/X.app", and "/usr/bin/tool" gives "/usr/bin". A
  // relative "Contents/MacOS/exe" has no folder above Contents to name, so it falls through to
  // "Contents/MacOS".
  if (macos.filename() == "MacOS" && contents.filename() == "Contents" && !contents.parent_path().empty())
    return contents.parent_path().string();
  return macos.string();
}

}  // namespace

std::shared_ptr<NSURL> NSURL::fileURLWithPath(const std::string& path) {
  std::error_code error;
  // Works on the text of the path, so the file need not exist and symbolic links are not resolved.
  // If the current folder cannot be determined, the path is used as given.
  fs::path absolute = fs::absolute(path, error);
  return std::make_shared<NSURL>(error ? path : absolute.lexically_normal().string());
}

// Normalising leaves a trailing slash in place, so it is stripped to give one spelling per folder;
// the root "/" is kept.
NSBundle::NSBundle(const std::string& folder) : bundlePath_(fs::path(folder).lexically_normal().string()) {
  while (bundlePath_.size() > 1 && bundlePath_.back() == '/') bundlePath_.pop_back();
  const std::string contents = bundlePath_ + "/Contents";
  if (is_folder(contents)) {
    resourcePath_ = contents + "/Resources";
    bundleIdentifier_ = identifier_in(contents + "/Info.plist");
  } else {
    resourcePath_ = bundlePath_;
    bundleIdentifier_ = identifier_in(bundlePath_ + "/Info.plist");
  }
}

NSBundle* NSBundle::mainBundle() {
  static NSBundle* bundle = [] {
    char path[PATH_MAX];
    // readlink does not terminate the string, so the path is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string executable = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(".");
    return new NSBundle(bundle_of_executable(executable));  // lives for the process
  }();
  return bundle;
}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  // Anything that is not an existing folder gives null; a folder without an Info.plist still makes
  // a bundle, just without an identifier.
  if (!is_folder(path)) return nullptr;
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  return std::make_shared<NSBundle>(error ? path : absolute.string());
}

std::shared_ptr<NSURL> NSBundle::URLForResource(const std::string& name,
                                                const std::optional<std::string>& extension) const {
  // A name with a slash is refused, so it cannot lead into another folder.
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  std::string file = name;
  // "logo" with "png" becomes "logo.png"; a missing or empty extension adds no dot, so "logo.png"
  // can also be passed whole as the name.
  if (extension && !extension->empty()) file += "." + *extension;
  const std::string path = resourcePath_ + "/" + file;
  if (!exists(path)) return nullptr;
  return std::make_shared<NSURL>(path);
}
