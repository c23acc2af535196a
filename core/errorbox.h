#pragma once

#include <exception>
#include <string>

// Modal critical box titled "Error" with the text (Latin-1) and an OK button; the text is also
// left as an error record (module GUI). GUI thread only.
void ShowErrorMessageToUser(const std::string& text);

// Shows e.what() through ShowErrorMessageToUser; used at the edge of GUI actions.
void HandleException(std::exception& e);
