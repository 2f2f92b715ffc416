// The application object.
#include "Morvane/Forms/TPQtApplication.h"

#include <exception>

#include "Common/Runtime/MessageBoxes.h"
#include "Common/Runtime/TPException.h"

namespace Morvane::Forms {

namespace {

// An exception_ptr does not give access to its object, so it is thrown again here to reach the
// text.
std::string TextOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return {};
  }
}

}  // namespace

TPQtApplication::TPQtApplication(int& argc, char** argv)
    : QApplication(argc, argv), faultHandler_([](const std::string& what) { ShowErrorMessage(what); }) {}

bool TPQtApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // Held as a pointer so that the report and the fault handler both work on the same exception.
    const std::exception_ptr error = std::current_exception();
    ReportException(error, __FILE__, "TPQtApplication::notify", __LINE__);
    // The fault handler may throw too; that second exception is reported here and does not reach
    // Qt's loop.
    try {
      if (faultHandler_) faultHandler_(TextOf(error));
    } catch (...) {
      REPORT_CURRENT_EXCEPTION("TPQtApplication::notify");
    }
    // The event counts as not handled.
    return false;
  }
}

}  // namespace Morvane::Forms
