#include <gtest/gtest.h>

#include "ui/buttons.h"

namespace {

const char* nameOf(Button b) {
    switch (b) {
    case Button::Update: return "Update";
    case Button::Stop: return "Stop";
    case Button::Exit: return "Exit";
    case Button::None: return "None";
    }
    return "?";
}

TEST(HitTest, RegionEdgesAreInclusive) {
    struct Case {
        int x, y;
        Button expected;
        const char* why;
    } cases[] = {
        {52, 75, Button::Update, "top-left corner of Update"},
        {218, 107, Button::Update, "bottom-right corner of Update"},
        {51, 90, Button::None, "one left of Update"},
        {219, 90, Button::None, "one right of Update"},
        {100, 74, Button::None, "one above Update"},
        {100, 108, Button::None, "one below Update"},
        {100, 134, Button::Stop, "top edge of Stop"},
        {100, 166, Button::Stop, "bottom edge of Stop"},
        {100, 133, Button::None, "one above Stop"},
        {100, 167, Button::None, "one below Stop"},
        {52, 150, Button::Stop, "left edge of Stop"},
        {218, 150, Button::Stop, "right edge of Stop"},
        {100, 193, Button::Exit, "top edge of Exit"},
        {100, 225, Button::Exit, "bottom edge of Exit"},
        {100, 192, Button::None, "one above Exit"},
        {100, 226, Button::None, "one below Exit"},
        {0, 0, Button::None, "window corner"},
        {269, 299, Button::None, "opposite window corner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Button actual = hitTest(c.x, c.y);
        EXPECT_EQ(actual, c.expected) << "at (" << c.x << ", " << c.y << ") expected " << nameOf(c.expected)
                                      << ", got " << nameOf(actual);
    }
}

}  // namespace
