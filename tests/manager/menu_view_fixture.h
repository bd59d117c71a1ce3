// A MenuView in a hosting controller over a supervisor of the test's own: a home of the
// test process (the user defaults), an app bundle whose "MacKalvoscope" is a data file carrying a version
// banner (not executable, so no launch can start a service), and process tools that are
// scripts of the test (a "/usr/bin/pgrep" that finds nothing, a "/usr/bin/pkill" that only
// writes its arguments down). Nothing here looks at or signals the machine's processes.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <SwiftUI/SwiftUI.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "manager/HelperMonitor.h"
#include "manager/MenuView.h"
#include "platform/swiftui_fixtures.h"
#include "simmac/simmac.h"
#include "support/temp_dir.h"

namespace menu_view_testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& bytes, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}

class MenuViewFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVersion = "9.8.7.6";

  void SetUp() override {
    const fs::path root = dir_.path();
    ::setenv("HOME", (root / "home").c_str(), 1);
    // The defaults read by an earlier case of this process belong to its home: a case
    // starts as a first start of the app, without a stored switch.
    simmac::forget_standard_user_defaults();
    fs::create_directories(root / "home");
    const fs::path app = root / "Test.app";
    writeFile(app / "Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>org.example.menuviewtest</string></dict></plist>\n");
    writeFile(app / "Contents/Resources/MacKalvoscope",
              std::string("\x7f" "ELF not a program\0start kalvoscope ", 36) + kVersion +
                  std::string(", Build time 2026.01.02 03:04\0tail", 34));
    pkillLog_ = root / "pkill.log";
    writeFile(root / "pgrep", "#!/bin/sh\nexit 1\n", true);
    writeFile(root / "pkill", "#!/bin/sh\necho \"$@\" >> '" + pkillLog_.string() + "'\nexit 0\n", true);
    bundle_ = NSBundle::bundleWithPath(app.string());
    ASSERT_TRUE(bundle_);
    HelperMonitor::Environment environment;
    environment.bundle = bundle_.get();
    environment.pgrepPath = (root / "pgrep").string();
    environment.pkillPath = (root / "pkill").string();
    environment.pollInterval = 3600;
    monitor_ = HelperMonitor::create(environment);
    controller_ = std::make_unique<SwiftUI::NSHostingController<SwiftUI::AnyView>>(
        SwiftUI::AnyView(menu_).environmentObject(monitor_));
  }

  void TearDown() override {
    controller_.reset();
    if (monitor_) {
      // The stop runs the fake pkill, which nobody waits for: wait for its line before the
      // folder it writes into goes.
      size_t before = pkillCalls();
      monitor_->cancelPollTimerAndStopHelper();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (pkillCalls() <= before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    monitor_.reset();
    simmac::forget_standard_user_defaults();
  }

  // How many times the fake pkill ran to its end.
  size_t pkillCalls() const {
    std::string log = testing_support::read_file(pkillLog_.string());
    return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  SwiftUI::HostingView& view() { return *controller_->view(); }
  CGRect frameOf(const std::string& identifier) {
    std::optional<CGRect> frame = view().frameOfIdentifier(identifier);
    EXPECT_TRUE(frame) << identifier;
    return frame.value_or(CGRect{});
  }
  CGRect frameOfText(const std::string& text) {
    std::optional<CGRect> frame = view().frameOfText(text);
    EXPECT_TRUE(frame) << text;
    return frame.value_or(CGRect{});
  }
  void click(const CGRect& r) { view().mouseDownAt(CGPoint{r.origin.x + r.size.width / 2, r.origin.y + r.size.height / 2}); }
  void clickText(const std::string& text) { click(frameOfText(text)); }

  testing_support::TempDir dir_;
  fs::path pkillLog_;
  std::shared_ptr<NSBundle> bundle_;
  std::shared_ptr<HelperMonitor> monitor_;
  MenuView menu_;
  std::unique_ptr<SwiftUI::NSHostingController<SwiftUI::AnyView>> controller_;
};

}  // namespace menu_view_testing
