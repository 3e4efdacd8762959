// The application shell on GTK 3 + WebKitGTK 4.1 + Ayatana AppIndicator.
//
// Window "main" holds a web view that loads the embedded page from corvane://localhost.
// Pages reach the agent through window.__CORVANE__.invoke(cmd, args): a script in the
// page's world posts the call to the page's own window, a script in a world of our own
// (top frame only, so frames never see it) forwards calls whose source is that window to
// the native handler with the address of its own document, and native code admits a call
// only when that document and the page the view last committed to are at allowed origins.
#include "platform/gtk_shell.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane_assets.h"
#include "data_folder.h"
#include "origins.h"

namespace corvane::platform {
namespace {

constexpr const char* SCHEME = "corvane";
constexpr const char* START_URL = "corvane://localhost/index.html";
constexpr const char* HANDLER_NAME = "corvane";
constexpr const char* WORLD_NAME = "corvane";
constexpr int ICON_SIZE = 32;
// Recoveries of the window's page come at most this often, so a page that fails again at once
// (or a web process that keeps ending) is retried at the pace of the shell page's own retries.
constexpr guint RECOVERY_SPACING_MS = 3000;
// A web process that keeps ending before the shell page has loaded doubles the spacing each
// time, up to a minute.
constexpr guint MAX_RECOVERY_SPACING_MS = 60000;
constexpr unsigned MAX_ENDS_IN_A_ROW = 5;
// A main-frame load whose server has not answered by then has failed: the engine itself waits
// for ever.
constexpr guint LOAD_ANSWER_TIMEOUT_S = 30;

// Runs in the page's own world: the public interface. Each document gets a channel of its own
// to our script in the agent's world (a MessageChannel whose far end is handed over once, at
// document start, with a message to this document's own origin). Calls and replies travel on
// that channel only: a reply reaches only the document that asked, never the next document of
// the window, and the channel's listener outlives document.open(), which erases the window's
// listeners. A reply arrives as the agent's JSON text and is parsed here, so its objects keep
// the key order the agent wrote.
constexpr const char* PAGE_SCRIPT = R"JS((() => {
  // document.open() keeps the window and runs this again: the document's channel still works.
  if (window.__CORVANE__) return;
  const parse = JSON.parse;
  const origin = String(window.location.origin);
  const channel = new MessageChannel();
  const port = channel.port1;
  let next = 1;
  const pending = new Map();
  port.onmessage = (event) => {
    const d = event.data;
    if (!d || typeof d.id !== "number" || !pending.has(d.id)) return;
    const p = pending.get(d.id);
    pending.delete(d.id);
    let value;
    try {
      value = parse(d.json);
    } catch (e) {
      p.reject("unreadable reply");
      return;
    }
    if (d.ok === true) p.resolve(value); else p.reject(value);
  };
  // An opaque origin has no name to post to: "/" names this document's own origin then.
  window.postMessage({ __corvane: "connect" }, origin === "null" ? "/" : origin, [channel.port2]);
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, { resolve, reject });
    try {
      port.postMessage({ id, cmd, args });
    } catch (e) {
      pending.delete(id);
      reject(String(e && e.message ? e.message : e));
    }
  });
  Object.defineProperty(window, "__CORVANE__", {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// Runs in our own world, top frame only: takes the channel that this very window's page script
// hands over at document start (the first one, from this window itself; a frame's is ignored),
// and forwards the calls that arrive on it to native code. Bytes travel base64-encoded, JSON
// arguments as text; replies go back on the channel as JSON text, and only while this script's
// own document is still the window's document: a reply whose document is gone is dropped (the
// command's effects stay). Each call carries the address of the document this script runs in,
// read once at its start: the page's world shares no objects with this one, so it cannot change
// what is sent, and a document that is being left still names itself.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  // document.open() keeps the window and runs this again, after it erased the window's
  // listeners: listen again while the channel has not arrived.
  if (window.__corvaneBridge) {
    window.__corvaneBridge();
    return;
  }
  // A capturing listener added before any of the page's own hears the handover first, so the
  // page cannot stop it on its way.
  let connected = false;
  const listen = () => {
    if (!connected) window.addEventListener("message", connect, true);
  };
  Object.defineProperty(window, "__corvaneBridge", { value: listen, writable: false, configurable: false });
  const handler = window.webkit.messageHandlers.corvane;
  const ownDocument = window.document;
  const documentUrl = String(window.location.href);
  const base64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const call = (port, d) => {
    if (!d || typeof d.id !== "number") return;
    const answer = (ok, json) => {
      if (window.document !== ownDocument) return;
      port.postMessage({ id: d.id, ok, json });
    };
    const fail = (e) => answer(false, JSON.stringify(String(e && e.message ? e.message : e)));
    let message;
    try {
      const cmd = String(d.cmd);
      const args = d.args === undefined ? {} : d.args;
      if (Object.prototype.toString.call(args) === "[object ArrayBuffer]") {
        message = { cmd, document: documentUrl, bytes: base64(new Uint8Array(args)) };
      } else if (ArrayBuffer.isView(args)) {
        message = { cmd, document: documentUrl,
                    bytes: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
      } else {
        const json = JSON.stringify(args);
        message = { cmd, document: documentUrl, json: json === undefined ? "null" : json };
      }
    } catch (e) {
      fail(e);
      return;
    }
    handler.postMessage(message).then(
      (r) => (r && typeof r.json === "string" ? answer(r.ok === true, r.json) : fail("no reply")),
      fail);
  };
  const connect = (event) => {
    if (event.source !== window) return;
    const d = event.data;
    if (!d || d.__corvane !== "connect" || !event.ports || event.ports.length !== 1) return;
    window.removeEventListener("message", connect, true);
    connected = true;
    const port = event.ports[0];
    port.onmessage = (e) => call(port, e.data);
  };
  listen();
})();)JS";

void write_line(const std::string& text) {
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The compiled-in context: configuration, the embedded page, icons and the origins
// that may call the commands.
struct Context {
  std::string product_name = "Corvane Desktop";
  std::string identifier = "com.corvane.desktop";
  std::string window_label = "main";
  std::string window_title = "Corvane Desktop";
  int window_width = MAIN_WINDOW_SIZE.width;
  int window_height = MAIN_WINDOW_SIZE.height;
  GBytes* page = nullptr;
  std::vector<guint8> window_icon_rgba;  // 32 x 32, RGBA, 8 bits per channel
  std::vector<std::string> allowed_origins;
};

GdkPixbuf* decode_png(const unsigned char* data, std::size_t size, std::string& error) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (loader && gdk_pixbuf_loader_write(loader, data, size, &err) && gdk_pixbuf_loader_close(loader, &err)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else if (loader) {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (!pixbuf) error = err ? err->message : "not a PNG image";
  if (err) g_error_free(err);
  if (loader) g_object_unref(loader);
  return pixbuf;
}

Context build_context_data() {
  Context ctx;
  ctx.page = g_bytes_new_static(assets::INDEX_HTML, assets::INDEX_HTML_SIZE);

  std::string error;
  GdkPixbuf* icon = decode_png(assets::WINDOW_ICON_PNG, assets::WINDOW_ICON_PNG_SIZE, error);
  if (!icon) throw std::runtime_error("window icon: " + error);
  bool fits = gdk_pixbuf_get_width(icon) == ICON_SIZE && gdk_pixbuf_get_height(icon) == ICON_SIZE &&
              gdk_pixbuf_get_has_alpha(icon) && gdk_pixbuf_get_n_channels(icon) == 4 &&
              gdk_pixbuf_get_bits_per_sample(icon) == 8;
  if (!fits) {
    g_object_unref(icon);
    throw std::runtime_error("window icon: not a 32 x 32 RGBA image");
  }
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  int stride = gdk_pixbuf_get_rowstride(icon);
  for (int y = 0; y < ICON_SIZE; ++y) {
    ctx.window_icon_rgba.insert(ctx.window_icon_rgba.end(), pixels + y * stride, pixels + y * stride + ICON_SIZE * 4);
  }
  g_object_unref(icon);

  ctx.allowed_origins = {std::string(OWN_ORIGIN),   std::string(DEV_SERVER_ORIGIN), CORVANE_ORIGIN_TEST,
                         CORVANE_ORIGIN_PRODUCTION, CORVANE_ORIGIN_REGION_1,        CORVANE_ORIGIN_REGION_2};
  return ctx;
}

class GtkApp;

// Runs fn on the main thread and gives its result; on the main thread it runs at once.
template <class R>
R on_main(std::thread::id main_thread, std::function<R()> fn) {
  if (std::this_thread::get_id() == main_thread) return fn();
  struct Job {
    std::function<R()> fn;
    std::promise<R> result;
  };
  auto* job = new Job{std::move(fn), {}};
  std::future<R> future = job->result.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        j->result.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  return future.get();
}

class MainWindow : public Window {
 public:
  MainWindow(std::thread::id main_thread, GtkWidget* window, WebKitWebView* view)
      : main_thread_(main_thread), window_(window), view_(view) {}

  bool show() override {
    return on_main<bool>(main_thread_, [this] {
      gtk_widget_show(window_);
      return true;
    });
  }
  bool hide() override {
    return on_main<bool>(main_thread_, [this] {
      gtk_widget_hide(window_);
      return true;
    });
  }
  bool unminimize() override {
    return on_main<bool>(main_thread_, [this] {
      // Only a minimized window is restored: deiconifying one that is not maps its X window a
      // second time behind GTK's back, which unbalances GDK's freeze of the window's updates.
      GdkWindow* gdk_window = gtk_widget_get_window(window_);
      if (gdk_window && (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) == 0) return true;
      gtk_window_deiconify(GTK_WINDOW(window_));
      return true;
    });
  }
  // Asks for the focus only: gtk_window_present would also restore a minimized window.
  bool set_focus() override {
    return on_main<bool>(main_thread_, [this] {
      GdkWindow* gdk_window = gtk_widget_get_window(window_);
      if (!gdk_window || !gtk_widget_get_visible(window_)) return false;
      guint32 time = gtk_get_current_event_time();
      // Without an event at hand, the last user time keeps focus-stealing prevention quiet.
      if (time == GDK_CURRENT_TIME && GDK_IS_X11_WINDOW(gdk_window)) {
        time = gdk_x11_display_get_user_time(gdk_window_get_display(gdk_window));
      }
      gdk_window_focus(gdk_window, time);
      return true;
    });
  }
  std::optional<Url> url() override {
    return on_main<std::optional<Url>>(main_thread_, [this]() -> std::optional<Url> {
      const char* uri = webkit_web_view_get_uri(view_);
      if (!uri) return std::nullopt;
      GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
      if (!parsed) return std::nullopt;
      Url out;
      out.path = g_uri_get_path(parsed);
      if (const char* query = g_uri_get_query(parsed)) out.query = query;
      g_uri_unref(parsed);
      return out;
    });
  }
  bool eval(const std::string& script) override {
    return on_main<bool>(main_thread_, [this, script] {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      return true;
    });
  }

  GtkWidget* widget() const { return window_; }

 private:
  std::thread::id main_thread_;
  GtkWidget* window_;
  WebKitWebView* view_;
};

// The reply handle of one page call. Finished once, on the main thread; a call dropped
// without a reply is rejected so the page's Promise always settles.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    if (reply_) post(Reply{false, "\"the command ended without a reply\""});
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void finish(Reply reply) {
    if (!reply_) return;
    post(std::move(reply));
  }

 private:
  struct Job {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    Reply value;
  };

  void post(Reply value) {
    auto* job = new Job{reply_, context_, std::move(value)};
    reply_ = nullptr;
    context_ = nullptr;
    // Always through the main loop: no JSC call is made on a worker thread.
    g_main_context_invoke(nullptr, &PendingReply::deliver, job);
  }

  // The reply crosses as {ok, json}: a value made from the JSON would lose the order of
  // object keys on its way to the web process, so the page script parses the text itself.
  static gboolean deliver(gpointer data) {
    auto* job = static_cast<Job*>(data);
    GBytes* bytes = g_bytes_new(job->value.json.data(), job->value.json.size());
    JSCValue* json = jsc_value_new_string_from_bytes(job->context, bytes);
    g_bytes_unref(bytes);
    JSCValue* ok = jsc_value_new_boolean(job->context, job->value.ok);
    JSCValue* value = jsc_value_new_object(job->context, nullptr, nullptr);
    jsc_value_object_set_property(value, "ok", ok);
    jsc_value_object_set_property(value, "json", json);
    webkit_script_message_reply_return_value(job->reply, value);
    g_object_unref(value);
    g_object_unref(ok);
    g_object_unref(json);
    webkit_script_message_reply_unref(job->reply);
    g_object_unref(job->context);
    delete job;
    return G_SOURCE_REMOVE;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkApp : public AppPlatform, public Shell {
 public:
  // ---- AppPlatform ----
  void build_context() override { context_ = build_context_data(); }

  std::optional<std::string> build(AppHooks hooks) override {
    hooks_ = std::move(hooks);
    main_thread_ = std::this_thread::get_id();
    g_set_prgname("corvane-desktop");
    // The tray icon has no title. The indicator stores an empty title as none and then
    // reports the application name in its place, so a named application would give the tray
    // that name as its title: the application name stays empty. The window carries the
    // product name as its title, and the program name identifies the application.
    g_set_application_name("");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      if (display && *display) return std::string("cannot open display ") + display;
      return std::string("cannot open display: DISPLAY is not set");
    }

    // The web engine keeps what pages store (local storage, IndexedDB, HSTS) in
    // $XDG_DATA_HOME/<program name> and its HTTP cache in $XDG_CACHE_HOME/<program name>; the
    // tray icon lives in $XDG_CACHE_HOME/<identifier>. Each is made the user's alone before any
    // web view exists, as the data folder is, in the place it always had, and only once no other
    // user can change the way to it.
    for (const std::filesystem::path& folder : private_folders()) {
      try {
        open_checked_private_folder(folder);
      } catch (const FatalError& e) {
        return std::string(e.what());
      }
    }

    web_context_ = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context_, SCHEME, &GtkApp::serve_page, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, SCHEME);

    content_ = webkit_user_content_manager_new();
    std::string signal = std::string("script-message-with-reply-received::") + HANDLER_NAME;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(&GtkApp::on_script_message), this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, HANDLER_NAME,
                                                                                 WORLD_NAME)) {
      return std::string("cannot register the command channel");
    }
    WebKitUserScript* page_script =
        webkit_user_script_new(PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    WebKitUserScript* bridge_script =
        webkit_user_script_new_for_world(BRIDGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD_NAME, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, page_script);
    webkit_user_content_manager_add_script(content_, bridge_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(bridge_script);

    runtime_ = std::make_unique<TaskRuntime>();
    g_unix_signal_add(SIGTERM, &GtkApp::on_signal, GINT_TO_POINTER(SIGTERM));
    g_unix_signal_add(SIGINT, &GtkApp::on_signal, GINT_TO_POINTER(SIGINT));
    return std::nullopt;
  }

  int run_loop() override {
    g_idle_add(&GtkApp::on_ready, this);
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_;
  }

  [[noreturn]] void exit_process(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    // The watcher and bridge threads are detached and still running: end without
    // running destructors under them.
    ::_exit(code);
  }

  // ---- Shell ----
  std::shared_ptr<Window> window(std::string_view label) override {
    if (label != context_.window_label) return nullptr;
    return main_window_;
  }
  StateRegistry& state() override { return registry_; }
  TaskRuntime& tasks() override { return *runtime_; }
  void run_on_main(std::function<void()> fn) override {
    auto* job = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
  void request_exit(int code) override {
    if (std::this_thread::get_id() != main_thread_) {
      run_on_main([this, code] { request_exit(code); });
      return;
    }
    exit_code_ = code;
    if (!loop_running_) exit_process(code);
    gtk_main_quit();
  }

  std::optional<std::string> build_tray(const TrayMenu& tray,
                                        std::function<void(const std::string& id)> on_event) override {
    tray_callback_ = std::move(on_event);
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.items) {
      GtkWidget* widget = item.is_check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                        : gtk_menu_item_new_with_label(item.text.c_str());
      if (!widget) return "cannot make the menu item " + item.id;
      if (item.is_check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      g_object_set_data_full(G_OBJECT(widget), "corvane-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&GtkApp::on_menu_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);

    std::string error;
    GdkPixbuf* image = decode_png(assets::TRAY_ICON_PNG, assets::TRAY_ICON_PNG_SIZE, error);
    if (!image) {
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return "tray image: " + error;
    }
    // The indicator takes its image from a file.
    gchar* dir = g_build_filename(g_get_user_cache_dir(), context_.identifier.c_str(), nullptr);
    gchar* path = g_build_filename(dir, "tray-icon.png", nullptr);
    std::optional<std::string> unsaved = save_tray_image(image, dir, path);
    g_object_unref(image);
    if (unsaved) {
      g_free(path);
      g_free(dir);
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return "tray image: " + *unsaved;
    }
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    AppIndicator* indicator =
        app_indicator_new(tray.id.c_str(), path, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator) {
      app_indicator_set_menu(indicator, GTK_MENU(menu));
      app_indicator_set_title(indicator, "");  // no title of its own (see build)
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_free(path);
    g_free(dir);
    if (!indicator) return std::string("cannot make the tray icon");
    indicator_ = indicator;  // lives until the process ends
    return std::nullopt;
  }

 private:
  // The folders of the web engine and of the agent's own cache (see build).
  std::vector<std::filesystem::path> private_folders() const {
    const char* program = g_get_prgname();
    return {std::filesystem::path(g_get_user_data_dir()) / program,
            std::filesystem::path(g_get_user_cache_dir()) / program,
            std::filesystem::path(g_get_user_cache_dir()) / context_.identifier};
  }

  // Writes the image as PNG to path in the agent's cache folder dir: through a descriptor
  // opened in the checked folder without following a link, of a file of the user's own, 0600.
  // Gives the reason it could not.
  static std::optional<std::string> save_tray_image(GdkPixbuf* image, const char* dir, const char* path) {
    Fd folder;
    try {
      folder = open_checked_private_folder(dir);
      if (folder.get() < 0) return std::string(dir) + " is not a folder";
    } catch (const FatalError& e) {
      return std::string(e.what());
    }
    const std::string name = std::filesystem::path(path).filename().string();
    gchar* png = nullptr;
    gsize size = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(image, &png, &size, "png", &err, nullptr)) {
      std::string text = err ? err->message : "cannot be written";
      if (err) g_error_free(err);
      return text;
    }
    std::optional<std::string> failure;
    int fd = ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                      0600);
    struct stat st {};
    if (fd < 0) {
      failure = std::string(path) + (errno == ELOOP ? ": it is a symbolic link" : std::string(": ") + g_strerror(errno));
    } else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      failure = std::string(path) + ": not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      failure = std::string(path) + ": it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else {
      if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
      bool written = ::ftruncate(fd, 0) == 0;
      for (gsize done = 0; written && done < size;) {
        ssize_t n = ::write(fd, png + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) written = false; else done += static_cast<gsize>(n);
      }
      if (!written) failure = std::string(path) + ": " + g_strerror(errno);
    }
    if (fd >= 0) ::close(fd);
    g_free(png);
    return failure;
  }

  static gboolean on_ready(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (auto error = self->create_main_window()) {
      write_line("Failed to setup app: " + *error);
      self->exit_process(CONTEXT_PANIC_EXIT_CODE);
    }
    if (self->hooks_.setup) {
      if (auto fatal = self->hooks_.setup(*self)) {
        write_line(*fatal);
        self->exit_process(CONTEXT_PANIC_EXIT_CODE);
      }
    }
    return G_SOURCE_REMOVE;
  }

  std::optional<std::string> create_main_window() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) return std::string("cannot create window ") + context_.window_label;
    gtk_window_set_title(GTK_WINDOW(window), context_.window_title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), context_.window_width, context_.window_height);
    GBytes* pixels = g_bytes_new(context_.window_icon_rgba.data(), context_.window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, ICON_SIZE, ICON_SIZE,
                                                ICON_SIZE * 4);
    g_bytes_unref(pixels);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkApp::on_delete), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkApp::on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&GtkApp::on_load_failed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::on_web_process_terminated), this);
    main_window_ = std::make_shared<MainWindow>(main_thread_, window, view_);
    webkit_web_view_load_uri(view_, START_URL);
    gtk_widget_show_all(window);
    return std::nullopt;
  }

  static void serve_page(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path == "/" || path == "/index.html") {
      GInputStream* stream = g_memory_input_stream_new_from_bytes(self->context_.page);
      WebKitURISchemeResponse* response =
          webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(self->context_.page)));
      webkit_uri_scheme_response_set_content_type(response, "text/html");
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    Responder responder([pending](Reply r) { pending->finish(std::move(r)); });

    CommandCall call;
    call.responder = std::move(responder);
    gchar* text = jsc_value_to_json(message, 0);
    nlohmann::json envelope = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!envelope.is_object() || !envelope.contains("cmd") || !envelope["cmd"].is_string()) {
      call.responder.reject("malformed command call");
      return TRUE;
    }
    call.name = envelope["cmd"].get<std::string>();
    if (auto it = envelope.find("bytes"); it != envelope.end() && it->is_string()) {
      gsize size = 0;
      guchar* bytes = g_base64_decode(it->get_ref<const std::string&>().c_str(), &size);
      call.args = Bytes(bytes, bytes + size);
      g_free(bytes);
    } else if (auto json = envelope.find("json"); json != envelope.end() && json->is_string()) {
      nlohmann::json args = nlohmann::json::parse(json->get_ref<const std::string&>(), nullptr, false);
      if (args.is_discarded()) {
        call.responder.reject("malformed command arguments");
        return TRUE;
      }
      call.args = std::move(args);
    } else {
      call.args = nlohmann::json::object();
    }

    // The sending document names itself; the view's committed page is checked beside it. The
    // view's current address is not used: during a load it already names the page being
    // loaded (a redirect's target too) while the old document still runs.
    std::string document;
    if (auto it = envelope.find("document"); it != envelope.end() && it->is_string()) document = it->get<std::string>();
    deliver_command(std::move(call), *self, document, self->committed_uri_, self->context_.allowed_origins,
                    self->hooks_.command);
    return TRUE;
  }

  // The address of the page the view shows is known for sure once its load commits.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        ++self->loads_started_;
        self->load_failed_ = false;
        self->stop_answer_timer();
        // Where the load goes is judged when its time is up (see on_no_answer).
        self->answer_timer_ = g_timeout_add_seconds(LOAD_ANSWER_TIMEOUT_S, &GtkApp::on_no_answer, self);
        break;
      case WEBKIT_LOAD_COMMITTED: {
        self->stop_answer_timer();
        const char* uri = webkit_web_view_get_uri(view);
        self->committed_uri_ = uri ? uri : "";
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        self->stop_answer_timer();
        if (!self->load_failed_ && self->shell_page_pending_) {
          self->shell_page_pending_ = false;
          self->ends_in_a_row_ = 0;
        }
        break;
      default:
        break;
    }
  }

  // ---- The window never stays on a dead page ----
  //
  // A main-frame load that fails (refused, unreachable, name not found, TLS failure, no answer)
  // would leave the engine's error text in the window, a document of no origin in which nothing
  // can navigate, under the address that failed. A web process that ends leaves its last picture
  // and no document at all. Either way the window goes back to the shell page, which finds the
  // web application and opens it once it answers, as at start. A TLS failure stays a failure: no
  // certificate is ever let through. The shell page's own failure is left to the engine, as
  // before, so a recovery cannot loop.

  static bool is_superseded(const GError* error) {
    // A newer load took over, or a policy decision stopped this one: the window keeps its page.
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
           g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || error->domain == WEBKIT_POLICY_ERROR ||
           g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error,
                                 gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->load_failed_ = true;
    if (!error || is_superseded(error)) return FALSE;
    if (failing_uri && std::string_view(failing_uri) == START_URL) return FALSE;
    self->schedule_recovery(false);
    return TRUE;  // no error text: the shell page takes its place
  }

  void stop_answer_timer() {
    if (answer_timer_ != 0) g_source_remove(answer_timer_);
    answer_timer_ = 0;
  }

  // The load is stopped, which the engine reports as cancelled, so the recovery is asked here.
  // Where the load goes is its main resource's address (a redirect's target too): the view's
  // own address still names the page that started a navigation until the answer comes. The
  // shell page comes from memory and is never given up.
  static gboolean on_no_answer(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->answer_timer_ = 0;
    WebKitWebResource* resource = webkit_web_view_get_main_resource(self->view_);
    const char* uri = resource ? webkit_web_resource_get_uri(resource) : webkit_web_view_get_uri(self->view_);
    if (uri && std::string_view(uri) == START_URL) return G_SOURCE_REMOVE;
    webkit_web_view_stop_loading(self->view_);
    self->schedule_recovery(false);
    return G_SOURCE_REMOVE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // Every end is answered, or the window would stay without a web process. One that comes
    // before the last recovery's shell page has loaded waits longer each time it happens again.
    if (self->shell_page_pending_ && self->ends_in_a_row_ < MAX_ENDS_IN_A_ROW) ++self->ends_in_a_row_;
    self->schedule_recovery(true);
  }

  guint recovery_spacing_ms() const {
    return std::min(RECOVERY_SPACING_MS << ends_in_a_row_, MAX_RECOVERY_SPACING_MS);
  }

  // Loads the shell page from the main loop, once the failed load has finished, and no sooner
  // than the spacing after the last recovery. After a failed load, a load that started
  // meanwhile (a navigation of the page that stayed) has the window instead.
  void schedule_recovery(bool process_ended) {
    if (process_ended) recovery_after_process_end_ = true;
    if (recovery_source_ != 0) return;
    recovery_loads_seen_ = loads_started_;
    const gint64 since = (g_get_monotonic_time() - last_recovery_us_) / 1000;
    const guint spacing = recovery_spacing_ms();
    const guint wait = last_recovery_us_ != 0 && since < spacing ? spacing - static_cast<guint>(since) : 0;
    recovery_source_ = g_timeout_add(wait, &GtkApp::recover, this);
  }

  static gboolean recover(gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    self->recovery_source_ = 0;
    bool process_ended = std::exchange(self->recovery_after_process_end_, false);
    if (!process_ended && self->loads_started_ != self->recovery_loads_seen_) return G_SOURCE_REMOVE;
    self->last_recovery_us_ = g_get_monotonic_time();
    self->shell_page_pending_ = true;
    webkit_web_view_load_uri(self->view_, START_URL);
    return G_SOURCE_REMOVE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    bool prevented = false;
    WindowEvent event{WindowEvent::Kind::close_requested, [&prevented] { prevented = true; }};
    if (self->hooks_.window_event && self->main_window_) self->hooks_.window_event(*self->main_window_, event);
    return prevented ? TRUE : FALSE;
  }

  static void on_menu_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
    if (id && self->tray_callback_) self->tray_callback_(id);
  }

  static gboolean on_signal(gpointer data) {
    int signo = GPOINTER_TO_INT(data);
    GtkApp& self = static_cast<GtkApp&>(gtk_app());
    if (self.hooks_.before_exit) self.hooks_.before_exit(self);
    std::fflush(stdout);
    std::fflush(stderr);
    // End the way the signal would have ended the process.
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    return G_SOURCE_REMOVE;
  }

  Context context_;
  AppHooks hooks_;
  std::thread::id main_thread_;
  StateRegistry registry_;
  std::unique_ptr<TaskRuntime> runtime_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string committed_uri_;  // the view's address at its last load commit
  unsigned loads_started_ = 0;    // main-frame loads the view has started
  bool load_failed_ = false;      // the view's latest load failed
  // A recovery loaded the shell page, which has not finished loading yet.
  bool shell_page_pending_ = false;
  // Ends of the web process in a row that came while a recovery's shell page was loading.
  unsigned ends_in_a_row_ = 0;
  guint recovery_source_ = 0;     // the recovery waiting to run, or 0
  unsigned recovery_loads_seen_ = 0;
  bool recovery_after_process_end_ = false;
  gint64 last_recovery_us_ = 0;   // monotonic time of the last recovery, or 0
  guint answer_timer_ = 0;        // the time limit of the load waiting for its answer, or 0
  std::shared_ptr<MainWindow> main_window_;
  std::function<void(const std::string&)> tray_callback_;
  AppIndicator* indicator_ = nullptr;
  bool loop_running_ = false;
  int exit_code_ = 0;
};

}  // namespace

AppPlatform& gtk_app() {
  static GtkApp* app = new GtkApp();  // never destroyed: the process ends with _exit
  return *app;
}

}  // namespace corvane::platform
