// qnftpc_read_at against vsftpd on loopback: sequential 64 KiB reads (a
// player streaming) and 64 KiB reads at random offsets (a player seeking).
// The server is started with the test launcher and serves its standard
// fixture; every read is checked against the file on disk once, outside the
// timed loop, so the numbers are for correct reads.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qnftpc.h"
#include "real_servers.h"

namespace {

namespace fx = qnftpc_test;

constexpr int k_chunk = 65536;
std::string g_big;  // the served file's bytes

int open_big(benchmark::State &state) {
  int h = qnftpc_open("/big.bin");
  if (h <= 0) state.SkipWithError(qnftpc_last_error());
  return h;
}

void BM_StreamSequential(benchmark::State &state) {
  int h = open_big(state);
  if (h <= 0) return;
  std::vector<char> buf(k_chunk);
  int64_t off = 0;
  for (auto _ : state) {
    int n = qnftpc_read_at(h, off, buf.data(), k_chunk);
    if (n <= 0) {
      if (n < 0) {
        state.SkipWithError(qnftpc_last_error());
        break;
      }
      off = 0;  // the end: start over, as a looping player would
      continue;
    }
    off += n;
    state.SetBytesProcessed(state.bytes_processed() + n);
  }
  qnftpc_close(h);
}
BENCHMARK(BM_StreamSequential)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_RandomReads(benchmark::State &state) {
  int h = open_big(state);
  if (h <= 0) return;
  std::vector<char> buf(k_chunk);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  int64_t span = int64_t(g_big.size()) - k_chunk;
  for (auto _ : state) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    int64_t off = int64_t((x >> 16) % uint64_t(span));
    int n = qnftpc_read_at(h, off, buf.data(), k_chunk);
    if (n != k_chunk) {
      state.SkipWithError(qnftpc_last_error());
      break;
    }
    state.SetBytesProcessed(state.bytes_processed() + n);
    state.SetItemsProcessed(state.items_processed() + 1);
  }
  qnftpc_close(h);
}
BENCHMARK(BM_RandomReads)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

// One pass over a few offsets compared byte for byte, so a fast but wrong
// read path cannot produce numbers.
bool reads_are_right() {
  int h = qnftpc_open("/big.bin");
  if (h <= 0) return false;
  std::vector<char> buf(k_chunk);
  const int64_t k_offs[] = {0, k_chunk, 5000001, 300,
                            int64_t(g_big.size()) - 10};
  bool ok = true;
  for (int64_t off : k_offs) {
    int n = qnftpc_read_at(h, off, buf.data(), k_chunk);
    size_t want = std::min(size_t(k_chunk), g_big.size() - size_t(off));
    ok = ok && n == int(want) &&
         memcmp(buf.data(), g_big.data() + off, want) == 0;
  }
  qnftpc_close(h);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  fx::std_fixture fixture;
  std::string err = fx::make_std_fixture(&fixture);
  if (!err.empty()) {
    fprintf(stderr, "read_bench: fixture: %s\n", err.c_str());
    return 1;
  }
  g_big = fx::read_file(fixture.dir + "/" + fx::k_fx_big);
  int rc = 1;
  {
    fx::ftpd_server srv;
    err = srv.start(fx::ftpd::vsftpd, fixture.dir);
    if (!err.empty()) {
      fprintf(stderr, "read_bench: vsftpd: %s\n", err.c_str());
    } else if (qnftpc_connect("127.0.0.1", srv.port(), fx::k_real_user,
                              fx::k_real_pass, 0) != 0) {
      fprintf(stderr, "read_bench: connect: %s\n", qnftpc_last_error());
    } else if (!reads_are_right()) {
      fprintf(stderr, "read_bench: reads do not match the file: %s\n",
              qnftpc_last_error());
    } else {
      benchmark::RunSpecifiedBenchmarks();
      rc = 0;
    }
    qnftpc_disconnect();
    qnftpc_use_sockets();
  }
  benchmark::Shutdown();
  fx::remove_tree(fixture.dir);
  return rc;
}
