#pragma once
// The class library's case-insensitive, locale-aware text comparison: both texts lowered
// character by character (towlower), then collated (wcscoll) under the user's collation. The
// locale is the environment's LC_COLLATE and LC_CTYPE, C.UTF-8 when the environment names
// none; it is read once. Any thread.
#include <string_view>

// Below 0, 0 or above 0 as `a` sorts before, with or after `b`. Texts are UTF-8; an invalid
// byte counts as U+FFFD.
int AnsiStrIComp(std::string_view a, std::string_view b);
