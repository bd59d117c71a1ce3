// The named colours, text styles and alignments.
//
// Colours: the macOS system colours in the light appearance, as Apple's Human Interface
// Guidelines list them (systemBlue 0/122/255, systemGreen 40/205/65, systemGray 142/142/147,
// systemRed 255/59/48), and AppKit's label colours (labelColor black at 85 %,
// secondaryLabelColor black at 50 %, separatorColor black at 10 %, windowBackgroundColor
// 236/236/236).
//
// Text styles: the macOS column of the guidelines' type table (size in points, weight):
// large title 26, title 1 22, title 2 17, title 3 15, headline 13 bold, body 13, callout 12,
// subheadline 11, footnote 10, caption 1 10, caption 2 10 medium.
#include <SwiftUI/SwiftUI.h>

namespace SwiftUI {

namespace {
constexpr Color rgb(int r, int g, int b, double a = 1) { return Color{r / 255.0, g / 255.0, b / 255.0, a}; }
}  // namespace

const Color Color::blue = rgb(0, 122, 255);
const Color Color::green = rgb(40, 205, 65);
const Color Color::gray = rgb(142, 142, 147);
const Color Color::red = rgb(255, 59, 48);
const Color Color::white = rgb(255, 255, 255);
const Color Color::black = rgb(0, 0, 0);
const Color Color::clear = rgb(0, 0, 0, 0);
const Color Color::primary = rgb(0, 0, 0, 0.85);
const Color Color::secondary = rgb(0, 0, 0, 0.5);
const Color Color::separator = rgb(0, 0, 0, 0.1);
const Color Color::windowBackground = rgb(236, 236, 236);
const Color Color::accent = rgb(0, 122, 255);

using W = Font::Weight;
const Font Font::largeTitle{26, W::regular};
const Font Font::title{22, W::regular};
const Font Font::title2{17, W::regular};
const Font Font::title3{15, W::regular};
const Font Font::headline{13, W::bold};
const Font Font::body{13, W::regular};
const Font Font::callout{12, W::regular};
const Font Font::subheadline{11, W::regular};
const Font Font::footnote{10, W::regular};
const Font Font::caption{10, W::regular};
const Font Font::caption2{10, W::medium};

using H = HorizontalAlignment;
using V = VerticalAlignment;
const Alignment Alignment::center{H::center, V::center};
const Alignment Alignment::leading{H::leading, V::center};
const Alignment Alignment::trailing{H::trailing, V::center};
const Alignment Alignment::top{H::center, V::top};
const Alignment Alignment::bottom{H::center, V::bottom};
const Alignment Alignment::topLeading{H::leading, V::top};
const Alignment Alignment::topTrailing{H::trailing, V::top};
const Alignment Alignment::bottomLeading{H::leading, V::bottom};
const Alignment Alignment::bottomTrailing{H::trailing, V::bottom};

}  // namespace SwiftUI
