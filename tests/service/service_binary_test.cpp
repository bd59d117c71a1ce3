// The real MacKalvoscope executable, started as the manager app starts it: no arguments,
// a home folder of its own, stopped with the terminate signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <sstream>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/temp_dir.h"

using namespace testing_support;
namespace fs = std::filesystem;

// Runs the service executable as a child process and judges it from outside, by its exit status,
// its stderr and the log files it leaves under HOME. Tests that start it use a temporary folder,
// so runs don't see each other's logs, and reap the child through its wait status. Where the
// service is expected to keep running, the log is polled first and the child is then ended with
// SIGTERM; where startup is expected to fail, the test simply waits for the exit. The last test
// starts nothing and searches the bytes of the executable instead.
extern char** environ;

namespace {

// Has to equal the service's banner byte for byte: it is searched for in logs, turned into a
// regular expression and counted in the executable, so a new version or build time must be entered
// here too.
constexpr const char* kBanner = "start kalvoscope 3.3.9.70, Build time 2026.08.26 15:40";

struct Child {
  pid_t pid = -1;
  std::string err_path;
};

// Starts the service with HOME set to `home` (unset when null); stderr goes to a file.
Child start_service(const char* home, const std::string& err_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The inherited HOME is dropped even when a new one follows, since two entries of that name
    // would leave it open which one the child reads.
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  if (home) env.push_back(std::string("HOME=") + home);
  // These are pointers into the strings of `env`, so they are taken only once that vector is
  // complete; adding to it later could move the strings. The spawn call needs the null entry at
  // the end.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Truncating matters when a path is used for several starts: the file then holds the messages of
  // the latest run only.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char* argv[] = {const_cast<char*>(KALVO_SERVICE_BINARY), nullptr};
  Child child;
  child.err_path = err_path;
  EXPECT_EQ(posix_spawn(&child.pid, KALVO_SERVICE_BINARY, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Reaps the child and returns the raw status, to be read with the WIFEXITED and WIFSIGNALED
// families of macros. It blocks without a deadline, so a service that keeps running must be
// signalled first.
int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<fs::path> log_files(const std::string& home) {
  std::vector<fs::path> files;
  const fs::path folder = fs::path(home) / "Documents" / "dirideduzevi";
  // Callers poll while the service is still starting, and iterating over a folder that doesn't
  // exist yet would throw.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

// Waits until some log file holds `text`; returns that file's content.
std::string wait_for_log(const std::string& home, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& file : log_files(home)) {
      // The whole file as it stands at this moment: everything logged before `text` is in it,
      // later lines may not be.
      const std::string content = read_file(file);
      if (content.find(text) != std::string::npos) return content;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Empty means the ten seconds ran out, so callers have to check for it before using the content.
  return "";
}

// The processor report of the machine the service runs on, from its `uname` machine name:
// the line itself, or its fixed start where the brand string follows.
std::string processor_line() {
  struct utsname name {};
  if (uname(&name) != 0) return "";
  const std::string machine = name.machine;
  if (machine == "x86_64") return "x86_64 architecture";
  if (machine == "arm64") return "Architecture ";
  return "unknown structure: " + machine;
}

TEST(ServiceBinary, StartsLogsItsBannerFirstAndEndsOnTerminate) {
  TempDir home;
  fs::create_directory(home.path() + "/Documents");
  Child child = start_service(home.path().c_str(), home.path() + "/stderr");
  // This is also the last text in the `order` list below, so a log that holds it should already
  // hold all the lines before it.
  const std::string log = wait_for_log(home.path(), "sys_state change from 0 to 1");
  ASSERT_FALSE(log.empty());
  kill(child.pid, SIGTERM);
  const int status = wait_status(child.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);  // no handler is installed

  const auto files = log_files(home.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(kalvoscope_20\d{6}_\d{6}\.log)")))
      << files[0];
  struct stat folder_status {};
  ASSERT_EQ(stat((home.path() + "/Documents/dirideduzevi").c_str(), &folder_status), 0);
  EXPECT_EQ(folder_status.st_mode & 0777, 0755u);

  std::istringstream lines(log);
  std::string first;
  std::getline(lines, first);
  // The dots of the banner are escaped, turning "3.3" into "3\.3", because a bare dot would match
  // any character. The whole first line has to match, so nothing may follow the banner.
  const std::regex banner_line(R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[thread \d+\] \[info\] )" +
                               std::regex_replace(std::string(kBanner), std::regex(R"([.])"), R"(\.)"));
  EXPECT_TRUE(std::regex_match(first, banner_line)) << first;
  const std::string processor = processor_line();
  const char* order[] = {processor.c_str(), "sys_state change from -1 to 0", "Wait for screen capture permission",
                         "Got screen capture permission!", "start power monitor", "start watchdog",
                         "start job!!!!!!", "sys_state change from 0 to 1"};
  // Each search starts where the previous text was found, so the texts must appear in this order,
  // while other lines may stand between them.
  size_t at = 0;
  for (const char* text : order) {
    const size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << log;
    at = found;
  }
}

TEST(ServiceBinary, SecondStartInTheSameSecondAppends) {
  TempDir home;
  fs::create_directory(home.path() + "/Documents");
  // Two starts in one wall-clock second name the same file; try until they land in one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Logs of an earlier attempt would add to the banner count and to the number of files, so each
    // attempt starts with an empty folder.
    for (const auto& f : log_files(home.path())) fs::remove(f);
    Child a = start_service(home.path().c_str(), home.path() + "/err-a");
    Child b = start_service(home.path().c_str(), home.path() + "/err-b");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string content;
    while (std::chrono::steady_clock::now() < deadline) {
      content.clear();
      // Banners are counted over all files together, so the wait ends at two whether the starts
      // shared a file or not.
      for (const auto& f : log_files(home.path())) content += read_file(f);
      size_t banners = 0;
      for (size_t p = content.find(kBanner); p != std::string::npos; p = content.find(kBanner, p + 1)) ++banners;
      if (banners == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(a.pid, SIGTERM);
    kill(b.pid, SIGTERM);
    wait_status(a.pid);
    wait_status(b.pid);
    // Two files mean the second changed between the starts, which proves nothing about appending,
    // so the next attempt begins.
    if (log_files(home.path()).size() == 1) {
      const std::string both = read_file(log_files(home.path())[0]);
      // The first and last match differ only if the banner occurs at least twice; had the second
      // start overwritten the first one's log, both searches would give the same position.
      EXPECT_NE(both.find(kBanner), both.rfind(kBanner));  // both runs in one file
      return;
    }
  }
  FAIL() << "two starts never fell into one second";
}

TEST(ServiceBinary, MissingDocumentsFolderEndsWithStatusOneAndNoLog) {
  TempDir home;  // no Documents folder: only one level is created
  Child child = start_service(home.path().c_str(), home.path() + "/stderr");
  const int status = wait_status(child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_FALSE(fs::exists(home.path() + "/Documents"));
}

TEST(ServiceBinary, UnsetOrOverlongHomeEndsWithAMessage) {
  TempDir dir;
  // The added folder name alone has 240 letters, which stays within the usual limit of 255 bytes
  // for one name, so it is the path as a whole that is long.
  const std::string long_home = dir.path() + "/" + std::string(240, 'h');
  for (const char* home : {static_cast<const char*>(nullptr), long_home.c_str()}) {
    Child child = start_service(home, dir.path() + "/stderr");
    const int status = wait_status(child.pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_file(dir.path() + "/stderr");
    EXPECT_NE(err.find("HOME"), std::string::npos) << err;
    // One newline means the message is a single line, with no further output after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

TEST(ServiceBinary, LogFolderThatCannotBeMadeEndsWithStatusOne) {
  TempDir home;
  fs::create_directory(home.path() + "/Documents");
  // The folder's name is taken by a plain file.
  std::FILE* blocker = std::fopen((home.path() + "/Documents/dirideduzevi").c_str(), "w");
  ASSERT_NE(blocker, nullptr);
  std::fclose(blocker);
  Child child = start_service(home.path().c_str(), home.path() + "/stderr");
  const int status = wait_status(child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(ServiceBinary, UnopenableLogFileEndsBeforeTheLoop) {
  TempDir home;
  const std::string folder = home.path() + "/Documents/dirideduzevi/";
  fs::create_directories(folder);
  // Folders take the log file's names for the next seconds, so no log file can open.
  const time_t now = std::time(nullptr);
  // Covers the seconds from `now` to `now + 7`, so the service has to reach its log file within
  // that time. The name must follow the service's own pattern, in local time, or the folders block
  // nothing.
  for (time_t t = now; t < now + 8; ++t) {
    std::tm local{};
    localtime_r(&t, &local);
    char name[64];
    std::strftime(name, sizeof name, "kalvoscope_%Y%m%d_%H%M%S.log", &local);
    fs::create_directory(folder + name);
  }
  Child child = start_service(home.path().c_str(), home.path() + "/stderr");
  const int status = wait_status(child.pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = read_file(home.path() + "/stderr");
  EXPECT_NE(err.find("cannot open the log file"), std::string::npos) << err;
}

TEST(ServiceBinary, BannerIsStoredExactlyOnceInTheExecutable) {
  const std::string binary = read_file(KALVO_SERVICE_BINARY);
  ASSERT_FALSE(binary.empty());
  // The NUL belongs to the search text, so a banner that runs on into further characters is not
  // counted.
  const std::string marker = std::string(kBanner) + '\0';
  size_t count = 0;
  for (size_t p = binary.find(marker); p != std::string::npos; p = binary.find(marker, p + 1)) ++count;
  EXPECT_EQ(count, 1u);
  // The manager app's scan reads from "start kalvoscope " to the NUL: that prefix must not
  // appear anywhere else either.
  size_t prefixes = 0;
  for (size_t p = binary.find("start kalvoscope "); p != std::string::npos; p = binary.find("start kalvoscope ", p + 1))
    ++prefixes;
  // With the count above also at one, the only place where the prefix occurs is the banner itself.
  EXPECT_EQ(prefixes, 1u);
}

}  // namespace
