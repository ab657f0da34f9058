// Keyboard use of the app's pointer-first buttons (hover buttons, left-bar cells, navigation rows,
// login-mode switch): Tab reaches them (a click still leaves the focus where it was), Space and
// Enter or Return press them, and the focus shows through the given callback, usually the
// button's hover look.
#pragma once

#include <functional>

class QAbstractButton;

namespace KeyboardActivation {

void enable(QAbstractButton* button, std::function<void(bool focused)> showFocus = {});

}  // namespace KeyboardActivation
