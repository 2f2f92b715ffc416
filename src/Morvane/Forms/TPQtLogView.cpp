// The log window's view on Qt.
#include "Morvane/Forms/TPQtLogView.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>

namespace Morvane::Forms {

TPQtLogView::TPQtLogView(TPWindowHandle parent)
    : window_(std::make_unique<QWidget>(static_cast<QWidget*>(parent), Qt::Window)), text_(new QPlainTextEdit) {
  window_->setWindowTitle("Messages");
  text_->setReadOnly(true);
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  auto* layout = new QVBoxLayout(window_.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(text_);
  window_->resize(600, 300);
}

TPQtLogView::~TPQtLogView() = default;

// Updates nest by a count: after two BeginUpdate calls the first EndUpdate leaves 1 and the
// painting off, and the second reaches 0 and turns it on.
void TPQtLogView::BeginUpdate() {
  if (updates_++ == 0) text_->setUpdatesEnabled(false);
}

void TPQtLogView::EndUpdate() {
  // An EndUpdate without its BeginUpdate is ignored, so the count never goes below zero.
  if (updates_ > 0 && --updates_ == 0) text_->setUpdatesEnabled(true);
}

size_t TPQtLogView::LineCount() const {
  // Lines are counted as text blocks, and Qt starts a new block at a line break inside an inserted
  // text, so such an entry counts as several lines.
  return empty_ ? 0 : static_cast<size_t>(text_->document()->blockCount());
}

void TPQtLogView::Clear() {
  text_->clear();
  empty_ = true;
}

void TPQtLogView::DeleteLastLines(size_t count) {
  const size_t lines = LineCount();
  // Removing all the lines goes through Clear, which also sets empty_. It also keeps lines - count
  // - 1 below from wrapping around in size_t.
  if (count >= lines) {
    Clear();
    return;
  }
  if (count == 0) return;
  // From the end of the last line that stays (its line break included) to the end.
  const QTextBlock kept = text_->document()->findBlockByNumber(static_cast<int>(lines - count - 1));
  QTextCursor cursor(text_->document());
  // A block's length includes its line break. With "ab" and "cd" and a count of 1, the kept block
  // starts at 0 with length 3, so the cursor stands at 2 and the break goes together with "cd".
  cursor.setPosition(kept.position() + kept.length() - 1);
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
}

void TPQtLogView::AppendLine(const std::string& line) {
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::End);
  // The first line goes into the block that an empty document already has; a break here would
  // leave a blank line above it.
  if (!empty_) cursor.insertBlock();
  cursor.insertText(QString::fromStdString(line));
  empty_ = false;
}

void TPQtLogView::InsertFirstLine(const std::string& line) {
  QTextCursor cursor(text_->document());
  cursor.movePosition(QTextCursor::Start);
  cursor.insertText(QString::fromStdString(line));
  // The break after the new text pushes the old first line down; in an empty view it would add a
  // blank second line.
  if (!empty_) cursor.insertBlock();
  empty_ = false;
}

std::string TPQtLogView::Text() const { return text_->toPlainText().toStdString(); }

}  // namespace Morvane::Forms
