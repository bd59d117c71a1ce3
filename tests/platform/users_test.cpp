// The simulated machine's users: the console user (by default whoever asks, the login
// window, another user) as SCDynamicStoreCopyConsoleUser gives it, in this process and in
// the shared folder that all processes of one machine read; NSUserName from the machine's
// accounts.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Foundation/Foundation.h>
#include <SystemConfiguration/SystemConfiguration.h>

#include "simmac/simmac.h"
#include "support/temp_dir.h"

namespace {

std::optional<std::string> ConsoleUser() {
  CFStringRef name = SCDynamicStoreCopyConsoleUser(nullptr, nullptr, nullptr);
  if (!name) return std::nullopt;
  std::string text = CFStringGetStdString(name);
  CFRelease(name);
  return text;
}

class Users : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) setenv("SIMMAC_MACHINE", folder_.path().c_str(), 1);
    else unsetenv("SIMMAC_MACHINE");
    simmac::reset_console_user();
  }
  void TearDown() override {
    simmac::reset_console_user();
    unsetenv("SIMMAC_MACHINE");
  }
  testing_support::TempDir folder_;
};

TEST_P(Users, ConsoleUserByDefaultIsWhoeverAsksThenAsSet) {
  simmac::set_account_name(geteuid(), "alice");
  EXPECT_EQ(NSUserName(), "alice");
  EXPECT_EQ(ConsoleUser(), "alice");
  simmac::set_console_user("bob");
  EXPECT_EQ(ConsoleUser(), "bob");
  uid_t uid = 0;
  gid_t gid = 0;
  CFStringRef name = SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid);
  ASSERT_TRUE(name);
  CFRelease(name);
  EXPECT_EQ(uid, static_cast<uid_t>(-1)) << "bob is nobody this process knows";
  simmac::set_console_user(std::nullopt);
  EXPECT_EQ(ConsoleUser(), std::nullopt) << "the login window";
  simmac::set_console_user("alice");
  name = SCDynamicStoreCopyConsoleUser(nullptr, &uid, &gid);
  ASSERT_TRUE(name);
  CFRelease(name);
  EXPECT_EQ(uid, geteuid());
  EXPECT_EQ(gid, 20u);
}

INSTANTIATE_TEST_SUITE_P(InProcessAndShared, Users, testing::Bool(),
                         [](const auto& info) { return info.param ? "SharedFolder" : "InProcess"; });

TEST(SharedUsers, AnotherProcessOfTheMachineSeesTheChange) {
  testing_support::TempDir folder;
  chmod(folder.path().c_str(), 0777);  // shared by every user of the machine
  setenv("SIMMAC_MACHINE", folder.path().c_str(), 1);
  simmac::set_account_name(4242, "carol");
  simmac::set_console_user("carol");
  // A child of another uid (when this test may switch) or the same: it reads the folder.
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && setuid(4242) != 0) _exit(3);
    const bool sees = ConsoleUser() == std::optional<std::string>("carol") &&
                      (geteuid() != 4242 || NSUserName() == "carol");
    _exit(sees ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  unsetenv("SIMMAC_MACHINE");
}

}  // namespace
