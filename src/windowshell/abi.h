/* The plain C interface between the keplo executable and its window module
 * keplo-window.so (GTK3 + WebKitGTK 4.1), which the window mode loads with
 * dlopen. Only C types cross: the module brings its own C++ runtime with
 * WebKitGTK, so no C++ object or exception may pass this boundary.
 *
 * Threads: the module's run function owns the GTK main loop and must be
 * called on the thread that called create. Every host callback below is
 * called on that main thread and must return quickly (hand work to a
 * worker). The functions marked "any thread" queue their work on the main
 * loop and return at once; the ones marked "waits" run inline on the main
 * thread and otherwise wait for it (never call them from a host callback
 * while holding a lock the main thread may need). */
#ifndef KEPLO_WINDOWSHELL_ABI_H_
#define KEPLO_WINDOWSHELL_ABI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KPW_ABI_VERSION 2

typedef struct kpw_window kpw_window;

/* What the module calls back. user is passed through unchanged. */
typedef struct kpw_host {
  void* user;
  /* A page call of object ("core.Core" or "main.Native") and method with
   * the positional arguments as a JSON array; answer with reply(token). */
  void (*call)(void* user, uint64_t token, const char* object, const char* method, const char* args_json);
  /* A request of the app scheme (path with query); answer with respond(token). */
  void (*request)(void* user, uint64_t token, const char* path);
  void (*startup)(void* user);          /* the window exists (once) */
  void (*page_ready)(void* user);       /* every finished load of the page */
  int (*before_close)(void* user);      /* nonzero: the close is prevented */
  void (*shutdown)(void* user);         /* the main loop is ending */
  void (*event)(void* user, int code);  /* power and screen events 1-6 */
  void (*content_terminated)(void* user);  /* the web content process ended */
  void (*log)(void* user, const char* line);
} kpw_host;

typedef struct kpw_config {
  const char* title;
  int width, height;          /* start size */
  int min_width, min_height;
  int maximised;              /* start maximised */
  uint8_t red, green, blue;   /* background colour (opaque) */
  int hide_on_close;          /* closing hides the window; the application keeps running */
  const char* start_uri;      /* e.g. "kp-app://keplo/" */
  const char* bootstrap_js;   /* injected at document start in the top frame */
} kpw_config;

enum kpw_dialog {
  KPW_OPEN_JSON = 0,  /* open panel, templates filter */
  KPW_SAVE_JSON = 1,  /* save panel, templates filter, folders may be created */
  KPW_OPEN_ANY = 2,   /* open panel, no filter, hidden files shown */
  KPW_FOLDER = 3,     /* folder panel, folders may be created */
};

typedef struct kpw_window_state {
  int maximised, minimised, fullscreen;
  int width, height, x, y;
  int position_known;  /* 0 on Wayland */
} kpw_window_state;

typedef struct kpw_api {
  int abi; /* KPW_ABI_VERSION */
  /* gtk_init_check and the window (not shown yet); NULL and *err (free with
   * free_text) on failure. */
  kpw_window* (*create)(const kpw_config* cfg, const kpw_host* host, char** err);
  /* Shows the window and runs the main loop until quit; calls shutdown. */
  int (*run)(kpw_window* w);
  /* Ends a page call: ok=1 resolves with the JSON text (NULL = null),
   * ok=0 rejects with the text. Any thread. */
  void (*reply)(kpw_window* w, uint64_t token, int ok, const char* text);
  /* Ends a scheme request. headers: "Name: value\n" lines or NULL. Any thread. */
  void (*respond)(kpw_window* w, uint64_t token, int status, const char* content_type, const char* headers,
                  const void* body, size_t len);
  /* Runs a script in the page, never waited for. Any thread. */
  void (*eval)(kpw_window* w, const char* script);
  void (*show)(kpw_window* w);         /* present and deiconify; any thread */
  void (*reload)(kpw_window* w);       /* any thread */
  void (*recomposite)(kpw_window* w);  /* any thread */
  void (*quit)(kpw_window* w);         /* before-close, then the loop ends; any thread */
  void (*set_fullscreen)(kpw_window* w, int on);  /* any thread */
  void (*set_zoom)(kpw_window* w, double factor);  /* any thread */
  /* A file panel: the chosen path (free with free_text) or NULL when
   * cancelled. Waits. */
  char* (*dialog)(kpw_window* w, int kind, const char* title, const char* suggested);
  void (*get_state)(kpw_window* w, kpw_window_state* out);  /* waits */
  void (*set_geometry)(kpw_window* w, int width, int height, int x, int y);  /* any thread */
  /* "WebKitGTK 2.50.1" etc. (free with free_text). Any thread after create. */
  char* (*webkit_version)(void);
  /* Ends the web content process (tests of the crash road). Any thread. */
  void (*terminate_web_process)(kpw_window* w);
  void (*free_text)(char* text);
  /* The file paths on the clipboard (file URIs of text/uri-list or
   * x-special/gnome-copied-files), each followed by a zero byte; NULL with
   * *len 0 when there are none. Free with free_text. Waits. */
  char* (*clip_files)(kpw_window* w, size_t* len);
} kpw_api;

/* The module's one exported symbol. */
typedef const kpw_api* (*kpw_module_fn)(void);
#define KPW_MODULE_SYMBOL "kpw_module"

#ifdef __cplusplus
}
#endif

#endif /* KEPLO_WINDOWSHELL_ABI_H_ */
