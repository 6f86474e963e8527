// The three buttons exist only as regions of the background image.
#pragma once

enum class Button { None, Update, Stop, Exit };

// Which button a mouse-button release at window position (x, y) falls on; bounds are inclusive.
Button hitTest(int x, int y);
