// The standard user defaults in the simulated user's property-list file: read at the first
// use, written at once and atomically as a binary property list, read back after a new
// start; a damaged file reads as empty; the values' kinds as boolForKey: reads them.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>

#include <Foundation/Foundation.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "simmac/simmac.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Each case has a home of its own and starts the defaults afresh, as a new app start.
class UserDefaults : public testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", home_.path().c_str(), 1);
    simmac::forget_standard_user_defaults();
  }
  void TearDown() override { simmac::forget_standard_user_defaults(); }

  // This test executable has no bundle identifier: its domain is its file name.
  std::string file() const {
    return home_.path() + "/Library/Preferences/" + fs::read_symlink("/proc/self/exe").filename().string() + ".plist";
  }

  void write_file(const std::string& bytes) {
    fs::create_directories(fs::path(file()).parent_path());
    std::ofstream(file(), std::ios::binary) << bytes;
  }

  void write_plist(plist_t dict, bool binary) {
    char* data = nullptr;
    uint32_t length = 0;
    if (binary) plist_to_bin(dict, &data, &length);
    else plist_to_xml(dict, &data, &length);
    write_file(std::string(data, length));
    free(data);
    plist_free(dict);
  }

  testing_support::TempDir home_;
};

TEST_F(UserDefaults, ChangeIsWrittenAtOnceAndSurvivesARestart) {
  NSUserDefaults* defaults = NSUserDefaults::standardUserDefaults();
  EXPECT_EQ(defaults->path(), file());
  EXPECT_FALSE(defaults->hasValueForKey("isNotMonitoring"));
  EXPECT_FALSE(defaults->boolForKey("isNotMonitoring"));
  EXPECT_FALSE(fs::exists(file())) << "reading writes nothing";

  defaults->setBool(true, "isNotMonitoring");
  ASSERT_TRUE(fs::exists(file()));
  // A binary property list holding the key, readable by any property-list reader.
  std::ifstream in(file(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.rfind("bplist00", 0), 0u);
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  ASSERT_TRUE(root);
  plist_t item = plist_dict_get_item(root, "isNotMonitoring");
  ASSERT_TRUE(item);
  uint8_t value = 0;
  plist_get_bool_val(item, &value);
  EXPECT_EQ(value, 1);
  plist_free(root);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file()).parent_path()), fs::directory_iterator()), 1);

  simmac::forget_standard_user_defaults();  // a new start of the app
  EXPECT_TRUE(defaults->hasValueForKey("isNotMonitoring"));
  EXPECT_TRUE(defaults->boolForKey("isNotMonitoring"));
  defaults->setBool(false, "isNotMonitoring");
  simmac::forget_standard_user_defaults();
  EXPECT_TRUE(defaults->hasValueForKey("isNotMonitoring"));
  EXPECT_FALSE(defaults->boolForKey("isNotMonitoring"));
}

TEST_F(UserDefaults, DamagedFilesReadAsEmpty) {
  const std::string damaged[] = {"", "bplist00", std::string("bplist00\xff\xff\xff\xff", 12), "<?xml version=\"1.0\"?><plist><dict><key>",
                                 "not a property list at all"};
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    write_file(bytes);
    simmac::forget_standard_user_defaults();
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->boolForKey("isNotMonitoring"));
    EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->hasValueForKey("isNotMonitoring"));
  }
  // A property list that is no dictionary, too.
  write_plist(plist_new_array(), true);
  simmac::forget_standard_user_defaults();
  EXPECT_FALSE(NSUserDefaults::standardUserDefaults()->hasValueForKey("isNotMonitoring"));
  // A change after a damaged file replaces it with a sound one.
  NSUserDefaults::standardUserDefaults()->setBool(true, "isNotMonitoring");
  simmac::forget_standard_user_defaults();
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->boolForKey("isNotMonitoring"));
}

TEST_F(UserDefaults, BoolForKeyReadsEachKindOfValue) {
  struct Row {
    const char* name;
    plist_t (*make)();
    bool expected;
  };
  const Row rows[] = {
      {"true", [] { return plist_new_bool(1); }, true},
      {"false", [] { return plist_new_bool(0); }, false},
      {"integer 1", [] { return plist_new_uint(1); }, true},
      {"integer 0", [] { return plist_new_uint(0); }, false},
      {"real 0.5", [] { return plist_new_real(0.5); }, true},
      {"text YES", [] { return plist_new_string("YES"); }, true},
      {"text true", [] { return plist_new_string("True"); }, true},
      {"text 7", [] { return plist_new_string("7"); }, true},
      {"text no", [] { return plist_new_string("no"); }, false},
      {"text 0", [] { return plist_new_string("0"); }, false},
      {"data", [] { return plist_new_data("\1", 1); }, false},
  };
  for (bool binary : {false, true})
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (binary ? " (binary)" : " (XML)"));
      plist_t dict = plist_new_dict();
      plist_dict_set_item(dict, "key", row.make());
      write_plist(dict, binary);
      simmac::forget_standard_user_defaults();
      EXPECT_EQ(NSUserDefaults::standardUserDefaults()->boolForKey("key"), row.expected);
    }
}

TEST_F(UserDefaults, UnwritableFolderKeepsTheValueInMemory) {
  // The Preferences folder is a file: nothing can be written there.
  fs::create_directories(home_.path() + "/Library");
  std::ofstream(home_.path() + "/Library/Preferences") << "x";
  NSUserDefaults::standardUserDefaults()->setBool(true, "isNotMonitoring");
  EXPECT_TRUE(NSUserDefaults::standardUserDefaults()->boolForKey("isNotMonitoring"));
}

}  // namespace
