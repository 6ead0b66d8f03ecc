// wire_bench: qnftpc against libcurl on the same real servers, in one run.
// Each server (vsftpd, proftpd, pure-ftpd) is started by the bench with the
// test launcher and serves one fixture: a large file, a 2 MB file and
// folders of 10,000 and 100,000 files. Every row alternates the two
// clients (A B A B) and prints medians and the ratio qnftpc / libcurl;
// listing rows add the spread of the rounds. Loopback throughput swings a
// lot between runs; only the ratios of one run compare.
//
//   QNFTPC_BENCH_MIB   size of the large file in MiB (default 256)
//   QNFTPC_BENCH_ROUNDS rounds per row (default 7)
//   QNFTPC_BENCH_ROWS  which rows: any of seq,get,random,skip,list,inter
//                      (default all)
//   QNFTPC_BENCH_PIECES which sequential piece sizes in KiB: any of
//                      32,64,256,1024,4096 (default all)
//   QNFTPC_BENCH_CPUS  "X,Y": the bench on CPU X, the server on CPU Y
//   QNFTPC_BENCH_SERVERS which servers: any of vsftpd,proftpd,pureftpd
//   QNFTPC_BENCH_LINKS which links: any of plain,tls (default both; tls
//                      runs on vsftpd, which requires TLS and session reuse)
//
// A row set runs over one "link": the transport qnftpc uses and the options
// libcurl gets, so encrypted rows need only another link (a TLS transport,
// tls 1, and CURLOPT_USE_SSL for libcurl).
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_internal.h"
#include "qnftpc_tls.h"
#include "real_servers.h"
#include "tls_support.h"

namespace {

namespace fx = qnftpc_test;

constexpr const char *k_big = "big.bin";
constexpr const char *k_inter = "inter.bin";
constexpr const char *k_many = "many";
constexpr int64_t k_inter_size = 2000000;
constexpr int k_many_files = 10000;
constexpr const char *k_huge = "huge";
constexpr int k_huge_files = 100000;

// How both clients reach a server.
struct wire_link {
  std::string label;                       // "plain", "tls", ...
  const qnftpc_transport *transport;       // NULL: the built-in sockets
  int tls;                                 // qnftpc_connect's tls
  std::function<void(CURL *)> curl_setup;  // extra libcurl options
  // What the server needs for this link (a certificate, say); may be empty.
  std::function<void(fx::ftpd_options *)> server_setup;
};

struct server_ctx {
  fx::ftpd kind;
  int port;
  const wire_link *lk;
  std::string big;  // the large file's bytes, for the checks
  int64_t big_size;
};

int g_rounds = 7;

bool wanted(const char *var, const char *what);

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double cpu_s() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void row(const server_ctx &c, const std::string &what, const char *unit,
         double ours, double theirs, const char *target) {
  printf("%-9s %-6s %-34s %-9s %12.2f %12.2f %8.2f  %s\n",
         fx::ftpd_name(c.kind), c.lk->label.c_str(), what.c_str(), unit, ours,
         theirs, theirs > 0 ? ours / theirs : 0.0, target);
  fflush(stdout);
}

[[noreturn]] void die(const char *what, const char *why) {
  fprintf(stderr, "wire_bench: %s: %s\n", what, why);
  exit(1);
}

// ---- qnftpc side ----

void connect_qnftpc(const server_ctx &c) {
  if (c.lk->transport) {
    if (qnftpc_set_transport(c.lk->transport) != 0)
      die("set_transport", qnftpc_last_error());
  } else {
    qnftpc_use_sockets();
  }
  if (qnftpc_connect("127.0.0.1", c.port, fx::k_real_user, fx::k_real_pass,
                     c.lk->tls) != 0)
    die("qnftpc_connect", qnftpc_last_error());
}

int open_or_die(const char *path) {
  int h = qnftpc_open(path);
  if (h <= 0) die(path, qnftpc_last_error());
  return h;
}

// The whole large file in chunk-sized sequential reads.
int64_t q_sequential(const server_ctx &c, std::vector<char> &buf) {
  int h = open_or_die("/big.bin");
  int64_t off = 0;
  for (;;) {
    int n = qnftpc_read_at(h, off, buf.data(), int(buf.size()));
    if (n < 0) die("read_at", qnftpc_last_error());
    if (n == 0) break;
    off += n;
  }
  qnftpc_close(h);
  if (off != c.big_size) die("sequential", "short file");
  return off;
}

// ---- libcurl side ----

// libcurl receives into its own buffer, set to the chunk size: the data
// then lands in a buffer of that size with no copy of ours, its best case.
// When the current transfer's first data came (now_s()), 0 before: libcurl
// 7.88 sometimes waits about a second before it connects a passive data
// connection it was given (more on a reused login), and a median of rounds
// may be one of those.
double g_first_byte = 0;

size_t to_count(char *, size_t sz, size_t nm, void *ud) {
  if (g_first_byte == 0) g_first_byte = now_s();
  *static_cast<int64_t *>(ud) += int64_t(sz * nm);
  return sz * nm;
}

size_t to_string(char *p, size_t sz, size_t nm, void *ud) {
  static_cast<std::string *>(ud)->append(p, sz * nm);
  return sz * nm;
}

CURL *curl_for(const server_ctx &c) {
  CURL *e = curl_easy_init();
  if (!e) die("curl_easy_init", "failed");
  curl_easy_setopt(e, CURLOPT_USERNAME, fx::k_real_user);
  curl_easy_setopt(e, CURLOPT_PASSWORD, fx::k_real_pass);
  curl_easy_setopt(e, CURLOPT_FTP_USE_EPSV, 1L);
  if (c.lk->curl_setup) c.lk->curl_setup(e);
  return e;
}

std::string url(const server_ctx &c, const char *path) {
  return "ftp://127.0.0.1:" + std::to_string(c.port) + path;
}

void perform(CURL *e, const char *what) {
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) die(what, curl_easy_strerror(rc));
}

int64_t c_sequential(const server_ctx &c, CURL *e, size_t chunk) {
  int64_t total = 0;
  std::string u = url(c, "/big.bin");
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(chunk));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, to_count);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &total);
  g_first_byte = 0;
  perform(e, "curl sequential");
  if (total != c.big_size) die("curl sequential", "short file");
  return total;
}

void c_range(const server_ctx &c, CURL *e, int64_t off, int len,
             std::string *out) {
  out->clear();
  std::string u = url(c, "/big.bin");
  char range[64];
  snprintf(range, sizeof range, "%lld-%lld", (long long)off,
           (long long)(off + len - 1));
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_RANGE, range);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, to_string);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, out);
  perform(e, "curl range");
  if (out->size() != size_t(len)) die("curl range", "wrong length");
}

// ---- rows ----

// "a-b": the lowest and highest of the rounds, so a median shows its spread.
std::string spread(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char t[64];
  snprintf(t, sizeof t, v.back() >= 100 ? "%.0f-%.0f" : "%.2f-%.2f", v.front(),
           v.back());
  return t;
}

// libcurl's data copied into a piece-sized buffer of ours, front to back
// and round again: what a player reading pieces of that size does with
// what the write callback hands over, and what qnftpc_read_at does itself.
struct piece_sink {
  std::vector<char> buf;
  size_t at = 0;
  int64_t total = 0;
};

size_t to_piece(char *p, size_t sz, size_t nm, void *ud) {
  auto *k = static_cast<piece_sink *>(ud);
  size_t n = sz * nm;
  if (g_first_byte == 0) g_first_byte = now_s();
  for (size_t done = 0; done < n;) {
    size_t room = k->buf.size() - k->at;
    size_t m = std::min(room, n - done);
    memcpy(k->buf.data() + k->at, p + done, m);
    k->at = (k->at + m) % k->buf.size();
    done += m;
  }
  k->total += int64_t(n);
  return n;
}

int64_t c_sequential_copied(const server_ctx &c, CURL *e, piece_sink *k) {
  std::string u = url(c, "/big.bin");
  k->total = 0;
  k->at = 0;
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(k->buf.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, to_piece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, k);
  g_first_byte = 0;
  perform(e, "curl sequential");
  if (k->total != c.big_size) die("curl sequential", "short file");
  return k->total;
}

// What each client gets per receive, counted by a recv() of the bench's
// own that the library and libcurl both call in place of the C library's
// (libcurl's write callback hands over at most 16 KiB a call, so it cannot
// tell). A pass of its own, outside the timed rounds.
struct recv_tally {
  int64_t calls = 0, bytes = 0, empty = 0;  // empty: EAGAIN, nothing there
  int64_t polls = 0;  // poll() calls: the waits between receives
};
recv_tally g_recv;
bool g_tally_on = false;

void receive_sizes(const server_ctx &c, size_t chunk, recv_tally *ours,
                   recv_tally *theirs) {
  std::vector<char> buf(chunk, 0);
  g_recv = {};
  g_tally_on = true;
  q_sequential(c, buf);
  *ours = g_recv;
  CURL *e = curl_for(c);
  g_recv = {};
  c_sequential(c, e, chunk);
  *theirs = g_recv;
  g_tally_on = false;
  curl_easy_cleanup(e);
}

// The whole file in pieces of 32 KiB to 4 MiB, rounds rotating three
// clients: qnftpc_read_at into one piece-sized buffer; libcurl with its
// receive buffer set to the piece size, its data left where it landed
// (the yardstick); and libcurl with that data copied into a piece-sized
// buffer as a player would.
void sequential_rows(const server_ctx &c) {
  for (int chunk : {32768, 65536, 262144, 1048576, 4194304}) {
    if (!wanted("QNFTPC_BENCH_PIECES", std::to_string(chunk >> 10).c_str()))
      continue;
    std::vector<char> buf(size_t(chunk), 0);
    piece_sink sink;
    sink.buf.assign(size_t(chunk), 0);
    std::vector<double> qt, ct, kt, qc, cc, kc, ft;
    CURL *e = curl_for(c);
    // The order turns every round: neither client always runs first, when
    // caches are cold or the machine is busy.
    for (int r = 0; r < g_rounds; r++)
      for (int i = 0; i < 3; i++) {
        const int who = (r + i) % 3;
        double t0 = now_s(), u0 = cpu_s();
        int64_t n = who == 0   ? q_sequential(c, buf)
                    : who == 1 ? c_sequential(c, e, buf.size())
                               : c_sequential_copied(c, e, &sink);
        double t1 = now_s(), u1 = cpu_s();
        std::vector<double> &t = who == 0 ? qt : who == 1 ? ct : kt;
        std::vector<double> &u = who == 0 ? qc : who == 1 ? cc : kc;
        // The copying client is timed from its first byte (see
        // g_first_byte); the other two from the call.
        if (who == 2) t0 = g_first_byte;
        t.push_back(double(n) / (t1 - t0) / 1048576.0);
        if (who == 1 && g_first_byte > t0)
          ft.push_back(double(n) / (t1 - g_first_byte) / 1048576.0);
        u.push_back((u1 - u0) * 1000.0 / (double(n) / 1073741824.0));
      }
    curl_easy_cleanup(e);
    std::string k = std::to_string(chunk / 1024) + " KiB";
    row(c, "sequential read_at " + k, "MiB/s", median(qt), median(ct),
        (">= 0.95; rounds " + spread(qt) + " / " + spread(ct)).c_str());
    row(c, "CPU per GiB, read_at " + k, "ms/GiB", median(qc), median(cc),
        "<= 1.00");
    row(c, "  libcurl from its first byte", "MiB/s", median(qt), median(ft),
        ("rounds " + spread(ft)).c_str());
    row(c, "  libcurl copying, from 1st byte", "MiB/s", median(qt), median(kt),
        ("its CPU per GiB " + std::to_string(int(median(kc) + 0.5))).c_str());
    recv_tally qr, cr;
    receive_sizes(c, size_t(chunk), &qr, &cr);
    auto per = [](const recv_tally &t) {
      return t.calls ? double(t.bytes) / double(t.calls) : 0.0;
    };
    char note[96];
    snprintf(note, sizeof note, "recv calls finding nothing: %lld / %lld",
             (long long)qr.empty, (long long)cr.empty);
    row(c, "  bytes per receive", "bytes", per(qr), per(cr), note);
    // Every receive and wait of the pass, per piece: what a piece costs in
    // system calls beyond the copy.
    auto calls = [&](const recv_tally &t) {
      return double(t.calls + t.empty + t.polls) * double(chunk) /
             double(c.big_size);
    };
    snprintf(note, sizeof note, "polls per piece %.2f / %.2f",
             double(qr.polls) * chunk / double(c.big_size),
             double(cr.polls) * chunk / double(c.big_size));
    row(c, "  recv and poll calls per piece", "calls", calls(qr), calls(cr),
        note);
  }
}

// Random 64 KiB reads: per-read latency, p50 and p95 over every round.
void random_rows(const server_ctx &c) {
  constexpr int k_len = 65536;
  const int q_reads = 200, c_reads = 20;
  std::vector<char> buf(k_len);
  std::string got;
  std::vector<double> ql, cl;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next_off = [&]() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return int64_t((x >> 16) % uint64_t(c.big_size - k_len));
  };
  int h = open_or_die("/big.bin");
  CURL *e = curl_for(c);
  for (int r = 0; r < g_rounds; r++) {
    for (int i = 0; i < q_reads; i++) {
      int64_t off = next_off();
      double t0 = now_s();
      int n = qnftpc_read_at(h, off, buf.data(), k_len);
      ql.push_back((now_s() - t0) * 1000.0);
      if (n != k_len || memcmp(buf.data(), c.big.data() + off, k_len) != 0)
        die("random read_at", qnftpc_last_error());
    }
    for (int i = 0; i < c_reads; i++) {
      int64_t off = next_off();
      double t0 = now_s();
      c_range(c, e, off, k_len, &got);
      cl.push_back((now_s() - t0) * 1000.0);
    }
  }
  qnftpc_close(h);
  curl_easy_cleanup(e);
  row(c, "random 64 KiB read p50", "ms", pct(ql, 0.5), pct(cl, 0.5), "<= 0.10");
  row(c, "random 64 KiB read p95", "ms", pct(ql, 0.95), pct(cl, 0.95),
      "<= 0.10, p95 <= 2 ms");
}

// Reads of 64 KiB, each 128 KiB past the end of the one before.
void skip_rows(const server_ctx &c) {
  constexpr int k_len = 65536, k_gap = 131072;
  const int q_reads = 400, c_reads = 20;
  std::vector<char> buf(k_len);
  std::string got;
  std::vector<double> qm, cm;
  for (int r = 0; r < g_rounds; r++) {
    int h = open_or_die("/big.bin");
    int64_t off = 0;
    double t0 = now_s();
    int done = 0;
    for (; done < q_reads && off + k_len <= c.big_size; done++) {
      int n = qnftpc_read_at(h, off, buf.data(), k_len);
      if (n != k_len) die("skip read_at", qnftpc_last_error());
      off += k_len + k_gap;
    }
    qm.push_back((now_s() - t0) * 1000.0 / done);
    qnftpc_close(h);
    if (memcmp(buf.data(), c.big.data() + off - k_len - k_gap, k_len) != 0)
      die("skip read_at", "wrong bytes");
    CURL *e = curl_for(c);
    off = 0;
    t0 = now_s();
    done = 0;
    for (; done < c_reads && off + k_len <= c.big_size; done++) {
      c_range(c, e, off, k_len, &got);
      off += k_len + k_gap;
    }
    cm.push_back((now_s() - t0) * 1000.0 / done);
    curl_easy_cleanup(e);
  }
  row(c, "forward skip 128 KiB, read 64 KiB", "ms/read", median(qm), median(cm),
      "<= 0.02");
}

// A raw listing and when its first byte came (now_s()).
struct raw_body {
  std::string text;
  double first = 0;
};

size_t to_raw_body(char *p, size_t sz, size_t nm, void *ud) {
  auto *b = static_cast<raw_body *>(ud);
  if (b->text.empty()) b->first = now_s();
  b->text.append(p, sz * nm);
  return sz * nm;
}

// One folder of n files, listed by the library into item JSON and by
// libcurl raw, rounds alternating. json picks the handler call (one JSON
// text) over the flat API (one text per item).
void listing_row(const server_ctx &c, const char *folder, int n, bool json) {
  // The library lists with MLSD where the server offers it: vsftpd does not.
  const bool mlsd = c.kind != fx::ftpd::vsftpd;
  std::vector<double> qt, ct, qc, cc, ratio, wait;
  CURL *e = curl_for(c);
  std::string u = url(c, (std::string("/") + folder + "/").c_str());
  raw_body body;
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_RANGE, nullptr);
  if (mlsd) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "MLSD");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, to_raw_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  const std::string settings = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"" +
                               std::to_string(c.port) + "\",\"UserName\":\"" +
                               fx::k_real_user + "\",\"Password\":\"" +
                               fx::k_real_pass + "\",\"Path\":\"/\"}";
  const std::string dir = std::string("/") + folder;
  for (int r = 0; r < g_rounds; r++) {
    double t0 = now_s(), u0 = cpu_s();
    if (json) {
      if (qnftpc_list_json(settings.c_str(), folder, nullptr, 0) != 0)
        die("qnftpc_list_json", qnftpc_last_error());
    } else if (qnftpc_list(dir.c_str()) != n) {
      die("qnftpc_list", qnftpc_last_error());
    }
    qt.push_back((now_s() - t0) * 1000.0);
    qc.push_back((cpu_s() - u0) * 1000.0);
    if (json && strlen(qnftpc_result_json()) < size_t(n) * 100)
      die("qnftpc_list_json", "short");
    body.text.clear();
    t0 = now_s(), u0 = cpu_s();
    perform(e, "curl listing");
    ct.push_back((now_s() - t0) * 1000.0);
    cc.push_back((cpu_s() - u0) * 1000.0);
    ratio.push_back(qt.back() / ct.back());
    wait.push_back((body.first - t0) * 1000.0 / ct.back());
    if (body.text.size() < size_t(n) * 10) die("curl listing", "short");
  }
  curl_easy_cleanup(e);
  char what[64];
  snprintf(what, sizeof what, "list %d,%03d %s vs raw %s", n / 1000, n % 1000,
           json ? "list_json" : "items", mlsd ? "MLSD" : "LIST");
  char mid[32];
  snprintf(mid, sizeof mid, "%.2f", median(ratio));
  row(c, what, "ms", median(qt), median(ct),
      ("<= 1.05; per round " + std::string(mid) + " (" + spread(ratio) +
       "), ms " + spread(qt) + " / " + spread(ct))
          .c_str());
  // How much of the raw transfer passes before its first byte: the server
  // preparing the listing, time that no client can use.
  char first[48];
  snprintf(first, sizeof first, "; raw's first byte at %.0f%% of it",
           100 * median(wait));
  row(c, "  CPU of that listing", "ms", median(qc), median(cc),
      ("ms " + spread(qc) + " / " + spread(cc) + first).c_str());
}

void listing_rows(const server_ctx &c) {
  listing_row(c, k_many, k_many_files, false);
  listing_row(c, k_many, k_many_files, true);
  listing_row(c, k_huge, k_huge_files, false);
  listing_row(c, k_huge, k_huge_files, true);
}

// ---- the interleaved pattern, through a counting transport ----

// Counts data connections and what the kernel received on them (the bytes
// the server sent, read by the library or not). Wraps the socket transport,
// whose connection handle begins with its descriptor.
struct counter {
  const qnftpc_transport *inner;
  int connects;
  int64_t kernel_bytes;
};
counter g_count;

int k_connect(void *, const char *host, int port, int ms, void **conn,
              char *err, size_t en) {
  g_count.connects++;
  return g_count.inner->connect(g_count.inner->ctx, host, port, ms, conn, err,
                                en);
}
int k_write(void *, void *conn, const void *b, int n, int ms) {
  return g_count.inner->write(g_count.inner->ctx, conn, b, n, ms);
}
int k_read(void *, void *conn, void *b, int n, int ms) {
  return g_count.inner->read(g_count.inner->ctx, conn, b, n, ms);
}
void k_close(void *, void *conn) {
  if (conn && g_count.inner == qnftpc_sock_transport()) {
    struct tcp_info ti = {};
    socklen_t tl = sizeof ti;
    int fd = *static_cast<int *>(conn);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) == 0)
      g_count.kernel_bytes += int64_t(ti.tcpi_bytes_received);
  }
  g_count.inner->close(g_count.inner->ctx, conn);
}
int k_peer(void *, void *conn, char *out, size_t cap) {
  return g_count.inner->peer_ip(g_count.inner->ctx, conn, out, cap);
}
int k_tls(void *, void *conn, const char *sni, char *err, size_t en) {
  return g_count.inner->start_tls(g_count.inner->ctx, conn, sni, err, en);
}

// Reads of 32 KiB alternating 130 KB forward and 100 KB back, as a demuxer
// does on a file whose audio and video lie apart.
void interleaved_row(const server_ctx &c) {
  const qnftpc_transport *inner =
      c.lk->transport ? c.lk->transport : qnftpc_sock_transport();
  g_count = {inner, 0, 0};
  qnftpc_transport t = {1,
                        nullptr,
                        k_connect,
                        k_write,
                        k_read,
                        k_close,
                        inner->peer_ip ? k_peer : nullptr,
                        inner->start_tls ? k_tls : nullptr,
                        nullptr};
  if (qnftpc_set_transport(&t) != 0) die("set_transport", qnftpc_last_error());
  if (qnftpc_connect("127.0.0.1", c.port, fx::k_real_user, fx::k_real_pass,
                     c.lk->tls) != 0)
    die("qnftpc_connect", qnftpc_last_error());
  std::string want =
      fx::read_file(std::string(getenv("QNFTPC_BENCH_DIR")) + "/" + k_inter);
  const int before = g_count.connects;
  const int64_t bytes_before = g_count.kernel_bytes;
  int h = open_or_die("/inter.bin");
  std::vector<char> buf(32768);
  int64_t off = 0, delivered = 0;
  int reads = 0;
  double t0 = now_s();
  for (bool fwd = true; off < k_inter_size; fwd = !fwd) {
    int n = qnftpc_read_at(h, off, buf.data(), int(buf.size()));
    if (n <= 0 || memcmp(buf.data(), want.data() + off, size_t(n)) != 0)
      die("interleaved read_at", qnftpc_last_error());
    delivered += n;
    reads++;
    off += fwd ? 130000 : -100000;
  }
  qnftpc_close(h);
  double ms = (now_s() - t0) * 1000.0;
  int transfers = g_count.connects - before;
  double sent = double(g_count.kernel_bytes - bytes_before);
  printf(
      "%-9s %-6s interleaved 32 KiB +130 KB/-100 KB over 2 MB: %d reads, "
      "%d transfers (target <= 5), server sent %.2fx the file (target "
      "<= 2), %.1f ms\n",
      fx::ftpd_name(c.kind), c.lk->label.c_str(), reads, transfers,
      sent / double(k_inter_size), ms);
  fflush(stdout);
  qnftpc_disconnect();
}

// ---- the tool's get against curl -o ----

// Runs argv with QNFTPC_PASSWORD set, its output to /dev/null; its exit
// status, or -1.
int run_quiet(const std::vector<std::string> &args) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    setenv("QNFTPC_PASSWORD", fx::k_real_pass, 1);
    // The tool loads the library built beside it, not an installed one.
    std::string lib = args[0].substr(0, args[0].find_last_of('/') + 1) +
                      "liblumetra-quenlo-ftp-file-client.so";
    if (args[0].find('/') != std::string::npos &&
        access(lib.c_str(), R_OK) == 0)
      setenv("QNFTPC_LIB", lib.c_str(), 1);
    std::vector<char *> argv;
    for (const std::string &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The tool beside this bench (build/qnftpc).
std::string tool_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "qnftpc";
  std::string p(self, size_t(n));
  return p.substr(0, p.find_last_of('/') + 1) + "qnftpc";
}

// Wall time of `qnftpc get` of the large file against `curl -o`, both
// writing to the same folder of /tmp, rounds A B B A. The tool syncs the
// file to disk before it renames it into place, curl does not: a third
// column gives curl -o followed by an fsync of its file.
void get_rows(const server_ctx &c) {
  std::string out = fx::make_temp_dir("wireget");
  if (out.empty()) die("get", "mkdtemp failed");
  const std::string file = out + "/big.bin";
  const std::string port = std::to_string(c.port);
  const std::string tool = tool_path();
  std::vector<double> qt, ct, st;
  for (int r = 0; r < 2 * g_rounds; r++) {
    const bool ours = (r % 4 == 0 || r % 4 == 3);
    unlink(file.c_str());
    double t0 = now_s();
    int rc = ours ? run_quiet({tool, "get",
                               std::string("ftp://") + fx::k_real_user +
                                   "@127.0.0.1:" + port + "/big.bin",
                               "-o", file, "--no-progress"})
                  : run_quiet({"curl", "-s", "-o", file,
                               std::string("ftp://") + fx::k_real_user + ":" +
                                   fx::k_real_pass + "@127.0.0.1:" + port +
                                   "/big.bin"});
    double t1 = now_s();
    struct stat sb;
    if (rc != 0 || stat(file.c_str(), &sb) != 0 || sb.st_size != c.big_size)
      die(ours ? "qnftpc get" : "curl -o", "failed or short");
    (ours ? qt : ct).push_back(t1 - t0);
    if (r < 2 && fx::read_file(file) != c.big)
      die(ours ? "qnftpc get" : "curl -o", "the file differs");
    if (!ours) {
      int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0 || fsync(fd) != 0) die("fsync", strerror(errno));
      close(fd);
      st.push_back(now_s() - t0);
    }
  }
  fx::remove_tree(out);
  row(c, "get of the large file vs curl -o", "s", median(qt), median(ct),
      "<= 1.00");
  char note[64];
  snprintf(note, sizeof note, "curl -o and fsync: %.3f s", median(st));
  row(c, "  with curl's file synced too", "s", median(qt), median(st), note);
}

// One pass over a few offsets compared byte for byte, so a fast but wrong
// read path cannot produce numbers.
void check_reads(const server_ctx &c) {
  int h = open_or_die("/big.bin");
  std::vector<char> buf(1048576);
  const int64_t offs[] = {0, 65536, 5000001, 300, c.big_size - 10, 4000000};
  for (int64_t off : offs) {
    int n = qnftpc_read_at(h, off, buf.data(), int(buf.size()));
    size_t want =
        size_t(std::min<int64_t>(int64_t(buf.size()), c.big_size - off));
    if (n != int(want) || memcmp(buf.data(), c.big.data() + off, want) != 0)
      die("check", "reads do not match the file");
  }
  qnftpc_close(h);
}

// True when the comma-separated list in the environment variable names
// `what`, or when the variable is unset.
bool wanted(const char *var, const char *what) {
  const char *v = getenv(var);
  if (!v || !*v) return true;
  std::string list = std::string(",") + v + ",";
  return list.find(std::string(",") + what + ",") != std::string::npos;
}

// QNFTPC_BENCH_CPUS="X,Y": the bench on CPU X, the server's listener (and
// so every process it forks for a connection) on CPU Y. Where client and
// server run decides much of loopback's speed; pinned, rounds vary less.
void pin(pid_t server) {
  const char *v = getenv("QNFTPC_BENCH_CPUS");
  if (!v || !*v) return;
  int x = atoi(v), y = x;
  if (const char *comma = strchr(v, ',')) y = atoi(comma + 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(x, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) die("pin", strerror(errno));
  CPU_ZERO(&set);
  CPU_SET(y, &set);
  if (sched_setaffinity(server, sizeof set, &set) != 0)
    die("pin", strerror(errno));
}

void run_server(fx::ftpd kind, const std::string &dir, const std::string &big,
                const wire_link &lk) {
  fx::ftpd_server srv;
  fx::ftpd_options o;
  o.pure_max_files = 2 * k_huge_files;
  if (lk.server_setup) lk.server_setup(&o);
  std::string err = srv.start(kind, dir, o);
  if (!err.empty()) die(fx::ftpd_name(kind), err.c_str());
  pin(srv.pid());
  server_ctx c = {kind, srv.port(), &lk, big, int64_t(big.size())};
  connect_qnftpc(c);
  check_reads(c);
  if (wanted("QNFTPC_BENCH_ROWS", "seq")) sequential_rows(c);
  if (wanted("QNFTPC_BENCH_ROWS", "get") && !lk.transport) get_rows(c);
  if (wanted("QNFTPC_BENCH_ROWS", "random")) random_rows(c);
  if (wanted("QNFTPC_BENCH_ROWS", "skip")) skip_rows(c);
  if (wanted("QNFTPC_BENCH_ROWS", "list")) listing_rows(c);
  qnftpc_disconnect();
  // It counts what the kernel received on the socket transport's
  // descriptors, which a TLS transport's handles do not expose.
  if (wanted("QNFTPC_BENCH_ROWS", "inter") && !lk.transport) interleaved_row(c);
  qnftpc_use_sockets();
}

// Explicit TLS on vsftpd with TLS required on login and data and session
// reuse required, both clients checking the certificate against the same
// CA: qnftpc through the TLS companion, libcurl with CURLOPT_USE_SSL.
void tls_rows(const std::string &dir, const std::string &big) {
  fx::tls_pki pki;
  std::string err = fx::make_pki(&pki);
  if (!err.empty()) die("certificates", err.c_str());
  qnftpc_tls_options o = {};
  o.abi = QNFTPC_TLS_ABI;
  o.ca_file = pki.ca_file.c_str();
  char why[256];
  qnftpc_transport *t = qnftpc_tls_new(&o, why, sizeof why);
  if (!t) die("qnftpc_tls_new", why);
  const std::string ca = pki.ca_file;
  const wire_link tls = {"tls", t, 1,
                         [ca](CURL *e) {
                           curl_easy_setopt(e, CURLOPT_USE_SSL,
                                            long(CURLUSESSL_ALL));
                           curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
                         },
                         [&pki](fx::ftpd_options *so) {
                           so->tls_cert = pki.good.cert;
                           so->tls_key = pki.good.key;
                         }};
  run_server(fx::ftpd::vsftpd, dir, big, tls);
  qnftpc_use_sockets();
  qnftpc_tls_free(t);
  fx::remove_pki(&pki);
}

int env_int(const char *name, int dflt) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : dflt;
}

}  // namespace

// The bench's recv() and poll(), found before the C library's by the
// library and by libcurl alike (see receive_sizes).
extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags) {
  using recv_fn = ssize_t (*)(int, void *, size_t, int);
  static recv_fn real = reinterpret_cast<recv_fn>(dlsym(RTLD_NEXT, "recv"));
  ssize_t got = real(fd, buf, n, flags);
  if (g_tally_on) {
    if (got > 0) {
      g_recv.calls++;
      g_recv.bytes += got;
    } else if (got < 0 && errno == EAGAIN) {
      g_recv.empty++;
    }
  }
  return got;
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
  using poll_fn = int (*)(struct pollfd *, nfds_t, int);
  static poll_fn real = reinterpret_cast<poll_fn>(dlsym(RTLD_NEXT, "poll"));
  if (g_tally_on) g_recv.polls++;
  return real(fds, n, timeout);
}

int main() {
  const int mib = env_int("QNFTPC_BENCH_MIB", 256);
  g_rounds = env_int("QNFTPC_BENCH_ROUNDS", 7);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string dir = fx::make_temp_dir("wirebench");
  if (dir.empty()) die("fixture", "mkdtemp failed");
  setenv("QNFTPC_BENCH_DIR", dir.c_str(), 1);
  std::string big = fx::random_bytes(size_t(mib) << 20, 7);
  if (!fx::write_file(dir + "/" + k_big, big) ||
      !fx::write_file(dir + "/" + k_inter,
                      fx::random_bytes(size_t(k_inter_size), 8)) ||
      mkdir((dir + "/" + k_many).c_str(), 0755) != 0 ||
      mkdir((dir + "/" + k_huge).c_str(), 0755) != 0)
    die("fixture", "cannot write the files");
  for (int i = 0; i < k_many_files; i++) {
    char name[64];
    snprintf(name, sizeof name, "/%s/track-%05d - Some Artist.flac", k_many, i);
    if (!fx::write_file(dir + name, "")) die("fixture", name);
  }
  if (wanted("QNFTPC_BENCH_ROWS", "list"))
    for (int i = 0; i < k_huge_files; i++) {
      char name[64];
      snprintf(name, sizeof name, "/%s/photo-%06d - Holiday.jpg", k_huge, i);
      if (!fx::write_file(dir + name, "")) die("fixture", name);
    }
  printf(
      "wire_bench: %d MiB file, %d rounds per row, medians; ratio = "
      "qnftpc / libcurl %s\n",
      mib, g_rounds, curl_version());
  printf("%-9s %-6s %-34s %-9s %12s %12s %8s  %s\n", "server", "link", "row",
         "unit", "qnftpc", "libcurl", "ratio", "target");
  // Encrypted rows are one more link each: a TLS transport with tls 1, and
  // CURLOPT_USE_SSL (CURLUSESSL_ALL) for libcurl.
  const wire_link plain = {"plain", nullptr, 0, nullptr, nullptr};
  if (wanted("QNFTPC_BENCH_LINKS", "plain"))
    for (fx::ftpd kind :
         {fx::ftpd::vsftpd, fx::ftpd::proftpd, fx::ftpd::pureftpd})
      if (wanted("QNFTPC_BENCH_SERVERS", fx::ftpd_name(kind)))
        run_server(kind, dir, big, plain);
  if (wanted("QNFTPC_BENCH_LINKS", "tls")) tls_rows(dir, big);
  fx::remove_tree(dir);
  curl_global_cleanup();
  return 0;
}
