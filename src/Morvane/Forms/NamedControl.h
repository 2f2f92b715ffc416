#pragma once
// A control with its name in the form set; the tests and the captions find it by that name.

namespace Morvane::Forms {

template <typename Widget>
Widget* NamedControl(Widget* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

}  // namespace Morvane::Forms
