// tls_test.cc: the TLS companion library against a small TLS FTP server of
// the test's own on 127.0.0.1, with a CA and certificates the test makes:
// refusals (each with its message and no USER or PASS on the wire),
// accepted certificates, session resumption per control connection, also
// from several threads at once, close_notify, the probe and the options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_state.h"
#include "qnftpc.h"
#include "qnftpc_tls.h"
#include "qnrch.h"
#include "real_servers.h"
#include "tls_support.h"

namespace {

namespace fx = qnftpc_test;

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new fx::tls_pki;
    pki_err_ = new std::string(fx::make_pki(pki_));
  }
  static void TearDownTestSuite() {
    fx::remove_pki(pki_);
    delete pki_;
    delete pki_err_;
  }
  void SetUp() override {
    ASSERT_EQ("", *pki_err_);
    // Small time-outs: a stalled handshake gives up in half a second.
    qnftpc_set_limits(2000, 500, 1, 10);
  }
  void TearDown() override {
    qnftpc_use_sockets();  // closes what the pool holds before the free
    for (qnftpc_transport *t : made_) qnftpc_tls_free(t);
    srv_.stop();
    qnftpc_set_limits(10000, 30000, 3, 1000);
  }

  // Installs a new TLS transport; the test fails when it cannot be made.
  qnftpc_transport *install(const char *ca_file, const char *pin,
                            bool insecure = false) {
    qnftpc_tls_options o = {QNFTPC_TLS_ABI, nullptr, nullptr, nullptr, 0};
    o.ca_file = ca_file;
    o.pin_sha256 = pin;
    o.insecure_skip_verify = insecure;
    char err[256] = "";
    qnftpc_transport *t = qnftpc_tls_new(&o, err, sizeof err);
    EXPECT_NE(nullptr, t) << err;
    if (!t) return nullptr;
    made_.push_back(t);
    EXPECT_EQ(0, qnftpc_set_transport(t));
    return t;
  }
  std::string settings(const char *host = "127.0.0.1",
                       const char *user = "alice") {
    return std::string("{\"HostName\":\"") + host +
           "\",\"ServerPort\":" + std::to_string(srv_.port()) +
           ",\"UserName\":\"" + user +
           "\",\"Password\":\"Secret-pw-9\",\"FtpEncryption\":\"explicit\"}";
  }
  int validate(const std::string &cfg) {
    return qnftpc_validate(cfg.c_str(), nullptr, 0);
  }

  static fx::tls_pki *pki_;
  static std::string *pki_err_;
  fx::tls_ftpd srv_;
  std::vector<qnftpc_transport *> made_;
};
fx::tls_pki *Tls::pki_;
std::string *Tls::pki_err_;

TEST_F(Tls, RefusedHandshakesSayWhyAndSendNoCredentials) {
  const fx::tls_pki &p = *pki_;
  const struct {
    const char *what;
    const fx::tls_cert *cert;
    bool ca;  // trust the test CA (else the system store)
    const char *pin;
    bool auth_tls;
    bool stall;
    int rc;
    std::string want;
    bool trickle = false;
  } k_cases[] = {
      {"self-signed, system store", &p.self_signed, false, nullptr, true, false,
       QNRCH_E_NETWORK,
       "TLS handshake on the control connection: certificate not trusted "
       "(self-signed): pin its fingerprint " +
           p.self_signed.sha256 + " or give its CA"},
      {"CA unknown to the system store", &p.good, false, nullptr, true, false,
       QNRCH_E_NETWORK,
       "TLS handshake on the control connection: certificate not trusted (its "
       "issuer is unknown): pin its fingerprint " +
           p.good.sha256 + " or give its CA"},
      {"wrong host name", &p.wrong_name, true, nullptr, true, false,
       QNRCH_E_NETWORK,
       "TLS handshake on the control connection: certificate is for nas.local, "
       "not 127.0.0.1"},
      // An address is only ever checked against the altNames.
      {"common name only", &p.cn_only, true, nullptr, true, false,
       QNRCH_E_NETWORK,
       "TLS handshake on the control connection: certificate has no "
       "subjectAltName, only the common name 127.0.0.1, which does not name "
       "127.0.0.1"},
      {"expired", &p.expired, true, nullptr, true, false, QNRCH_E_NETWORK,
       "TLS handshake on the control connection: certificate expired on 20"},
      // A pin accepts exactly its certificate: a trusted one that differs
      // is refused too.
      {"pin mismatch", &p.good, true, p.other.sha256.c_str(), true, false,
       QNRCH_E_NETWORK,
       "TLS handshake on the control connection: certificate fingerprint " +
           p.good.sha256 + " does not match the pinned " + p.other.sha256},
      {"no AUTH TLS", &p.good, true, nullptr, false, false,
       QNRCH_E_NOTSUPPORTED, "AUTH TLS refused (500 "},
      {"handshake stalls", &p.good, true, nullptr, true, true, QNRCH_E_NETWORK,
       "TLS handshake on the control connection: no TLS handshake reply "
       "within 500 ms"},
      // A byte every 250 ms keeps every single wait short (the server's
      // flight would take minutes): the deadline is the handshake's.
      {"handshake trickles", &p.good, true, nullptr, true, false,
       QNRCH_E_NETWORK,
       "TLS handshake on the control connection: TLS handshake not finished "
       "within 500 ms",
       true},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    fx::tls_ftpd_options o;
    o.cert = c.cert;
    o.auth_tls = c.auth_tls;
    o.stall = c.stall;
    o.trickle = c.trickle;
    ASSERT_EQ("", srv_.start(o));
    qnftpc_transport *t = install(c.ca ? p.ca_file.c_str() : nullptr, c.pin);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(c.rc, validate(settings()));
    std::string err = qnftpc_last_error();
    EXPECT_EQ(0u, err.find(c.want)) << err;
    EXPECT_EQ(std::string::npos, err.find("Secret-pw-9"));
    srv_.stop();  // joins the server's threads: its log is complete
    EXPECT_TRUE(srv_.saw_command("AUTH TLS"));
    EXPECT_FALSE(srv_.saw_command("USER"));
    EXPECT_FALSE(srv_.saw_command("PASS"));
    char last[256];
    int n = qnftpc_tls_last_failure(t, last, sizeof last);
    if (c.auth_tls) {
      EXPECT_GT(n, 0);
      EXPECT_NE(std::string::npos, err.find(last)) << last;
    } else {
      EXPECT_EQ(0, n);  // no handshake was tried
    }
    qnftpc_use_sockets();
  }
}

TEST_F(Tls, TrustedCaMatchingPinAndTestSwitchAreAccepted) {
  const fx::tls_pki &p = *pki_;
  const struct {
    const char *what;
    const fx::tls_cert *cert;
    const char *ca;
    std::string pin;
    bool insecure;
    const char *host;
    const char *sni;  // what the server must have seen
  } k_cases[] = {
      {"CA file, IP literal: no SNI", &p.good, p.ca_file.c_str(), "", false,
       "127.0.0.1", ""},
      {"CA file, a name: SNI", &p.good, p.ca_file.c_str(), "", false,
       "localhost", "localhost"},
      {"pin of a self-signed certificate", &p.self_signed, nullptr,
       p.self_signed.sha256, false, "127.0.0.1", ""},
      // A pin overrides the chain, the name and the dates.
      {"pin of an expired certificate", &p.expired, nullptr, p.expired.sha256,
       false, "127.0.0.1", ""},
      {"insecure_skip_verify", &p.wrong_name, nullptr, "", true, "127.0.0.1",
       ""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    fx::tls_ftpd_options o;
    o.cert = c.cert;
    ASSERT_EQ("", srv_.start(o));
    qnftpc_transport *t =
        install(c.ca, c.pin.empty() ? nullptr : c.pin.c_str(), c.insecure);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(0, validate(settings(c.host))) << qnftpc_last_error();
    char last[256];
    EXPECT_EQ(0, qnftpc_tls_last_failure(t, last, sizeof last)) << last;
    qnftpc_use_sockets();  // QUIT and close over TLS
    srv_.stop();
    EXPECT_TRUE(srv_.saw_command("PASS"));
    EXPECT_TRUE(srv_.saw_command("PROT P"));
    ASSERT_EQ(1u, srv_.snis().size());
    EXPECT_EQ(c.sni, srv_.snis()[0]);
    EXPECT_EQ(1, srv_.data_conns());
    EXPECT_EQ(1, srv_.data_resumed());
    EXPECT_EQ(1, srv_.data_close_notify());
  }
}

// The server ties each session to its control connection and drops a data
// connection that does not resume its own control's session, as vsftpd,
// proftpd and pure-ftpd do. Two pooled sessions to the same server, used in
// turn, must each offer their own.
TEST_F(Tls, PooledSessionsResumeTheirOwnControlSession) {
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2 session ids" : "TLS 1.3 tickets");
    fx::tls_ftpd_options o;
    o.cert = &pki_->good;
    o.tls12_only = tls12;
    ASSERT_EQ("", srv_.start(o));
    ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
    std::string a = settings("127.0.0.1", "alice"),
                b = settings("127.0.0.1", "bob");
    for (int i = 0; i < 3; i++) {
      ASSERT_EQ(0, qnftpc_list_json(a.c_str(), "", nullptr, 0))
          << qnftpc_last_error();
      ASSERT_EQ(0, qnftpc_list_json(b.c_str(), "", nullptr, 0))
          << qnftpc_last_error();
    }
    EXPECT_NE(std::string::npos,
              std::string(qnftpc_result_json()).find("\"name\":\"a.txt\""));
    qnftpc_use_sockets();
    srv_.stop();
    EXPECT_EQ(2u, srv_.snis().size());  // two logins, reused in turn
    EXPECT_EQ(6, srv_.data_conns());
    EXPECT_EQ(6, srv_.data_resumed());
    EXPECT_EQ(6, srv_.data_close_notify());
  }
}

// Sessions listed from several threads at once: each data connection must
// find its own thread's control connection (and TSan watches the state).
TEST_F(Tls, ThreadsListingAtOnceEachResumeTheirOwnSession) {
  fx::tls_ftpd_options o;
  o.cert = &pki_->good;
  ASSERT_EQ("", srv_.start(o));
  ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
  constexpr int k_threads = 4, k_rounds = 5;
  std::vector<std::string> cfg, errs(k_threads);
  for (int i = 0; i < k_threads; i++)
    cfg.push_back(settings("127.0.0.1", ("user" + std::to_string(i)).c_str()));
  std::vector<std::thread> ts;
  for (int i = 0; i < k_threads; i++)
    ts.emplace_back([&, i] {
      for (int r = 0; r < k_rounds; r++)
        if (qnftpc_list_json(cfg[size_t(i)].c_str(), "", nullptr, 0) != 0)
          errs[size_t(i)] = qnftpc_last_error();
    });
  for (auto &t : ts) t.join();
  for (const auto &e : errs) EXPECT_EQ("", e);
  qnftpc_use_sockets();
  srv_.stop();
  EXPECT_EQ(k_threads * k_rounds, srv_.data_conns());
  EXPECT_EQ(k_threads * k_rounds, srv_.data_resumed());
}

// A server that renegotiates after the login with another certificate: the
// certificate was judged once, so a renegotiation is refused outright, also
// with a pin (which accepts exactly the certificate it names).
TEST_F(Tls, RenegotiationToAnotherCertificateIsRefused) {
#ifdef OPENSSL_IS_BORINGSSL
  GTEST_SKIP() << "BoringSSL's servers cannot renegotiate";
#endif
  const fx::tls_pki &p = *pki_;
  const struct {
    const char *what;
    const char *ca;
    const char *pin;
    const fx::tls_cert *next;
  } k_cases[] = {
      {"trusted CA", p.ca_file.c_str(), nullptr, &p.self_signed},
      {"pinned", nullptr, p.good.sha256.c_str(), &p.other},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    fx::tls_ftpd_options o;
    o.cert = &p.good;
    o.tls12_only = true;  // TLS 1.3 has no renegotiation
    o.reneg_cert = c.next;
    ASSERT_EQ("", srv_.start(o));
    qnftpc_transport *t = install(c.ca, c.pin);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(QNRCH_E_NETWORK, validate(settings()));
    char last[256] = "";
    qnftpc_tls_last_failure(t, last, sizeof last);
    EXPECT_NE(nullptr, strstr(last,
                              "asked to renegotiate TLS, which is "
                              "refused"))
        << last;
    qnftpc_use_sockets();
    srv_.stop();
    EXPECT_TRUE(srv_.saw_command("PBSZ"));
    EXPECT_FALSE(srv_.saw_command("LIST"));
    EXPECT_EQ(0, srv_.renegotiated());
  }
}

// Over TLS a clean end has close_notify: a listing whose data connection
// ends without it lost data on the way, whatever the 226 after it says.
TEST_F(Tls, ListingCutWithoutCloseNotifyFails) {
  using end = fx::tls_ftpd_options::end;
  const struct {
    const char *what;
    end how;
  } k_cases[] = {
      {"FIN after half", end::fin},
      {"TLS record cut short", end::cut_record},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    fx::tls_ftpd_options o;
    o.cert = &pki_->good;
    o.list_lines = 400;
    o.list_end = c.how;
    ASSERT_EQ("", srv_.start(o));
    ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
    std::string cfg = settings();
    EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_list_json(cfg.c_str(), "", nullptr, 0));
    EXPECT_STREQ(
        "LIST: the data was cut: the data connection ended without TLS "
        "close_notify",
        qnftpc_last_error());
    EXPECT_STREQ("", qnftpc_result_json());
    qnftpc_use_sockets();
    srv_.stop();
  }
  // The same listing whole.
  fx::tls_ftpd_options o;
  o.cert = &pki_->good;
  o.list_lines = 400;
  ASSERT_EQ("", srv_.start(o));
  ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
  std::string cfg = settings();
  ASSERT_EQ(0, qnftpc_list_json(cfg.c_str(), "", nullptr, 0))
      << qnftpc_last_error();
  std::string j = qnftpc_result_json();
  EXPECT_NE(std::string::npos, j.find("\"name\":\"f0399.txt\""));
}

// A host record that hands every call to the TLS transport and counts the
// reads that found nothing within their wait: the library's wait for a
// transfer's first reply is one.
struct read_counter {
  qnftpc_transport rec;
  const qnftpc_transport *inner;
  std::atomic<int> timed_out{0};
};

qnftpc_transport counting_record(read_counter *counter) {
  qnftpc_transport t = {};
  t.abi = 3;
  t.ctx = counter;
  t.connect = [](void *ctx, const char *host, int port, int ms, void **c,
                 char *err, size_t en) {
    const qnftpc_transport *i = static_cast<read_counter *>(ctx)->inner;
    return i->connect(i->ctx, host, port, ms, c, err, en);
  };
  t.write = [](void *ctx, void *c, const void *b, int n, int ms) {
    const qnftpc_transport *i = static_cast<read_counter *>(ctx)->inner;
    return i->write(i->ctx, c, b, n, ms);
  };
  t.read = [](void *ctx, void *c, void *b, int n, int ms) {
    auto *rc = static_cast<read_counter *>(ctx);
    int got = rc->inner->read(rc->inner->ctx, c, b, n, ms);
    if (got == -2) rc->timed_out++;
    return got;
  };
  t.close = [](void *ctx, void *c) {
    const qnftpc_transport *i = static_cast<read_counter *>(ctx)->inner;
    i->close(i->ctx, c);
  };
  t.peer_ip = [](void *ctx, void *c, char *out, size_t n) {
    const qnftpc_transport *i = static_cast<read_counter *>(ctx)->inner;
    return i->peer_ip(i->ctx, c, out, n);
  };
  t.start_tls = [](void *ctx, void *c, const char *sni, char *err, size_t en) {
    const qnftpc_transport *i = static_cast<read_counter *>(ctx)->inner;
    return i->start_tls(i->ctx, c, sni, err, en);
  };
  t.wake = [](void *ctx, void *c, void **pending) {
    const qnftpc_transport *i = static_cast<read_counter *>(ctx)->inner;
    i->wake(i->ctx, c, pending);
  };
  return t;
}

// Servers that say 150 only once the data connection's handshake is done
// (and the usual order, everywhere else in this file) both work. The
// order is found out once, by a wait for the 150 that runs out: the
// login's later listings and the server's later logins do not wait again.
TEST_F(Tls, DataHandshakeBeforeThe150) {
  fx::tls_ftpd_options o;
  o.cert = &pki_->good;
  o.data_tls_first = true;
  ASSERT_EQ("", srv_.start(o));
  qnftpc_transport *tls = install(pki_->ca_file.c_str(), nullptr);
  ASSERT_NE(nullptr, tls);
  // Static: the sessions it makes may outlive the test's body until
  // TearDown switches to sockets.
  static read_counter counter;
  counter.inner = tls;
  counter.timed_out = 0;
  counter.rec = counting_record(&counter);
  ASSERT_EQ(0, qnftpc_set_transport(&counter.rec));
  std::string cfg = settings();
  auto list_ok = [&] {
    ASSERT_EQ(0, qnftpc_list_json(cfg.c_str(), "", nullptr, 0))
        << qnftpc_last_error();
    EXPECT_NE(std::string::npos,
              std::string(qnftpc_result_json()).find("\"name\":\"a.txt\""));
  };
  for (int i = 0; i < 3; i++) list_ok();
  EXPECT_EQ(1, counter.timed_out.load()) << "the first listing found out";
  // A second login of the same server: its session is let go, and the
  // next listing logs in again.
  ASSERT_EQ(0,
            qnftpc_connect("127.0.0.1", srv_.port(), "alice", "Secret-pw-9", 1))
      << qnftpc_last_error();
  qnftpc_disconnect();
  list_ok();
  EXPECT_EQ(1, counter.timed_out.load()) << "the second login waited again";
  qnftpc_use_sockets();
  srv_.stop();
  EXPECT_EQ(2u, srv_.snis().size());  // two logins
  EXPECT_EQ(4, srv_.data_resumed());
}

// A byte every 100 ms over TLS keeps each single wait short. A reply or a
// listing sent one record per byte is still bound by the call's deadline
// (500 + 500 * (2 + 2) = 2.5 s); one record whose bytes come one at a time
// by the read's own time-out: a read waits io_ms for a whole record, not
// io_ms for each of its pieces.
TEST_F(Tls, TrickledRepliesAndRecordsEndWithinTheirTimeOuts) {
  constexpr int64_t k_deadline_ms = 2500;
  using pace = fx::tls_ftpd_options::pace;
  const struct {
    const char *what;
    const char *reply;  // the verb whose reply trickles
    pace list;
    const char *msg;
  } k_cases[] = {
      {"multi-line FEAT, a record per byte", "FEAT", pace::none,
       "timed out waiting for the server: the call's time limit ran out"},
      {"listing, a record per byte", nullptr, pace::records,
       "LIST: data connection timed out: the call's time limit ran out"},
      {"listing, one record a byte at a time", nullptr, pace::one_record,
       "LIST: data connection timed out"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.what);
    fx::tls_ftpd_options o;
    o.cert = &pki_->good;
    o.trickle_reply = c.reply;
    o.list_trickle = c.list;
    ASSERT_EQ("", srv_.start(o));
    ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
    ASSERT_EQ(0, qnftpc_set_limits(500, 500, 2, 0));
    std::string cfg = settings();
    int64_t t0 = qnftpc_mono_ms();
    EXPECT_EQ(QNRCH_E_NETWORK, qnftpc_list_json(cfg.c_str(), "", nullptr, 0));
    int64_t took = qnftpc_mono_ms() - t0;
    EXPECT_STREQ(c.msg, qnftpc_last_error());
    EXPECT_LT(took, k_deadline_ms + 1500) << "a wait ran past its time-out";
    qnftpc_use_sockets();
    srv_.stop();
  }
}

// A data handshake that never comes costs one time-out: the listing is not
// tried again on a fresh login, which would only wait as long, whichever
// call lists.
TEST_F(Tls, StalledDataHandshakeCostsOneTimeOut) {
  fx::tls_ftpd_options o;
  o.cert = &pki_->good;
  o.stall_data = true;
  ASSERT_EQ("", srv_.start(o));
  char out[4096];
  const struct {
    const char *name;
    std::function<int(const std::string &cfg)> call;
  } k_calls[] = {
      {"qnftpc_validate",
       [&](const std::string &cfg) { return validate(cfg); }},
      {"list",
       [&](const std::string &cfg) {
         return qnrch_get()->list(nullptr, cfg.c_str(), "", out, sizeof out);
       }},
      {"qnftpc_list_json",
       [&](const std::string &cfg) {
         return qnftpc_list_json(cfg.c_str(), "", out, sizeof out);
       }},
      {"qnftpc_list",
       [&](const std::string &) {
         int rc = qnftpc_connect("127.0.0.1", srv_.port(), "alice",
                                 "Secret-pw-9", 1);
         return rc != 0 ? rc : qnftpc_list("/");
       }},
  };
  size_t logins = 0, lists = 0;
  for (const auto &c : k_calls) {
    SCOPED_TRACE(c.name);
    // A new transport: an empty pool, so the call logs in itself.
    ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
    EXPECT_EQ(QNRCH_E_NETWORK, c.call(settings()));
    EXPECT_STREQ(
        "TLS handshake on the data connection: no TLS handshake reply within "
        "500 ms",
        qnftpc_last_error());
    size_t n = 0;
    for (const auto &l : srv_.lines()) n += l.compare(0, 4, "LIST") == 0;
    EXPECT_EQ(lists + 1, n);
    EXPECT_EQ(logins + 1, srv_.snis().size());
    lists = n;
    logins = srv_.snis().size();
  }
  qnftpc_use_sockets();
  srv_.stop();
}

// PBSZ is checked like PROT: refused, no data moves.
TEST_F(Tls, RefusedPbszStopsBeforeAnyData) {
  fx::tls_ftpd_options o;
  o.cert = &pki_->good;
  o.pbsz_reply = "500 PBSZ not understood";
  ASSERT_EQ("", srv_.start(o));
  ASSERT_NE(nullptr, install(pki_->ca_file.c_str(), nullptr));
  EXPECT_EQ(QNRCH_E_NOTSUPPORTED, validate(settings()));
  EXPECT_STREQ(
      "PBSZ 0 refused (500 PBSZ not understood): not moving data in the clear",
      qnftpc_last_error());
  qnftpc_use_sockets();
  srv_.stop();
  EXPECT_FALSE(srv_.saw_command("PROT"));
  EXPECT_FALSE(srv_.saw_command("LIST"));
}

TEST_F(Tls, ProbeShowsTheCertificateWithoutLoggingIn) {
  fx::tls_ftpd_options o;
  o.cert = &pki_->self_signed;
  ASSERT_EQ("", srv_.start(o));
  char out[4096], err[256];
  ASSERT_EQ(0, qnftpc_tls_probe(nullptr, "127.0.0.1", srv_.port(), 2000, out,
                                sizeof out, err, sizeof err))
      << err;
  std::string j = out;
  EXPECT_EQ(0u, j.find("{\"subject\":\"CN=127.0.0.1\",\"issuer\":\"CN=127.0.0.1"
                       "\",\"not_before\":\"20"))
      << j;
  EXPECT_NE(std::string::npos,
            j.find("\"names\":[\"127.0.0.1\"],\"sha256\":\"" +
                   pki_->self_signed.sha256 + "\",\"protocol\":\"TLSv1.3\""))
      << j;
  EXPECT_NE(std::string::npos,
            j.find("\"verified\":false,\"verify_error\":\"certificate not "
                   "trusted (self-signed)"))
      << j;
  // The same certificate pinned: verified.
  qnftpc_tls_options pin = {QNFTPC_TLS_ABI, nullptr, nullptr,
                            pki_->self_signed.sha256.c_str(), 0};
  ASSERT_EQ(0, qnftpc_tls_probe(&pin, "127.0.0.1", srv_.port(), 2000, out,
                                sizeof out, err, sizeof err))
      << err;
  EXPECT_NE(nullptr, strstr(out, "\"verified\":true,\"verify_error\":\"\"}"))
      << out;
  EXPECT_EQ(QNRCH_E_BUFFER, qnftpc_tls_probe(nullptr, "127.0.0.1", srv_.port(),
                                             2000, out, 16, err, sizeof err));
  srv_.stop();
  EXPECT_FALSE(srv_.saw_command("USER"));
  EXPECT_FALSE(srv_.saw_command("PASS"));

  o.auth_tls = false;
  ASSERT_EQ("", srv_.start(o));
  EXPECT_EQ(QNRCH_E_NOTSUPPORTED,
            qnftpc_tls_probe(nullptr, "127.0.0.1", srv_.port(), 2000, out,
                             sizeof out, err, sizeof err));
  EXPECT_EQ(0u, std::string(err).find("AUTH TLS refused (500 ")) << err;
  srv_.stop();
  EXPECT_EQ(QNRCH_E_NETWORK,
            qnftpc_tls_probe(nullptr, "127.0.0.1", srv_.port(), 2000, out,
                             sizeof out, err, sizeof err));
}

// The probe reads the greeting and AUTH TLS's reply as the core reads
// every reply: up to 256 lines / 64 KiB, a multi-line reply ending only at
// its own code, and a line that is no reply refused. A plain server of the
// test's own sends the greeting and answers AUTH TLS.
TEST_F(Tls, ProbeReadsRepliesWithTheCoresReader) {
  auto lines = [](int n) {
    std::string g;
    for (int i = 1; i < n; ++i)
      g += i == 50 ? "221 text inside the greeting\r\n" : "220-welcome\r\n";
    return g + "220 ready\r\n";
  };
  const struct {
    const char *name;
    std::string greeting;
    const char *auth;  // AUTH TLS's reply, NULL: none is awaited
    int rc;
    const char *err;
  } k_cases[] = {
      // Past the 64 lines a probe once allowed, with another code inside.
      {"100-line greeting", lines(100), "500 no TLS here\r\n",
       QNRCH_E_NOTSUPPORTED, "AUTH TLS refused (500 no TLS here)"},
      {"300-line greeting", lines(300), nullptr, QNRCH_E_PROTOCOL,
       "greeting: server reply longer than 256 lines / 65536 bytes"},
      {"no FTP server", "SSH-2.0-OpenSSH_9.2\r\n", nullptr, QNRCH_E_PROTOCOL,
       "greeting: not an FTP reply: \"SSH-2.0-OpenSSH_9.2\""},
      // Bytes the server sent before it was asked must not reach TLS.
      {"bytes after the greeting", "220 ready\r\nXY", nullptr, QNRCH_E_PROTOCOL,
       "greeting: unexpected bytes after the reply"},
      {"closed before the greeting", "", nullptr, QNRCH_E_NETWORK,
       "greeting: control connection closed by the server"},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    int lfd = fx::listen_loopback(&port, 0x7f000001, 1);
    ASSERT_GE(lfd, 0);
    std::string asked;
    std::thread server([&] {
      int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) return;
      if (!c.greeting.empty()) {
        (void)!write(fd, c.greeting.data(), c.greeting.size());
        char b[256];
        ssize_t n;
        while (asked.find('\n') == std::string::npos &&
               (n = read(fd, b, sizeof b)) > 0)
          asked.append(b, size_t(n));
        if (c.auth) (void)!write(fd, c.auth, strlen(c.auth));
        while (read(fd, b, sizeof b) > 0) {
        }
      }
      close(fd);
    });
    char out[4096], err[256] = "";
    EXPECT_EQ(c.rc, qnftpc_tls_probe(nullptr, "127.0.0.1", port, 2000, out,
                                     sizeof out, err, sizeof err));
    EXPECT_STREQ(c.err, err);
    server.join();
    close(lfd);
    EXPECT_EQ(c.auth ? "AUTH TLS\r\n" : "", asked);
  }
}

TEST_F(Tls, OptionsAreCheckedWhenTheTransportIsMade) {
  const std::string fp = pki_->good.sha256;  // "SHA256:" + 64 hex digits
  std::string colons;
  for (size_t i = 7; i < fp.size(); i += 2)
    colons += (i > 7 ? ":" : "") + fp.substr(i, 2);
  std::string upper = colons;
  for (char &ch : upper) ch = char(toupper(ch));
  const struct {
    uint32_t abi;
    const char *ca_file;
    const char *ca_dir;
    std::string pin;
    bool ok;
    const char *err;  // start of the reason
  } k_cases[] = {
      {QNFTPC_TLS_ABI, nullptr, nullptr, "", true, ""},
      {0, nullptr, nullptr, "", false, "options abi 0"},
      {QNFTPC_TLS_ABI, "/nonexistent/ca.pem", nullptr, "", false,
       "cannot read the CA file /nonexistent/ca.pem"},
      {QNFTPC_TLS_ABI, nullptr, "/nonexistent", "", false,
       "cannot read the CA folder /nonexistent"},
      {QNFTPC_TLS_ABI, nullptr, "/tmp", "", true, ""},
      {QNFTPC_TLS_ABI, nullptr, nullptr, fp, true, ""},
      // As openssl x509 -fingerprint -sha256 prints it.
      {QNFTPC_TLS_ABI, nullptr, nullptr, "sha256 Fingerprint=" + upper, true,
       ""},
      {QNFTPC_TLS_ABI, nullptr, nullptr, colons, true, ""},
      {QNFTPC_TLS_ABI, nullptr, nullptr, fp.substr(0, fp.size() - 1), false,
       "pin \""},  // a digit short
      {QNFTPC_TLS_ABI, nullptr, nullptr, fp.substr(0, fp.size() - 1) + "g",
       false, "pin \""},
      {QNFTPC_TLS_ABI, nullptr, nullptr, "SHA1:" + fp.substr(7), false,
       "pin \""},
  };
  for (const auto &c : k_cases) {
    SCOPED_TRACE(c.pin + (c.ca_file ? c.ca_file : "") +
                 (c.ca_dir ? c.ca_dir : ""));
    qnftpc_tls_options o = {c.abi, c.ca_file, c.ca_dir,
                            c.pin.empty() ? nullptr : c.pin.c_str(), 0};
    char err[256] = "x";
    qnftpc_transport *t = qnftpc_tls_new(&o, err, sizeof err);
    EXPECT_EQ(c.ok, t != nullptr) << err;
    EXPECT_EQ(0u, std::string(err).find(c.err)) << err;
    if (t) {
      EXPECT_EQ(3u, t->abi);  // safe at once on several connections, wakeable
      EXPECT_NE(nullptr, t->start_tls);
      EXPECT_EQ(0, qnftpc_set_transport(t));
      qnftpc_use_sockets();
    }
    qnftpc_tls_free(t);
  }
  char err[64];
  EXPECT_EQ(nullptr, qnftpc_tls_new(nullptr, err, sizeof err));
  EXPECT_EQ(nullptr, qnftpc_tls_new(nullptr, nullptr, 0));
  qnftpc_tls_free(nullptr);
  EXPECT_NE(nullptr, strstr(qnftpc_tls_version(), "1.0.0 ("));
}

// The transport record on its own, against a TLS listener that answers as
// each case needs: reads wait as the socket transport's do, and a data
// connection ends as end of stream after close_notify, as a cut without.
TEST_F(Tls, ReadsAndHandshakesTimeOutAndEndAsTheSocketTransport) {
  enum class peer { close_notify, hang_up, no_handshake };
  for (peer how : {peer::close_notify, peer::hang_up, peer::no_handshake}) {
    SCOPED_TRACE(int(how));
    int port = 0;
    int lfd = fx::listen_loopback(&port, 0x7f000001, 1);
    ASSERT_GE(lfd, 0);
    std::atomic<bool> go_on{false};
    std::thread server([&] {
      int fd = accept(lfd, nullptr, nullptr);
      SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, pki_->good.cert.c_str(),
                                   SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, pki_->good.key.c_str(),
                                  SSL_FILETYPE_PEM);
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (how != peer::no_handshake && SSL_accept(ssl) == 1)
        SSL_write(ssl, "hello", 5);
      while (!go_on) usleep(1000);
      if (how == peer::close_notify) SSL_shutdown(ssl);
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      close(fd);
    });
    qnftpc_transport *t = install(pki_->ca_file.c_str(), nullptr);
    ASSERT_NE(nullptr, t);
    void *c = nullptr;
    char err[256];
    ASSERT_EQ(0,
              t->connect(t->ctx, "127.0.0.1", port, 300, &c, err, sizeof err))
        << err;
    // Nothing went in clear text, so this is a data connection: its
    // handshake waits are bounded by the connect time-out.
    int rc = t->start_tls(t->ctx, c, "127.0.0.1", err, sizeof err);
    if (how == peer::no_handshake) {
      EXPECT_NE(0, rc);
      EXPECT_STREQ("no TLS handshake reply within 300 ms", err);
    } else {
      ASSERT_EQ(0, rc) << err;
      char buf[64];
      ASSERT_EQ(5, t->read(t->ctx, c, buf, sizeof buf, 1000));
      EXPECT_EQ(0, memcmp(buf, "hello", 5));
      EXPECT_EQ(-2, t->read(t->ctx, c, buf, sizeof buf, 100));  // silent
      go_on = true;
      int end = how == peer::close_notify ? 0 : QNFTPC_READ_CUT;
      EXPECT_EQ(end, t->read(t->ctx, c, buf, sizeof buf, 2000));
      EXPECT_EQ(end, t->read(t->ctx, c, buf, sizeof buf, 2000));  // stays
      EXPECT_EQ(0, t->write(t->ctx, c, buf, 0, 100));
    }
    go_on = true;
    t->close(t->ctx, c);
    server.join();
    close(lfd);
    qnftpc_use_sockets();
  }
}

// The socket transport keeps refusing TLS before it connects.
TEST_F(Tls, SocketTransportStillRefusesTls) {
  fx::tls_ftpd_options o;
  o.cert = &pki_->good;
  ASSERT_EQ("", srv_.start(o));
  qnftpc_use_sockets();
  EXPECT_EQ(QNRCH_E_NOTSUPPORTED, validate(settings()));
  EXPECT_EQ(0u, std::string(qnftpc_last_error())
                    .find("FtpEncryption=explicit asked for TLS, but this "
                          "build has no TLS backend"));
  srv_.stop();
  EXPECT_TRUE(srv_.lines().empty());
}

}  // namespace
