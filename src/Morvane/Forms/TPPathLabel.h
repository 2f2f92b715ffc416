#pragma once
// A label that shows a path elided in its middle to its width, keeping the full text.
#include <QLabel>
#include <QString>

namespace Morvane::Forms {

class TPPathLabel : public QLabel {
 public:
  using QLabel::QLabel;
  void SetFullText(const QString& text);
  const QString& FullText() const { return fullText_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();
  QString fullText_;
};

}  // namespace Morvane::Forms
