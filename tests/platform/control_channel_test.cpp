// The simulated Mac's control channel across a process's end: the channel's thread serves
// commands until the process is gone, so what it uses must outlive the exit of the
// process's main thread (its static destructors). The case runs in a child process that
// ends with exit(0) while a client keeps sending a registered command; a sanitizer build
// turns a use of a destroyed registry into a report and a failed exit status.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "simmac/across_processes.h"

namespace {

TEST(ControlChannel, ProcessEndsCleanlyWhileARegisteredCommandIsServed) {
  const std::string socket = "/tmp/control-exit-" + std::to_string(getpid());
  EXPECT_EXIT(
      {
        setenv("SIMMAC_CONTROL", socket.c_str(), 1);
        simmac::register_control_command("ping", [](const std::vector<std::string>&) { return std::string("ok pong"); });
        simmac::start_control_from_environment();
        static std::atomic<int> answered{0};
        std::thread([socket] {
          for (;;)
            if (simmac::send_control_command(socket, "ping", 10000) == std::string("ok pong")) ++answered;
        }).detach();
        while (answered < 200) std::this_thread::yield();
        std::exit(0);  // the client goes on sending while the process ends
      },
      ::testing::ExitedWithCode(0), "");
  unlink(socket.c_str());
}

}  // namespace
