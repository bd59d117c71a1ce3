// The job start's two failure exits and the hot-plug detector's failed registrations.
//
// libusb cannot be made to fail these calls from outside (its Linux backend initialises
// and offers hot-plug without any device), so this executable interposes
// `libusb_init`, `libusb_hotplug_register_callback` and `libusb_hotplug_deregister_callback`:
// its own definitions take precedence over the shared library's for the service code linked
// into it, and pass every call on to the real library unless a case asks for a failure.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/devdrv/displaymanage.h"
#include "kalvoscope_main.h"
#include "os_adapter/zt_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "usbdetector/usbdetect.h"

namespace {

std::atomic<bool> g_fail_init{false};
// The registration (1-based, counted since the last reset) that fails; 0: none.
std::atomic<int> g_fail_registration{0};
std::atomic<int> g_registrations{0};
std::atomic<int> g_deregistrations{0};

template <typename Fn>
Fn real(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<Fn>(symbol);
}

void reset_seam() {
  g_fail_init.store(false);
  g_fail_registration.store(0);
  g_registrations.store(0);
  g_deregistrations.store(0);
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  static const auto next = real<int (*)(libusb_context**)>("libusb_init");
  if (g_fail_init.load()) return LIBUSB_ERROR_NO_MEM;
  return next(ctx);
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                                 int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                                 void* user_data, libusb_hotplug_callback_handle* callback_handle) {
  static const auto next = real<int (*)(libusb_context*, int, int, int, int, int, libusb_hotplug_callback_fn, void*,
                                        libusb_hotplug_callback_handle*)>("libusb_hotplug_register_callback");
  const int n = g_registrations.fetch_add(1) + 1;
  if (n == g_fail_registration.load()) return LIBUSB_ERROR_NO_MEM;
  return next(ctx, events, flags, vendor_id, product_id, dev_class, cb_fn, user_data, callback_handle);
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle) {
  static const auto next =
      real<void (*)(libusb_context*, libusb_hotplug_callback_handle)>("libusb_hotplug_deregister_callback");
  g_deregistrations.fetch_add(1);
  next(ctx, handle);
}

}  // extern "C"

namespace {

using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TempDir;

// Where each of `texts` first appears in `log`, in order; npos for a missing one.
std::vector<size_t> positions(const std::string& log, const std::vector<std::string>& texts) {
  std::vector<size_t> at;
  for (const std::string& text : texts) at.push_back(log.find(text));
  return at;
}

class StartJobExit : public ::testing::Test {
 protected:
  void SetUp() override { reset_seam(); }
  void TearDown() override { reset_seam(); }
  std::string log_path() const { return dir_.path() + "/child.log"; }
  TempDir dir_;
};

TEST_F(StartJobExit, DisplayManagerThatCannotStartEndsTheServiceWithStatusZero) {
  EXPECT_EXIT(
      {
        ztlog::open_file_logger(log_path());
        g_fail_init.store(true);
        start_job();
        std::_Exit(3);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = read_file(log_path());
  const auto at = positions(log, {"[info] start job!!!!!!", "[warning] Start DisplayManager",
                                  "[error] libusb_init failed -11", "[error] g_DisplayManager->start failed! Exit...",
                                  "[warning] Bye Display Manager!"});
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i << "\n" << log;
    if (i > 0) EXPECT_LT(at[i - 1], at[i]) << i << "\n" << log;
  }
  EXPECT_EQ(log.find("start usb hotplug thread"), std::string::npos) << log;  // no detector was made
}

TEST_F(StartJobExit, HotPlugRegistrationThatFailsEndsTheServiceWithStatusZero) {
  EXPECT_EXIT(
      {
        ztlog::open_file_logger(log_path());
        g_fail_registration.store(4);  // the second product's detach callback
        start_job();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string log = read_file(log_path());
  const auto at = positions(log, {"[info] start job!!!!!!", "[info] start usb hotplug thread",
                                  "[error] Error registering callback 1", "[error] USBDetector start failed! Exit...",
                                  "[info] usb detector terminate!!!", "[warning] Bye Display Manager!"});
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i << "\n" << log;
    if (i > 0) EXPECT_LT(at[i - 1], at[i]) << i << "\n" << log;
  }
}

// Each of the six registrations (attach and detach for three products) failing: the
// detector is not ready, says which kind failed, and gives back exactly the callbacks it
// had registered before.
TEST(UsbDetectorRegistration, AFailedRegistrationLeavesItNotReadyAndGivesBackTheOthers) {
  for (int failing = 1; failing <= 6; ++failing) {
    SCOPED_TRACE("registration " + std::to_string(failing) + " fails");
    reset_seam();
    LogCapture log;
    DisplayManager manager;
    ASSERT_EQ(manager.start(), 0);
    g_fail_registration.store(failing);
    {
      auto detector = Thread::create<USBDetector>(&manager);
      EXPECT_FALSE(detector->is_ready());
      EXPECT_EQ(g_registrations.load(), failing);  // nothing registered after the failure
      EXPECT_EQ(log.count(failing % 2 ? "Error registering callback 0" : "Error registering callback 1"), 1);
    }
    EXPECT_EQ(g_deregistrations.load(), failing - 1);
  }
  reset_seam();
  LogCapture log;
  DisplayManager manager;
  ASSERT_EQ(manager.start(), 0);
  {
    auto detector = Thread::create<USBDetector>(&manager);
    EXPECT_TRUE(detector->is_ready());
    EXPECT_EQ(g_registrations.load(), 6);
  }
  EXPECT_EQ(g_deregistrations.load(), 6);
}

}  // namespace
