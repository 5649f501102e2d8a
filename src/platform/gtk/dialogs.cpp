// The blocking question and open-file dialogs: shown on the main thread while the asking
// worker waits; the window's destruction answers whatever is still open.
#include "platform/gtk/dialogs.h"

#include "platform/gtk/main_thread.h"
#include "platform/runtime/fatal.h"

namespace gtk_shell {

namespace {

// An underscore in a button text is a mnemonic marker; doubled, it shows as itself.
std::string without_mnemonics(const std::string& text) {
  // For example, "_Yes" becomes "__Yes", which GTK shows as "_Yes" with no mnemonic.
  std::string escaped;
  for (char ch : text) {
    if (ch == '_') escaped += '_';
    escaped += ch;
  }
  return escaped;
}

// "dvw" as "*.[dD][vV][wW]": GTK 3's patterns are case-sensitive.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char ch : extension) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (!letter) {
      // Pattern metacharacters become '?', which matches any single character, so "a*b" gives
      // "[aA]?[bB]".
      pattern += ch == '[' || ch == ']' || ch == '*' || ch == '?' ? '?' : ch;
      continue;
    }
    // ASCII only: a letter is first lowered, then raised by 32 to get its upper-case form.
    const char lower = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch;
    const char upper = static_cast<char>(lower - 32);
    pattern += '[';
    pattern += lower;
    pattern += upper;
    pattern += ']';
  }
  return pattern;
}

// Posts `show` to the main loop, and the calling worker blocks on the future until an answer is
// given.
template <typename T>
T wait_on_worker(WindowState& state, T when_closed,
                 std::function<void(std::shared_ptr<PendingAnswer<T>>)> show) {
  // The main thread never waits for itself.
  if (on_main_thread()) runtime::fatal("blocking dialog asked on the main thread");
  auto answer = std::make_shared<PendingAnswer<T>>();
  auto future = answer->future();
  post_to_main([&state, answer, when_closed, show = std::move(show)] {
    // Checked on the main thread: if the window is already gone, the default answer is given and
    // no dialog is shown.
    if (state.closed.load()) {
      answer->give(when_closed);
      return;
    }
    // Registers a hook so that the window's destruction answers `when_closed` for a dialog that is
    // still open; `state` is captured by reference and must outlive the dialog.
    state.release_on_close.push_back([answer, when_closed] { answer->give(when_closed); });
    show(answer);
  });
  return future.get();
}

// One heap copy per signal connection, each holding a share of the same answer; the closure's
// destroy notify deletes it.
struct QuestionReply {
  std::shared_ptr<PendingAnswer<bool>> answer;
};

void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
  static_cast<QuestionReply*>(data)->answer->give(response == GTK_RESPONSE_YES);
  // Destroying the dialog here also fires the "destroy" handler, so both handlers run after a
  // button press.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// This also covers a dialog closed from its title bar, which destroys it without a button
// response.
void on_question_destroyed(GtkWidget*, gpointer data) {
  // A dialog destroyed with its parent never answers: that is a no.
  static_cast<QuestionReply*>(data)->answer->give(false);
}

void free_question_reply(gpointer data, GClosure*) {
  delete static_cast<QuestionReply*>(data);
}

struct FileReply {
  std::shared_ptr<PendingAnswer<std::optional<std::filesystem::path>>> answer;
};

// Only an accepted choice with a local file name gives a path; a cancel, or a file with no local
// path, gives nothing.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  static_cast<FileReply*>(data)->answer->give(std::move(chosen));
  // Drops the reference from `gtk_file_chooser_native_new`, which frees the native dialog.
  g_object_unref(dialog);
}

void free_file_reply(gpointer data, GClosure*) {
  delete static_cast<FileReply*>(data);
}

}  // namespace

bool ask_question(WindowState& state, const shell::Question& question) {
  return wait_on_worker<bool>(state, false, [&state, question](auto answer) {
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(state.window),
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), without_mnemonics(question.yes_button).c_str(),
                          GTK_RESPONSE_YES);
    gtk_dialog_add_button(GTK_DIALOG(dialog), without_mnemonics(question.no_button).c_str(),
                          GTK_RESPONSE_NO);
    // Enter chooses the first button, which is the only answer that gives true.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    // The "response" and "destroy" handlers each get their own QuestionReply, so each is freed
    // with its own connection.
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_question_response),
                          new QuestionReply{answer}, free_question_reply, GConnectFlags{});
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_question_destroyed),
                          new QuestionReply{answer}, free_question_reply, GConnectFlags{});
    gtk_widget_show(dialog);
  });
}

std::optional<std::filesystem::path> pick_file(WindowState& state,
                                               const shell::FileFilter& filter) {
  using Choice = std::optional<std::filesystem::path>;
  // Filters and captures `filter` by value, because `show` runs later on the main thread.
  return wait_on_worker<Choice>(state, std::nullopt, [&state, filter](auto answer) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, GTK_WINDOW(state.window), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    GtkFileFilter* file_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(file_filter, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      // Every extension becomes a case-insensitive pattern, so "DVW" and "dvw" files both show up.
      gtk_file_filter_add_pattern(file_filter, any_case_pattern(extension).c_str());
    }
    // The chooser takes ownership of the floating filter.
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), file_filter);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_response), new FileReply{answer},
                          free_file_reply, GConnectFlags{});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace gtk_shell
