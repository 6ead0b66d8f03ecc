// latency_bench: what a player feels on a link with a round-trip time, as
// opposed to loopback's none. Every connection to the server passes the
// test support's fault relay with a fixed delay of half the RTT each way
// (and a rate cap), on control and data connections alike; three clients
// run the same operations through it, rounds alternating their order:
// qnftpc, libcurl and FFmpeg's own ftp:// protocol (avio), each with its
// library defaults.
//
//   seek   a 64 KiB read at a random offset of a 64 MiB file on an open
//          handle (p50 and p95); libcurl: one ranged transfer
//   cold   connect, open and the first 64 KiB
//   warm   open again after a close and the first 64 KiB (libcurl: the
//          next ranged transfer on the same easy handle)
//   close  the close call with a transfer running (libcurl has none)
//
// A connect takes its round trip as on a link: the relay holds the
// server's first bytes on a new connection for the server's half of the
// handshake, and the bench's connect() waits one RTT (see connect below);
// TCP's slow start is not modelled (loopback's packets are 64 KiB).
//
// Each row prints milliseconds, milliseconds / RTT and the commands per
// operation the relay saw on the control connections, then the commands
// of one such operation. libcurl's time is when its write callback had the
// 64 KiB; "done" adds what the transfer call spent after that.
//
//   QNFTPC_BENCH_RTTS     round-trip times in ms (default 6,40; 150 is slow)
//   QNFTPC_BENCH_KBIT     the rate cap in kbit/s (default 50000; 0: none)
//   QNFTPC_BENCH_ROUNDS   rounds (default 5)
//   QNFTPC_BENCH_SEEKS    seeks per client and round (default 8)
//   QNFTPC_BENCH_SERVERS  any of vsftpd,pureftpd (default both)
//   QNFTPC_BENCH_CLIENTS  any of qnftpc,libcurl,ffmpeg (default all)
//   QNFTPC_BENCH_CONNECT_WAIT  0: connects complete at once (default 1)
#include <curl/curl.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/log.h>
}

#include "fault_relay.h"
#include "qnftpc.h"
#include "real_servers.h"

namespace {

namespace fx = qnftpc_test;

constexpr int k_len = 65536;
constexpr int64_t k_file = 64 << 20;

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const char *what, const char *why) {
  fprintf(stderr, "latency_bench: %s: %s\n", what, why);
  exit(1);
}

bool wanted(const char *var, const char *what) {
  const char *v = getenv(var);
  if (!v || !*v) return true;
  std::string list = std::string(",") + v + ",";
  return list.find(std::string(",") + what + ",") != std::string::npos;
}

int env_int(const char *name, int dflt) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : dflt;
}

// One operation's samples: its times, the commands each took, and the
// verbs of its first run.
struct op_stats {
  std::vector<double> ms, done_ms;
  std::vector<double> commands;
  std::string verbs;
};

// The commands the relay saw from `from` on, as one line.
std::string verbs_since(const fx::fault_relay &relay, size_t from) {
  std::vector<std::string> v = relay.commands();
  std::string out;
  for (size_t i = from; i < v.size(); i++)
    out += (out.empty() ? "" : " ") + v[i];
  return out.empty() ? "-" : out;
}

// Measures one operation: its time as fn returns it (ms from t0), the
// commands between start and end.
struct op_clock {
  const fx::fault_relay &relay;
  op_stats &st;
  double t0;
  size_t c0;
  op_clock(const fx::fault_relay &r, op_stats &s)
      : relay(r), st(s), t0(now_ms()), c0(r.commands().size()) {}
  void end(double ms, double done_ms = -1) {
    // The relay's thread logs a line a moment after the client sent it.
    struct timespec settle = {0, 2000000};
    nanosleep(&settle, nullptr);
    st.ms.push_back(ms);
    if (done_ms >= 0) st.done_ms.push_back(done_ms);
    size_t c1 = relay.commands().size();
    st.commands.push_back(double(c1 - c0));
    if (st.verbs.empty()) st.verbs = verbs_since(relay, c0);
  }
};

struct ctx {
  int port;  // the relay's
  const std::string *big;
  fx::fault_relay *relay;
};

// The offsets of one round, the same for every client.
std::vector<int64_t> offsets(int round, int n) {
  std::vector<int64_t> v;
  uint64_t x = 0x9e3779b97f4a7c15ull * uint64_t(round + 1);
  for (int i = 0; i < n; i++) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    v.push_back(int64_t((x >> 16) % uint64_t(k_file - k_len)));
  }
  return v;
}

void check(const ctx &c, const char *who, int64_t off, const char *got, int n) {
  if (n != k_len || memcmp(got, c.big->data() + off, size_t(k_len)) != 0)
    die(who, "bytes differ from the file");
}

// ---- connects that take a round trip ----

// A connect to the relay completes at once; on a link it returns a round
// trip later, and all three clients wait for their data connection before
// the next command. So the bench's own connect() (found before the C
// library's by the library, libcurl and FFmpeg alike) waits one RTT after
// a connect to the relay. The relay holds the server's first bytes on a
// new connection for the other half of the handshake. The relay's own
// connects, to the server's ports, are not delayed.
std::atomic<int> g_connect_rtt_ms{0};
std::atomic<int> g_server_port{0}, g_pasv_min{0}, g_pasv_max{0};

bool to_relay(const struct sockaddr *a) {
  if (!a || a->sa_family != AF_INET) return false;
  int port = ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
  return port != g_server_port && (port < g_pasv_min || port > g_pasv_max);
}

// ---- qnftpc ----

struct q_stats {
  op_stats seek, cold, warm, close;
};

int q_read(int h, int64_t off, char *buf) {
  int got = 0;
  while (got < k_len) {
    int n = qnftpc_read_at(h, off + got, buf + got, k_len - got);
    if (n <= 0) die("qnftpc_read_at", qnftpc_last_error());
    got += n;
  }
  return got;
}

void q_round(const ctx &c, const std::vector<int64_t> &offs, q_stats *st) {
  std::vector<char> buf(k_len);
  {
    op_clock k(*c.relay, st->cold);
    if (qnftpc_connect("127.0.0.1", c.port, fx::k_real_user, fx::k_real_pass,
                       0) != 0)
      die("qnftpc_connect", qnftpc_last_error());
    int h = qnftpc_open("/big.bin");
    if (h <= 0) die("qnftpc_open", qnftpc_last_error());
    int n = q_read(h, 0, buf.data());
    k.end(now_ms() - k.t0);
    check(c, "qnftpc cold", 0, buf.data(), n);
    for (int64_t off : offs) {
      op_clock s(*c.relay, st->seek);
      n = q_read(h, off, buf.data());
      s.end(now_ms() - s.t0);
      check(c, "qnftpc seek", off, buf.data(), n);
    }
    op_clock e(*c.relay, st->close);
    qnftpc_close(h);
    e.end(now_ms() - e.t0);
  }
  op_clock w(*c.relay, st->warm);
  int h = qnftpc_open("/big.bin");
  if (h <= 0) die("qnftpc_open", qnftpc_last_error());
  int n = q_read(h, 0, buf.data());
  w.end(now_ms() - w.t0);
  check(c, "qnftpc warm", 0, buf.data(), n);
  qnftpc_close(h);
  qnftpc_disconnect();
}

// ---- libcurl ----

struct c_sink {
  std::string got;
  double t0 = 0, at_len = -1;  // when the 64 KiB were in
};

size_t to_sink(char *p, size_t sz, size_t nm, void *ud) {
  auto *k = static_cast<c_sink *>(ud);
  k->got.append(p, sz * nm);
  if (k->at_len < 0 && k->got.size() >= size_t(k_len))
    k->at_len = now_ms() - k->t0;
  return sz * nm;
}

// One ranged transfer on e: into op st, checked.
void c_range(const ctx &c, CURL *e, int64_t off, op_stats *st) {
  char range[64];
  snprintf(range, sizeof range, "%lld-%lld", (long long)off,
           (long long)(off + k_len - 1));
  c_sink k;
  curl_easy_setopt(e, CURLOPT_RANGE, range);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, to_sink);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &k);
  op_clock clk(*c.relay, *st);
  k.t0 = clk.t0;
  CURLcode rc = curl_easy_perform(e);
  double done = now_ms() - clk.t0;
  if (rc != CURLE_OK) die("curl", curl_easy_strerror(rc));
  clk.end(k.at_len, done);
  check(c, "libcurl", off, k.got.data(), int(k.got.size()));
}

void c_round(const ctx &c, const std::vector<int64_t> &offs, q_stats *st) {
  CURL *e = curl_easy_init();
  if (!e) die("curl_easy_init", "failed");
  std::string u = "ftp://127.0.0.1:" + std::to_string(c.port) + "/big.bin";
  curl_easy_setopt(e, CURLOPT_URL, u.c_str());
  curl_easy_setopt(e, CURLOPT_USERNAME, fx::k_real_user);
  curl_easy_setopt(e, CURLOPT_PASSWORD, fx::k_real_pass);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c_range(c, e, 0, &st->cold);
  for (int64_t off : offs) c_range(c, e, off, &st->seek);
  c_range(c, e, 0, &st->warm);
  curl_easy_cleanup(e);
}

// ---- FFmpeg's ftp:// ----

int f_read(AVIOContext *io, char *buf) {
  int got = 0;
  while (got < k_len) {
    int n = avio_read(io, reinterpret_cast<unsigned char *>(buf + got),
                      k_len - got);
    if (n <= 0) die("avio_read", "short read");
    got += n;
  }
  return got;
}

AVIOContext *f_open(const ctx &c) {
  std::string u = std::string("ftp://") + fx::k_real_user + ":" +
                  fx::k_real_pass + "@127.0.0.1:" + std::to_string(c.port) +
                  "/big.bin";
  AVIOContext *io = nullptr;
  int rc = avio_open2(&io, u.c_str(), AVIO_FLAG_READ, nullptr, nullptr);
  if (rc < 0) {
    char why[128];
    av_strerror(rc, why, sizeof why);
    die("avio_open2", why);
  }
  return io;
}

void f_round(const ctx &c, const std::vector<int64_t> &offs, q_stats *st) {
  std::vector<char> buf(k_len);
  op_clock k(*c.relay, st->cold);
  AVIOContext *io = f_open(c);
  int n = f_read(io, buf.data());
  k.end(now_ms() - k.t0);
  check(c, "ffmpeg cold", 0, buf.data(), n);
  for (int64_t off : offs) {
    op_clock s(*c.relay, st->seek);
    if (avio_seek(io, off, SEEK_SET) != off) die("avio_seek", "failed");
    n = f_read(io, buf.data());
    s.end(now_ms() - s.t0);
    check(c, "ffmpeg seek", off, buf.data(), n);
  }
  {
    op_clock e(*c.relay, st->close);
    avio_closep(&io);
    e.end(now_ms() - e.t0);
  }
  op_clock w(*c.relay, st->warm);
  io = f_open(c);
  n = f_read(io, buf.data());
  w.end(now_ms() - w.t0);
  check(c, "ffmpeg warm", 0, buf.data(), n);
  avio_closep(&io);
}

// ---- rows ----

const char *const k_clients[] = {"qnftpc", "libcurl", "ffmpeg"};

void print_op(const char *server, int rtt, const char *client, const char *op,
              const op_stats &s, bool p95) {
  if (s.ms.empty()) return;
  double p50 = pct(s.ms, 0.5);
  char extra[64] = "";
  if (p95)
    snprintf(extra, sizeof extra, "p95 %.1f (%.1f RTT)", pct(s.ms, 0.95),
             pct(s.ms, 0.95) / rtt);
  if (!s.done_ms.empty())
    snprintf(extra + strlen(extra), sizeof extra - strlen(extra), "%sdone %.1f",
             *extra ? ", " : "", pct(s.done_ms, 0.5));
  printf("%-9s %4d %-8s %-6s %9.1f %7.2f %6.1f  %-28s %s\n", server, rtt,
         client, op, p50, p50 / rtt, pct(s.commands, 0.5), extra,
         s.verbs.c_str());
  fflush(stdout);
}

void run(fx::ftpd kind, const std::string &dir, const std::string &big, int rtt,
         int kbit, int rounds, int seeks) {
  fx::ftpd_server srv;
  std::string err = srv.start(kind, dir);
  if (!err.empty()) die(fx::ftpd_name(kind), err.c_str());
  fx::fault_relay relay;
  err = relay.start(srv.port());
  if (!err.empty()) die("relay", err.c_str());
  fx::fault_plan plan;
  plan.kind = fx::fault::delay;
  plan.delay_ms = rtt / 2;
  plan.rate_kbit = kbit;
  relay.set_plan(plan);
  g_server_port = srv.port();
  g_pasv_min = srv.pasv_min();
  g_pasv_max = srv.pasv_max();
  g_connect_rtt_ms = env_int("QNFTPC_BENCH_CONNECT_WAIT", 1) ? rtt : 0;
  ctx c = {relay.port(), &big, &relay};
  q_stats st[3];
  for (int r = 0; r < rounds; r++) {
    std::vector<int64_t> offs = offsets(r, seeks);
    for (int i = 0; i < 3; i++) {
      int who = (r + i) % 3;
      if (!wanted("QNFTPC_BENCH_CLIENTS", k_clients[who])) continue;
      if (who == 0) q_round(c, offs, &st[0]);
      if (who == 1) c_round(c, offs, &st[1]);
      if (who == 2) f_round(c, offs, &st[2]);
    }
  }
  for (int who = 0; who < 3; who++) {
    const char *server = fx::ftpd_name(kind);
    print_op(server, rtt, k_clients[who], "seek", st[who].seek, true);
    print_op(server, rtt, k_clients[who], "cold", st[who].cold, false);
    print_op(server, rtt, k_clients[who], "warm", st[who].warm, false);
    print_op(server, rtt, k_clients[who], "close", st[who].close, false);
  }
  g_connect_rtt_ms = 0;
  relay.stop();
}

}  // namespace

extern "C" int connect(int fd, const struct sockaddr *a, socklen_t n) {
  using connect_fn = int (*)(int, const struct sockaddr *, socklen_t);
  static connect_fn real =
      reinterpret_cast<connect_fn>(dlsym(RTLD_NEXT, "connect"));
  int rc = real(fd, a, n);
  const int rtt = g_connect_rtt_ms;
  if (rtt <= 0 || !to_relay(a) || (rc != 0 && errno != EINPROGRESS)) return rc;
  if (rc != 0) {
    struct pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) != 1) return rc;  // errno still EINPROGRESS
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err ? err : EIO;
      return -1;
    }
  }
  struct timespec ts = {rtt / 1000, (rtt % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return 0;
}

int main() {
  const int kbit = env_int("QNFTPC_BENCH_KBIT", 50000);
  const int rounds = env_int("QNFTPC_BENCH_ROUNDS", 5);
  const int seeks = env_int("QNFTPC_BENCH_SEEKS", 8);
  std::vector<int> rtts;
  {
    const char *v = getenv("QNFTPC_BENCH_RTTS");
    std::string s = v && *v ? v : "6,40";
    for (size_t i = 0; i < s.size();) {
      size_t j = s.find(',', i);
      if (j == std::string::npos) j = s.size();
      int ms = atoi(s.substr(i, j - i).c_str());
      if (ms >= 2) rtts.push_back(ms);
      i = j + 1;
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  avformat_network_init();
  av_log_set_level(AV_LOG_ERROR);
  qnftpc_use_sockets();
  std::string dir = fx::make_temp_dir("latbench");
  if (dir.empty()) die("fixture", "mkdtemp failed");
  std::string big = fx::random_bytes(size_t(k_file), 11);
  if (!fx::write_file(dir + "/big.bin", big))
    die("fixture", "cannot write the file");
  printf(
      "latency_bench: a relay delaying every byte by RTT/2 each way, %s; "
      "%d rounds, %d seeks per client and round; medians (p50); %s, "
      "FFmpeg libavformat %s\n",
      kbit > 0
          ? (std::to_string(kbit / 1000) + " Mbit/s per connection").c_str()
          : "no rate cap",
      rounds, seeks, curl_version(), av_version_info());
  printf("%-9s %4s %-8s %-6s %9s %7s %6s  %-28s %s\n", "server", "rtt",
         "client", "op", "ms", "RTTs", "cmds", "", "commands of one");
  for (fx::ftpd kind : {fx::ftpd::vsftpd, fx::ftpd::pureftpd})
    if (wanted("QNFTPC_BENCH_SERVERS", fx::ftpd_name(kind)))
      for (int rtt : rtts) run(kind, dir, big, rtt, kbit, rounds, seeks);
  fx::remove_tree(dir);
  avformat_network_deinit();
  curl_global_cleanup();
  return 0;
}
