// The hosting controller: view state that survives evaluation, re-evaluation after an
// observed object changes, hit-testing, the alert and its binding, rendering.
#include <gtest/gtest.h>

#include "swiftui_fixtures.h"

using namespace SwiftUI;
using swiftui_testing::centerOf;
using swiftui_testing::host;
using swiftui_testing::near;
using swiftui_testing::over;
using swiftui_testing::Rendering;

namespace {

// An observable object whose property tells its observers before it changes.
class Model final : public ObservableObject {
 public:
  const std::string& text() const { return text_; }
  // The announcement goes out while text_ still holds the old value, so an observer must not read
  // it there and then; the view has to evaluate again later to pick up the new text.
  void setText(std::string text) {
    objectWillChange().send();
    text_ = std::move(text);
  }

 private:
  std::string text_ = "first";
};

// A counter button, a switch on view state, an alert and the model's text.
struct Panel {
  EnvironmentObject<Model> model;
  // Copies of a State share one value. Hosted hands a copy of the panel to the controller, and the
  // tests still read the clicks' effects through their own h.panel.
  State<int> count{0};
  State<bool> on{false};
  State<bool> showAlert{false};
  // Shared pointers for the same reason: the button actions and the test's panel count in the same
  // integers.
  std::shared_ptr<int> cancels = std::make_shared<int>(0);
  std::shared_ptr<int> exits = std::make_shared<int>(0);

  AnyView body() const {
    // The actions run long after body has returned, so they capture copies of these handles and
    // not the panel itself.
    auto counter = count;
    auto alert = showAlert;
    auto cancelled = cancels;
    auto exited = exits;
    return VStack(HorizontalAlignment::center, 10,
                  {Text(model->text()),
                   Text("Count: " + std::to_string(count())),
                   Button([counter] { counter.set(counter.get() + 1); }, Text("Add")).accessibilityIdentifier("add"),
                   Toggle(Text(""), on.binding()).labelsHidden().accessibilityIdentifier("switch"),
                   Button([alert] { alert.set(true); }, Text("Quit")).accessibilityIdentifier("quit")})
        .frame(240, 200)
        .alert("Really?", showAlert.binding(),
               {Button("Cancel", ButtonRole::cancel, [cancelled] { ++*cancelled; }),
                Button("Exit", ButtonRole::destructive, [exited] { ++*exited; })},
               Text("Sure?"));
  }
};

struct Hosted {
  // The member order matters: the controller's initializer reads both the model and the panel, so
  // they have to be declared before it.
  std::shared_ptr<Model> model = std::make_shared<Model>();
  Panel panel;
  std::unique_ptr<swiftui_testing::Host> controller = host(AnyView(panel).environmentObject(model));
  HostingView& view() { return *controller->view(); }
  // Clicks the centre of the control's current frame. The frame is looked up for each click and
  // dereferenced unchecked, so the identifier has to be on show.
  void click(const std::string& id) { view().mouseDownAt(centerOf(*view().frameOfIdentifier(id))); }
  void clickText(const std::string& text) { view().mouseDownAt(centerOf(*view().frameOfText(text))); }
};

}  // namespace

TEST(SwiftUIHosting, ViewStateSurvivesEvaluationAndAClickEvaluatesAgain) {
  Hosted h;
  EXPECT_TRUE(h.view().frameOfText("Count: 0"));
  int before = h.view().evaluationCount();
  h.click("add");
  // The second click matters: were the state made afresh at each evaluation, it would start from 0
  // again and the label would not reach 2.
  h.click("add");
  EXPECT_TRUE(h.view().frameOfText("Count: 2"));
  EXPECT_FALSE(h.view().frameOfText("Count: 0"));
  EXPECT_GT(h.view().evaluationCount(), before);
  EXPECT_EQ(h.panel.count(), 2);
}

TEST(SwiftUIHosting, TheSwitchFlipsItsBindingAndIsDrawnInTheAccentColourWhenOn) {
  Hosted h;
  // Despite its name this is the frame of the whole switch, 38 by 22 points, not only of the knob
  // that slides in it.
  CGRect knob = *h.view().frameOfIdentifier("switch");
  EXPECT_NEAR(knob.size.width, 38, 0.01);  // regular control size
  EXPECT_NEAR(knob.size.height, 22, 0.01);
  // The end of the track away from the knob: grey while off (knob on the left), accent blue
  // while on (knob on the right).
  double middle = knob.origin.y + knob.size.height / 2;
  EXPECT_PRED2(near, Rendering(h.view()).at(knob.origin.x + knob.size.width - 4, middle),
               over(Color::black.opacity(0.09)));
  h.click("switch");
  EXPECT_TRUE(h.panel.on());
  // A Rendering is a picture of one moment, so a new one is made after the click to see the new
  // colour.
  EXPECT_PRED2(near, Rendering(h.view()).at(knob.origin.x + 4, middle), over(Color::accent));
  h.click("switch");
  EXPECT_FALSE(h.panel.on());
}

// A control's frame is half open: the minimum x and y belong to it, the maximum ones do not. For a
// button from x 100 to 140, a click at 100 or 139.99 counts and one at 140 does not.
TEST(SwiftUIHosting, AClickCountsOnTheMinimumEdgesOfAControlAndNotOnItsMaximumEdges) {
  Hosted h;
  CGRect add = *h.view().frameOfIdentifier("add");
  struct Case {
    const char* name;
    CGPoint point;
    int count;
  };
  const Case cases[] = {
      {"top-left corner", {add.origin.x, add.origin.y}, 1},
      {"right edge", {add.origin.x + add.size.width, add.origin.y + 1}, 0},
      {"bottom edge", {add.origin.x + 1, add.origin.y + add.size.height}, 0},
      {"just inside the bottom-right corner", {add.origin.x + add.size.width - 0.01, add.origin.y + add.size.height - 0.01}, 1},
      {"beside the button", {add.origin.x - 1, add.origin.y + 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count carries on from one case to the next, so each case compares the difference and not
    // the total.
    int before = h.panel.count();
    h.view().mouseDownAt(c.point);
    h.view().updateIfNeeded();
    EXPECT_EQ(h.panel.count() - before, c.count);
  }
}

TEST(SwiftUIHosting, TheAlertTakesEveryClickAndEitherButtonSetsItsBindingBackToFalse) {
  Hosted h;
  EXPECT_FALSE(h.view().isAlertPresented());
  EXPECT_FALSE(h.view().frameOfText("Really?"));
  h.click("quit");
  ASSERT_TRUE(h.view().isAlertPresented());
  EXPECT_TRUE(h.panel.showAlert());
  CGRect title = *h.view().frameOfText("Really?");
  CGRect bounds{{0, 0}, h.view().frameSize()};
  EXPECT_GE(title.origin.x, bounds.origin.x);
  EXPECT_LE(title.origin.x + title.size.width, bounds.size.width);  // the sheet lies inside the view

  // Underneath the sheet or beside it, nothing answers while it is up.
  h.click("add");
  h.click("switch");
  // A corner of the view, away from the sheet: a click there must not close the alert either.
  h.view().mouseDownAt(CGPoint{1, 1});
  EXPECT_EQ(h.panel.count(), 0);
  EXPECT_FALSE(h.panel.on());
  EXPECT_TRUE(h.view().isAlertPresented());

  struct Case {
    const char* button;
    int cancels, exits;
  };
  // The counters are never reset, so the figures are running totals: after Exit, the earlier
  // Cancel still shows as 1.
  const Case cases[] = {{"Cancel", 1, 0}, {"Exit", 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    // The first case uses the alert left open above. Its button closes it, so the second case has
    // to open it again through Quit.
    if (!h.view().isAlertPresented()) h.click("quit");
    ASSERT_TRUE(h.view().isAlertPresented());
    h.clickText(c.button);
    EXPECT_FALSE(h.panel.showAlert());
    EXPECT_FALSE(h.view().isAlertPresented());
    EXPECT_EQ(*h.panel.cancels, c.cancels);
    EXPECT_EQ(*h.panel.exits, c.exits);
  }
  EXPECT_EQ(h.panel.count(), 0);
}

TEST(SwiftUIHosting, ThePresentedAlertIsASheetOverTheDimmedViewWithTheDestructiveTitleInRed) {
  Hosted h;
  h.click("quit");
  ASSERT_TRUE(h.view().isAlertPresented());
  Rendering picture(h.view());
  // Outside the sheet, the view is dimmed; the sheet's title, message and buttons lie inside
  // the view, the buttons side by side in their order.
  EXPECT_PRED2(near, picture.at(1, 1), over(Color::black.opacity(0.12), Color::windowBackground));
  CGRect cancel = *h.view().frameOfText("Cancel");
  CGRect exit = *h.view().frameOfText("Exit");
  EXPECT_NEAR(cancel.origin.y, exit.origin.y, 0.01);
  EXPECT_LT(cancel.origin.x + cancel.size.width, exit.origin.x);
  EXPECT_LT(h.view().frameOfText("Sure?")->origin.y, cancel.origin.y);
  EXPECT_LT(h.view().frameOfText("Really?")->origin.y, h.view().frameOfText("Sure?")->origin.y);
  // Steps of half a point visit each pixel of a 2x rendering. One matching pixel is enough,
  // because the smoothed edges of the letters blend with the background and only their cores show
  // the full colour.
  auto hasColour = [&](const CGRect& r, const swiftui_testing::Rgb& colour) {
    for (double y = r.origin.y; y < r.origin.y + r.size.height; y += 0.5) {
      for (double x = r.origin.x; x < r.origin.x + r.size.width; x += 0.5) {
        if (near(picture.at(x, y), colour)) return true;
      }
    }
    return false;
  };
  // Red is looked for over white, the sheet's colour behind the titles. The check on Cancel shows
  // that the red comes from the destructive role and is not shared by all buttons.
  EXPECT_TRUE(hasColour(exit, over(Color::red, Color::white)));
  EXPECT_FALSE(hasColour(cancel, over(Color::red, Color::white)));
}

TEST(SwiftUIHosting, AnObservedObjectsChangeIsShownAfterTheNextTurnOfTheMainQueue) {
  Hosted h;
  ASSERT_TRUE(h.view().frameOfText("first"));
  // Read after the first query, so the initial evaluation is already in it and only the model's
  // change can raise the count.
  int before = h.view().evaluationCount();
  h.model->setText("second");
  ASSERT_TRUE(swiftui_testing::runMainQueueUntil([&] { return h.view().evaluationCount() > before; }));
  int after = h.view().evaluationCount();
  EXPECT_TRUE(h.view().frameOfText("second"));
  EXPECT_EQ(h.view().evaluationCount(), after);  // the query found nothing left to evaluate
}

TEST(SwiftUIHosting, AnObservedObjectsChangeIsShownAtTheNextQueryWithoutAWait) {
  Hosted h;
  ASSERT_TRUE(h.view().frameOfText("first"));
  // Unlike in the case before, the main queue gets no turn here; the query itself has to evaluate
  // the outdated view before it answers.
  h.model->setText("third");
  EXPECT_TRUE(h.view().frameOfText("third"));
  EXPECT_FALSE(h.view().frameOfText("first"));
}

TEST(SwiftUIHosting, RendersAtTwicePointSizeOverTheWindowBackground) {
  Hosted h;
  EXPECT_NEAR(h.controller->preferredContentSize().width, 240, 0.01);
  EXPECT_NEAR(h.controller->preferredContentSize().height, 200, 0.01);
  Rendering picture(h.view());
  // The panel's fixed frame of 240 by 200 points, times the default scale of 2.
  EXPECT_EQ(picture.pixelWidth(), 480);
  EXPECT_EQ(picture.pixelHeight(), 400);
  EXPECT_PRED2(near, picture.at(1, 1), over(Color::windowBackground));
  // A button's bezel is white; its label text is darker than the bezel somewhere inside.
  CGRect add = *h.view().frameOfIdentifier("add");
  // Three points in from the left edge at half height, which is inside the bezel but left of the
  // centred label.
  EXPECT_PRED2(near, picture.at(add.origin.x + 3, add.origin.y + add.size.height / 2), (swiftui_testing::Rgb{255, 255, 255}));
}

TEST(SwiftUIHostingDeathTest, AViewReadingAMissingEnvironmentObjectStopsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // so threads started by earlier tests do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The panel is hosted without environmentObject. Asking for the fitting size makes the view
  // evaluate, body reads the model, and the process has to end with this message on its error
  // output.
  EXPECT_DEATH(
      {
        Panel panel;
        auto controller = host(AnyView(panel));
        controller->view()->fittingSize();
      },
      "no ObservableObject of type");
}
