// Bundles: the layout of an app bundle and of a bare folder, resources by name and
// extension, the identifier from an XML or binary Info.plist, and the main bundle of a
// bare executable (this test) being its own folder.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <Foundation/Foundation.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Parent folders are made first because an output stream creates only the file. The unnamed stream
// closes at the end of its statement, so the bytes are on disk before the caller opens the bundle.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The dictionary owns the string node once it is set, so one plist_free releases both. The buffer
// belongs to the caller and is copied by its length, because a binary plist may hold NUL bytes.
std::string info_plist(const std::string& identifier, bool binary) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
  char* data = nullptr;
  uint32_t length = 0;
  if (binary) plist_to_bin(dict, &data, &length);
  else plist_to_xml(dict, &data, &length);
  std::string bytes(data, length);
  free(data);
  plist_free(dict);
  return bytes;
}

TEST(Bundle, AppBundleHasItsResourcesAndIdentifierUnderContents) {
  // Both encodings must pass the same checks; each round gets a fresh folder, so nothing of the
  // XML round is left for the binary one.
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary Info.plist" : "XML Info.plist");
    testing_support::TempDir dir;
    // The blank and the lone percent sign must come back unchanged from the path calls, neither
    // escaped nor decoded.
    const fs::path app = fs::path(dir.path()) / "Some App%.app";
    write(app / "Contents/Info.plist", info_plist("org.example.some", binary));
    write(app / "Contents/Resources/MacKalvoscope", "x");
    write(app / "Contents/Resources/MenuBarIcon.png", "x");
    write(app / "Contents/MacOS/Other", "x");

    // The slash added here must be gone from bundlePath, which is compared with the plain path.
    auto bundle = NSBundle::bundleWithPath(app.string() + "/");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), app.string());
    EXPECT_EQ(bundle->resourcePath(), (app / "Contents/Resources").string());
    ASSERT_TRUE(bundle->bundleIdentifier());
    EXPECT_EQ(*bundle->bundleIdentifier(), "org.example.some");

    auto service = bundle->URLForResource("MacKalvoscope", std::nullopt);
    ASSERT_TRUE(service);
    EXPECT_EQ(service->path(), (app / "Contents/Resources/MacKalvoscope").string());
    // An empty extension counts as none, so this finds the same file as the call with nullopt.
    EXPECT_TRUE(bundle->URLForResource("MacKalvoscope", ""));
    auto icon = bundle->URLForResource("MenuBarIcon", "png");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->path(), (app / "Contents/Resources/MenuBarIcon.png").string());
    // Name and extension must match together: MenuBarIcon.png is not found without "png", nor
    // MacKalvoscope with it.
    EXPECT_FALSE(bundle->URLForResource("MenuBarIcon", std::nullopt));
    EXPECT_FALSE(bundle->URLForResource("MacKalvoscope", "png"));
    EXPECT_FALSE(bundle->URLForResource("Other", std::nullopt)) << "only Resources holds resources";
    // Contents/MacOS/Other does exist, so a plain join of the paths would reach it; a name must
    // not climb out of Resources.
    EXPECT_FALSE(bundle->URLForResource("../MacOS/Other", std::nullopt));
  }
}

TEST(Bundle, DamagedOrMissingInfoPlistGivesNoIdentifier) {
  testing_support::TempDir dir;
  const fs::path damaged = fs::path(dir.path()) / "Damaged.app";
  // The binary plist header is right but what follows is no valid body, so recognising the format
  // is not enough to get an identifier.
  write(damaged / "Contents/Info.plist", "bplist00\x01\x02garbage");
  const fs::path none = fs::path(dir.path()) / "None.app";
  fs::create_directories(none / "Contents/MacOS");
  for (const fs::path& app : {damaged, none}) {
    auto bundle = NSBundle::bundleWithPath(app.string());
    ASSERT_TRUE(bundle);
    EXPECT_FALSE(bundle->bundleIdentifier()) << app;
  }
  EXPECT_FALSE(NSBundle::bundleWithPath((fs::path(dir.path()) / "absent").string()));
  EXPECT_FALSE(NSBundle::bundleWithPath((damaged / "Contents/Info.plist").string())) << "a file is no bundle";
}

TEST(Bundle, BareFolderHoldsItsOwnResources) {
  testing_support::TempDir dir;
  write(fs::path(dir.path()) / "MacKalvoscope", "x");
  auto bundle = NSBundle::bundleWithPath(dir.path());
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->resourcePath(), bundle->bundlePath());
  auto url = bundle->URLForResource("MacKalvoscope", std::nullopt);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), bundle->bundlePath() + "/MacKalvoscope");
}

TEST(Bundle, MainBundleOfABareExecutableIsItsFolder) {
  char path[PATH_MAX];
  // readlink writes no ending NUL, so the path is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(n, 0);
  const fs::path exe(std::string(path, static_cast<size_t>(n)));
  NSBundle* main = NSBundle::mainBundle();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main, NSBundle::mainBundle());
  EXPECT_EQ(main->bundlePath(), exe.parent_path().string());
  // The running executable is the one file sure to be in this folder, so it serves as the resource
  // to look up.
  auto self = main->URLForResource(exe.filename().string(), std::nullopt);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->path(), exe.string());
}

}  // namespace
