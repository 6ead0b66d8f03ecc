/* mpv_stream.c: a real media player (libmpv) playing a file from an FTP
 * server through qnftpc.
 *
 *   mpv_stream [--password-file FILE] [--seek SECONDS]...
 * [--stop-after-ms MS] ftp://user@host[:port]/path
 *
 * The library's file handle becomes an mpv stream through the stream
 * callback API: the file is loaded as "qnftpc://<path>", mpv calls
 * open_file, then read, seek and size from its demuxer thread, and each
 * read is one qnftpc_read_at. Video and audio output are off and playback
 * is untimed, so the file plays as fast as it decodes.
 *
 * Stopping: mpv calls cancel_fn from another thread when the user stops,
 * skips or quits while the demuxer waits in read_fn; closing the handle
 * there makes the blocked qnftpc_read_at return at once, however long the
 * server would keep it waiting. --stop-after-ms quits that many
 * milliseconds after loading starts, as a user pressing stop would, and
 * prints how long mpv took to shut down ("stopped 3.1 ms").
 *
 * It starts paused, seeks to each --seek position (exact seeks) and prints
 * where playback stands after each, then plays to the end and prints the
 * position it reached there (or why the file ended early):
 *   duration 5.000
 *   seek 2.500 pos 2.500
 *   end eof last 4.977 */
#include <inttypes.h>
#include <mpv/client.h>
#include <mpv/stream_cb.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_source.h"
#include "qnftpc.h"

enum { k_max_seeks = 16 };
static const char k_scheme[] = "qnftpc://";

/* One opened file; mpv may open several at once (it does not here). */
typedef struct remote_file {
  int h;
  int64_t pos;
  atomic_int cancelled; /* cancel_fn closed the handle */
} remote_file;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static int64_t s_read(void *cookie, char *buf, uint64_t n) {
  remote_file *f = cookie;
  int32_t want = n > (1u << 30) ? (1 << 30) : (int32_t)n;
  int got = qnftpc_read_at(f->h, f->pos, buf, want);
  if (got < 0 && atomic_load(&f->cancelled)) return -1; /* stopped */
  if (got < 0) {
    fprintf(stderr, "mpv_stream: read at %" PRId64 ": %s\n", f->pos,
            qnftpc_last_error());
    return -1;
  }
  f->pos += got;
  return got;
}

static int64_t s_seek(void *cookie, int64_t off) {
  remote_file *f = cookie;
  if (off < 0) return MPV_ERROR_GENERIC;
  f->pos = off;
  return off;
}

static int64_t s_size(void *cookie) {
  int64_t n = qnftpc_size(((remote_file *)cookie)->h);
  return n >= 0 ? n : MPV_ERROR_UNSUPPORTED;
}

static void s_close(void *cookie) {
  remote_file *f = cookie;
  if (!atomic_load(&f->cancelled)) qnftpc_close(f->h);
  free(f);
}

/* From another mpv thread, while read_fn may be blocked: closing the handle
 * ends that read at once (it fails), and mpv then gives up the stream. */
static void s_cancel(void *cookie) {
  remote_file *f = cookie;
  if (atomic_exchange(&f->cancelled, 1) == 0) qnftpc_close(f->h);
}

/* uri is "qnftpc://" followed by the escaped path the library opens. */
static int s_open(void *user_data, char *uri, mpv_stream_cb_info *info) {
  (void)user_data;
  remote_file *f = calloc(1, sizeof *f);
  if (!f) return MPV_ERROR_NOMEM;
  f->h = qnftpc_open(uri + strlen(k_scheme));
  if (f->h < 0) {
    fprintf(stderr, "mpv_stream: open %s: %s\n", uri + strlen(k_scheme),
            qnftpc_last_error());
    free(f);
    return MPV_ERROR_LOADING_FAILED;
  }
  info->cookie = f;
  info->read_fn = s_read;
  info->seek_fn = s_seek;
  info->size_fn = s_size;
  info->close_fn = s_close;
  info->cancel_fn = s_cancel;
  return 0;
}

static double get_double(mpv_handle *mpv, const char *name) {
  double v = -1;
  if (mpv_get_property(mpv, name, MPV_FORMAT_DOUBLE, &v) < 0) return -1;
  return v;
}

static const char *end_reason(int r) {
  switch (r) {
    case MPV_END_FILE_REASON_EOF:
      return "eof";
    case MPV_END_FILE_REASON_STOP:
      return "stop";
    case MPV_END_FILE_REASON_QUIT:
      return "quit";
    case MPV_END_FILE_REASON_ERROR:
      return "error";
    default:
      return "other";
  }
}

/* Drives one file: load paused, seek, play to the end. 0 when playback
 * reached the end, 1 when stop_ms (> 0) passed first. */
static int play(mpv_handle *mpv, const char *target, const double *seeks,
                int nseeks, double stop_ms) {
  const char *load[] = {"loadfile", target, NULL};
  const double start = now_ms();
  if (mpv_command(mpv, load) < 0) return -1;
  mpv_observe_property(mpv, 1, "eof-reached", MPV_FORMAT_FLAG);
  int next = -1; /* -1: not loaded yet; i: seek i is under way */
  char arg[32];
  for (;;) {
    double wait_s = 60;
    if (stop_ms > 0) {
      double left = (start + stop_ms - now_ms()) / 1e3;
      if (left <= 0) return 1;
      if (left < wait_s) wait_s = left;
    }
    mpv_event *ev = mpv_wait_event(mpv, wait_s);
    switch (ev->event_id) {
      case MPV_EVENT_NONE:
        if (stop_ms > 0) break; /* the stop time is checked above */
        fprintf(stderr, "mpv_stream: nothing happened for 60 s\n");
        return -1;
      case MPV_EVENT_FILE_LOADED:
        printf("duration %.3f\n", get_double(mpv, "duration"));
        break;
      case MPV_EVENT_PLAYBACK_RESTART:
        /* Once after loading, then once after every seek. */
        if (next >= 0)
          printf("seek %.3f pos %.3f\n", seeks[next],
                 get_double(mpv, "time-pos"));
        if (++next < nseeks) {
          snprintf(arg, sizeof arg, "%.3f", seeks[next]);
          const char *seek[] = {"seek", arg, "absolute+exact", NULL};
          if (mpv_command(mpv, seek) < 0) return -1;
        } else if (next == nseeks) {
          int no = 0;
          mpv_set_property(mpv, "pause", MPV_FORMAT_FLAG, &no);
        }
        break;
      case MPV_EVENT_PROPERTY_CHANGE: {
        /* keep-open holds the last frame at the end instead of ending the
         * file, so the position there can still be read. */
        mpv_event_property *p = ev->data;
        if (p->format == MPV_FORMAT_FLAG && *(int *)p->data) {
          printf("end eof last %.3f\n", get_double(mpv, "time-pos"));
          return 0;
        }
        break;
      }
      case MPV_EVENT_END_FILE: {
        mpv_event_end_file *e = ev->data;
        printf("end %s\n", end_reason(e->reason));
        if (e->reason == MPV_END_FILE_REASON_ERROR)
          fprintf(stderr, "mpv_stream: %s\n", mpv_error_string(e->error));
        return -1; /* before eof-reached: stopped or failed */
      }
      case MPV_EVENT_SHUTDOWN:
        return -1;
      default:
        break;
    }
  }
}

static int usage(void) {
  fprintf(stderr,
          "usage: mpv_stream [--password-file FILE] [--seek SECONDS]... "
          "[--stop-after-ms MS] ftp://[user@]host[:port]/path\n"
          "The password comes from --password-file or QNFTPC_PASSWORD.\n");
  return 2;
}

int main(int argc, char **argv) {
  const char *password_file = NULL, *url = NULL;
  double seeks[k_max_seeks];
  double stop_ms = 0;
  int nseeks = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--password-file") == 0 && i + 1 < argc) {
      password_file = argv[++i];
    } else if (strcmp(argv[i], "--stop-after-ms") == 0 && i + 1 < argc) {
      stop_ms = strtod(argv[++i], NULL);
    } else if (strcmp(argv[i], "--seek") == 0 && i + 1 < argc &&
               nseeks < k_max_seeks) {
      seeks[nseeks++] = strtod(argv[++i], NULL);
    } else if (argv[i][0] != '-' && !url) {
      url = argv[i];
    } else {
      return usage();
    }
  }
  if (!url) return usage();

  example_source src;
  char msg[512];
  if (example_source_parse(url, password_file, &src, msg, sizeof msg) != 0) {
    fprintf(stderr, "mpv_stream: %s\n", msg);
    return 2;
  }
  int rc = example_source_connect(&src);
  example_source_free(&src);
  if (rc < 0) {
    fprintf(stderr, "mpv_stream: connect: %s\n", qnftpc_last_error());
    return 1;
  }

  mpv_handle *mpv = mpv_create();
  if (!mpv) {
    qnftpc_disconnect();
    return 1;
  }
  /* No window, no sound, no user configuration or scripts; untimed, so
   * decoding runs as fast as it can. */
  static const char *const k_opts[][2] = {
      {"vo", "null"},          {"ao", "null"},
      {"untimed", "yes"},      {"ao-null-untimed", "yes"},
      {"config", "no"},        {"load-scripts", "no"},
      {"ytdl", "no"},          {"terminal", "no"},
      {"pause", "yes"},        {"idle", "no"},
      {"audio-display", "no"}, {"keep-open", "yes"},
  };
  for (size_t i = 0; i < sizeof k_opts / sizeof k_opts[0]; i++)
    mpv_set_option_string(mpv, k_opts[i][0], k_opts[i][1]);
  char target[4200];
  snprintf(target, sizeof target, "%s%s", k_scheme, src.path);
  rc = mpv_initialize(mpv) < 0 ||
               mpv_stream_cb_add_ro(mpv, "qnftpc", NULL, s_open) < 0
           ? -1
           : play(mpv, target, seeks, nseeks, stop_ms);
  const double t0 = now_ms();
  mpv_terminate_destroy(mpv); /* quits: cancel_fn ends a blocked read */
  if (rc == 1) {
    printf("stopped %.1f ms\n", now_ms() - t0);
    rc = 0;
  }
  qnftpc_disconnect();
  return rc == 0 ? 0 : 1;
}
