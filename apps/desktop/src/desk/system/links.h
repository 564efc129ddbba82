// Opening links in the system browser.
#pragma once
#include <filesystem>
#include <string>

namespace brinvel {

// Starts the system's URL handler (xdg-open) for an http or https URL, passed
// as one argument, without waiting. Other schemes are refused with one line on
// the error stream.
void open_url(const std::string& url);
// A local file or folder as a "file://" URL: the absolute path with every
// byte but "/" and the unreserved ones percent-encoded, so "#", "?", "%" and
// spaces stay part of the path.
std::string file_url(const std::filesystem::path& path);
// The page opener handed to the browser sign-ins.
void open_sign_in_page(const std::string& url);

}  // namespace brinvel
