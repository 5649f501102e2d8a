// A display of the test's own (Xvfb, ended by its PID), a scratch home with a recording
// "browser", and the window host run in it with its reports read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace window_test {

class Display {
 public:
  Display();
  ~Display();
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

/// A child process with its stdout piped back; killed by PID when still running at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~Child();
  /// The next stdout line, or nothing when none comes within `timeout` or the pipe closes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  /// The exit status once the child has ended within `timeout`; nothing otherwise.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

class WindowFixture {
 public:
  explicit WindowFixture(const std::string& page = "/test.html");

  /// The next report of `kind` from the page, skipping others; null when none comes.
  nlohmann::json next_report(const std::string& kind,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Runs xdotool on this display; its stdout.
  std::string xdotool(const std::vector<std::string>& arguments);
  /// Asks the window to close as its title bar's close button does (WM_DELETE_WINDOW).
  void request_close(const std::string& window_id);
  /// The window's X id, once it is mapped.
  std::string window_id();
  /// The addresses the recording browser was asked to open, in order.
  std::vector<std::string> opened_links() const;
  Child& host() { return *host_; }
  const test_support::TempDir& home() const { return home_; }
  std::map<std::string, std::string> environment() const;

 private:
  Display display_;
  test_support::TempDir home_;
  std::string page_;
  std::optional<Child> host_;
};

/// SHA-256 of a file's bytes, lower-case hex.
std::string file_sha256(const std::string& path);

}  // namespace window_test
