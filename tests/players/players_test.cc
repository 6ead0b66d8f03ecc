// The player examples against vsftpd on 127.0.0.1: FFmpeg demuxing through
// a custom AVIOContext and mpv playing through its stream callbacks; and
// both stopped while a server that stops sending keeps a read waiting. The
// clips are made here with the ffmpeg command-line tool from its built-in
// sources: an MP4 whose index (moov) is at the end of the file, an MKV and
// an MP3, with spaces and non-ASCII characters in their names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "real_servers.h"
#include "stall_server.h"

extern char **environ;

namespace {

namespace fx = qnftpc_test;

struct run_result {
  int status = -1;  // exit status, or -1 when it did not exit
  std::string out, err;
};

// Runs argv with extra environment entries and collects both streams.
run_result run(const std::vector<std::string> &argv,
               const std::vector<std::string> &env_add = {}) {
  run_result r;
  std::vector<std::string> env = env_add;
  for (char **e = environ; *e; ++e)
    if (strncmp(*e, "QNFTPC_", 7) != 0) env.push_back(*e);
  std::vector<char *> envp, args;
  for (auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  int po[2], pe[2];
  if (pipe2(po, O_CLOEXEC) != 0) return r;
  if (pipe2(pe, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, po[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(po[1]);
  close(pe[1]);
  if (rc != 0) {
    close(po[0]);
    close(pe[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  pollfd p[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  std::string *dst[2] = {&r.out, &r.err};
  int open_fds = 2;
  while (open_fds > 0 && poll(p, 2, -1) > 0) {
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[65536];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        dst[i]->append(buf, size_t(n));
      } else {
        close(p[i].fd);
        p[i].fd = -1;
        open_fds--;
      }
    }
  }
  int st = 0;
  if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

struct clip {
  const char *name;                // on the server and on disk
  const char *url_name;            // the name as it goes into the URL
  std::vector<const char *> args;  // ffmpeg output options
  int streams;
};

// Four seconds of testsrc video (25 fps, a key frame every second) and a
// sine tone; MP4 keeps ffmpeg's default layout, moov after mdat.
const clip k_clips[] = {
    {"clip at the end \xc3\xa9t\xc3\xa9.mp4",
     "clip%20at%20the%20end%20\xc3\xa9t\xc3\xa9.mp4",
     {"-c:v", "mpeg4", "-g", "25", "-c:a", "aac"},
     2},
    {"\xe5\xa4\x9c clip.mkv",
     "\xe5\xa4\x9c%20clip.mkv",
     {"-c:v", "mpeg4", "-g", "25", "-c:a", "flac"},
     2},
    {"tone \xc3\xbc \xc3\x9f.mp3",
     "tone%20%C3%BC%20%C3%9F.mp3",
     {"-vn", "-c:a", "libmp3lame", "-b:a", "128k"},
     1},
};
constexpr double k_clip_s = 4.0;

std::string make_clip(const std::string &dir, const clip &c) {
  std::vector<std::string> a = {
      "/usr/bin/ffmpeg",
      "-nostdin",
      "-loglevel",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      "testsrc=duration=4:size=160x120:rate=25",
      "-f",
      "lavfi",
      "-i",
      "sine=frequency=440:duration=4:sample_rate=44100"};
  for (const char *o : c.args) a.push_back(o);
  a.push_back("-shortest");
  a.push_back(dir + "/" + c.name);
  run_result r = run(a);
  return r.status == 0 ? "" : "ffmpeg: " + r.err;
}

class Players : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(fx::make_temp_dir("players"));
    err_ = new std::string;
    srv_ = new fx::ftpd_server;
    if (dir_->empty()) {
      *err_ = "no temporary folder";
      return;
    }
    for (const clip &c : k_clips) {
      *err_ = make_clip(*dir_, c);
      if (!err_->empty()) return;
    }
    *err_ = srv_->start(fx::ftpd::vsftpd, *dir_);
  }
  static void TearDownTestSuite() {
    srv_->stop();
    if (!dir_->empty()) fx::remove_tree(*dir_);
    delete srv_;
    delete dir_;
    delete err_;
  }
  void SetUp() override { ASSERT_EQ("", *err_); }

  static std::string url(const char *url_name) {
    return std::string("ftp://") + fx::k_real_user +
           "@127.0.0.1:" + std::to_string(srv_->port()) + "/" + url_name;
  }
  static std::string pass_env() {
    return std::string("QNFTPC_PASSWORD=") + fx::k_real_pass;
  }

  static std::string *dir_, *err_;
  static fx::ftpd_server *srv_;
};
std::string *Players::dir_, *Players::err_;
fx::ftpd_server *Players::srv_;

// The lines of text that start with word.
std::vector<std::string> lines_with(const std::string &text,
                                    const std::string &word) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(word + " ", 0) == 0) v.push_back(l);
  return v;
}

TEST_F(Players, Mp4HasItsIndexAtTheEnd) {
  std::string bytes = fx::read_file(*dir_ + "/" + k_clips[0].name);
  size_t moov = bytes.find("moov"), mdat = bytes.find("mdat");
  ASSERT_NE(std::string::npos, moov);
  ASSERT_NE(std::string::npos, mdat);
  EXPECT_GT(moov, mdat) << "the player would not need to seek to the end";
}

TEST_F(Players, FfmpegDemuxesTheSameAsFromTheLocalFile) {
  const std::vector<std::string> seeks = {"--seek", "3.0",    "--seek",
                                          "0.5",    "--seek", "2.2"};
  for (const clip &c : k_clips) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> local = {QNFTPC_FFMPEG_AVIO, "--local",
                                      *dir_ + "/" + c.name};
    std::vector<std::string> remote = {QNFTPC_FFMPEG_AVIO, url(c.url_name)};
    local.insert(local.end(), seeks.begin(), seeks.end());
    remote.insert(remote.end(), seeks.begin(), seeks.end());
    run_result want = run(local);
    ASSERT_EQ(0, want.status) << want.err;
    run_result got = run(remote, {pass_env()});
    ASSERT_EQ(0, got.status) << got.err;
    EXPECT_EQ(want.out, got.out);  // streams, durations, every packet's hash

    // The comparison means something only when there was much to compare.
    auto streams = lines_with(got.out, "stream");
    EXPECT_EQ(size_t(c.streams), streams.size());
    EXPECT_GT(lines_with(got.out, "packet").size(), 100u);
    EXPECT_EQ(3u, lines_with(got.out, "seek").size());
    auto format = lines_with(got.out, "format");
    ASSERT_EQ(1u, format.size());
    double duration_s =
        std::atof(format[0].substr(format[0].find("duration ") + 9).c_str()) /
        1e6;
    EXPECT_NEAR(k_clip_s, duration_s, 0.2) << format[0];
  }
}

TEST_F(Players, MpvPlaysToTheEndAndLandsOnEverySeek) {
  // Outside the served folder: the server must not hand it out.
  std::string pw_dir = fx::make_temp_dir("players-pw");
  ASSERT_FALSE(pw_dir.empty());
  std::string pw = pw_dir + "/password";
  ASSERT_TRUE(fx::write_file(pw, std::string(fx::k_real_pass) + "\n"));
  const double seeks[] = {2.5, 0.8, 3.2};
  for (const clip &c : k_clips) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> a = {QNFTPC_MPV_STREAM, "--password-file", pw};
    for (double s : seeks) {
      a.push_back("--seek");
      a.push_back(std::to_string(s));
    }
    a.push_back(url(c.url_name));
    run_result r = run(a);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    auto d = lines_with(r.out, "duration");
    ASSERT_EQ(1u, d.size()) << r.out;
    EXPECT_NEAR(k_clip_s, std::atof(d[0].c_str() + 9), 0.2) << d[0];
    auto s = lines_with(r.out, "seek");
    ASSERT_EQ(3u, s.size()) << r.out;
    for (size_t i = 0; i < s.size(); i++) {
      double pos = std::atof(s[i].substr(s[i].find(" pos ") + 5).c_str());
      EXPECT_NEAR(seeks[i], pos, 0.06) << s[i];  // exact seeks
    }
    auto e = lines_with(r.out, "end");
    ASSERT_EQ(1u, e.size()) << r.out;
    EXPECT_EQ(0u, e[0].find("end eof last ")) << e[0];
    EXPECT_GT(std::atof(e[0].c_str() + 13), k_clip_s - 0.5) << e[0];
  }
  fx::remove_tree(pw_dir);
}

// The server goes silent a third into the file (a NAS falling asleep) and
// the io time-out is the default 30 s: the user's stop must not wait for
// it. mpv's cancel_fn closes the handle, and mpv is gone within 200 ms;
// FFmpeg's demuxer, stopped from another thread, comes back as fast.
TEST_F(Players, StopWhileTheServerStallsEndsAtOnce) {
  const clip &c = k_clips[1];  // the MKV: read front to back
  std::string bytes = fx::read_file(*dir_ + "/" + c.name);
  ASSERT_GT(bytes.size(), 30000u);
  fx::stall_server srv;
  ASSERT_TRUE(srv.start(
      {fx::stall_server::k_data, 0, int64_t(bytes.size() / 3), bytes}));
  std::string u =
      "ftp://u@127.0.0.1:" + std::to_string(srv.port()) + "/clip.mkv";
  for (const char *tool : {QNFTPC_MPV_STREAM, QNFTPC_FFMPEG_AVIO}) {
    SCOPED_TRACE(tool);
    run_result r = run({tool, "--stop-after-ms", "1500", u},
                       {"QNFTPC_PASSWORD=pw-stall-1"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    auto s = lines_with(r.out, "stopped");
    ASSERT_EQ(1u, s.size()) << r.out << r.err;
    EXPECT_LT(std::atof(s[0].c_str() + 8), 200.0) << s[0];
  }
  EXPECT_GE(srv.retrs(), 2);
}

TEST_F(Players, RefusedLoginAndMissingPasswordFailCleanly) {
  const struct {
    std::vector<std::string> env;
    int status;
  } k_cases[] = {
      {{"QNFTPC_PASSWORD=wrong-password"}, 1},  // login refused
      {{}, 2},  // a named user and no password source
  };
  for (const char *tool : {QNFTPC_FFMPEG_AVIO, QNFTPC_MPV_STREAM}) {
    for (const auto &c : k_cases) {
      SCOPED_TRACE(std::string(tool) + " " + std::to_string(c.status));
      run_result r = run({tool, url(k_clips[2].url_name)}, c.env);
      EXPECT_EQ(c.status, r.status) << r.err;
      EXPECT_EQ(std::string::npos, r.err.find("wrong-password")) << r.err;
      EXPECT_FALSE(r.err.empty());
    }
  }
}

}  // namespace
