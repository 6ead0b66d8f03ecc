// tool_progress.cc: the progress line of get, for a person watching.
//
// One line, redrawn in place, always narrower than the terminal: a line
// that reaches the last column wraps on many terminals, and then every
// redraw starts a new line. It ends with a summary of the whole transfer.
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tool.h"

namespace tool {

namespace {

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

size_t terminal_width() {
  struct winsize ws = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  const char *c = getenv("COLUMNS");
  int64_t n = c ? decimal(c, 4) : -1;
  return n > 0 ? size_t(n) : 80;
}

// The first code points of s that fit in w columns.
std::string head(const std::string &s, size_t w) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) n = 1;
    std::string cp = s.substr(i, n);
    if (columns(out + cp) > w) break;
    out += cp;
    i += n;
  }
  return out;
}

// The last code points of s that fit in w columns.
std::string tail(const std::string &s, size_t w) {
  std::vector<std::string> cps;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq(s, i);
    if (n == 0) n = 1;
    cps.push_back(s.substr(i, n));
    i += n;
  }
  std::string out;
  size_t used = 0;
  for (size_t k = cps.size(); k-- > 0;) {
    used += columns(cps[k]);
    if (used > w) break;
    out.insert(0, cps[k]);
  }
  return out;
}

// The name in at most w columns: its start and its end (where the
// extension is) around an ellipsis.
std::string shorten(const std::string &name, size_t w) {
  if (columns(name) <= w) return name;
  if (w == 0) return "";
  if (w < 4) return head(name, w);
  size_t back = (w - 1) / 2;
  std::string t = tail(name, back);
  return head(name, w - 1 - columns(t)) + "\xE2\x80\xA6" + t;
}

}  // namespace

std::string progress::line(const std::string &name, int64_t done, int64_t total,
                           double rate, size_t width) {
  // Never the last column: see the top of the file.
  size_t room = width > 1 ? width - 1 : 0;
  std::string bytes = human_size(done);
  std::string of = total >= 0 ? " / " + human_size(total) : "";
  std::string pct;
  if (total > 0) {
    char b[16];
    snprintf(b, sizeof b, "%3d%%", int(done * 100 / total));
    pct = b;
  }
  std::string speed = human_size(int64_t(rate)) + "/s";
  std::string eta = total >= 0 && rate > 0
                        ? human_duration(double(total - done) / rate) + " left"
                        : "";
  // Fields go in the order they matter least when the line is narrow.
  std::string *const k_drop[] = {&eta, &of, &speed, &pct};
  for (size_t d = 0;; d++) {
    std::string stats = bytes + of;
    for (const std::string *f : {&pct, &speed, &eta})
      if (!f->empty()) stats.append("  ").append(*f);
    // The name keeps at least a few columns while fields remain to drop.
    size_t min_name = std::min<size_t>(columns(name), 10);
    if (columns(stats) + 2 + min_name <= room || d == 4) {
      if (columns(stats) > room) return head(stats, room);
      size_t w = room - columns(stats);
      std::string n = w >= 3 ? shorten(name, w - 2) : "";
      return n.empty() ? stats : n.append("  ").append(stats);
    }
    k_drop[d]->clear();
  }
}

// The name is a server's (or a URL's): shown written out, never as it is.
progress::progress(bool on, const std::string &name, int64_t total,
                   int64_t base)
    : on_(on), name_(visible(name)), total_(total), base_(base) {
  start_ = last_ = now_s();
}

void progress::update(int64_t done) {
  if (!on_) return;
  double t = now_s();
  if (drawn_ && t - last_ < 0.1) return;
  last_ = t;
  drawn_ = true;
  double secs = t - start_;
  double rate = secs > 0 ? double(done - base_) / secs : 0;
  write_err("\r" + line(name_, done, total_, rate, terminal_width()) +
            "\033[K");
}

void progress::finish(int64_t done, bool complete) {
  if (!on_) return;
  if (!complete) {
    if (drawn_) write_err("\n");
    return;
  }
  double secs = now_s() - start_;
  double rate = secs > 0 ? double(done - base_) / secs : 0;
  std::string stats = human_size(done - base_) + " in " + human_duration(secs) +
                      ", " + human_size(int64_t(rate)) + "/s average";
  if (base_ > 0) stats += ", resumed at " + human_size(base_);
  size_t room = terminal_width() - 1;
  size_t w = room > columns(stats) + 2 ? room - columns(stats) - 2 : 0;
  std::string l = shorten(name_, w);
  l = l.empty() ? stats : l + ": " + stats;
  if (columns(l) > room) l = head(l, room);
  write_err("\r" + l + "\033[K\n");
}

bool progress_wanted(const opts &o, bool data_on_terminal) {
  // A bar between the bytes of a file shown on the same terminal would
  // garble both.
  return !o.quiet && !o.no_progress && isatty(STDERR_FILENO) == 1 &&
         !data_on_terminal;
}

}  // namespace tool
