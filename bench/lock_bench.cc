// Several threads at once against vsftpd on loopback.
//
// Row 1: thread A plays a file (64 KiB qnftpc_read_at every 10 ms) while
// thread B opens a folder on a server that never answers: one that accepts
// the connection and never greets, and one whose listen backlog is full so
// the handshake never completes. A's read latency: p50, p99 and worst.
// Row 2: aggregate throughput of 4 threads reading 4 files from 2 servers,
// against one thread reading the same files one after the other.
// Stop rows: thread A's qnftpc_read_at blocks on a server that stops
// answering (io 30 s); thread B calls qnftpc_close on A's handle. From the
// close to A's return: p50 and worst of 50 stops, for a stalled data
// connection, a control connection that stops answering (no reply to
// RETR), a data connect to a listener whose backlog is full, and a data
// connection's TLS handshake the server never answers.
// Recovery row: a server that goes silent mid-file on both connections
// (io 10 s); how long the read takes to come back with every byte through
// a new login.
//
// Every byte read is compared with the file on disk, so wrong reads cannot
// produce numbers. Plain main: the rows are scenarios, not loops.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qnftpc.h"
#include "qnftpc_tls.h"
#include "real_servers.h"
#include "stall_server.h"
#include "tls_support.h"

namespace {

namespace fx = qnftpc_test;
using clk = std::chrono::steady_clock;

constexpr int k_chunk = 65536;
constexpr int k_io_ms = 3000;  // B's wait; the default is 30000

double ms_since(clk::time_point t) {
  return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

struct latency {
  double p50, p99, worst;
  bool ok;
};

// A plays /big.bin for play_ms; B lists the silent server once, 500 ms in.
latency play_while_browsing(int port_b, const std::string &big) {
  std::vector<double> lat;
  bool ok = true;
  double b_ms = 0;
  std::string b_msg;
  std::atomic<bool> stop{false};
  std::thread b([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string settings = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"" +
                           std::to_string(port_b) + "\",\"Path\":\"/\"}";
    std::vector<char> out(65536);
    clk::time_point t = clk::now();
    int rc =
        qnftpc_list_json(settings.c_str(), "", out.data(), int32_t(out.size()));
    b_ms = ms_since(t);
    if (rc >= 0) ok = false;  // it must fail with its time-out
    b_msg = out.data();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  int h = qnftpc_open("/big.bin");
  std::vector<char> buf(k_chunk);
  int64_t off = 0;
  while (h > 0 && !stop) {
    clk::time_point t = clk::now();
    int n = qnftpc_read_at(h, off, buf.data(), k_chunk);
    lat.push_back(ms_since(t));
    if (n <= 0 || memcmp(buf.data(), big.data() + off, size_t(n)) != 0) {
      ok = ok && n == 0;
      off = 0;
    } else {
      off += n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  b.join();
  if (h > 0) qnftpc_close(h);
  if (lat.empty()) return {0, 0, 0, false};
  std::sort(lat.begin(), lat.end());
  printf("  B waited %.0f ms: %s\n", b_ms, b_msg.c_str());
  return {lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(),
          ok && h > 0};
}

// Reads handle h whole, checking it against want. Returns the bytes read.
// Reads handle h whole; with check, compares it with want. Returns the
// bytes read, or -1 on a failure or wrong bytes.
int64_t read_whole(int h, const std::string &want, bool check) {
  std::vector<char> buf(k_chunk);
  int64_t off = 0;
  for (;;) {
    int n = qnftpc_read_at(h, off, buf.data(), k_chunk);
    if (n <= 0) return n == 0 && off == int64_t(want.size()) ? off : -1;
    if (check && memcmp(buf.data(), want.data() + off, size_t(n)) != 0)
      return -1;
    off += n;
  }
}

// Reads the four files on four threads at once; false on any failure.
bool read_parallel(const int *h, const std::string *files, bool check) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&, i] {
      if (read_whole(h[i], files[i], check) <= 0) ok = false;
    });
  for (auto &th : ts) th.join();
  return ok;
}

struct stop_figures {
  double p50, worst;
  int bad;  // stops that did not end the read with an error
};

// 50 times: A opens the file and reads; once the server shows that A waits
// (blocked() true) and 20 ms more, B closes A's handle.
stop_figures stop_rows(const std::function<bool()> &blocked) {
  std::vector<double> ms;
  int bad = 0;
  for (int i = 0; i < 50; i++) {
    int h = qnftpc_open("/f.bin");
    if (h <= 0) {
      bad++;
      continue;
    }
    std::atomic<bool> back{false};
    clk::time_point done;
    int rc = 0;
    std::thread a([&] {
      std::vector<char> buf(k_chunk);
      rc = qnftpc_read_at(h, 0, buf.data(), k_chunk);
      done = clk::now();
      back = true;
    });
    for (int k = 0; k < 5000 && !blocked(); k++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clk::time_point t = clk::now();
    bool early = back;
    qnftpc_close(h);
    a.join();
    if (early || rc >= 0) bad++;
    ms.push_back(std::chrono::duration<double, std::milli>(done - t).count());
  }
  if (ms.empty()) return {0, 0, bad};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back(), bad};
}

void print_stop(const char *what, const stop_figures &f, int *rc) {
  printf("stop, %s (io 30000 ms): p50 %.2f ms, worst %.2f ms%s\n", what, f.p50,
         f.worst, f.bad ? " (A NOT STOPPED)" : "");
  if (f.bad) *rc = 1;
}

// The stop rows on plain TCP and over TLS, and the recovery row.
int stop_bench() {
  int rc = 0;
  qnftpc_use_sockets();
  qnftpc_set_limits(30000, 30000, 3, 1000);
  const struct {
    fx::stall_server::kind kind;
    const char *what;
  } k_rows[] = {
      {fx::stall_server::k_data, "stalled data connection"},
      {fx::stall_server::k_reply, "control connection stops answering"},
      {fx::stall_server::k_connect, "data connect to a full backlog"},
  };
  for (const auto &row : k_rows) {
    fx::stall_server srv;
    if (!srv.start({row.kind, 1 << 20, 0, {}})) return 1;
    if (qnftpc_connect("127.0.0.1", srv.port(), "u", "pw", 0) != 0) return 1;
    int seen = 0;
    // A waits once the server has its RETR (its EPSV for the connect row,
    // whose RETR never comes: a fixed settle then).
    auto blocked = [&] {
      if (row.kind == fx::stall_server::k_connect) return true;
      if (srv.retrs() <= seen) return false;
      seen = srv.retrs();
      return true;
    };
    std::function<bool()> b = blocked;
    if (row.kind == fx::stall_server::k_connect)
      b = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        return true;
      };
    print_stop(row.what, stop_rows(b), &rc);
    qnftpc_disconnect();
  }

  // TLS: the data connection's handshake is never answered.
  fx::tls_pki pki;
  std::string err = fx::make_pki(&pki);
  if (!err.empty()) {
    fprintf(stderr, "lock_bench: pki: %s\n", err.c_str());
    return 1;
  }
  {
    fx::tls_ftpd srv;
    fx::tls_ftpd_options o;
    o.cert = &pki.good;
    o.stall_retr = 1;
    err = srv.start(o);
    qnftpc_tls_options to = {QNFTPC_TLS_ABI, pki.ca_file.c_str(), nullptr,
                             nullptr, 0};
    char e[256] = "";
    qnftpc_transport *t =
        err.empty() ? qnftpc_tls_new(&to, e, sizeof e) : nullptr;
    if (!t || qnftpc_set_transport(t) != 0 ||
        qnftpc_connect("127.0.0.1", srv.port(), "alice", "pw", 1) != 0) {
      fprintf(stderr, "lock_bench: TLS: %s %s %s\n", err.c_str(), e,
              qnftpc_last_error());
      rc = 1;
    } else {
      int seen = 0;
      print_stop("stalled TLS handshake of the data connection", stop_rows([&] {
                   if (srv.data_conns() <= seen) return false;
                   seen = srv.data_conns();
                   return true;
                 }),
                 &rc);
    }
    qnftpc_disconnect();
    qnftpc_use_sockets();
    if (t) qnftpc_tls_free(t);
  }
  fx::remove_pki(&pki);

  // Recovery: 1 MiB read of a file whose server falls silent after 300 KB.
  {
    constexpr int k_io = 10000;
    fx::stall_server srv;
    if (!srv.start({fx::stall_server::k_sleep, 1 << 20, 300000, {}})) return 1;
    qnftpc_set_limits(10000, k_io, 3, 1000);
    if (qnftpc_connect("127.0.0.1", srv.port(), "u", "pw", 0) != 0) return 1;
    int h = qnftpc_open("/f.bin");
    std::vector<char> buf(1 << 20);
    clk::time_point t = clk::now();
    int64_t off = 0;
    bool ok = h > 0;
    while (ok && off < int64_t(buf.size())) {
      int n = qnftpc_read_at(h, off, buf.data() + off, int(buf.size() - off));
      ok = n > 0;
      if (ok) off += n;
    }
    double took = ms_since(t);
    for (int64_t i = 0; ok && i < off; i++)
      ok = buf[size_t(i)] == fx::stall_server::byte(i);
    printf(
        "recovery after a data stall (io %d ms): %.0f ms for 1 MiB, %d "
        "logins%s\n",
        k_io, took, srv.logins(), ok ? "" : " (reads WRONG)");
    if (!ok) rc = 1;
    if (h > 0) qnftpc_close(h);
    qnftpc_disconnect();
  }
  qnftpc_set_limits(10000, 30000, 3, 1000);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  // --stops: only the stop and recovery rows (no vsftpd needed).
  if (argc > 1 && strcmp(argv[1], "--stops") == 0) return stop_bench();
  fx::std_fixture fixture;
  std::string err = fx::make_std_fixture(&fixture);
  if (!err.empty()) {
    fprintf(stderr, "lock_bench: fixture: %s\n", err.c_str());
    return 1;
  }
  const std::string big = fx::read_file(fixture.dir + "/" + fx::k_fx_big);
  std::string files[4];
  for (int i = 0; i < 4; i++) {
    files[i] = fx::random_bytes(size_t(16) << 20, uint64_t(i) + 7);
    fx::write_file(fixture.dir + "/t" + std::to_string(i) + ".bin", files[i]);
  }
  int rc = 1;
  {
    fx::ftpd_server srv[2];
    for (auto &s : srv) {
      err = s.start(fx::ftpd::vsftpd, fixture.dir);
      if (!err.empty()) {
        fprintf(stderr, "lock_bench: vsftpd: %s\n", err.c_str());
        return 1;
      }
    }
    qnftpc_set_limits(3000, k_io_ms, 3, 100);
    if (qnftpc_connect("127.0.0.1", srv[0].port(), fx::k_real_user,
                       fx::k_real_pass, 0) != 0) {
      fprintf(stderr, "lock_bench: connect: %s\n", qnftpc_last_error());
      return 1;
    }
    rc = 0;
    for (bool fill : {false, true}) {
      fx::silent_listener quiet;
      int port = quiet.open(fill);
      latency l = play_while_browsing(port, big);
      printf(
          "read latency while another thread waits on a server that %s "
          "(io %d ms): p50 %.2f ms, p99 %.2f ms, worst %.2f ms%s\n",
          fill ? "never completes the handshake" : "never greets", k_io_ms,
          l.p50, l.p99, l.worst, l.ok ? "" : " (reads WRONG)");
      if (!l.ok) rc = 1;
    }

    // Throughput: files 0 and 1 on server 0, 2 and 3 on server 1.
    int h[4];
    for (int i = 0; i < 4; i++) {
      if (i % 2 == 0)
        qnftpc_connect("127.0.0.1", srv[i / 2].port(), fx::k_real_user,
                       fx::k_real_pass, 0);
      h[i] = qnftpc_open(("/t" + std::to_string(i) + ".bin").c_str());
    }
    // One checked pass on four threads first: the timed passes below do
    // not compare, so the comparison's memory traffic is not measured.
    bool ok = read_parallel(h, files, true);
    double mb = 4.0 * double(files[0].size()) / 1e6;
    clk::time_point t = clk::now();
    for (int i = 0; i < 4; i++)
      ok = ok && read_whole(h[i], files[i], false) > 0;
    double one = mb / (ms_since(t) / 1000.0);
    t = clk::now();
    ok = read_parallel(h, files, false) && ok;
    double four = mb / (ms_since(t) / 1000.0);
    printf(
        "4 files from 2 servers: 1 thread %.0f MB/s, 4 threads %.0f MB/s "
        "(%.2fx)%s\n",
        one, four, four / one, ok ? "" : " (reads WRONG)");
    if (!ok) rc = 1;
    for (int i = 0; i < 4; i++) qnftpc_close(h[i]);
    qnftpc_disconnect();
    qnftpc_use_sockets();
  }
  fx::remove_tree(fixture.dir);
  if (stop_bench() != 0) rc = 1;
  return rc;
}
