/*
 * Starts a private Xvfb server and builds a scratch home whose XDG settings send every link scheme
 * the shell might open to a script that appends the address to opened.txt. It then launches the
 * window host with that environment and reads its stdout one line at a time. Child wraps
 * posix_spawn with a pipe on stdout and keeps partial reads in pending_ between calls. The members
 * are built in declaration order, so display_ and home_ exist before host_ is started. They are
 * torn down in reverse, so the host is killed before the home is removed and Xvfb is stopped.
 */
#include "window_fixture.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wait_for.h"

extern char** environ;

namespace window_test {

namespace {

// The pointers alias the strings' buffers, so `texts` must outlive the result and must not be
// resized. The trailing nullptr ends the argv/envp array.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The child's environment is exactly `env`, with nothing inherited. args[0] is used as a path and
// PATH is not searched, so it must be a full path. A negative `stdout_fd` or `close_fd` skips that
// action.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int stdout_fd, int close_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // Closes the pipe end the parent keeps, so the child holds no copy of it.
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  // Copied because c_strings needs mutable strings to hand out char pointers.
  std::vector<std::string> args = argv;
  std::vector<std::string> variables;
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  auto arg_pointers = c_strings(args);
  auto env_pointers = c_strings(variables);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(),
                             env_pointers.data());
  // Destroyed before the throw, so the actions are released on both paths.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// A missing or unreadable file yields an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

Display::Display() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Xvfb picks a free display itself and writes its number to the descriptor.
  pid_ = spawn({XVFB, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                "-nolisten", "tcp"},
               {{"PATH", "/usr/bin:/bin"}}, -1, fds[0]);
  // With the write end closed here, the read loop sees end-of-file if Xvfb dies before writing a
  // number, instead of blocking forever.
  close(fds[1]);
  std::string number;
  char ch = 0;
  while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
  close(fds[0]);
  // End-of-file came before any character arrived.
  if (number.empty()) throw std::runtime_error("Xvfb gave no display");
  // A written "1\n" gives ":1".
  name_ = ":" + number;
}

Display::~Display() {
  if (pid_ > 0) {
    // Reaped after SIGTERM so no zombie is left behind.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // The child's stdout goes to the write end, and its copy of the read end is closed.
  pid_ = spawn(argv, env, fds[1], fds[0]);
  // Only the child now holds the write end, so reading reaches end-of-file once it exits.
  close(fds[1]);
  out_ = fds[0];
}

Child::~Child() {
  // Skipped once wait_exit has reaped the child, since its PID may then belong to another process.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// If one read brings "a\nb", this call returns "a" and "b" waits in pending_ until its newline
// arrives. Text left without a newline when the pipe closes is never returned.
std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    // Recomputed on each pass, so the total wait never exceeds `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd descriptor{out_, POLLIN, 0};
    // A timeout or an interrupted poll loops back, and the deadline check then decides.
    if (poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto got = read(out_, buffer, sizeof buffer);
    // Zero means end-of-file; negative means a read error.
    if (got <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  int status = 0;
  const bool ended = test_support::wait_for(
      [&] {
        if (reaped_) return true;
        // WNOHANG makes this a non-blocking check. Setting reaped_ stops the destructor from
        // killing the process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
        return reaped_;
      },
      timeout);
  if (!ended) return std::nullopt;
  // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

WindowFixture::WindowFixture(const std::string& page) : page_(page) {
  const auto& home = home_.path();
  // environment() points XDG_DATA_HOME and XDG_CONFIG_HOME at these directories.
  std::filesystem::create_directories(home / "data/applications");
  std::filesystem::create_directories(home / "config");
  // The system's browser, as GIO finds it: records each address instead of opening it.
  const auto recorder = home_.write("record-link.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                                          (home / "opened.txt").string() + "\"\n");
  // Without the execute bit the handler could not be run.
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  home_.write("data/applications/recorder.desktop",
              "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                  " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;"
                  "x-scheme-handler/mailto;x-scheme-handler/tel;x-scheme-handler/ftp;\n");
  std::string defaults = "[Default Applications]\n";
  for (const char* scheme : {"http", "https", "mailto", "tel", "ftp", "javascript"}) {
    defaults += std::string("x-scheme-handler/") + scheme + "=recorder.desktop\n";
  }
  home_.write("config/mimeapps.list", defaults);
  // Started last, once the display and every file it reads exist.
  host_.emplace(std::vector<std::string>{WINDOW_HOST}, environment());
}

std::map<std::string, std::string> WindowFixture::environment() const {
  const auto& home = home_.path();
  // Every XDG path points into the scratch home, so only this fixture's mimeapps.list and desktop
  // file decide how links open. /usr/share is added for system data.
  return {{"DISPLAY", display_.name()},
          {"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()},
          {"XDG_DATA_DIRS", (home / "data").string() + ":/usr/share"},
          {"XDG_RUNTIME_DIR", home.string()},
          {"XDG_CACHE_HOME", (home / "cache").string()},
          {"GSETTINGS_BACKEND", "memory"},
          {"NO_AT_BRIDGE", "1"},
          {"PATH", "/usr/bin:/bin"},
          {"GLENTFILE_DOWNLOAD_HOST", "http://127.0.0.1:9"},
          {"WINDOW_HOST_PAGE", page_}};
}

// Reports of other kinds are read and discarded. A report that arrives before the one asked for is
// therefore lost to later calls.
nlohmann::json WindowFixture::next_report(const std::string& kind,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    const auto line = host_->read_line(left);
    if (!line) return nullptr;
    // With exceptions off, a line that is not JSON gives a discarded value, fails is_object and is
    // skipped.
    auto report = nlohmann::json::parse(*line, nullptr, false);
    // value() falls back to "" when "kind" is missing, so such objects are skipped too.
    if (report.is_object() && report.value("kind", "") == kind) return report;
  }
}

std::string WindowFixture::xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{XDOTOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Child tool(argv, {{"DISPLAY", display_.name()}, {"PATH", "/usr/bin:/bin"}});
  std::string output;
  while (auto line = tool.read_line(std::chrono::seconds(20))) output += *line + "\n";
  tool.wait_exit(std::chrono::seconds(20));
  return output;
}

// Returns the first matching id. The result is empty if none appears within 30 seconds, because
// substr of an empty string stays empty.
std::string WindowFixture::window_id() {
  std::string id;
  test_support::wait_for(
      [&] {
        id = xdotool({"search", "--onlyvisible", "--name", "^Glentfile sender$"});
        return !id.empty();
      },
      std::chrono::seconds(30));
  return id.substr(0, id.find('\n'));
}

void WindowFixture::request_close(const std::string& window_id) {
  ::Display* x = XOpenDisplay(display_.name().c_str());
  if (x == nullptr) throw std::runtime_error("cannot open the display");
  XEvent event{};
  event.xclient.type = ClientMessage;
  // xdotool prints the id in decimal.
  event.xclient.window = std::stoul(window_id);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  // Pushes the queued event to the server before the connection closes.
  XFlush(x);
  XCloseDisplay(x);
}

std::vector<std::string> WindowFixture::opened_links() const {
  std::vector<std::string> links;
  // The recorder script appends one line per address, so file order is the order the links were
  // opened.
  std::istringstream lines(read_text((home_.path() / "opened.txt").string()));
  for (std::string line; std::getline(lines, line);) links.push_back(line);
  return links;
}

std::string file_sha256(const std::string& path) {
  const auto bytes = read_text(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256");
  }
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  // Two hex digits per byte, high nibble first: byte 0xa3 gives "a3". SHA-256 yields 32 bytes, so
  // the result has 64 characters.
  for (unsigned i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace window_test
