// The opt-in first-paint print: load finished, then two animation frames, then one line.
#include "platform/gtk/first_paint.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace gtk_shell {

namespace {

// The outer callback runs before the next paint, and the inner one before the paint after it; the
// promise resolves only after one full frame has been painted.
constexpr char kTwoFrames[] =
    "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));";

void on_frames_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // The script's result isn't used; the reference is dropped whether or not there was an error.
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    std::fprintf(stderr, "first-paint failed: %s\n", error->message);
    g_error_free(error);
    return;
  }
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  // Nanoseconds since the epoch: 2 s and 5 ns print as 2000000005.
  std::fprintf(stderr, "first-paint %lld\n",
               static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The handler disconnects itself, so only the first finished load measures frames.
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), nullptr);
  webkit_web_view_call_async_javascript_function(view, kTwoFrames, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_frames_done, nullptr);
}

}  // namespace

void print_first_paint_when_asked(WebKitWebView* view) {
  // Only whether the variable exists is checked; any value, even an empty one, turns the print on.
  if (std::getenv("GLENTFILE_PRINT_FIRST_PAINT") == nullptr) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
}

}  // namespace gtk_shell
