/*
 * Hosts the dashboard page in a WebKit view inside one GTK window, adds a tray indicator, and lets
 * other threads drive both through a shell object. run() builds the state and the window, then
 * enters the GTK loop, whose first idle callback, setup, adds the tray, starts the two background
 * tasks and shows the window. A page command arrives in on_script_message, goes through the port
 * table's dispatcher and comes back as a script run in the page. Widget state sits in g_ui and
 * belongs to the user-interface thread, so the shell's methods reach it through on_main, which
 * waits, or post_main, which does not.
 */
#include "gtk/gtk_app.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "dashboard/dashboard_assets.hpp"
#include "desktop_log.hpp"
#include "desktop_startup.hpp"
#include "webview_bridge.hpp"
#include "ports.hpp"
#include "shutdown_signal.hpp"
#include "supervisor.hpp"
#include "tray.hpp"

// Handed to posix_spawnp so that the opened browser inherits this process's environment, display
// variables included.
extern char** environ;

namespace qvz::gtk_app {
namespace {

namespace dlog = desktop_log;
namespace bridge = webview_bridge;
constexpr std::string_view M = dlog::kMain;

// Read and written on the user-interface thread only. The window and view pointers are null before
// build_window and again after the window is destroyed; the indicator stays null when no tray
// could be made.
struct Ui {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    AppIndicator* indicator = nullptr;
    std::string tooltip;
    int exit_code = 0;
};
Ui g_ui;

// Ownership of the default context marks the thread: gtk_main holds it for as long as the loop
// runs, so the test is meaningful only from then on.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `f` on the user-interface thread and waits for its result.
template <class F>
auto on_main(F f) -> decltype(f()) {
    // Called from the loop's own thread, waiting would deadlock, because the job could run only
    // after this function returned. The call is therefore made directly.
    if (on_main_thread()) return f();
    using R = decltype(f());
    struct Job {
        F f;
        std::promise<R> done;
    };
    // The job lives on the heap and is freed by the callback. The future keeps the shared result
    // alive, so get() still works if the job is deleted before the waiting thread wakes.
    auto* job = new Job{std::move(f), {}};
    auto fut = job->done.get_future();
    // When no thread owns the context, g_main_context_invoke runs the callback on the calling
    // thread instead. The background threads are started from setup, inside the running loop, so
    // their jobs do go to the loop's thread.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<Job*>(p);
            if constexpr (std::is_void_v<R>) {
                j->f();
                j->done.set_value();
            } else {
                j->done.set_value(j->f());
            }
            delete j;
            return G_SOURCE_REMOVE;
        },
        job);
    // Blocks until the loop reaches the job, so a caller must not hold a lock that the
    // user-interface thread may be waiting for.
    return fut.get();
}

// Queues `f` for the user-interface thread without waiting.
void post_main(std::function<void()> f) {
    // The function is moved to the heap because the caller may have returned before it runs; the
    // callback deletes it. Called on the user-interface thread, the job runs at once, before
    // post_main returns.
    auto* job = new std::function<void()>(std::move(f));
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* j = static_cast<std::function<void()>*>(p);
            (*j)();
            delete j;
            return G_SOURCE_REMOVE;
        },
        job);
}

std::unexpected<std::string> no_window() { return std::unexpected(std::string("main window not found")); }

// Must run on the user-interface thread. Without a view the script is dropped silently, which is
// what happens to replies that arrive after the window is gone. No callback is passed, so script
// errors are not reported back.
void run_script(const std::string& script) {
    if (!g_ui.view) return;
    webkit_web_view_evaluate_javascript(g_ui.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

class GtkShell final : public shell::Shell {
public:
    std::expected<void, std::string> emit(std::string_view event, const json::Value& payload) override {
        // The script text is built on the calling thread, so the payload need not outlive this
        // call. Success means the event was queued, not that the page received it.
        std::string script = bridge::emit_script(event, payload);
        post_main([script] { run_script(script); });
        return {};
    }
    void set_tray_tooltip(const std::string& text) override {
        post_main([text] {
            // The text is stored even without an indicator. Indicators have no tooltip of their
            // own, so the title carries it.
            g_ui.tooltip = text;
            if (g_ui.indicator) app_indicator_set_title(g_ui.indicator, text.c_str());
        });
    }
    bool has_main_window() override {
        return on_main([] { return g_ui.window != nullptr; });
    }
    std::expected<bool, std::string> window_is_visible() override {
        return on_main([]() -> std::expected<bool, std::string> {
            if (!g_ui.window) return no_window();
            return static_cast<bool>(gtk_widget_get_visible(g_ui.window));
        });
    }
    std::expected<void, std::string> window_show() override {
        return window_op([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    std::expected<void, std::string> window_hide() override {
        return window_op([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    }
    std::expected<void, std::string> window_focus() override {
        return window_op([](GtkWindow* w) { gtk_window_present(w); });
    }
    std::expected<void, std::string> window_eval(const std::string& script) override {
        // Success means the window existed and the script was handed to WebKit; its result or
        // exception is not returned.
        return window_op([script](GtkWindow*) { run_script(script); });
    }
    std::expected<void, std::string> window_set_size(int width, int height) override {
        return window_op([=](GtkWindow* w) {
            // The sizes come in device pixels while GTK counts in logical ones. At scale 2 a
            // request for 1280 by 800 becomes a resize to 640 by 400; the division rounds down.
            const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
            gtk_window_resize(w, width / scale, height / scale);
        });
    }
    std::expected<void, std::string> window_set_resizable(bool resizable) override {
        return window_op([=](GtkWindow* w) { gtk_window_set_resizable(w, resizable); });
    }
    std::expected<void, std::string> window_set_title(const std::string& title) override {
        return window_op([title](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
    }
    std::optional<std::string> pick_folder() override {
        // The platform's own folder dialog (a portal one where the desktop
        // offers it), with its defaults: no title, no start folder, no owner.
        return on_main([]() -> std::optional<std::string> {
            GtkFileChooserNative* dlg = gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                                    nullptr, nullptr);
            std::optional<std::string> out;
            // Runs a nested main loop until the dialog closes, so jobs queued by other threads are
            // still served, while the thread that asked stays blocked. Cancelling leaves the
            // result empty.
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
                if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
                    // The name is copied into a string before g_free releases GTK's buffer.
                    out = text::to_utf8_lossy(f);
                    g_free(f);
                }
            }
            // A native dialog is not a widget owned by the toolkit, so the reference from its
            // creation has to be dropped here.
            g_object_unref(dlg);
            return out;
        });
    }
    void request_exit(int code) override {
        // The code is set before the loop is told to quit, since run() reads it as soon as
        // gtk_main returns.
        post_main([code] {
            g_ui.exit_code = code;
            gtk_main_quit();
        });
    }

private:
    // Shared path of the window setters: checks on the user-interface thread that the window still
    // exists, then applies the operation in the same job, so the window cannot vanish between the
    // two.
    template <class F>
    std::expected<void, std::string> window_op(F f) {
        // Capturing by reference is sound because on_main does not return before the job has
        // finished.
        return on_main([&]() -> std::expected<void, std::string> {
            if (!g_ui.window) return no_window();
            f(GTK_WINDOW(g_ui.window));
            return {};
        });
    }
};

// These globals are used by callbacks and detached threads until the process exits. g_app is set
// in run() before the loop starts, so callbacks may dereference it without a check.
GtkShell g_shell;
std::unique_ptr<app_store::AppStore> g_store;
app_store::App* g_app = nullptr;
shutdown_signal::Signal g_signal;

// ---------------------------------------------------------------- scheme

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view u(uri ? uri : "");
    const std::string origin = bridge::page_origin();
    std::string path;
    if (u.starts_with(origin)) path = std::string(u.substr(origin.size()));
    // Query and fragment play no part in the lookup: "/index.html?v=2" becomes "/index.html".
    if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
    std::string owned;
    std::string_view bytes, type;
    // The slash matters: a longer host or port that merely begins with the origin's text passes
    // the first prefix test but is refused here.
    if (!u.starts_with(origin + "/")) {
        // Another host of the scheme: nothing is served there.
    } else if (path == "/" || path == "/index.html") {
        // The page is generated per request and kept in a local string, unlike the other assets,
        // whose bytes are only referenced.
        owned = dashboard_assets::page_html(bridge::kPagePort);
        bytes = owned;
        type = "text/html; charset=utf-8";
    } else if (const auto* a = dashboard_assets::find(path)) {
        bytes = a->bytes;
        type = a->content_type;
    }
    if (type.empty()) {
        GError* err = g_error_new(g_quark_from_static_string("qvz-scheme"), 404, "not found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // WebKit reads the stream after this function has returned, so the generated page must be
    // copied. Other assets are passed without a copy, which requires their bytes to stay valid for
    // the life of the process.
    GBytes* data = owned.empty() ? g_bytes_new_static(bytes.data(), bytes.size()) : g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    // The header set replaces the response's headers, Content-Type among
    // them: without it a style sheet or script fails the nosniff check.
    const std::string ct(type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", ct.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", bridge::content_security_policy().c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    // The plain type is wanted here without parameters: "text/html; charset=utf-8" gives
    // "text/html". A type with no semicolon is kept whole.
    const std::string mime(type.substr(0, type.find(';')));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The response, the stream and WebKit hold their own references by now; these calls drop only
    // the local ones.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(data);
}

// ---------------------------------------------------------------- page

void open_externally(const std::string& url) {
    // The address is passed as one argument with no shell between, so characters such as & or ; in
    // it are not interpreted. The strings must outlive the spawn call, because argv points into
    // them.
    std::vector<std::string> args{"xdg-open", url};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    pid_t pid;
    // A detached thread waits for the child so that it does not stay behind as a zombie and the
    // window does not freeze meanwhile.
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) == 0)
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves ordinary navigations and responses to WebKit's default handling; TRUE below
    // tells it that the decision has been made here.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (uri && bridge::opens_externally(uri)) open_externally(uri);
    // No second window in any case.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) desktop_startup::page_load_hook("Started", uri ? uri : "");
    if (event == WEBKIT_LOAD_FINISHED) desktop_startup::page_load_hook("Finished", uri ? uri : "");
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    // Commands are answered only for the app's own page.
    const char* uri = g_ui.view ? webkit_web_view_get_uri(g_ui.view) : nullptr;
    if (!uri || !bridge::is_own_page(uri)) {
        dlog::warn(dlog::kCommands, fmt::format("拒绝来自非本应用页面的命令: {}", uri ? uri : ""));
        return;
    }
    // The returned string belongs to the caller, hence the g_free once it has been parsed. A
    // message that does not parse is dropped without a reply, as there is no id to answer to.
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    auto msg = bridge::parse_message(text ? text : "");
    g_free(text);
    if (!msg) return;
    const uint64_t id = msg->id;
    // Holds only the id, so it can outlive the message, and it may be called on any thread because
    // the script goes through post_main.
    desktop_ports::Reply reply = [id](std::expected<json::Value, std::string> r) {
        std::string script = r ? bridge::reply_script(id, true, *r) : bridge::reply_script(id, false, r.error());
        post_main([script] { run_script(script); });
    };
    // Runs on the user-interface thread, so a handler that waits here freezes the window. The
    // arguments are passed from a local message; a handler that answers later needs its own copy.
    desktop_ports::ports().dispatch(*g_app, msg->cmd, msg->args, std::move(reply));
}

WebKitWebView* build_view() {
    WebKitWebContext* ctx = webkit_web_context_new();
    // The scheme has to be registered on the context before the view loads its first address, or
    // that load would find no handler.
    webkit_web_context_register_uri_scheme(ctx, std::string(bridge::kScheme).c_str(), serve_asset, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(bridge::kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(bridge::kScheme).c_str());

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string pattern = bridge::page_origin() + "/*";
    // A null-terminated list of address patterns that limits both scripts to the app's own pages.
    const char* allow[] = {pattern.c_str(), nullptr};
    const std::string script = bridge::bridge_script();
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    const std::string world(bridge::kRelayWorld);
    const std::string relay = bridge::relay_script();
    // The relay runs in a separate script world, and the message handler is registered only in
    // that world, so page scripts do not see the handler object directly.
    WebKitUserScript* rs = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(),
                                                            allow, nullptr);
    webkit_user_content_manager_add_script(ucm, rs);
    webkit_user_script_unref(rs);
    const std::string handler(bridge::kHandler);
    // Connected before the handler is registered, so that no message can arrive without a
    // listener. The signal's detail must be the same handler name.
    g_signal_connect(ucm, ("script-message-received::" + handler).c_str(), G_CALLBACK(on_script_message), nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, handler.c_str(), world.c_str());

    // Context and content manager can be set only while the view is being constructed. The view
    // then holds its own references, and the local ones are dropped.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ctx);
    g_object_unref(ucm);
    WebKitSettings* s = webkit_web_view_get_settings(view);
    // No inspector and no remote debugging of the page.
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_enable_javascript(s, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(s, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(s, FALSE);
    // The page's console lines (its warnings, failed requests, what it has
    // shown) go to our standard output, where whoever runs the desktop, and
    // its window tests, can read them; the page writes no credential to its
    // console.
    webkit_settings_set_enable_write_console_messages_to_stdout(s, TRUE);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    return view;
}

// ---------------------------------------------------------------- window and tray

std::string icon_dir() { return (desktop_startup::exe_dir() / "icons").string(); }

// Clears the pointers first, so that window operations still queued report a missing window
// instead of touching a destroyed one.
void on_window_destroy(GtkWidget*, gpointer) {
    g_ui.window = nullptr;
    g_ui.view = nullptr;
    if (g_signal.has_receiver()) g_signal.send(true);
    dlog::info(M, "主窗口已关闭，sidecar 服务将继续在后台运行");
    // Its only window gone, the program ends; the servers keep running.
    g_ui.exit_code = 0;
    gtk_main_quit();
}

// Needs an initialised GTK. The window stays hidden until setup shows it, though the page starts
// loading here.
void build_window() {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), std::string(tray::kWindowTitle).c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
    GdkGeometry hints{};
    hints.min_width = 1024;
    hints.min_height = 700;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_role(GTK_WINDOW(win), "main");
    // Stored before the load begins, because the message handler takes the page's address from
    // this pointer.
    g_ui.view = build_view();
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_ui.view));
    g_ui.window = win;
    const std::string start = bridge::page_origin() + "/index.html";
    webkit_web_view_load_uri(g_ui.view, start.c_str());
}

void on_menu_item(GtkMenuItem*, gpointer id) { tray::menu_event_handler(g_shell, static_cast<const char*>(id)); }

// A failure here is not fatal: the indicator pointer stays null, and tooltip changes are then only
// remembered.
void build_tray() {
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* toggle = nullptr;
    for (const auto& item : tray::kMenu) {
        GtkWidget* w;
        // An empty id in the menu table stands for a separator.
        if (item.id.empty()) {
            w = gtk_separator_menu_item_new();
        } else {
            w = gtk_menu_item_new_with_label(std::string(item.label).c_str());
            // The raw pointer is later read as a C string, so ids in the table must be
            // null-terminated and outlive the menu.
            g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), const_cast<char*>(item.id.data()));
            if (item.id == "toggle_window") toggle = w;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);

    // The file sits in an icon theme layout: the indicator gets the bare name "qvz-desktop" plus
    // the folder above hicolor, and finds the image by lookup.
    const bool has_icon = g_file_test((icon_dir() + "/hicolor/128x128/apps/qvz-desktop.png").c_str(), G_FILE_TEST_EXISTS);
    AppIndicator* ind = app_indicator_new(std::string(tray::kTrayId).c_str(), has_icon ? "qvz-desktop" : "",
                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ind) {
        dlog::warn(M, "系统托盘构建失败（降级为无托盘模式，不阻断启动）: 无法创建托盘指示器");
        return;
    }
    if (has_icon) {
        app_indicator_set_icon_theme_path(ind, icon_dir().c_str());
        dlog::info(dlog::kTray, "托盘图标已显式设置");
    } else {
        dlog::warn(dlog::kTray, "无法获取默认窗口图标，托盘图标可能不可见");
    }
    app_indicator_set_menu(ind, GTK_MENU(menu));
    // Indicators deliver no left click; the middle-click (secondary)
    // activation stands in for it and toggles the window.
    app_indicator_set_secondary_activate_target(ind, toggle);
    g_ui.tooltip = std::string(tray::kInitialTooltip);
    app_indicator_set_title(ind, g_ui.tooltip.c_str());
    // A new indicator starts passive and is not shown until its status changes.
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
    g_ui.indicator = ind;
    dlog::info(dlog::kTray, fmt::format("系统托盘已创建 (id={})", tray::kTrayId));
}

// Runs once, as returning G_SOURCE_REMOVE takes it off the loop.
gboolean setup(gpointer) {
    build_tray();
    // Both tasks use globals and are never joined; they end with the process at _exit.
    std::thread([] { supervisor::startup_rules_write_task(*g_app); }).detach();
    std::thread([] { supervisor::sidecar_supervisor_task(*g_app, g_signal); }).detach();
    // Connected before the window is shown, so a close by the user always reaches the handler.
    g_signal_connect(g_ui.window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    gtk_widget_show_all(g_ui.window);
    gtk_window_present(GTK_WINDOW(g_ui.window));
    dlog::info(M, "QVZ Desktop 启动完成");
    return G_SOURCE_REMOVE;
}

}  // namespace

int run() {
    g_store = desktop_startup::build_app_store(dlog::Fallback::Stdout);
    // Static, because detached threads and callbacks keep using it by pointer. It refers to the
    // store and the shell, so the store has to be built first.
    static app_store::App app{*g_store, g_shell};
    g_app = &app;
    // No command-line arguments reach GTK: the program reads none.
    if (!gtk_init_check(nullptr, nullptr)) {
        dlog::error(M, "启动 QVZ Desktop 失败: 无法连接图形显示（DISPLAY 未设置或不可用）");
        dlog::flush();
        return 1;
    }
    const std::string icon = icon_dir() + "/hicolor/128x128/apps/qvz-desktop.png";
    if (g_file_test(icon.c_str(), G_FILE_TEST_EXISTS)) gtk_window_set_default_icon_from_file(icon.c_str(), nullptr);
    build_window();
    g_idle_add(setup, nullptr);
    gtk_main();
    // _exit skips destructors and the flushing of standard streams, so the log and standard output
    // must be written out before it.
    dlog::flush();
    std::fflush(stdout);
    // AppStore is not released: the servers outlive the program.
    ::_exit(g_ui.exit_code);
}

}  // namespace qvz::gtk_app
