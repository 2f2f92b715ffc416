// A label that shows a path elided in its middle.
#include "Morvane/Forms/TPPathLabel.h"

#include <QFontMetrics>
#include <QResizeEvent>

namespace Morvane::Forms {

void TPPathLabel::SetFullText(const QString& text) {
  fullText_ = text;
  setToolTip(text);
  Elide();
}

void TPPathLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  Elide();
}

void TPPathLabel::Elide() { setText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, width())); }

}  // namespace Morvane::Forms
