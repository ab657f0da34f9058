// Keyboard use of the app's pointer-first buttons (hover buttons, left-bar cells, navigation rows,
// login-mode switch): Tab reaches them (a click still leaves the focus where it was), Space and
// Enter or Return press them, and the focus shows through the given callback, usually the
// button's hover look.
#pragma once

#include <functional>

class QAbstractButton;
class QTabWidget;

namespace ravaviza::KeyboardActivation {

void enable(QAbstractButton* button, std::function<void(bool focused)> showFocus = {});

// Removes what enable installed. A view whose callback uses the view itself calls it from its
// destructor: the focus leaves the button while the base class tears the children down, after
// the view's own members are gone.
void disable(QAbstractButton* button);

// A tab view whose pages the app switches itself: its bar is hidden and both leave the Tab
// chain. Left in it, the tab view hands the focus to its hidden bar, which cannot take it, and
// every Tab in the window stops there.
void hideTabBar(QTabWidget* tabs);

}  // namespace ravaviza::KeyboardActivation
