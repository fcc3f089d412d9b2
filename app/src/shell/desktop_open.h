// Handing things to the desktop: a URL to the default browser, a file to the file manager. Programs
// are started with an argument vector (never through a shell), detached, with the standard streams
// on /dev/null.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qel::shell {

// Starts the program (looked up in PATH); answers the error text when it could not be started.
// A reaper thread collects its exit status.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);
// Runs the program and waits for its exit status (-1 when it could not be started).
int run_and_wait(const std::vector<std::string>& argv, std::string* start_error = nullptr);

// xdg-open of the URL.
std::optional<std::string> open_url(const std::string& url);

// The file selected in the desktop's file manager (org.freedesktop.FileManager1.ShowItems over the
// session bus), else xdg-open of its folder. Answers the error when neither could be started.
std::optional<std::string> show_in_file_manager(const std::filesystem::path& file);

// "file://" URI of an absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& p);

}  // namespace qel::shell
