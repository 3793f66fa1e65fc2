// Windows' own words for why a call failed.
#pragma once

#include <string>

// The reason Windows gave for the last failed call (GetLastError), as the system words it, with
// its number: "Access is denied (Windows error 5)". Read it before any other call can change it.
std::string last_error_text();
