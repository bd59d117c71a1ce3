// The entry point of the test executables that start services named MacKalvoscope and run
// "/usr/bin/pgrep" and "/usr/bin/pkill" on that name: they run in a private PID namespace
// with its own /proc, so the tools see and signal only the processes of this test.
//
// Unless already inside one (KALVO_PID_NAMESPACE is set), the executable starts itself
// again through unshare(1): as root a PID namespace; otherwise, where the system allows
// it, a user namespace mapping this user to root with a PID namespace inside. A shell
// runs as the namespace's first process and reaps the processes orphaned there; the
// test runs as its child, and everything left in the namespace ends with it. Listing the
// tests needs no namespace. When no namespace can be made, the cases that need one skip
// (see in_private_pid_namespace).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool listing(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
  return false;
}

// Whether `unshare` with these options can make the namespace here.
bool works(const std::string& options) {
  const std::string probe = "/usr/bin/unshare " + options + " /bin/true >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("KALVO_PID_NAMESPACE") && !listing(argc, argv)) {
    std::vector<std::string> options;
    if (geteuid() == 0 && works("--pid --fork --mount-proc --kill-child"))
      options = {"--pid", "--fork", "--mount-proc", "--kill-child"};
    else if (works("--user --map-root-user --pid --fork --mount-proc --kill-child"))
      options = {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", "--kill-child"};
    if (!options.empty()) {
      std::vector<std::string> words = {"/usr/bin/unshare"};
      words.insert(words.end(), options.begin(), options.end());
      words.insert(words.end(), {"/usr/bin/env", "KALVO_PID_NAMESPACE=1", "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"});
      char self[4096];
      const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      if (n > 0) {
        words.push_back(std::string(self, static_cast<size_t>(n)));
        for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
        std::vector<char*> args;
        for (std::string& w : words) args.push_back(w.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
      }
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
