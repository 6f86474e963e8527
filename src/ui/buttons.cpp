#include "ui/buttons.h"

namespace {

struct Region {
    Button button;
    int xFrom, xTo, yFrom, yTo;
};

// One column of three 167 x 33 regions, tested in this order.
constexpr Region kRegions[] = {
    {Button::Update, 52, 218, 75, 107},
    {Button::Stop, 52, 218, 134, 166},
    {Button::Exit, 52, 218, 193, 225},
};

}  // namespace

Button hitTest(int x, int y) {
    for (const Region& r : kRegions) {
        if (x >= r.xFrom && x <= r.xTo && y >= r.yFrom && y <= r.yTo) return r.button;
    }
    return Button::None;
}
