// The element events the window binds handlers to, numbered as the layouts' event
// table numbers them so that binding code reads like the element tables.
#pragma once

namespace norvela::ui {

enum class UiEvent : int {
    MouseMove = 5,
    MouseStay = 6,
    MouseLeave = 8,
    LButtonDown = 10,
    LButtonUp = 11,
    RButtonDown = 12,
    RButtonUp = 13,
    LDoubleClick = 14,
    Click = 34,
    CheckChanged = 35,
};

}  // namespace norvela::ui
