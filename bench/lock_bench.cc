// Several threads at once against vsftpd on loopback.
//
// Row 1: thread A plays a file (64 KiB qnftpc_read_at every 10 ms) while
// thread B opens a folder on a server that never answers: one that accepts
// the connection and never greets, and one whose listen backlog is full so
// the handshake never completes. A's read latency: p50, p99 and worst.
// Row 2: aggregate throughput of 4 threads reading 4 files from 2 servers,
// against one thread reading the same files one after the other.
//
// Every byte read is compared with the file on disk, so wrong reads cannot
// produce numbers. Plain main: the rows are scenarios, not loops.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qnftpc.h"
#include "real_servers.h"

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

}  // namespace

int main() {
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
  return rc;
}
