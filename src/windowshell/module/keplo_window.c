/* keplo-window.so: the window of the keplo window application. One GtkWindow
 * holding one WebKitWebView that shows the page from the app's own scheme
 * "kp-app:", lets the page call the executable's objects through a script
 * message handler with replies, and runs the executable's event scripts in
 * the page. The executable reaches it through the plain C table of abi.h.
 *
 * Threads: every GTK and WebKit call happens on the main thread (the thread
 * that called create and runs run). Functions the executable may call from
 * any thread copy their arguments and queue the work with
 * g_main_context_invoke; the ones that need an answer run inline on the main
 * thread and otherwise wait for it, and stop waiting once the loop ended.
 * The tables of pending page calls and scheme requests are touched on the
 * main thread only. */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "windowshell/abi.h"

#define KPW_EXPORT __attribute__((visibility("default")))
#define KPW_SCHEME "kp-app"

struct kpw_window {
  kpw_host host;
  GThread* main_thread;
  GMainLoop* loop;
  GtkWidget* window;
  WebKitWebView* view;
  WebKitUserContentManager* ucm;
  GHashTable* calls;     /* token -> PendingCall*; main thread */
  GHashTable* requests;  /* token -> WebKitURISchemeRequest*; main thread */
  guint64 next_token;    /* main thread */
  gboolean hide_on_close;
  gboolean started;    /* startup callback ran */
  gboolean quitting;   /* a quit was asked for: closing ends the application */
  GdkWindowState wstate;  /* last window-state-event flags; main thread */
  GMutex mu;           /* guards ended */
  GCond cond;
  gboolean ended;      /* the main loop ended: nothing queued runs any more */
  GDBusConnection* system_bus;
  GDBusConnection* session_bus;
  gboolean drop_pending; /* a file drop waits for its URI list; main thread */
  gint drop_x, drop_y;   /* its point in the view */
};

typedef struct {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
} PendingCall;

static void pending_call_free(gpointer p) {
  PendingCall* c = p;
  if (c->reply) {
    /* A call never answered (the window goes): reject so the page's promise settles. */
    webkit_script_message_reply_return_error_message(c->reply, "internal: the window is closing");
    webkit_script_message_reply_unref(c->reply);
  }
  if (c->ctx) g_object_unref(c->ctx);
  g_free(c);
}

static void request_free(gpointer p) {
  WebKitURISchemeRequest* r = p;
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the window is closing");
  webkit_uri_scheme_request_finish_error(r, e);
  g_error_free(e);
  g_object_unref(r);
}

static void host_log(kpw_window* w, const char* fmt, ...) G_GNUC_PRINTF(2, 3);
static void host_log(kpw_window* w, const char* fmt, ...) {
  if (!w->host.log) return;
  va_list ap;
  va_start(ap, fmt);
  char* line = g_strdup_vprintf(fmt, ap);
  va_end(ap);
  w->host.log(w->host.user, line);
  g_free(line);
}

static gboolean on_main(kpw_window* w) { return g_thread_self() == w->main_thread; }

static gboolean is_ended(kpw_window* w) {
  g_mutex_lock(&w->mu);
  gboolean e = w->ended;
  g_mutex_unlock(&w->mu);
  return e;
}

/* ---- queued work: a function and its copied arguments, run on the main loop */

typedef struct {
  kpw_window* w;
  void (*fn)(kpw_window* w, gpointer arg);
  gpointer arg;
  GDestroyNotify free_arg;
  /* for waited work */
  gboolean waited;
  gboolean done;
} Job;

static gboolean run_job(gpointer p) {
  Job* j = p;
  j->fn(j->w, j->arg);
  if (j->waited) {
    g_mutex_lock(&j->w->mu);
    j->done = TRUE;
    g_cond_broadcast(&j->w->cond);
    g_mutex_unlock(&j->w->mu);
  }
  return G_SOURCE_REMOVE;
}

static void free_job(gpointer p) {
  Job* j = p;
  if (j->waited) return; /* owned by the waiter */
  if (j->free_arg) j->free_arg(j->arg);
  g_free(j);
}

/* Runs fn(arg) on the main thread later; the caller returns at once. */
static void post(kpw_window* w, void (*fn)(kpw_window*, gpointer), gpointer arg, GDestroyNotify free_arg) {
  if (is_ended(w)) {
    if (free_arg) free_arg(arg);
    return;
  }
  Job* j = g_new0(Job, 1);
  j->w = w;
  j->fn = fn;
  j->arg = arg;
  j->free_arg = free_arg;
  g_main_context_invoke_full(NULL, G_PRIORITY_DEFAULT, run_job, j, free_job);
}

/* Runs fn(arg) on the main thread and returns when it ran: inline on the main
 * thread, else waiting for it (FALSE when the loop ended first). */
static gboolean run_waited(kpw_window* w, void (*fn)(kpw_window*, gpointer), gpointer arg) {
  if (on_main(w)) {
    fn(w, arg);
    return TRUE;
  }
  Job* j = g_new0(Job, 1);
  j->w = w;
  j->fn = fn;
  j->arg = arg;
  j->waited = TRUE;
  g_mutex_lock(&w->mu);
  if (w->ended) {
    g_mutex_unlock(&w->mu);
    g_free(j);
    return FALSE;
  }
  g_mutex_unlock(&w->mu);
  g_main_context_invoke_full(NULL, G_PRIORITY_DEFAULT, run_job, j, free_job);
  g_mutex_lock(&w->mu);
  while (!j->done && !w->ended) g_cond_wait(&w->cond, &w->mu);
  gboolean done = j->done;
  g_mutex_unlock(&w->mu);
  /* When the loop ended first the job is leaked on purpose: its source may
   * still be referenced by the context. */
  if (done) g_free(j);
  return done;
}

/* ---- page calls */

static gboolean on_script_message(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  (void)m;
  kpw_window* w = data;
  const char* uri = webkit_web_view_get_uri(w->view);
  if (uri == NULL || !g_str_has_prefix(uri, KPW_SCHEME ":")) {
    webkit_script_message_reply_return_error_message(reply, "internal: calls are only taken from the app's own page");
    return TRUE;
  }
  if (!jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, "internal: malformed call");
    return TRUE;
  }
  JSCValue* o = jsc_value_object_get_property(value, "o");
  JSCValue* mth = jsc_value_object_get_property(value, "m");
  JSCValue* a = jsc_value_object_get_property(value, "a");
  if (!jsc_value_is_string(o) || !jsc_value_is_string(mth) || !jsc_value_is_array(a)) {
    webkit_script_message_reply_return_error_message(reply, "internal: malformed call");
  } else {
    char* object = jsc_value_to_string(o);
    char* method = jsc_value_to_string(mth);
    char* args = jsc_value_to_json(a, 0);
    PendingCall* c = g_new0(PendingCall, 1);
    c->reply = webkit_script_message_reply_ref(reply);
    c->ctx = g_object_ref(jsc_value_get_context(value));
    guint64 token = ++w->next_token;
    g_hash_table_insert(w->calls, g_memdup2(&token, sizeof token), c);
    w->host.call(w->host.user, token, object, method, args ? args : "[]");
    g_free(object);
    g_free(method);
    g_free(args);
  }
  g_object_unref(o);
  g_object_unref(mth);
  g_object_unref(a);
  return TRUE;
}

typedef struct {
  guint64 token;
  int ok;
  char* text;
} ReplyArg;

static void reply_arg_free(gpointer p) {
  ReplyArg* r = p;
  g_free(r->text);
  g_free(r);
}

static void do_reply(kpw_window* w, gpointer p) {
  ReplyArg* r = p;
  PendingCall* c = g_hash_table_lookup(w->calls, &r->token);
  if (c == NULL) return;
  if (r->ok) {
    JSCValue* v = jsc_value_new_from_json(c->ctx, r->text ? r->text : "null");
    if (v == NULL) {
      webkit_script_message_reply_return_error_message(c->reply, "internal: unreadable result");
    } else {
      webkit_script_message_reply_return_value(c->reply, v);
      g_object_unref(v);
    }
  } else {
    webkit_script_message_reply_return_error_message(c->reply, r->text ? r->text : "");
  }
  webkit_script_message_reply_unref(c->reply);
  c->reply = NULL;
  g_hash_table_remove(w->calls, &r->token);
}

static void api_reply(kpw_window* w, uint64_t token, int ok, const char* text) {
  ReplyArg* r = g_new0(ReplyArg, 1);
  r->token = token;
  r->ok = ok;
  r->text = g_strdup(text);
  if (on_main(w)) {
    do_reply(w, r);
    reply_arg_free(r);
    return;
  }
  post(w, do_reply, r, reply_arg_free);
}

/* ---- the app scheme */

static void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  kpw_window* w = data;
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  /* kp-app://keplo/path?query -> /path?query */
  const char* rest = uri + strlen(KPW_SCHEME ":");
  if (g_str_has_prefix(rest, "//")) {
    rest += 2;
    const char* slash = strchr(rest, '/');
    rest = slash ? slash : "/";
  }
  char* path = g_strdup(rest);
  char* hash = strchr(path, '#');
  if (hash) *hash = '\0';
  guint64 token = ++w->next_token;
  g_hash_table_insert(w->requests, g_memdup2(&token, sizeof token), g_object_ref(req));
  w->host.request(w->host.user, token, path);
  g_free(path);
}

typedef struct {
  guint64 token;
  int status;
  char* content_type;
  char* headers;
  GBytes* body;
} RespondArg;

static void respond_arg_free(gpointer p) {
  RespondArg* r = p;
  g_free(r->content_type);
  g_free(r->headers);
  g_bytes_unref(r->body);
  g_free(r);
}

static void do_respond(kpw_window* w, gpointer p) {
  RespondArg* r = p;
  WebKitURISchemeRequest* req = g_hash_table_lookup(w->requests, &r->token);
  if (req == NULL) return;
  g_object_ref(req);
  g_hash_table_steal(w->requests, &r->token);
  GInputStream* in = g_memory_input_stream_new_from_bytes(r->body);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, (gint64)g_bytes_get_size(r->body));
  webkit_uri_scheme_response_set_status(resp, (guint)r->status, NULL);
  if (r->content_type && *r->content_type) webkit_uri_scheme_response_set_content_type(resp, r->content_type);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (r->headers) {
    char** lines = g_strsplit(r->headers, "\n", -1);
    for (char** l = lines; *l; ++l) {
      char* colon = strchr(*l, ':');
      if (colon == NULL || colon == *l) continue;
      *colon = '\0';
      soup_message_headers_append(h, g_strstrip(*l), g_strstrip(colon + 1));
    }
    g_strfreev(lines);
  }
  webkit_uri_scheme_response_set_http_headers(resp, h); /* takes h */
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_object_unref(req);
}

static void api_respond(kpw_window* w, uint64_t token, int status, const char* content_type, const char* headers,
                        const void* body, size_t len) {
  RespondArg* r = g_new0(RespondArg, 1);
  r->token = token;
  r->status = status;
  r->content_type = g_strdup(content_type);
  r->headers = g_strdup(headers);
  r->body = g_bytes_new(body, len);
  if (on_main(w)) {
    do_respond(w, r);
    respond_arg_free(r);
    return;
  }
  post(w, do_respond, r, respond_arg_free);
}

/* ---- scripts, window commands */

static void do_eval(kpw_window* w, gpointer p) {
  webkit_web_view_evaluate_javascript(w->view, p, -1, NULL, NULL, NULL, NULL, NULL);
}
static void api_eval(kpw_window* w, const char* script) { post(w, do_eval, g_strdup(script), g_free); }

static void do_show(kpw_window* w, gpointer p) {
  (void)p;
  gtk_widget_show(w->window);
  gtk_window_deiconify(GTK_WINDOW(w->window));
  gtk_window_present(GTK_WINDOW(w->window));
}
static void api_show(kpw_window* w) { post(w, do_show, NULL, NULL); }

static void do_reload(kpw_window* w, gpointer p) {
  (void)p;
  webkit_web_view_reload(w->view);
}
static void api_reload(kpw_window* w) { post(w, do_reload, NULL, NULL); }

static void do_recomposite(kpw_window* w, gpointer p) {
  (void)p;
  gtk_widget_queue_resize(GTK_WIDGET(w->view));
  gtk_widget_queue_draw(GTK_WIDGET(w->view));
}
static void api_recomposite(kpw_window* w) { post(w, do_recomposite, NULL, NULL); }

static void end_loop(kpw_window* w) {
  if (g_main_loop_is_running(w->loop)) g_main_loop_quit(w->loop);
}

static void do_quit(kpw_window* w, gpointer p) {
  (void)p;
  if (w->host.before_close && w->host.before_close(w->host.user)) return;
  w->quitting = TRUE;
  end_loop(w);
}
static void api_quit(kpw_window* w) { post(w, do_quit, NULL, NULL); }

static void do_fullscreen(kpw_window* w, gpointer p) {
  if (GPOINTER_TO_INT(p))
    gtk_window_fullscreen(GTK_WINDOW(w->window));
  else
    gtk_window_unfullscreen(GTK_WINDOW(w->window));
}
static void api_set_fullscreen(kpw_window* w, int on) { post(w, do_fullscreen, GINT_TO_POINTER(on != 0), NULL); }

static void do_zoom(kpw_window* w, gpointer p) { webkit_web_view_set_zoom_level(w->view, *(double*)p); }
static void api_set_zoom(kpw_window* w, double factor) {
  double* f = g_new(double, 1);
  *f = factor;
  post(w, do_zoom, f, g_free);
}

typedef struct {
  int w, h, x, y;
} Geometry;
static void do_geometry(kpw_window* w, gpointer p) {
  Geometry* g = p;
  gtk_window_resize(GTK_WINDOW(w->window), g->w, g->h);
  gtk_window_move(GTK_WINDOW(w->window), g->x, g->y);
}
static void api_set_geometry(kpw_window* w, int width, int height, int x, int y) {
  Geometry* g = g_new(Geometry, 1);
  *g = (Geometry){width, height, x, y};
  post(w, do_geometry, g, g_free);
}

static void do_get_state(kpw_window* w, gpointer p) {
  kpw_window_state* s = p;
  s->maximised = (w->wstate & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  s->minimised = (w->wstate & GDK_WINDOW_STATE_ICONIFIED) != 0;
  s->fullscreen = (w->wstate & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  gtk_window_get_size(GTK_WINDOW(w->window), &s->width, &s->height);
  gtk_window_get_position(GTK_WINDOW(w->window), &s->x, &s->y);
  GdkDisplay* d = gtk_widget_get_display(w->window);
  s->position_known = !(d && g_type_name(G_TYPE_FROM_INSTANCE(d)) &&
                         strstr(g_type_name(G_TYPE_FROM_INSTANCE(d)), "Wayland") != NULL);
}
static void api_get_state(kpw_window* w, kpw_window_state* out) {
  memset(out, 0, sizeof *out);
  run_waited(w, do_get_state, out);
}

typedef struct {
  int kind;
  const char* title;
  const char* suggested;
  char* result;
} DialogArg;

static void do_dialog(kpw_window* w, gpointer p) {
  DialogArg* a = p;
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (a->kind == KPW_SAVE_JSON) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (a->kind == KPW_FOLDER) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* d = gtk_file_chooser_native_new(a->title, GTK_WINDOW(w->window), action, NULL, NULL);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  if (a->kind == KPW_OPEN_JSON || a->kind == KPW_SAVE_JSON) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, "Keplo templates (*.json)");
    gtk_file_filter_add_pattern(f, "*.json");
    gtk_file_chooser_add_filter(fc, f);
  }
  if (a->kind == KPW_SAVE_JSON) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    gtk_file_chooser_set_create_folders(fc, TRUE);
    if (a->suggested && *a->suggested) gtk_file_chooser_set_current_name(fc, a->suggested);
  }
  if (a->kind == KPW_FOLDER) gtk_file_chooser_set_create_folders(fc, TRUE);
  if (a->kind == KPW_OPEN_ANY) gtk_file_chooser_set_show_hidden(fc, TRUE);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    char* path = gtk_file_chooser_get_filename(fc);
    a->result = path; /* g_malloc'd */
  }
  g_object_unref(d);
}

static char* api_dialog(kpw_window* w, int kind, const char* title, const char* suggested) {
  DialogArg a = {kind, title ? title : "", suggested, NULL};
  if (!run_waited(w, do_dialog, &a)) return NULL;
  return a.result;
}

typedef struct {
  GString* out;
} ClipArg;

/* Appends the local path of a file URI, followed by a zero byte. */
static void clip_add_uri(ClipArg* a, const char* uri) {
  if (uri == NULL || *uri == '\0') return;
  char* path = g_filename_from_uri(uri, NULL, NULL);
  if (path == NULL) return;
  if (*path != '\0') g_string_append_len(a->out, path, (gssize)strlen(path) + 1);
  g_free(path);
}

static void do_clip_files(kpw_window* w, gpointer p) {
  (void)w;
  ClipArg* a = p;
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar** uris = gtk_clipboard_wait_for_uris(cb);
  if (uris != NULL) {
    for (gchar** u = uris; *u != NULL; ++u) clip_add_uri(a, *u);
    g_strfreev(uris);
    return;
  }
  /* File managers of GNOME put "copy" or "cut", then one URI per line. */
  GtkSelectionData* d = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("x-special/gnome-copied-files"));
  if (d == NULL) return;
  gint len = 0;
  const guchar* raw = gtk_selection_data_get_data_with_length(d, &len);
  if (raw != NULL && len > 0) {
    gchar* text = g_strndup((const gchar*)raw, (gsize)len);
    gchar** lines = g_strsplit(text, "\n", -1);
    for (gchar** l = lines; *l != NULL; ++l) {
      g_strchomp(*l);
      if (l == lines && (strcmp(*l, "copy") == 0 || strcmp(*l, "cut") == 0)) continue;
      clip_add_uri(a, *l);
    }
    g_strfreev(lines);
    g_free(text);
  }
  gtk_selection_data_free(d);
}

static char* api_clip_files(kpw_window* w, size_t* len) {
  ClipArg a = {.out = g_string_new(NULL)};
  *len = 0;
  if (!run_waited(w, do_clip_files, &a) || a.out->len == 0) {
    g_string_free(a.out, TRUE);
    return NULL;
  }
  *len = a.out->len;
  return g_string_free(a.out, FALSE);
}

static char* api_webkit_version(void) {
  return g_strdup_printf("%u.%u.%u", webkit_get_major_version(), webkit_get_minor_version(),
                         webkit_get_micro_version());
}

static void do_terminate(kpw_window* w, gpointer p) {
  (void)p;
  webkit_web_view_terminate_web_process(w->view);
}
static void api_terminate_web_process(kpw_window* w) { post(w, do_terminate, NULL, NULL); }

static void api_free_text(char* text) { g_free(text); }

/* ---- signals */

static gboolean on_delete(GtkWidget* win, GdkEvent* ev, gpointer data) {
  (void)win;
  (void)ev;
  kpw_window* w = data;
  if (w->hide_on_close && !w->quitting) {
    gtk_widget_hide(w->window);
    return TRUE;
  }
  if (w->host.before_close && w->host.before_close(w->host.user)) {
    w->quitting = FALSE;
    return TRUE;
  }
  w->quitting = TRUE;
  end_loop(w);
  return TRUE; /* the window is destroyed after the loop ends */
}

static gboolean on_window_state(GtkWidget* win, GdkEventWindowState* ev, gpointer data) {
  (void)win;
  kpw_window* w = data;
  w->wstate = ev->new_window_state;
  return FALSE;
}

static void on_map(GtkWidget* win, gpointer data) {
  (void)win;
  kpw_window* w = data;
  if (w->started) return;
  w->started = TRUE;
  if (w->host.startup) w->host.startup(w->host.user);
}

static void on_load_changed(WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
  (void)v;
  kpw_window* w = data;
  if (ev == WEBKIT_LOAD_FINISHED && w->host.page_ready) w->host.page_ready(w->host.user);
}

static void on_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer data) {
  (void)v;
  kpw_window* w = data;
  host_log(w, "window: web content process ended (%s)",
           reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                : "terminated");
  if (w->host.content_terminated) w->host.content_terminated(w->host.user);
}

/* ---- files dropped onto the window
 *
 * A drag that carries file URIs is taken from WebKit (which would hand the
 * page File objects without their paths): the window accepts it as a copy,
 * fetches the URI list at the drop and tells the page the drop point and the
 * local paths with the "kp:file-drop" event, which the bootstrap script
 * hands to the callback of window.runtime.OnFileDrop. Other drags (text,
 * links) go on to WebKit. */

static GdkAtom uri_list_atom(void) { return gdk_atom_intern_static_string("text/uri-list"); }

static gboolean has_uris(GdkDragContext* dc) {
  return g_list_find(gdk_drag_context_list_targets(dc), uri_list_atom()) != NULL;
}

static gboolean on_drag_motion(GtkWidget* wgt, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) {
  (void)x, (void)y, (void)data;
  if (!has_uris(dc)) return FALSE;
  gdk_drag_status(dc, GDK_ACTION_COPY, time);
  g_signal_stop_emission_by_name(wgt, "drag-motion");
  return TRUE;
}

static void on_drag_leave(GtkWidget* wgt, GdkDragContext* dc, guint time, gpointer data) {
  (void)time, (void)data;
  if (has_uris(dc)) g_signal_stop_emission_by_name(wgt, "drag-leave");
}

static gboolean on_drag_drop(GtkWidget* wgt, GdkDragContext* dc, gint x, gint y, guint time, gpointer data) {
  kpw_window* w = data;
  if (!has_uris(dc)) return FALSE;
  w->drop_x = x;
  w->drop_y = y;
  w->drop_pending = TRUE;
  gtk_drag_get_data(wgt, dc, uri_list_atom(), time);
  g_signal_stop_emission_by_name(wgt, "drag-drop");
  return TRUE;
}

/* Appends s as a JSON string that is also safe inside a script: quotes,
 * backslashes, control characters, <, >, & and the line separators
 * U+2028/U+2029 are escaped. */
static void append_json_string(GString* out, const char* s) {
  g_string_append_c(out, '"');
  for (const unsigned char* p = (const unsigned char*)s; *p; ++p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (char)c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      g_string_append_printf(out, "\\u%04x", c);
    } else if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      g_string_append_printf(out, "\\u%04x", p[2] == 0xA8 ? 0x2028 : 0x2029);
      p += 2;
    } else {
      g_string_append_c(out, (char)c);
    }
  }
  g_string_append_c(out, '"');
}

static void on_drag_data_received(GtkWidget* wgt, GdkDragContext* dc, gint x, gint y, GtkSelectionData* sd,
                                  guint info, guint time, gpointer data) {
  (void)x, (void)y, (void)info;
  kpw_window* w = data;
  if (!w->drop_pending) return; /* a drag WebKit asked for */
  w->drop_pending = FALSE;
  g_signal_stop_emission_by_name(wgt, "drag-data-received");
  gchar** uris = sd != NULL ? gtk_selection_data_get_uris(sd) : NULL;
  GString* js = g_string_new("window.__kpEmit(\"kp:file-drop\",{");
  /* The page's coordinates are CSS pixels: the view's pixels over its zoom. */
  double zoom = webkit_web_view_get_zoom_level(w->view);
  if (zoom <= 0) zoom = 1;
  g_string_append_printf(js, "\"x\":%d,\"y\":%d,\"paths\":[", (int)(w->drop_x / zoom), (int)(w->drop_y / zoom));
  int n = 0;
  for (gchar** u = uris; u != NULL && *u != NULL; ++u) {
    gchar* path = g_filename_from_uri(*u, NULL, NULL); /* local files only */
    if (path == NULL) continue;
    if (!g_utf8_validate(path, -1, NULL)) {
      g_free(path);
      continue;
    }
    if (n++ > 0) g_string_append_c(js, ',');
    append_json_string(js, path);
    g_free(path);
  }
  g_string_append(js, "]})");
  g_strfreev(uris);
  gtk_drag_finish(dc, n > 0, FALSE, time);
  if (n > 0) webkit_web_view_evaluate_javascript(w->view, js->str, -1, NULL, NULL, NULL, NULL, NULL);
  g_string_free(js, TRUE);
}

/* Navigation stays on the app scheme; web links open in the browser. */
static gboolean on_decide_policy(WebKitWebView* v, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                 gpointer data) {
  kpw_window* w = data;
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  if (uri == NULL) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (g_str_has_prefix(uri, KPW_SCHEME ":") || g_str_equal(uri, "about:blank"))) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  if (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://") || g_str_has_prefix(uri, "mailto:")) {
    GError* e = NULL;
    if (!gtk_show_uri_on_window(GTK_WINDOW(w->window), uri, GDK_CURRENT_TIME, &e)) {
      host_log(w, "window: open link: %s", e ? e->message : "failed");
      g_clear_error(&e);
    }
  }
  (void)v;
  return TRUE;
}

/* ---- power and screen events */

static void raise_event(kpw_window* w, int code) {
  if (w->host.event) w->host.event(w->host.user, code);
}

static void on_prepare_for_sleep(GDBusConnection* c, const char* sender, const char* path, const char* iface,
                                 const char* signal, GVariant* params, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)signal;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean start;
  g_variant_get(params, "(b)", &start);
  raise_event(data, start ? 1 : 2);
}

static void on_screensaver(GDBusConnection* c, const char* sender, const char* path, const char* iface,
                           const char* signal, GVariant* params, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)signal;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean active;
  g_variant_get(params, "(b)", &active);
  raise_event(data, active ? 3 : 4);
}

static void on_session_unlock(GDBusConnection* c, const char* sender, const char* path, const char* iface,
                              const char* signal, GVariant* params, gpointer data) {
  (void)c, (void)sender, (void)path, (void)iface, (void)signal, (void)params;
  raise_event(data, 5);
}

static void on_monitors_changed(GdkScreen* s, gpointer data) {
  (void)s;
  raise_event(data, 6);
}

static void on_system_bus(GObject* src, GAsyncResult* res, gpointer data) {
  (void)src;
  kpw_window* w = data;
  GError* e = NULL;
  w->system_bus = g_bus_get_finish(res, &e);
  if (w->system_bus == NULL) {
    host_log(w, "webkeep: no system bus: %s", e ? e->message : "unknown");
    g_clear_error(&e);
    return;
  }
  g_dbus_connection_signal_subscribe(w->system_bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "/org/freedesktop/login1", NULL, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_prepare_for_sleep, w, NULL);
  g_dbus_connection_signal_subscribe(w->system_bus, "org.freedesktop.login1", "org.freedesktop.login1.Session",
                                     "Unlock", NULL, NULL, G_DBUS_SIGNAL_FLAGS_NONE, on_session_unlock, w, NULL);
}

static void on_session_bus(GObject* src, GAsyncResult* res, gpointer data) {
  (void)src;
  kpw_window* w = data;
  GError* e = NULL;
  w->session_bus = g_bus_get_finish(res, &e);
  if (w->session_bus == NULL) {
    host_log(w, "webkeep: no session bus: %s", e ? e->message : "unknown");
    g_clear_error(&e);
    return;
  }
  /* Any sender: the screen saver's well-known name differs between desktops. */
  g_dbus_connection_signal_subscribe(w->session_bus, NULL, "org.freedesktop.ScreenSaver", "ActiveChanged", NULL, NULL,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_screensaver, w, NULL);
  g_dbus_connection_signal_subscribe(w->session_bus, NULL, "org.gnome.ScreenSaver", "ActiveChanged", NULL, NULL,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_screensaver, w, NULL);
  host_log(w, "webkeep: watching the screen saver on the session bus");
}

/* ---- create and run */

static kpw_window* api_create(const kpw_config* cfg, const kpw_host* host, char** err) {
  *err = NULL;
  GError* ge = NULL;
  if (!gtk_init_with_args(NULL, NULL, NULL, NULL, NULL, &ge)) {
    *err = g_strdup(ge && ge->message ? ge->message : "cannot open the display");
    g_clear_error(&ge);
    return NULL;
  }
  kpw_window* w = g_new0(kpw_window, 1);
  w->host = *host;
  w->main_thread = g_thread_self();
  w->loop = g_main_loop_new(NULL, FALSE);
  w->calls = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, pending_call_free);
  w->requests = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, request_free);
  w->hide_on_close = cfg->hide_on_close != 0;
  g_mutex_init(&w->mu);
  g_cond_init(&w->cond);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, KPW_SCHEME, on_scheme_request, w, NULL);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, KPW_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, KPW_SCHEME);

  w->ucm = webkit_user_content_manager_new();
  if (cfg->bootstrap_js) {
    WebKitUserScript* s = webkit_user_script_new(cfg->bootstrap_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(w->ucm, s);
    webkit_user_script_unref(s);
  }
  g_signal_connect(w->ucm, "script-message-with-reply-received::kp", G_CALLBACK(on_script_message), w);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "kp", NULL);

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", w->ucm, NULL));
  WebKitSettings* st = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(st, g_getenv("KEPLO_WEB_INSPECTOR") != NULL);
  webkit_settings_set_javascript_can_access_clipboard(st, TRUE);
  GdkRGBA bg = {cfg->red / 255.0, cfg->green / 255.0, cfg->blue / 255.0, 1.0};
  webkit_web_view_set_background_color(w->view, &bg);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w->window), cfg->title ? cfg->title : "");
  gtk_window_set_default_size(GTK_WINDOW(w->window), cfg->width, cfg->height);
  GdkGeometry hints = {.min_width = cfg->min_width, .min_height = cfg->min_height};
  gtk_window_set_geometry_hints(GTK_WINDOW(w->window), NULL, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  if (cfg->maximised) gtk_window_maximize(GTK_WINDOW(w->window));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(w->window, "window-state-event", G_CALLBACK(on_window_state), w);
  g_signal_connect(w->window, "map", G_CALLBACK(on_map), w);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_terminated), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(w->view, "drag-motion", G_CALLBACK(on_drag_motion), w);
  g_signal_connect(w->view, "drag-leave", G_CALLBACK(on_drag_leave), w);
  g_signal_connect(w->view, "drag-drop", G_CALLBACK(on_drag_drop), w);
  g_signal_connect(w->view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
  g_signal_connect(gtk_widget_get_screen(w->window), "monitors-changed", G_CALLBACK(on_monitors_changed), w);
  g_bus_get(G_BUS_TYPE_SYSTEM, NULL, on_system_bus, w);
  g_bus_get(G_BUS_TYPE_SESSION, NULL, on_session_bus, w);

  webkit_web_view_load_uri(w->view, cfg->start_uri ? cfg->start_uri : KPW_SCHEME "://keplo/");
  return w;
}

static int api_run(kpw_window* w) {
  gtk_widget_show_all(w->window);
  g_main_loop_run(w->loop);
  g_mutex_lock(&w->mu);
  w->ended = TRUE;
  g_cond_broadcast(&w->cond);
  g_mutex_unlock(&w->mu);
  gtk_widget_hide(w->window);
  if (w->host.shutdown) w->host.shutdown(w->host.user);
  /* Unanswered calls and requests are settled; the window stays allocated
   * for callers that may still hold it (their work is dropped). */
  g_hash_table_remove_all(w->calls);
  g_hash_table_remove_all(w->requests);
  return 0;
}

static const kpw_api kApi = {
    .abi = KPW_ABI_VERSION,
    .create = api_create,
    .run = api_run,
    .reply = api_reply,
    .respond = api_respond,
    .eval = api_eval,
    .show = api_show,
    .reload = api_reload,
    .recomposite = api_recomposite,
    .quit = api_quit,
    .set_fullscreen = api_set_fullscreen,
    .set_zoom = api_set_zoom,
    .dialog = api_dialog,
    .get_state = api_get_state,
    .set_geometry = api_set_geometry,
    .webkit_version = api_webkit_version,
    .terminate_web_process = api_terminate_web_process,
    .free_text = api_free_text,
    .clip_files = api_clip_files,
};

KPW_EXPORT const kpw_api* kpw_module(void) { return &kApi; }
