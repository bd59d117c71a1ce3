// Layout rules of the declarative view layer on small views: how stacks share space, the
// sizes of spacers and dividers, padding, fixed and flexible frames, fixed size, line limits
// and the text styles' line heights.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "swiftui_fixtures.h"

using namespace SwiftUI;
using swiftui_testing::host;

namespace {

// Each test builds a small view tree, hosts it and compares the frames found by accessibility
// identifier with rectangles worked out by hand. Circles pinned to a size act as inflexible
// children, bare circles and spacers as flexible ones. Coordinates start at the top left and y
// grows downwards. Text widths depend on the font engine, so a text is first measured alone and
// its expected frame derived from that, while line heights come from the font size times 1.1934.
const std::string kLongText =
    "The quick brown fox jumps over the lazy dog while the five boxing wizards jump quickly and "
    "a wizard's job is to vex chumps quickly in fog, so pack my box with five dozen liquor jugs "
    "and sphinx of black quartz, judge my vow; how vexingly quick daft zebras jump.";

void expectFrame(HostingView& view, const std::string& id, CGRect expected) {
  std::optional<CGRect> frame = view.frameOfIdentifier(id);
  // A missing view ends this helper before the optional is read. The calling test still goes on
  // with its next check.
  ASSERT_TRUE(frame) << id;
  EXPECT_NEAR(frame->origin.x, expected.origin.x, 0.01) << id << " x";
  EXPECT_NEAR(frame->origin.y, expected.origin.y, 0.01) << id << " y";
  EXPECT_NEAR(frame->size.width, expected.size.width, 0.01) << id << " width";
  EXPECT_NEAR(frame->size.height, expected.size.height, 0.01) << id << " height";
}

// Hosts the text with no frame round it, so fittingSize gives the size it wants when nothing
// limits it.
CGSize idealTextSize(const std::string& text, const Font& font = Font::body) {
  auto h = host(Text(text).font(font));
  return h->view()->fittingSize();
}

// A bare Circle takes the space offered; the fixed frame makes it a child whose size a stack
// cannot change.
AnyView block(double w, double h) { return Circle().frame(w, h); }

// view is a function, so each tree is built inside the loop under its case's trace. frames may
// leave out children that need no check.
struct StackCase {
  const char* name;
  std::function<AnyView()> view;
  std::map<std::string, CGRect> frames;
};

}  // namespace

TEST(SwiftUILayout, StacksGiveTheLeastFlexibleChildrenTheirSizeAndShareTheRest) {
  const StackCase cases[] = {
      {"an inflexible child first, two flexible ones share the rest",
       [] {
         // The block takes its 50 first; the 200 left of 250 are halved, so a starts at 50 and b
         // at 150.
         return HStack(VerticalAlignment::center, 0,
                       {block(50, 10).accessibilityIdentifier("fixed"), Circle().accessibilityIdentifier("a"),
                        Circle().accessibilityIdentifier("b")})
             .frame(250, 10);
       },
       {{"fixed", CGRectMake(0, 0, 50, 10)}, {"a", CGRectMake(50, 0, 100, 10)}, {"b", CGRectMake(150, 0, 100, 10)}}},
      {"the spacing is taken before sharing",
       [] {
         // 210 less one gap of 10 leaves 100 for each circle; b starts after a and the gap, at
         // 110.
         return HStack(VerticalAlignment::center, 10,
                       {Circle().accessibilityIdentifier("a"), Circle().accessibilityIdentifier("b")})
             .frame(210, 10);
       },
       {{"a", CGRectMake(0, 0, 100, 10)}, {"b", CGRectMake(110, 0, 100, 10)}}},
      {"spacers share what the others leave",
       [] {
         // 110 less the block's 10 leaves 50 for each spacer. A spacer has no height in a
         // horizontal stack, so centring puts it at y 5 of 10.
         return HStack(VerticalAlignment::center, 0,
                       {Spacer().accessibilityIdentifier("a"), block(10, 10), Spacer().accessibilityIdentifier("b")})
             .frame(110, 10);
       },
       {{"a", CGRectMake(0, 5, 50, 0)}, {"b", CGRectMake(60, 5, 50, 0)}}},
      {"a vertical stack gives a flexible child the height left",
       [] {
         return VStack(HorizontalAlignment::center, 0, {block(10, 30), Circle().accessibilityIdentifier("a")})
             .frame(10, 100);
       },
       {{"a", CGRectMake(0, 30, 10, 70)}}},
      {"cross alignment: leading in a vertical stack",
       [] {
         // Without an outer frame the stack is as wide as its widest child, 40. Centring would put
         // the small block at x 15.
         return VStack(HorizontalAlignment::leading, 0,
                       {block(40, 10), block(10, 10).accessibilityIdentifier("small")});
       },
       {{"small", CGRectMake(0, 10, 10, 10)}}},
      {"children that cannot shrink overflow the stack, which its frame centres",
       [] {
         // The blocks need 160 of the 100 offered. The stack is centred at (100 - 160) / 2 = -30,
         // and b follows at -30 + 80 = 50.
         return HStack(VerticalAlignment::center, 0,
                       {block(80, 10).accessibilityIdentifier("a"), block(80, 10).accessibilityIdentifier("b")})
             .frame(100, 10);
       },
       {{"a", CGRectMake(-30, 0, 80, 10)}, {"b", CGRectMake(50, 0, 80, 10)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = host(c.view());
    for (const auto& [id, frame] : c.frames) expectFrame(*h->view(), id, frame);
  }
}

// The text is less flexible than the spacer, so it must be served first. Halving the width between
// them would offer the title less than it needs.
TEST(SwiftUILayout, ATextBesideASpacerKeepsItsWholeWidth) {
  const std::string title = "Zentrik Kalvoscope Manager";
  CGSize ideal = idealTextSize(title);
  auto h = host(HStack(VerticalAlignment::center, 0,
                       {Text(title).accessibilityIdentifier("text"), Spacer().accessibilityIdentifier("spacer")})
                    .frame(ideal.width + 20, 30));
  expectFrame(*h->view(), "text", CGRectMake(0, (30 - ideal.height) / 2, ideal.width, ideal.height));
  EXPECT_NEAR(h->view()->frameOfIdentifier("spacer")->size.width, 20, 0.01);
  EXPECT_EQ(h->view()->linesOfText(title), std::vector<std::string>{title});
}

// fixedSize gives the stack its ideal width, so the spacer shrinks to its minimum: 10 + 8 + 8 + 8
// + 10 = 44.
TEST(SwiftUILayout, DefaultSpacingAndSpacerMinimumAreEightPoints) {
  auto h = host(HStack({block(10, 10).accessibilityIdentifier("a"), Spacer().accessibilityIdentifier("spacer"),
                        block(10, 10).accessibilityIdentifier("b")})
                    .fixedSize());
  expectFrame(*h->view(), "spacer", CGRectMake(18, 5, 8, 0));  // a, 8 spacing, spacer 8, 8 spacing
  expectFrame(*h->view(), "b", CGRectMake(34, 0, 10, 10));
  EXPECT_NEAR(h->view()->fittingSize().width, 44, 0.01);

  auto v = host(VStack({block(10, 10), block(10, 10).accessibilityIdentifier("second")}));
  expectFrame(*v->view(), "second", CGRectMake(0, 18, 10, 10));

  auto zero = host(HStack(VerticalAlignment::center, 0, {block(10, 10), Spacer(0), block(10, 10)}).fixedSize());
  // Spacing and spacer minimum are both given as 0, which leaves the two blocks: 10 + 10.
  EXPECT_NEAR(zero->view()->fittingSize().width, 20, 0.01);
}

TEST(SwiftUILayout, ADividerIsAOnePointLineAcrossItsStack) {
  auto v = host(VStack(HorizontalAlignment::center, 0,
                       {block(100, 10), Divider().accessibilityIdentifier("divider"), block(100, 10)}));
  expectFrame(*v->view(), "divider", CGRectMake(0, 10, 100, 1));
  EXPECT_NEAR(v->view()->fittingSize().height, 21, 0.01);
  {
    // The line covers y 10 to 11, so 10.5 samples its middle and not an edge.
    swiftui_testing::Rendering picture(*v->view());
    EXPECT_PRED2(swiftui_testing::near, picture.at(50, 10.5), swiftui_testing::over(Color::separator));
  }

  auto h = host(HStack(VerticalAlignment::center, 0,
                       {block(10, 40), Divider().accessibilityIdentifier("divider"), block(10, 40)}));
  // In a horizontal stack the same Divider turns: 1 wide and as tall as the 40-point blocks.
  expectFrame(*h->view(), "divider", CGRectMake(10, 0, 1, 40));
}

// Each modifier wraps the result of the one before, so an identifier names the box at its place in
// the chain: content is the bare block, outer includes every padding. The width is 20 + 5 + 2 * 3
// + 2 * 2 = 35, the height 31, and content sits at (10, 8).
TEST(SwiftUILayout, PaddingAddsOnTheChosenEdges) {
  auto h = host(block(20, 20)
                    .accessibilityIdentifier("content")
                    .padding(Edge::leading | Edge::top, 5)
                    .padding(3)
                    .padding(Edge::horizontal, 2)
                    .accessibilityIdentifier("outer"));
  expectFrame(*h->view(), "outer", CGRectMake(0, 0, 20 + 5 + 6 + 4, 20 + 5 + 6));
  expectFrame(*h->view(), "content", CGRectMake(2 + 3 + 5, 3 + 5, 20, 20));
}

TEST(SwiftUILayout, AFixedFrameCentresItsContentAndAFlexibleOneTakesTheProposedWidth) {
  CGSize text = idealTextSize("Hi");
  auto fixed = host(Text("Hi").accessibilityIdentifier("text").frame(100, 50).accessibilityIdentifier("frame"));
  expectFrame(*fixed->view(), "frame", CGRectMake(0, 0, 100, 50));
  expectFrame(*fixed->view(), "text", CGRectMake((100 - text.width) / 2, (50 - text.height) / 2, text.width, text.height));
  EXPECT_NEAR(fixed->preferredContentSize().width, 100, 0.01);
  EXPECT_NEAR(fixed->preferredContentSize().height, 50, 0.01);

  auto flexible = host(Text("Hi")
                           .accessibilityIdentifier("text")
                           .frame(AnyView::Flexible::withMaxWidth(infinity, Alignment::leading))
                           .accessibilityIdentifier("frame")
                           .frame(200, 30));
  // The flexible frame takes the 200 offered but keeps the text's height, so the outer frame
  // centres it vertically in 30. Leading alignment keeps the text at x 0.
  expectFrame(*flexible->view(), "frame", CGRectMake(0, (30 - text.height) / 2, 200, text.height));
  expectFrame(*flexible->view(), "text", CGRectMake(0, (30 - text.height) / 2, text.width, text.height));

  // With nothing proposed (the ideal size) a flexible frame is as wide as its content.
  auto ideal = host(Text("Hi").frame(AnyView::Flexible::withMaxWidth(infinity)));
  EXPECT_NEAR(ideal->view()->fittingSize().width, text.width, 0.01);
}

TEST(SwiftUILayout, FixedVerticalSizeKeepsEveryLineWhereTheProposalCutsThem) {
  // A body line is about 15.51 high: two take 31.03 and fit in 40, three take 46.54 and do not.
  const double line = 13 * 1.1934;
  auto cut = host(Text(kLongText).accessibilityIdentifier("text").frame(200, 40));
  std::vector<std::string> cutLines = cut->view()->linesOfText(kLongText);
  ASSERT_EQ(cutLines.size(), 2u);  // two body lines fit in 40 points
  // The ellipsis is three bytes in UTF-8, hence the comparison of the last three bytes.
  EXPECT_EQ(cutLines.back().substr(cutLines.back().size() - 3), "\u2026");
  EXPECT_NEAR(cut->view()->frameOfIdentifier("text")->size.height, 2 * line, 0.05);

  auto fixed = host(Text(kLongText).fixedSize(false, true).accessibilityIdentifier("text").frame(200, 40));
  std::vector<std::string> lines = fixed->view()->linesOfText(kLongText);
  // The width still follows the proposed 200 while the height is the text's own, so the text wraps
  // but is not cut.
  EXPECT_GT(lines.size(), 5u);
  EXPECT_NE(lines.back().substr(lines.back().size() - 3), "\u2026");
  CGRect frame = *fixed->view()->frameOfIdentifier("text");
  EXPECT_NEAR(frame.size.height, static_cast<double>(lines.size()) * line, 0.05);
  EXPECT_LE(frame.size.width, 200);
  // With six lines, for example, the height would be 93.09 and y -26.54.
  EXPECT_NEAR(frame.origin.y, (40 - frame.size.height) / 2, 0.01);  // centred, overflowing the frame
}

TEST(SwiftUILayout, ALineLimitCutsAtTheEndOfTheLastAllowedLine) {
  auto full = host(Text(kLongText).fixedSize(false, true).frame(150, std::nullopt));
  // The uncut lines at 150 points are the reference. The limited text gets 158 - 2 * 4 = 150 too,
  // so both break at the same words.
  std::vector<std::string> all = full->view()->linesOfText(kLongText);
  ASSERT_GT(all.size(), 6u);

  // The chain of a wrapping note: a leading frame as wide as offered, side margins, at most 5
  // lines, its own height.
  auto limited = host(Text(kLongText)
                          .accessibilityIdentifier("text")
                          .frame(AnyView::Flexible::withMaxWidth(infinity, Alignment::leading))
                          .padding(Edge::horizontal, 4)
                          .lineLimit(5)
                          .fixedSize(false, true)
                          .frame(158, std::nullopt));
  std::vector<std::string> five = limited->view()->linesOfText(kLongText);
  ASSERT_EQ(five.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(five[i], all[i]) << "line " << i;
  const std::string& last = five.back();
  EXPECT_EQ(last.substr(last.size() - 3), "\u2026");
  EXPECT_NEAR(limited->view()->frameOfIdentifier("text")->size.height, 5 * 13 * 1.1934, 0.05);

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // Line breaks in the text count towards the limit. The ellipsis is added to e although that line
  // has room, as it marks text left out.
  const Case cases[] = {
      {"exactly five lines are not cut", "a\nb\nc\nd\ne", {"a", "b", "c", "d", "e"}},
      {"a sixth line is cut off", "a\nb\nc\nd\ne\nf", {"a", "b", "c", "d", "e\u2026"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = host(Text(c.text).lineLimit(5).fixedSize(false, true).frame(150, std::nullopt));
    EXPECT_EQ(h->view()->linesOfText(c.text), c.lines);
  }
}

TEST(SwiftUILayout, TextStylesHaveTheMacSizesAndWeights) {
  struct Case {
    const char* name;
    Font font;
    double size;
    Font::Weight weight;
  };
  const Case cases[] = {
      {"title2", Font::title2, 17, Font::Weight::regular},   {"headline", Font::headline, 13, Font::Weight::bold},
      {"subheadline", Font::subheadline, 11, Font::Weight::regular}, {"caption", Font::caption, 10, Font::Weight::regular},
      {"body", Font::body, 13, Font::Weight::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.font.size, c.size);
    EXPECT_EQ(c.font.weight, c.weight);
    EXPECT_NEAR(idealTextSize("Hg", c.font).height, c.size * 1.1934, 0.01);
  }
  // The weight reaches the text engine: bold and semibold set wider than regular.
  double regular = idealTextSize("Kalvoscope Manager", Font::body).width;
  // The fonts compared are all 13 points, so a difference in width comes from the weight.
  double semibold = idealTextSize("Kalvoscope Manager", Font::body.withWeight(Font::Weight::semibold)).width;
  double bold = idealTextSize("Kalvoscope Manager", Font::headline).width;
  EXPECT_LT(regular, semibold);
  EXPECT_LT(semibold, bold);
  auto weighted = host(Text("Kalvoscope Manager").font(Font::headline).fontWeight(Font::Weight::semibold));
  // fontWeight replaces the bold of headline, so the width equals that of semibold body text.
  EXPECT_NEAR(weighted->view()->fittingSize().width, semibold, 0.01);
}
