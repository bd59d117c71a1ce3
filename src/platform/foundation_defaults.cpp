// Foundation stand-in: the standard user defaults in a property-list file of the
// simulated user, and the user's name and home (see Foundation/NSUserDefaults.h).
#include <Foundation/Foundation.h>

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "simmac/simmac.h"

namespace fs = std::filesystem;

// Keeps one property-list dictionary in memory and answers the key lookups from it. Each lookup or
// change takes the mutex and calls load_locked first, so the file is read on first use and path
// and values are set before anything touches them. A change updates the dictionary and then
// rewrites the whole file before the lock is released. Forgetting drops the dictionary, and the
// next call works out the path anew and reads that file.
struct NSUserDefaults::Store {
  std::mutex mutex;
  bool loaded = false;     // under mutex
  std::string path;        // under mutex, set by load
  plist_t values = nullptr;  // a dictionary; under mutex, set by load

  // Reads the file once (again after forget). Under mutex.
  void load_locked() {
    if (loaded) return;
    loaded = true;
    path = file_path();
    // Not null from here on, since read falls back to an empty dictionary; the lookups and
    // write_locked pass it on unchecked.
    values = read(path);
  }

  // Takes the mutex itself, so it must not be called with the lock held. Changes in memory are not
  // written out first.
  void forget() {
    std::lock_guard lock(mutex);
    if (values) plist_free(values);
    values = nullptr;
    loaded = false;
  }

  // Writes the values as a binary property list, atomically; false when it cannot.
  bool write_locked() const {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(values, &bytes, &length);
    if (!bytes) return false;
    // The temporary file sits beside the target, because rename replaces a file atomically only
    // within one file system.
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    bool ok = fd >= 0;
    if (ok) {
      fchmod(fd, 0600);
      ok = ::write(fd, bytes, length) == static_cast<ssize_t>(length);
      // close stands before ok so that the descriptor is closed even after a failed write.
      ok = close(fd) == 0 && ok;
      ok = ok && rename(temp.c_str(), path.c_str()) == 0;
      if (!ok) unlink(temp.c_str());
    }
    free(bytes);
    return ok;
  }

  static std::string domain() {
    const std::optional<std::string>& identifier = NSBundle::mainBundle()->bundleIdentifier();
    if (identifier && !identifier->empty()) return *identifier;
    char exe[PATH_MAX];
    // readlink adds no terminating null, hence the string built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? fs::path(std::string(exe, static_cast<size_t>(n))).filename().string() : "unknown";
  }

  static std::string file_path() { return NSHomeDirectory() + "/Library/Preferences/" + domain() + ".plist"; }

  // The dictionary in the file; an empty one when it is missing, unreadable or damaged.
  static plist_t read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    plist_t root = nullptr;
    // The parser takes a 32-bit length, so a larger file counts as unreadable instead of having
    // its size cut.
    if (!bytes.empty() && bytes.size() <= UINT32_MAX) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root && plist_get_node_type(root) == PLIST_DICT) return root;
    if (root) plist_free(root);
    return plist_new_dict();
  }
};

namespace {
NSUserDefaults::Store& standard_store() {
  static NSUserDefaults::Store* store = new NSUserDefaults::Store();  // lives for the process
  return *store;
}
}  // namespace

NSUserDefaults* NSUserDefaults::standardUserDefaults() {
  static NSUserDefaults* defaults = new NSUserDefaults(&standard_store());
  return defaults;
}

bool NSUserDefaults::boolForKey(const std::string& key) {
  std::lock_guard lock(store_->mutex);
  store_->load_locked();
  // The node still belongs to the dictionary and must not be freed here.
  plist_t item = plist_dict_get_item(store_->values, key.c_str());
  if (!item) return false;
  switch (plist_get_node_type(item)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(item, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(item, &value);
      return value != 0;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(item, &value);
      return value != 0;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(item, &text);
      std::string value = text ? text : "";
      free(text);
      std::string lower;
      // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes.
      for (char c : value) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      // "YES" and "12" give true; "0", "no" and an empty string give false.
      return lower == "yes" || lower == "true" || (!value.empty() && value[0] >= '1' && value[0] <= '9');
    }
    default:
      return false;
  }
}

void NSUserDefaults::setBool(bool value, const std::string& key) {
  std::lock_guard lock(store_->mutex);
  store_->load_locked();
  // The dictionary takes over the new node and frees the one it replaces.
  plist_dict_set_item(store_->values, key.c_str(), plist_new_bool(value ? 1 : 0));
  store_->write_locked();
}

bool NSUserDefaults::hasValueForKey(const std::string& key) {
  std::lock_guard lock(store_->mutex);
  store_->load_locked();
  return plist_dict_get_item(store_->values, key.c_str()) != nullptr;
}

std::string NSUserDefaults::path() {
  std::lock_guard lock(store_->mutex);
  store_->load_locked();
  return store_->path;
}

void simmac::forget_standard_user_defaults() { standard_store().forget(); }

std::string NSUserName() {
  const uid_t uid = geteuid();
  // An account without a name yields its number, such as "1000".
  return simmac::account_name(uid).value_or(std::to_string(uid));
}

std::string NSHomeDirectory() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}
