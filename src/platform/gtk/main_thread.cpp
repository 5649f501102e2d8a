// Posting to the GTK main loop through g_idle_add_full, one heap closure per task.
#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

#include "platform/runtime/fatal.h"

namespace gtk_shell {

namespace {

std::atomic<std::thread::id>& main_thread_id() {
  static std::atomic<std::thread::id>* const id = new std::atomic<std::thread::id>();
  return *id;
}

gboolean run_task(gpointer data) {
  runtime::run_guarded([data] { (*static_cast<std::function<void()>*>(data))(); });
  return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> task) {
  auto* closure = new std::function<void()>(std::move(task));
  // The default priority keeps posted events ahead of redraws, in posting order.
  if (g_idle_add_full(G_PRIORITY_DEFAULT, run_task, closure, free_task) == 0) {
    runtime::fatal("cannot post to the main loop");
  }
}

bool on_main_thread() {
  return main_thread_id().load() == std::this_thread::get_id();
}

void mark_main_thread() {
  main_thread_id().store(std::this_thread::get_id());
}

}  // namespace gtk_shell
