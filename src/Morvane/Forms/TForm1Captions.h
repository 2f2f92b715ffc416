#pragma once
// The main window's captions as catalogue rows "TForm1.<control>" in English and German.
#include <string>
#include <vector>

namespace Morvane::Forms {

// Adds the rows to the message catalogue (idempotent).
void RegisterForm1Captions();

// The controls that have a row ("ButtonConvert" for "TForm1.ButtonConvert"), the form's own
// row "TForm1" left out.
std::vector<std::string> Form1CaptionControls();

}  // namespace Morvane::Forms
