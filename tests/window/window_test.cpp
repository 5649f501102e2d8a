// The real shell under Xvfb: window, menu, page assets, events into the page, link policy.
#include <gtest/gtest.h>

#include <fstream>

#include "wait_for.h"
#include "window_fixture.h"

namespace {

using namespace std::chrono_literals;
using window_test::WindowFixture;

// The manifest alternates a key line and a file-path line. A trailing key with no path is dropped.
std::map<std::string, std::string> manifest() {
  std::ifstream in(PAGE_ASSETS_MANIFEST);
  std::map<std::string, std::string> files;
  for (std::string key, file; std::getline(in, key) && std::getline(in, file);) files[key] = file;
  return files;
}

TEST(Window, OpensAt900By700WithItsTitle) {
  WindowFixture window;
  // Sent by the test page once it has loaded.
  const auto loaded = window.next_report("loaded");
  ASSERT_FALSE(loaded.is_null());
  EXPECT_EQ(loaded["width"], 900);
  EXPECT_EQ(loaded["height"], 700);
  EXPECT_EQ(loaded["href"], "glentfile://app/test.html");
  const auto id = window.window_id();
  ASSERT_FALSE(id.empty());
  // xdotool ends its output with a newline.
  EXPECT_EQ(window.xdotool({"getwindowname", id}), "Glentfile sender\n");
  const auto geometry = window.xdotool({"getwindowgeometry", "--shell", id});
  // Only the width is checked, because the reported height includes the menu bar above the
  // 700-pixel page.
  EXPECT_NE(geometry.find("WIDTH=900\n"), std::string::npos) << geometry;
}

TEST(Window, TheMenuBarHoldsFileWithQuitAndControlQAlone) {
  WindowFixture window;
  const auto menu = window.next_report("menu");
  ASSERT_FALSE(menu.is_null());
  // Exactly one menu bar, holding one menu with one item.
  const auto expected = nlohmann::json::parse(R"([[{"title": "File", "items": [
      {"label": "Quit", "accelerator": "<Primary>q", "sensitive": true, "check": false}]}]])");
  EXPECT_EQ(menu["bars"], expected) << menu.dump();
}

TEST(Window, ControlQEndsTheProgram) {
  WindowFixture window;
  ASSERT_FALSE(window.next_report("loaded").is_null());
  const auto id = window.window_id();
  // Focus must be on the window before the key press, or it goes elsewhere.
  window.xdotool({"windowfocus", "--sync", id});
  window.xdotool({"key", "--clearmodifiers", "ctrl+q"});
  // The host must exit on its own with code 0, not be killed.
  EXPECT_EQ(window.host().wait_exit(20s), 0);
}

TEST(Window, FileQuitEndsTheProgram) {
  WindowFixture window;
  ASSERT_FALSE(window.next_report("loaded").is_null());
  const auto id = window.window_id();
  window.xdotool({"windowfocus", "--sync", id});
  // F10 opens the menu bar's first menu, "File"; its first item is "Quit".
  window.xdotool({"key", "F10"});
  window.xdotool({"key", "Down"});
  window.xdotool({"key", "Return"});
  EXPECT_EQ(window.host().wait_exit(20s), 0);
}

TEST(Window, ClosingTheWindowEndsTheProgram) {
  WindowFixture window;
  ASSERT_FALSE(window.next_report("loaded").is_null());
  // Sends WM_DELETE_WINDOW directly, as a close button would.
  window.request_close(window.window_id());
  EXPECT_EQ(window.host().wait_exit(20s), 0);
}

TEST(Window, WithoutADisplayTheProgramFails) {
  test_support::TempDir home;
  // No fixture here, so no Xvfb is started and DISPLAY names an unused display.
  window_test::Child host(
      {WINDOW_HOST},
      {{"HOME", home.path().string()}, {"DISPLAY", ":99999"}, {"PATH", "/usr/bin:/bin"}});
  const auto status = host.wait_exit(30s);
  ASSERT_TRUE(status);
  // The host must end within 30 seconds with a non-zero status.
  EXPECT_NE(*status, 0);
}

TEST(Window, ServesEveryAssetDecompressedByteForByte) {
  WindowFixture window;
  const auto files = manifest();
  // Nine assets are expected in the manifest.
  ASSERT_EQ(files.size(), 9u);
  std::map<std::string, nlohmann::json> served;
  while (true) {
    auto report = window.next_report("asset");
    if (report.is_null()) break;
    served[report["key"].get<std::string>()] = report;
    // Nine manifest assets plus the three unknown paths checked below make 12, so the loop stops
    // without waiting for a timeout.
    if (served.size() == 12) break;
  }
  for (const auto& [key, file] : files) {
    ASSERT_TRUE(served.count(key)) << key;
    EXPECT_EQ(served[key]["status"], 200) << key;
    EXPECT_EQ(served[key]["sha256"], window_test::file_sha256(file)) << key;
  }
  EXPECT_EQ(served["/index.html"]["type"], "text/html");
  EXPECT_EQ(served["/main.js"]["type"], "text/javascript");
  EXPECT_EQ(served["/assets/fontawesome.all.min.css"]["type"], "text/css");
  EXPECT_EQ(served["/assets/kpl_logo.png"]["type"], "image/png");
  EXPECT_EQ(served["/webfonts/fa-solid-900.woff2"]["type"], "font/woff2");
  // A directory path and a compressed file's name must not be served.
  for (const char* unknown : {"/nope.txt", "/assets/", "/index.html.br"}) {
    EXPECT_EQ(served[unknown]["status"], 404) << unknown;
  }
}

TEST(Window, BackEndMessagesArriveAsText) {
  WindowFixture window;
  const auto echo = window.next_report("echo");
  ASSERT_FALSE(echo.is_null());
  EXPECT_EQ(echo["event"], "echo");
  EXPECT_EQ(echo["type"], "string");
  // Quotes, backslashes, closing script tags, template syntax, U+2028 and a newline must all reach
  // the page as one unchanged string.
  EXPECT_EQ(echo["message"],
            "He said \"hi\" \\ \\\\ ' </script><script>report({kind:\"injected\"})</script> ${x} "
            "\u2028 \n end");
}

TEST(Window, ARepeatOfWhatThePageAlreadyReceivedIsNotDeliveredAgain) {
  // "local_ip" shows its message alone; "set_live_data_url" always reaches the page.
  WindowFixture window("/repeat.html");
  // The page reports what it received, then reloads and reports again.
  const auto first = window.next_report("repeats");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["reloaded"], false);
  EXPECT_EQ(first["received"], nlohmann::json::parse(R"([
      ["local_ip", "A"], ["step", "1"], ["step", "2"], ["local_ip", "B"], ["step", "3"],
      ["local_ip", "A"], ["step", "4"], ["local_ip", "B"], ["local_ip", "A"], ["step", "5"],
      ["set_live_data_url", "U"], ["step", "6"], ["set_live_data_url", "U"], ["step", "7"]])"))
      << first.dump();
  // A new document has received nothing yet.
  const auto after_reload = window.next_report("repeats");
  ASSERT_FALSE(after_reload.is_null());
  EXPECT_EQ(after_reload["reloaded"], true);
  EXPECT_EQ(after_reload["received"],
            nlohmann::json::parse(R"([["local_ip", "A"], ["step", "1"]])"))
      << after_reload.dump();
}

TEST(Window, OnlyLinksInScopeOpenInTheBrowserAndTheViewStays) {
  WindowFixture window;
  ASSERT_FALSE(window.next_report("loaded").is_null());
  const auto id = window.window_id();
  window.xdotool({"windowfocus", "--sync", id});
  const auto geometry = window.xdotool({"getwindowgeometry", "--shell", id});
  const auto at = geometry.find("HEIGHT=");
  ASSERT_NE(at, std::string::npos);
  // The window height minus the 700-pixel page is the menu bar height. For example, HEIGHT=728
  // gives 28, and row 2 is clicked at y = 28 + 250 = 278.
  const int menu_bar = std::stoi(geometry.substr(at + 7)) - 700;
  // Each row is 100 pixels tall and is clicked at its vertical centre, at x 450, the middle of the
  // 900-pixel width.
  const auto click_row = [&](int row) {
    window.xdotool({"mousemove", "--window", id, "450", std::to_string(menu_bar + 100 * row + 50),
                    "click", "1"});
  };
  click_row(0);  // https, new window: opened
  click_row(1);  // ftp, new window: out of scope
  click_row(2);  // window.open mailto: opened
  // window.open must return no view for a link it hands off.
  EXPECT_EQ(window.next_report("opened")["none"], true) << "no view is created";
  click_row(3);  // window.open javascript: out of scope
  EXPECT_EQ(window.next_report("opened")["none"], true);
  click_row(4);  // a plain link: the view does not follow it
  // Both opened links must be recorded before the page is asked where it is.
  EXPECT_TRUE(test_support::wait_for([&] { return window.opened_links().size() >= 2; }, 20s));
  click_row(5);
  const auto where = window.next_report("where");
  EXPECT_EQ(where["href"], "glentfile://app/test.html");
  EXPECT_EQ(window.opened_links(), (std::vector<std::string>{"https://open.example/ok",
                                                             "mailto:someone@velquor.example"}));
  // A short wait confirms that no report of kind "injected" ever came.
  EXPECT_TRUE(window.next_report("injected", 100ms).is_null());
}

}  // namespace
