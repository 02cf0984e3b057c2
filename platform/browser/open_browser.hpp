// Opens an address in the user's default browser.
#pragma once

#include <string>

namespace ml::browser {
// True when a browser was asked to open `url` (a desktop session and an opener exist).
bool open_in_browser(const std::string& url);
}  // namespace ml::browser
