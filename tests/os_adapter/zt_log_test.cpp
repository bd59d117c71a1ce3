/*
 * Checks how the log macros format a message, how a line looks in the log file, and what opening
 * that file does to older content or on failure. The tests that write open a file in a fresh
 * temporary folder first, log through the macros, then read it back.
 */
#include "os_adapter/zt_log.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace testing_support;

namespace {

TEST(Log, FormatsPrintfStyleOnceAndWritesBothLoggersAtOneLevel) {
  TempDir dir;
  const std::string path = dir.path() + "/service.log";
  ASSERT_TRUE(ztlog::open_file_logger(path));
  LogCapture capture;
  LOG_WARN("device %d change from %s to %s state ", 3, "NULL", "START");
  LOG_ERROR("%d%% literal", 100);
  LOG_INFO("plain %s");  // no arguments: written as it stands
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{"device 3 change from NULL to START state ",
                                                       "100% literal", "plain %s"}));
  const std::string file = read_file(path);
  // The message's trailing space has to survive in front of the newline, and the time carries
  // three digits of milliseconds.
  const std::regex line(
      R"(\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] \[thread \d+\] \[warning\] device 3 change from NULL to START state \n)");
  EXPECT_TRUE(std::regex_search(file, line)) << file;
  EXPECT_NE(file.find("] [error] 100% literal\n"), std::string::npos) << file;
}

TEST(Log, FileLoggerAppends) {
  TempDir dir;
  const std::string path = dir.path() + "/service.log";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("earlier run\n", f);
    std::fclose(f);
  }
  ASSERT_TRUE(ztlog::open_file_logger(path));
  LOG_INFO("second run");
  const std::string file = read_file(path);
  // Searching backwards from position 0 can match at the very start alone, so this fails if
  // opening emptied the file.
  EXPECT_EQ(file.rfind("earlier run\n", 0), 0u) << file;
  EXPECT_NE(file.find("second run"), std::string::npos);
}

TEST(Log, UnopenableFileIsReported) {
  // A path through a plain file: no folder can be made there, not even by root.
  EXPECT_FALSE(ztlog::open_file_logger("/etc/hostname/service.log"));
}

}  // namespace
