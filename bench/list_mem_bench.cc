// list_mem_bench: what one qnftpc_list_json call of a very large folder
// costs in memory. A child process serves a folder of 64,000 entries with
// 1,000-byte names (a 64 MB MLSD body, more than any real file system's
// name limit allows, so no real server can) over loopback; another child
// makes the one call and reports its peak resident size (getrusage) and
// what it still holds afterwards, both above its size before the call,
// against the size of the JSON returned. Each measurement runs in a fresh
// child, so nothing else of the bench is in the figures.
//
//   QNFTPC_BENCH_MEM_ENTRIES  entries (default 64000)
//   QNFTPC_BENCH_MEM_NAME     name length in bytes (default 1000)
//   QNFTPC_BENCH_MEM_THREADS  threads listing it at once with
//                             qnftpc_list_json, or 0 for one qnftpc_list on
//                             the main thread (default 1, 8 and 0)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qnftpc.h"
#include "real_servers.h"

namespace {

[[noreturn]] void die(const char *what, const char *why) {
  fprintf(stderr, "list_mem_bench: %s: %s\n", what, why);
  exit(1);
}

int env_int(const char *name, int dflt) {
  const char *v = getenv(name);
  return v && *v ? atoi(v) : dflt;
}

// ---- the serving child ----

bool send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool say(int fd, const char *line) { return send_all(fd, line, strlen(line)); }

// One line of the control connection, CR LF removed; false at its end.
bool read_cmd(int fd, std::string *line) {
  line->clear();
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') {
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    line->push_back(c);
  }
  return false;
}

// Just enough FTP for one login and MLSD listings, one control connection
// at a time, each in its own process.
void serve_one(int fd, const std::string &body) {
  int data_l = -1;
  std::string line;
  say(fd, "220 list_mem_bench\r\n");
  while (read_cmd(fd, &line)) {
    std::string verb = line.substr(0, line.find(' '));
    for (char &ch : verb) ch = char(toupper(static_cast<unsigned char>(ch)));
    if (verb == "USER") {
      say(fd, "331 Password.\r\n");
    } else if (verb == "PASS") {
      say(fd, "230 Logged in.\r\n");
    } else if (verb == "FEAT") {
      say(fd,
          "211-Features:\r\n MLST type*;size*;modify*;\r\n EPSV\r\n"
          " UTF8\r\n211 End\r\n");
    } else if (verb == "SYST") {
      say(fd, "215 UNIX Type: L8\r\n");
    } else if (verb == "CWD") {
      say(fd, "250 OK.\r\n");
    } else if (verb == "PWD") {
      say(fd, "257 \"/\"\r\n");
    } else if (verb == "EPSV") {
      int port = 0;
      if (data_l >= 0) close(data_l);
      data_l = qnftpc_test::listen_loopback(&port);
      char r[96];
      snprintf(r, sizeof r, "229 Entering Extended Passive Mode (|||%d|)\r\n",
               port);
      say(fd, r);
    } else if (verb == "MLSD" || verb == "LIST") {
      if (data_l < 0) {
        say(fd, "425 No data connection.\r\n");
        continue;
      }
      say(fd, "150 Here it comes.\r\n");
      int d = accept(data_l, nullptr, nullptr);
      close(data_l);
      data_l = -1;
      if (d >= 0) {
        send_all(d, body.data(), body.size());
        close(d);
      }
      say(fd, "226 Done.\r\n");
    } else if (verb == "QUIT") {
      say(fd, "221 Bye.\r\n");
      break;
    } else if (verb == "OPTS" || verb == "TYPE") {
      say(fd, "200 OK.\r\n");
    } else {
      say(fd, "502 Not here.\r\n");
    }
  }
  close(fd);
}

pid_t start_server(const std::string &body, int *port) {
  int l = qnftpc_test::listen_loopback(port, 0x7f000001, 64);
  if (l < 0) die("listen", "no loopback port");
  pid_t pid = fork();
  if (pid < 0) die("fork", "failed");
  if (pid == 0) {
    signal(SIGCHLD, SIG_IGN);  // connection processes reap themselves
    for (;;) {
      int fd = accept(l, nullptr, nullptr);
      if (fd < 0) continue;
      if (fork() == 0) {
        close(l);
        serve_one(fd, body);
        _exit(0);
      }
      close(fd);
    }
  }
  close(l);
  return pid;
}

// ---- the measuring child ----

// Resident size now, in KiB.
long rss_kib() {
  FILE *f = fopen("/proc/self/statm", "r");
  long pages = 0, res = 0;
  if (f) {
    if (fscanf(f, "%ld %ld", &pages, &res) != 2) res = 0;
    fclose(f);
  }
  return res * (sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct figures {
  long before, peak, after;  // KiB
  long long json;            // bytes, all threads together
};

// The flat API on the main thread: one qnftpc_list, its items kept.
figures measure_flat(int port) {
  qnftpc_use_sockets();
  if (qnftpc_connect("127.0.0.1", port, nullptr, nullptr, 0) != 0)
    die("qnftpc_connect", qnftpc_last_error());
  figures f = {};
  f.before = rss_kib();
  const int n = qnftpc_list("/");
  if (n <= 0) die("qnftpc_list", qnftpc_last_error());
  f.after = rss_kib();
  f.peak = peak_kib();
  for (int i = 0; i < n; i++) f.json += (long long)strlen(qnftpc_item_json(i));
  return f;
}

// threads callers list the folder at once, each keeping its JSON.
figures measure(int port, int threads) {
  const std::string settings = "{\"HostName\":\"127.0.0.1\",\"ServerPort\":\"" +
                               std::to_string(port) + "\",\"Path\":\"/\"}";
  // Threads are started and the library's first-use state made before the
  // figure "before" is taken.
  qnftpc_use_sockets();
  figures f = {};
  std::vector<long long> sizes(size_t(threads), 0);
  std::vector<std::thread> ts;
  std::vector<int> go(size_t(threads), 0);
  f.before = rss_kib();
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&, i] {
      if (qnftpc_list_json(settings.c_str(), "", nullptr, 0) != 0)
        die("qnftpc_list_json", qnftpc_last_error());
      sizes[size_t(i)] = (long long)strlen(qnftpc_result_json());
      // The thread's texts stay until its next call or its end: measure
      // what it holds while it is still alive.
      while (!__atomic_load_n(&go[size_t(i)], __ATOMIC_ACQUIRE)) usleep(1000);
    });
  // Wait until every call is done, measure, then let the threads go.
  for (;;) {
    bool done = true;
    for (long long n : sizes) done = done && n > 0;
    if (done) break;
    usleep(1000);
  }
  f.after = rss_kib();
  f.peak = peak_kib();
  for (int i = 0; i < threads; i++)
    __atomic_store_n(&go[size_t(i)], 1, __ATOMIC_RELEASE);
  for (auto &t : ts) t.join();
  for (long long n : sizes) f.json += n;
  return f;
}

// Runs measure in a fresh child and brings its figures back over a pipe.
figures measure_in_child(int port, int threads) {
  int p[2];
  if (pipe(p) != 0) die("pipe", "failed");
  pid_t pid = fork();
  if (pid < 0) die("fork", "failed");
  if (pid == 0) {
    close(p[0]);
    figures f = threads > 0 ? measure(port, threads) : measure_flat(port);
    if (write(p[1], &f, sizeof f) != ssize_t(sizeof f)) _exit(1);
    _exit(0);
  }
  close(p[1]);
  figures f = {};
  ssize_t got = read(p[0], &f, sizeof f);
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (got != ssize_t(sizeof f) || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
    die("measuring child", "failed");
  return f;
}

std::string mlsd_body(int entries, int name_len) {
  std::string body;
  body.reserve(size_t(entries) * size_t(name_len + 48));
  std::string name(size_t(name_len), 'x');
  for (int i = 0; i < entries; i++) {
    char head[96];
    int n = snprintf(head, sizeof head,
                     "type=file;size=%d;modify=20240102030405; %06d ",
                     1000000 + i, i);
    body.append(head, size_t(n));
    // Words of a photo name, filling the rest of the name.
    for (size_t j = 7; j < size_t(name_len); j++)
      name[j] = "IMG holiday at the sea "[(size_t(i) + j) % 23];
    body.append(name, 7, size_t(name_len) - 7);
    body.append("\r\n");
  }
  return body;
}

}  // namespace

int main() {
  const int entries = env_int("QNFTPC_BENCH_MEM_ENTRIES", 64000);
  const int name_len = env_int("QNFTPC_BENCH_MEM_NAME", 1000);
  if (entries < 1 || name_len < 8) die("settings", "entries or name too small");
  std::string body = mlsd_body(entries, name_len);
  int port = 0;
  pid_t server = start_server(body, &port);
  const size_t body_bytes = body.size();
  body = std::string();
  printf("list_mem_bench: %d entries, %d-byte names, %.1f MB MLSD body\n",
         entries, name_len, double(body_bytes) / 1e6);
  printf("%-8s %12s %12s %12s %10s %10s  %s\n", "threads", "JSON MB", "peak MB",
         "kept MB", "peak/JSON", "kept/JSON", "target");
  std::vector<int> counts;
  if (getenv("QNFTPC_BENCH_MEM_THREADS"))
    counts.push_back(env_int("QNFTPC_BENCH_MEM_THREADS", 1));
  else
    counts = {1, 8, 0};
  for (int threads : counts) {
    figures f = measure_in_child(port, threads);
    const double json = double(f.json) / 1e6;
    const double peak = double(f.peak - f.before) * 1024 / 1e6;
    const double kept = double(f.after - f.before) * 1024 / 1e6;
    printf("%-8s %12.1f %12.1f %12.1f %10.2f %10.2f  %s\n",
           threads > 0 ? std::to_string(threads).c_str() : "flat", json, peak,
           kept, peak / json, kept / json,
           "peak <= 1.5 x JSON + 16 MB, kept <= JSON + 16 MB (per thread)");
    fflush(stdout);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  return 0;
}
