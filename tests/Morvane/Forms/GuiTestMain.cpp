// The main of the window tests. The first application of a process sets every locale category
// from the environment; as in the program's own start, number texts go back to C at once, so
// that every later test formats numbers for files as the program does. Listing the tests needs
// no application (nor a display).
#include <gtest/gtest.h>

#include <clocale>

#include "Morvane/Forms/TPQtApplication.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!GTEST_FLAG_GET(list_tests)) {
    int qtArgc = 1;
    Morvane::Forms::TPQtApplication first(qtArgc, argv);
    std::setlocale(LC_NUMERIC, "C");
  }
  return RUN_ALL_TESTS();
}
