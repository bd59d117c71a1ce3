// The app delegate in a bundle without the "MenuBarIcon" asset.
#include "app_delegate_fixture.h"

namespace {

TEST_F(LaunchedAppDelegate, MissingIconLeavesTheButtonWithoutImageAndEverythingElseWorks) {
  launch();
  NSStatusBarButton* button = delegate_->statusItem()->button();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->image(), nullptr);
  ASSERT_TRUE(simmac::click_status_item(0));
  EXPECT_TRUE(delegate_->popover()->isShown());
  simmac::click_at({100, 100}, simmac::MouseButton::kLeft);
  drain_main_queue();
  EXPECT_FALSE(delegate_->popover()->isShown());
}

}  // namespace
