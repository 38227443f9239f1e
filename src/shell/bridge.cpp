// The page <-> shell bridge: one "kavro" message handler (with reply) per view, JSON text in
// and out, the permission check, and the platform-service operations the front end uses.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "shell/shell_impl.hpp"

namespace kavro::shell {
namespace {

using nlohmann::json;

// Holds what a late answer needs: the reply and the JavaScript context it is made in.
struct PendingReply {
  // Both objects are borrowed from the signal's arguments, so each gets its own reference here:
  // the answer may come long after the signal handler returned, for example when a file dialog
  // closes. The destructor gives both back, which is why copying is deleted.
  PendingReply(WebKitScriptMessageReply* reply_in, JSCValue* value)
      : reply(webkit_script_message_reply_ref(reply_in)),
        js(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
};

// value_json has to be JSON text already, because it is pasted in unquoted: true and 7 give
// {"ok":true,"value":7}. The script in glue_script reads these keys, so both places must change
// together.
std::string answer_text(bool ok, const std::string& value_json) {
  return (ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)") + value_json + "}";
}

// Builds the callback that operations answer through. It shares ownership of the PendingReply, so
// the reply and its context live as long as a copy of the callback or a queued send does, and
// nothing has to answer before on_message returns.
Reply make_reply(WebKitScriptMessageReply* reply, JSCValue* value) {
  auto pending = std::make_shared<PendingReply>(reply, value);
  return Reply([pending](bool ok, const std::string& answer) {
    auto send = [pending, text = answer_text(ok, answer)] {
      JSCValue* result = jsc_value_new_string(pending->js, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, result);
      g_object_unref(result);
    };
    // WebKit is used on the main loop only; an answer from another thread goes there first.
    if (g_main_context_is_owner(g_main_context_default())) {
      send();
    } else {
      post_to_main(std::move(send));
    }
  });
}

// A missing key and a value of another type both give an empty string, so callers test for empty
// instead of handling a type error.
std::string text_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// ---- window operations (always on the calling window) ----

void start_dragging(Window& window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gint x = 0, y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  // The press that started the drag, when the page saw one; else the pointer as it is now.
  const bool pressed = window.press_button != 0;
  // Button, position and time come together from the recorded press or together from the fallback,
  // which is button 1 at the current pointer position. A mixture would describe a press that never
  // took place.
  gtk_window_begin_move_drag(window.window, pressed ? static_cast<gint>(window.press_button) : 1,
                             pressed ? static_cast<gint>(window.press_x) : x,
                             pressed ? static_cast<gint>(window.press_y) : y,
                             pressed ? window.press_time : GDK_CURRENT_TIME);
}

// ---- dialogs ----

struct DialogCall {
  // Carries one open dialog from run_dialog to on_dialog_response. It holds the reference to
  // chooser, which GTK does not keep alive for the caller, and multiple decides between an array
  // of paths and a single path as the answer.
  GtkFileChooserNative* chooser;
  Reply reply;
  bool multiple;
};

// List entries that are not objects are skipped without an error, and so is a list that is no
// array. An extension "png" becomes the pattern "*.png", while "*" stays "*" and so also matches
// names without a dot.
void add_filters(GtkFileChooser* chooser, const json& filters) {
  if (!filters.is_array()) return;
  for (const json& entry : filters) {
    if (!entry.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_arg(entry, "name").c_str());
    const auto extensions = entry.find("extensions");
    if (extensions != entry.end() && extensions->is_array()) {
      for (const json& extension : *extensions) {
        if (!extension.is_string()) continue;
        const std::string value = extension.get<std::string>();
        gtk_file_filter_add_pattern(filter, value == "*" ? "*" : ("*." + value).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

std::string take_filename(gchar* name) {
  std::string path = name != nullptr ? name : "";
  g_free(name);
  return path;
}

// The unique_ptr takes over the DialogCall that run_dialog allocated. Cancelling or closing the
// dialog is answered as a success with null, so the page can tell it from an error. The chooser is
// released last, since the file names are read from it.
void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<DialogCall> call(static_cast<DialogCall*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(call->chooser);
  if (response != GTK_RESPONSE_ACCEPT) {
    call->reply.ok(nullptr);
  } else if (call->multiple) {
    json paths = json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* it = names; it != nullptr; it = it->next) {
      paths.push_back(take_filename(static_cast<gchar*>(it->data)));
    }
    g_slist_free(names);
    call->reply.ok(paths);
  } else {
    call->reply.ok(take_filename(gtk_file_chooser_get_filename(chooser)));
  }
  g_object_unref(call->chooser);
}

// Shows the dialog and returns at once; the answer comes later from on_dialog_response. A save
// ignores "directory" and "multiple", and an open ignores "defaultPath".
void run_dialog(Window& window, bool save, const json& args, Reply reply) {
  const bool directory = !save && bool_arg(args, "directory");
  const GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, window.window, action, nullptr, nullptr);
  auto* gtk_chooser = GTK_FILE_CHOOSER(chooser);
  const bool multiple = !save && bool_arg(args, "multiple");
  gtk_file_chooser_set_select_multiple(gtk_chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(gtk_chooser, TRUE);
  add_filters(gtk_chooser, args.value("filters", json()));
  const std::string default_path = save ? text_arg(args, "defaultPath") : std::string();
  if (!default_path.empty()) {
    gchar* folder = g_path_get_dirname(default_path.c_str());
    gchar* name = g_path_get_basename(default_path.c_str());
    // For /home/me/a.txt the folder is /home/me and the proposed name a.txt. A relative a.txt has
    // the folder ".", which would mean the process's working directory, so just the name is used.
    if (g_path_is_absolute(default_path.c_str()))
      gtk_file_chooser_set_current_folder(gtk_chooser, folder);
    gtk_file_chooser_set_current_name(gtk_chooser, name);
    g_free(folder);
    g_free(name);
  }
  auto* call = new DialogCall{chooser, std::move(reply), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---- the operations, by service ----

bool run_event_op(Shell::Impl& impl, Window& window, const std::string& op, const json& args,
                  const Reply& reply) {
  // The result tells whether op was taken, even if the answer was an error; false leaves the "not
  // supported" answer to run_op. The window, autostart and opener functions follow the same rule,
  // and breaking it would answer a call twice or not at all.
  const std::string event = text_arg(args, "event");
  if (op == "listen") {
    if (event.empty()) {
      reply.error("invalid arguments: event.listen needs an event");
      return true;
    }
    // The counter belongs to the shell, not to the window, so two windows do not get the same id.
    // The page has to keep the id, as unlisten needs it together with the event name.
    const std::uint64_t id = impl.next_listener_id++;
    window.listeners[event].insert(id);
    reply.ok(id);
    return true;
  }
  if (op == "unlisten") {
    const auto id = args.find("id");
    if (id == args.end() || !id->is_number_unsigned()) {
      reply.error("invalid arguments: event.unlisten needs an event and an id");
      return true;
    }
    const auto it = window.listeners.find(event);
    if (it != window.listeners.end()) {
      it->second.erase(id->get<std::uint64_t>());
      // The event's entry goes with its last id, so no empty sets stay behind. An unknown event or
      // id is still answered with success.
      if (it->second.empty()) window.listeners.erase(it);
    }
    reply.ok(nullptr);
    return true;
  }
  return false;
}

bool run_window_op(Shell::Impl& impl, Window& window, const std::string& op, const Reply& reply) {
  const std::string label = window.label;
  if (op == "start_dragging") {
    start_dragging(window);
  } else if (op == "show") {
    // On the main window show, set_focus and close change nothing but still answer with success,
    // while hide works on it too.
    if (label != "main") gtk_widget_show(GTK_WIDGET(window.window));
  } else if (op == "hide") {
    gtk_widget_hide(GTK_WIDGET(window.window));
  } else if (op == "set_focus") {
    if (label != "main") gtk_window_present(window.window);
  } else if (op == "close") {
    // Answer first; the view goes only from an idle callback, never under its own call.
    reply.ok(nullptr);
    if (label != "main") impl.destroy_later(label);
    return true;
  } else {
    return false;
  }
  reply.ok(nullptr);
  return true;
}

bool run_autostart_op(Shell& shell, const std::string& op, const Reply& reply) {
  Result<void> done;
  if (op == "is_enabled") {
    auto enabled = shell.autostart_is_enabled();
    enabled ? reply.ok(*enabled) : reply.error(enabled.error());
    return true;
  }
  if (op == "enable") {
    done = shell.autostart_enable();
  } else if (op == "disable") {
    done = shell.autostart_disable();
  } else {
    return false;
  }
  done ? reply.ok(nullptr) : reply.error(done.error());
  return true;
}

bool run_opener_op(Shell::Impl& impl, const std::string& op, const json& args, const Reply& reply) {
  if (op != "open_url") return false;
  const std::string url = text_arg(args, "url");
  if (!impl.context.permissions.url_in_scope(url)) {
    reply.error("not permitted: opener.open_url outside mailto:, tel:, http:, https:");
    return true;
  }
  const auto opened = impl.handle->open_external(url);
  opened ? reply.ok(nullptr) : reply.error(opened.error());
  return true;
}

void run_op(Shell::Impl& impl, Window& window, const json& message, const Reply& reply) {
  const std::string service = text_arg(message, "service");
  const std::string op = text_arg(message, "op");
  const std::string name = service + "." + op;
  if (!impl.context.permissions.grants(window.label, service, op)) {
    return reply.error("not permitted: " + name);
  }
  const json args = message.value("args", json::object());
  // Missing args count as an empty object, but an explicit null, array or text is refused. The
  // operations rely on this: args.value in run_dialog throws on anything but an object.
  if (!args.is_object()) return reply.error("invalid arguments: " + name);
  bool done = false;
  if (service == "event") {
    done = run_event_op(impl, window, op, args, reply);
  } else if (service == "window") {
    done = run_window_op(impl, window, op, reply);
  } else if (service == "dialog" && (op == "open" || op == "save")) {
    run_dialog(window, op == "save", args, reply);
    done = true;
  } else if (service == "autostart") {
    done = run_autostart_op(*static_cast<Shell*>(impl.handle), op, reply);
  } else if (service == "opener") {
    done = run_opener_op(impl, op, args, reply);
  }
  if (!done) reply.error("not supported: " + name);
}

// Hands the command to the handler in impl.commands, without checking the type of args. No
// handler, or one that returns false, is answered as "not found", so a handler that returns true
// has to give the answer itself, at once or later.
void run_invoke(Shell::Impl& impl, const json& message, const Reply& reply) {
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return reply.error("malformed call: no command");
  const std::string name = cmd->get<std::string>();
  const json args = message.value("args", json::object());
  if (!impl.commands || !impl.commands(name, args, reply)) {
    reply.error("command " + name + " not found");
  }
}

// Who may call at all: one of our windows, showing a page of our origin, from its main frame.
std::optional<std::string> refusal(Shell::Impl& impl, WebKitWebView* view, Window* window,
                                   const std::string& text) {
  // A null window means that the message's manager belongs to none of our windows. Testing it
  // first also protects the reads of label and token.
  if (window == nullptr || !impl.context.permissions.windows.contains(window->label)) {
    return "not permitted: unknown window";
  }
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr || !std::string_view(uri).starts_with(kOriginPrefix)) {
    return "not permitted: the page is not of the application's origin";
  }
  // The text must be the token, a newline and then the message. The length is tested before the
  // index, so the character after the token is read only if there is one. handle_text depends on
  // this check when it cuts the prefix off.
  if (!text.starts_with(window->token) || text.size() <= window->token.size() ||
      text[window->token.size()] != '\n') {
    return "not permitted: call from a frame that is not the application's page";
  }
  return std::nullopt;
}

// The deepest nesting of arrays and objects in JSON text (brackets inside strings do not count).
// Copying or printing a JSON value recurses, so a page must not hand us thousands of levels.
std::size_t nesting_depth(std::string_view text) {
  // For [[1],{"a":"["}] the result is 2: the inner array and the object lie at the same level
  // inside the outer array, and the bracket in the string is not counted.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for depth > 0 matters because depth is unsigned: a stray closing bracket would
      // wrap it to a huge value. Such text is left for the parser to reject.
      --depth;
    }
  }
  return deepest;
}

// Call this only with text that refusal has accepted, since the token and newline are cut off
// unchecked. The nesting is measured on the raw text, before a JSON value that deep could exist.
void handle_text(Shell::Impl& impl, Window& window, const std::string& text, const Reply& reply) {
  const std::string_view body = std::string_view(text).substr(window.token.size() + 1);
  if (nesting_depth(body) > kMaxNesting) return reply.error("malformed call: nested too deeply");
  const json message = json::parse(body, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return reply.error("malformed call: not a JSON object");
  }
  const std::string kind = text_arg(message, "kind");
  if (kind == "invoke") return run_invoke(impl, message, reply);
  if (kind == "op") return run_op(impl, window, message, reply);
  reply.error("malformed call: unknown kind");
}

// Receives each message from the page. Type, size, origin and token are checked in that order, and
// JSON is parsed only after all of them pass. Early exits answer too, because the page awaits a
// reply; TRUE tells WebKit that the reply is taken care of, now or later.
gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                    WebKitScriptMessageReply* script_reply, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  Reply reply = make_reply(script_reply, value);
  try {
    Window* window = nullptr;
    // The signal names just the manager, so the sending window is found by comparing managers.
    // This relies on each window having a manager of its own.
    for (const auto& [label, candidate] : impl->windows) {
      if (candidate->manager == manager) window = candidate.get();
    }
    if (!jsc_value_is_string(value)) {
      reply.error("malformed call: the message is not text");
      return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    if (text.size() > kMaxMessageBytes) {
      reply.error("malformed call: the message is too large");
      return TRUE;
    }
    const auto refused = refusal(*impl, window != nullptr ? window->view : nullptr, window, text);
    if (refused) {
      reply.error(*refused);
      return TRUE;
    }
    handle_text(*impl, *window, text, reply);
  } catch (const std::exception& error) {
    // A C++ exception must not pass into the C code that emits the signal, so it ends here as an
    // error answer.
    reply.error(std::string("internal error: ") + error.what());
  } catch (...) {
    reply.error("internal error");
  }
  return TRUE;
}

}  // namespace

// The token is pasted into a JavaScript string literal unescaped, so it must hold no quotes,
// backslashes or line breaks. The script replaces postMessage so that the token and a newline
// precede each text, the form refusal checks. send keeps the native function, without which the
// wrapper would call itself. call turns an answer with ok false into a thrown Error.
std::string glue_script(const std::string& token) {
  // Only our main frame gets this: it stamps every message with the view's token, which no
  // other frame can read, and offers the shell's global script interface.
  return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.kavro;
  if (!handler) return;
  const proto = Object.getPrototypeOf(handler);
  const send = proto.postMessage;
  const token = ")JS" +
         token + R"JS(";
  Object.defineProperty(proto, "postMessage", {
    value: function (text) { return send.call(this, token + "\n" + String(text)); },
    writable: false, configurable: false,
  });
  const call = async (message) => {
    const answer = JSON.parse(await handler.postMessage(JSON.stringify(message)));
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  };
  const op = (service, name) => (args = {}) => call({ kind: "op", service, op: name, args });
  window.__KAVRO_SHELL__ = Object.freeze({
    core: { invoke: (cmd, args = {}) => call({ kind: "invoke", cmd, args }) },
    event: { listen: op("event", "listen"), unlisten: op("event", "unlisten") },
    autostart: { enable: op("autostart", "enable"), disable: op("autostart", "disable"),
                 isEnabled: op("autostart", "is_enabled") },
    dialog: { open: op("dialog", "open"), save: op("dialog", "save") },
    notification: { onAction: op("notification", "on_action") },
    opener: { openUrl: op("opener", "open_url") },
  });
})();)JS";
}

// The address of impl goes to the signal as raw user data, so impl must stay in place and alive as
// long as the manager can deliver messages.
void connect_bridge(Shell::Impl& impl, Window& window) {
  webkit_user_content_manager_register_script_message_handler_with_reply(window.manager, "kavro",
                                                                         nullptr);
  g_signal_connect(window.manager, "script-message-with-reply-received::kavro",
                   G_CALLBACK(on_message), &impl);
  const std::string source = glue_script(window.token);
  const gchar* allow[] = {"kavro://localhost/*", nullptr};
  // Injection at document start makes the interface available before the page's own scripts run.
  // The top-frame setting and the address pattern keep the script, and the token in it, out of
  // subframes and pages of other origins.
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window.manager, script);
  webkit_user_script_unref(script);
}

}  // namespace kavro::shell
