// fault_relay.h: a relay on 127.0.0.1 between the library and a real FTP
// server that breaks connections on purpose, for the fault suites in
// tests/real/. Test code only: std::string, threads and friends are fine.
//
// Model
//   The relay listens on a port of its own and forwards every control
//   connection to the server's control port. It reads the server's replies
//   line by line and rewrites each 227 and 229 reply so that the data
//   connection it announces goes to a listener of the relay too, which
//   forwards it to the port the server named. Every byte of every
//   connection passes through one pump, so a fault is a decision about
//   bytes: stop forwarding them, close with FIN or RST, replace a line,
//   delay a chunk.
//
//   A plan names one kind of fault, how often it strikes and a seed. Each
//   event that could carry the fault (a data connection, a final reply
//   line, a RETR, a call of between_calls) draws from the plan's random
//   stream, so a run of the same calls injects the same faults. pause()
//   lets a test make a clean call in the middle of a faulty run.
//
// Encrypted sessions (start_mirror)
//   Cases that read the control channel (rewriting 227/229, replacing a
//   reply) need it in the clear; after AUTH TLS they cannot apply. So for
//   TLS the relay listens on 127.0.0.2, its control port a free one and
//   its data ports a mirror of the server's passive range, and forwards
//   each to the same port of 127.0.0.1 unchanged: the client connects its
//   data connections to the control peer, 127.0.0.2, whether the reply
//   was a 229 or a 227 naming 127.0.0.1. Only byte-counting faults apply:
//   data cuts and stalls at an offset (almost never a TLS record
//   boundary; a stall early in the data is one inside its handshake), a
//   control stall inside the handshake after AUTH TLS, refused data ports
//   (a share of the mirror not listened on), and the control connection
//   cut once a data connection carries the server's first bytes.
#ifndef QNFTPC_TEST_FAULT_RELAY_H
#define QNFTPC_TEST_FAULT_RELAY_H

#include <stdint.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace qnftpc_test {

enum class fault {
  none,
  data_rst,       // a data connection ends with RST at a random byte
  data_fin,       // ... with FIN at a random byte (also before the first)
  data_stall,     // a data connection stops at a random byte for stall_ms
  data_refuse,    // the announced data port refuses the connection
  ctrl_cut_retr,  // the control connection is cut right after RETR's 150
  ctrl_cut_idle,  // between_calls cuts every control connection
  reply_421,      // a final reply becomes a 421, then the connection closes
  reply_garbage,  // a final reply becomes a line without a reply code
  reply_long,     // a final reply becomes a 70,000-byte line
  slow,           // every chunk in every direction waits slow_ms
  ctrl_hs_stall,  // start_mirror: a new control connection stops inside
                  // its TLS handshake for stall_ms (between_calls cuts
                  // control connections so that new ones are made)
  delay,          // a slow link, not a fault: see fault_plan::delay_ms
};

const char *fault_name(fault f);

struct fault_plan {
  fault kind = fault::none;
  int one_in = 1;     // an event carries the fault with chance 1/one_in
  uint64_t seed = 1;  // the random stream of decisions and cut offsets
  int stall_ms = 0;   // data_stall: how long the data stops, then closed
  int slow_ms = 3;    // slow: the delay of each chunk
  // delay: every byte reaches the other side delay_ms after the relay got
  // it, each way, on control and data connections alike (the round trip
  // is twice that), at most rate_kbit kbit/s per connection and direction
  // (0: no cap). A connect to the relay completes at once, where on a real
  // link it takes a round trip; so the server's first bytes on a new
  // connection come no sooner than two round trips after the connect, as
  // they would on the link. A client that waits for its data connection
  // before it sends a command on the control connection still gains that
  // round trip here.
  int delay_ms = 0;
  int rate_kbit = 0;
  // Data faults: a quarter strike before the first byte, the rest within
  // this many bytes. Most reads are short and transfers are often aborted
  // early, so a cut much later would seldom bite.
  int64_t cut_within = 256 << 10;
};

// What the relay has seen since the last set_plan.
struct fault_counts {
  int controls = 0;  // control connections accepted
  int datas = 0;     // data connections announced
  int injected = 0;  // faults injected
  int commands = 0;  // lines the client sent on control connections
};

class fault_relay {
 public:
  fault_relay();
  fault_relay(const fault_relay &) = delete;
  fault_relay &operator=(const fault_relay &) = delete;
  ~fault_relay();

  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1 at
  // upstream_port. Returns "" or the reason.
  std::string start(int upstream_port);
  // The relay for encrypted sessions: control on a free port of
  // 127.0.0.2, data on 127.0.0.2 at every port of [pmin, pmax], all
  // forwarded unchanged to 127.0.0.1 (see above).
  std::string start_mirror(int upstream_port, int pmin, int pmax);
  // Cuts every connection, stops and joins every thread. Safe twice.
  void stop();
  int port() const { return port_; }

  // A new plan; the counts start again at 0. Connections already open keep
  // the faults they drew.
  void set_plan(const fault_plan &p);
  // While paused no new fault is drawn (slow still delays).
  // With start_mirror it returns once the data listeners follow suit.
  void pause(bool on);
  // The test calls this between two library calls: with ctrl_cut_idle it
  // may cut every open control connection. Returns true when it did.
  bool between_calls();
  fault_counts counts() const;
  // The verbs of those lines (their first word, upper case), in order;
  // the first 100,000 since set_plan. Not seen through start_mirror.
  std::vector<std::string> commands() const;

 private:
  struct conn;            // one control or data connection and its thread
  bool draw(fault kind);  // an event of this kind is faulted
  int64_t draw_offset();  // where a data connection breaks
  void accept_loop();
  void mirror_sync();  // opens and closes the mirror's data listeners
  void start_data(int cfd, int up_port, fault f, int64_t cut);
  void control_pump(conn *c);
  void mirror_control_pump(conn *c);
  void data_pump(conn *c, int listen_fd, int up_port, fault f, int64_t cut);
  void delay_pump(conn *c);
  void saw_command(const std::string &line);
  void cut_controls();
  std::string announce(const std::string &line, conn *ctl);
  void reap();  // joins finished threads
  void cut(conn *c);

  int upstream_ = 0;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::atomic<uint64_t> synced_{0};  // rounds of mirror_sync done
  std::unique_ptr<conn> acceptor_;
  bool mirror_ = false;
  int pmin_ = 0, pmax_ = 0;
  std::vector<int> mirror_fd_;  // per port of [pmin, pmax], -1 when closed
  std::vector<bool> refused_;   // data_refuse: ports not listened on

  mutable std::mutex mu_;  // guards everything below
  fault_plan plan_;
  std::mt19937_64 rng_;
  fault_counts counts_;
  std::vector<std::string> verbs_;
  std::list<std::unique_ptr<conn>> conns_;
};

}  // namespace qnftpc_test

#endif  // QNFTPC_TEST_FAULT_RELAY_H
