/* ffmpeg_avio.c: how a player built on FFmpeg reads a file through qnftpc.
 *
 *   ffmpeg_avio [--password-file FILE] [--seek SECONDS]...
 * [--stop-after-ms MS] ftp://user@host[:port]/path
 *   ffmpeg_avio --local FILE [--seek SECONDS]...
 *
 * The demuxer reads through a custom AVIOContext: read is qnftpc_read_at at
 * the context's own position, seek moves that position and answers
 * AVSEEK_SIZE with qnftpc_size. Every read is a ranged read on one pooled
 * login, so the demuxer may jump to the end of an MP4 for its index and
 * back without a new connection.
 *
 * It prints the streams, then every packet (stream, pts, dts, size, flags
 * and an FNV-1a hash of the bytes), then for each --seek the first packets
 * after seeking there. --local opens a local file with FFmpeg's own I/O
 * instead and prints the same, so the two outputs can be compared.
 *
 * Stopping from another thread: a player's stop button runs on its UI
 * thread while the demuxer waits in av_read_frame. qnftpc_close on the
 * handle from that thread makes the blocked qnftpc_read_at return at once,
 * so remote_read fails and av_read_frame with it. --stop-after-ms does
 * that from a second thread and prints how long the demuxer took to come
 * back ("stopped 1.2 ms"). */
#include <errno.h>
#include <inttypes.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_source.h"
#include "qnftpc.h"

enum { k_avio_buffer = 64 * 1024, k_max_seeks = 16, k_after_seek = 4 };

/* The opened remote file as the AVIOContext sees it. */
typedef struct remote_file {
  int h;       /* qnftpc handle */
  int64_t pos; /* next offset the demuxer reads */
  int64_t size;
  atomic_int stopped; /* the stop thread closed the handle */
} remote_file;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

/* The player's stop button, on another thread. */
typedef struct stopper {
  remote_file *file;
  double after_ms;
  double at_ms; /* when it closed the handle */
} stopper;

static void *stop_later(void *arg) {
  stopper *s = arg;
  long ms = (long)s->after_ms;
  struct timespec d = {(time_t)(ms / 1000), (ms % 1000) * 1000000L};
  nanosleep(&d, NULL);
  atomic_store(&s->file->stopped, 1);
  s->at_ms = now_ms();
  qnftpc_close(s->file->h); /* the blocked read returns now */
  return NULL;
}

static int remote_read(void *opaque, uint8_t *buf, int n) {
  remote_file *f = opaque;
  int got = qnftpc_read_at(f->h, f->pos, buf, n);
  if (got < 0 && atomic_load(&f->stopped)) return AVERROR_EXIT;
  if (got < 0) {
    fprintf(stderr, "ffmpeg_avio: read at %" PRId64 ": %s\n", f->pos,
            qnftpc_last_error());
    return AVERROR(EIO);
  }
  if (got == 0) return AVERROR_EOF;
  f->pos += got;
  return got;
}

static int64_t remote_seek(void *opaque, int64_t off, int whence) {
  remote_file *f = opaque;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return f->size >= 0 ? f->size : AVERROR(ENOSYS);
    case SEEK_SET:
      break;
    case SEEK_CUR:
      off += f->pos;
      break;
    case SEEK_END:
      if (f->size < 0) return AVERROR(ENOSYS);
      off += f->size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (off < 0) return AVERROR(EINVAL);
  f->pos = off;
  return off;
}

static uint64_t fnv1a(const uint8_t *p, int n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

static void print_packet(const AVPacket *pkt) {
  printf("packet %d pts %" PRId64 " dts %" PRId64 " size %d%s hash %016" PRIx64
         "\n",
         pkt->stream_index, pkt->pts, pkt->dts, pkt->size,
         (pkt->flags & AV_PKT_FLAG_KEY) ? " key" : "",
         fnv1a(pkt->data, pkt->size));
}

static void print_streams(const AVFormatContext *fmt) {
  printf("format %s duration %" PRId64 " streams %u\n", fmt->iformat->name,
         fmt->duration, fmt->nb_streams);
  for (unsigned i = 0; i < fmt->nb_streams; i++) {
    const AVStream *st = fmt->streams[i];
    const AVCodecParameters *cp = st->codecpar;
    printf("stream %u %s %s time_base %d/%d duration %" PRId64, i,
           av_get_media_type_string(cp->codec_type),
           avcodec_get_name(cp->codec_id), st->time_base.num, st->time_base.den,
           st->duration);
    if (cp->codec_type == AVMEDIA_TYPE_VIDEO)
      printf(" %dx%d", cp->width, cp->height);
    if (cp->codec_type == AVMEDIA_TYPE_AUDIO) printf(" %d Hz", cp->sample_rate);
    printf("\n");
  }
}

/* Reads every packet, then the first few after each seek. 0 or an AVERROR. */
static int demux(AVFormatContext *fmt, const double *seeks, int nseeks) {
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return AVERROR(ENOMEM);
  int rc, count = 0;
  while ((rc = av_read_frame(fmt, pkt)) >= 0) {
    print_packet(pkt);
    count++;
    av_packet_unref(pkt);
  }
  printf("packets %d\n", count);
  if (rc != AVERROR_EOF) goto done;
  rc = 0;
  for (int i = 0; i < nseeks && rc == 0; i++) {
    int64_t ts = (int64_t)(seeks[i] * AV_TIME_BASE);
    printf("seek %.3f\n", seeks[i]);
    rc = av_seek_frame(fmt, -1, ts, AVSEEK_FLAG_BACKWARD);
    for (int k = 0; rc >= 0 && k < k_after_seek; k++) {
      rc = av_read_frame(fmt, pkt);
      if (rc == AVERROR_EOF) break;
      if (rc < 0) break;
      print_packet(pkt);
      av_packet_unref(pkt);
    }
    if (rc == AVERROR_EOF || rc > 0) rc = 0;
  }
done:
  av_packet_free(&pkt);
  return rc;
}

static int usage(void) {
  fprintf(stderr,
          "usage: ffmpeg_avio [--password-file FILE] [--seek SECONDS]... "
          "[--stop-after-ms MS] ftp://[user@]host[:port]/path\n"
          "       ffmpeg_avio --local FILE [--seek SECONDS]...\n"
          "The password comes from --password-file or QNFTPC_PASSWORD.\n");
  return 2;
}

int main(int argc, char **argv) {
  const char *password_file = NULL, *local = NULL, *url = NULL;
  double seeks[k_max_seeks];
  double stop_ms = 0;
  int nseeks = 0;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--password-file") == 0 && i + 1 < argc) {
      password_file = argv[++i];
    } else if (strcmp(argv[i], "--stop-after-ms") == 0 && i + 1 < argc) {
      stop_ms = strtod(argv[++i], NULL);
    } else if (strcmp(argv[i], "--local") == 0 && i + 1 < argc) {
      local = argv[++i];
    } else if (strcmp(argv[i], "--seek") == 0 && i + 1 < argc &&
               nseeks < k_max_seeks) {
      seeks[nseeks++] = strtod(argv[++i], NULL);
    } else if (argv[i][0] != '-' && !url) {
      url = argv[i];
    } else {
      return usage();
    }
  }
  if (!local == !url) return usage();

  AVFormatContext *fmt = NULL;
  AVIOContext *avio = NULL;
  remote_file file = {0, 0, -1, 0};
  stopper stop = {&file, stop_ms, 0};
  pthread_t stop_thread;
  int stopping = 0;
  example_source src;
  int connected = 0, rc;
  if (local) {
    rc = avformat_open_input(&fmt, local, NULL, NULL);
  } else {
    char msg[512];
    if (example_source_parse(url, password_file, &src, msg, sizeof msg) != 0) {
      fprintf(stderr, "ffmpeg_avio: %s\n", msg);
      return 2;
    }
    rc = example_source_connect(&src);
    example_source_free(&src);
    if (rc < 0) {
      fprintf(stderr, "ffmpeg_avio: connect: %s\n", qnftpc_last_error());
      return 1;
    }
    connected = 1;
    file.h = qnftpc_open(src.path);
    if (file.h < 0) {
      fprintf(stderr, "ffmpeg_avio: open %s: %s\n", src.path,
              qnftpc_last_error());
      qnftpc_disconnect();
      return 1;
    }
    file.size = qnftpc_size(file.h);
    stopping = stop_ms > 0 &&
               pthread_create(&stop_thread, NULL, stop_later, &stop) == 0;

    /* FFmpeg owns the buffer once the context exists (it may replace it). */
    uint8_t *buf = av_malloc(k_avio_buffer);
    avio = buf ? avio_alloc_context(buf, k_avio_buffer, 0, &file, remote_read,
                                    NULL, remote_seek)
               : NULL;
    fmt = avio ? avformat_alloc_context() : NULL;
    if (!fmt) {
      if (!avio) av_free(buf);
      rc = AVERROR(ENOMEM);
    } else {
      fmt->pb = avio;
      fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
      /* The name only helps probing by extension; the bytes come from pb. */
      rc = avformat_open_input(&fmt, src.path, NULL, NULL);
    }
  }
  if (rc >= 0) rc = avformat_find_stream_info(fmt, NULL);
  if (rc >= 0) {
    print_streams(fmt);
    rc = demux(fmt, seeks, nseeks);
  }
  if (stopping) {
    const double back = now_ms();
    pthread_join(stop_thread, NULL);
    if (atomic_load(&file.stopped) && rc < 0) {
      printf("stopped %.1f ms\n", back - stop.at_ms);
      rc = 0;
    }
  }
  if (rc < 0) {
    char e[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(rc, e, sizeof e);
    fprintf(stderr, "ffmpeg_avio: %s\n", e);
  }
  avformat_close_input(&fmt);
  if (avio) {
    av_freep(&avio->buffer);
    avio_context_free(&avio);
  }
  if (connected) {
    if (!atomic_load(&file.stopped)) qnftpc_close(file.h);
    qnftpc_disconnect();
  }
  return rc < 0 ? 1 : 0;
}
