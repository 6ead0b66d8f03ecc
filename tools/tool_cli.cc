// tool_cli.cc: the tables of commands and options, and everything made
// from them: parsing, help, the man page and the bash completion. The man
// page and the completion are generated from these tables at build time
// (qnftpc __man, qnftpc __bash-completion), so the three never disagree.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>
#include <vector>

#include "tool.h"

#ifndef QNFTPC_TOOL_VERSION
// Used when the build sets no version of its own; it ends up in the man page's title line and in
// what --version prints.
#define QNFTPC_TOOL_VERSION "1.0.0"
#endif

namespace tool {

namespace {

// ---- the tables ----

struct option_def {
  const char *name;   // "--human"
  // find_option takes either spelling, but parse_args then goes by name, so an alias needs no
  // branch of its own there.
  const char *alias;  // "-h", or nullptr
  // Also decides parsing: with nullptr an attached =value is refused, otherwise a value is
  // required. The exact words FILE and PATH make the bash completion offer local file names.
  const char *arg;    // "FILE", or nullptr for a switch
  // One shared bit with a command is enough. --ca-file holds g_server | g_tls (2 | 256 = 258), so
  // ls takes it through the first bit and cert through the second.
  unsigned groups;    // the option groups it belongs to
  const char *help;   // one line
};

// The row order is the order in help, the man page and the completion. A row only makes an option
// known: its value reaches opts through the branch for its name in parse_args, so a new row needs
// a new branch there.
const option_def k_options[] = {
    {"--help", "-h", nullptr, g_common, "this help"},
    {"--quiet", "-q", nullptr, g_common,
     "no progress line, no notices but the simulated server's"},
    {"--trace", nullptr, nullptr, g_common,
     "show FTP commands and replies on stderr (password: ***)"},
    {"--lib", nullptr, "PATH", g_common,
     "the FTP library (else $QNFTPC_LIB, else the built one)"},
    {"--version", nullptr, nullptr, g_common,
     "print the tool's and the library's versions"},
    {"--host", nullptr, "HOST", g_server,
     "the server, instead of a URL (IPv6 without [])"},
    {"--port", nullptr, "N", g_server, "its port (default 21)"},
    {"--user", nullptr, "USER", g_server, "the login (default anonymous)"},
    {"--path", nullptr, "FOLDER", g_server, "the root folder (default /)"},
    {"--settings", nullptr, "FILE", g_server,
     "a host's settings JSON, handed to the library as it is"},
    {"--simulated", nullptr, nullptr, g_server,
     "use the built-in simulated server and its demo tree"},
    {"--password-file", nullptr, "FILE", g_server,
     "the password is FILE's first line (- reads stdin)"},
    {"--netrc", nullptr, nullptr, g_server,
     "look the login and password up in ~/.netrc"},
    {"--connect-timeout", nullptr, "SECONDS", g_server | g_tls,
     "give up connecting after SECONDS (default 10)"},
    {"--timeout", nullptr, "SECONDS", g_server,
     "give up on a server silent that long (default 30)"},
    {"--tls", nullptr, nullptr, g_server,
     "explicit FTP over TLS (AUTH TLS) via the TLS companion"},
    {"--tls-lib", nullptr, "PATH", g_server | g_tls,
     "the TLS companion (default: beside the FTP library)"},
    {"--ca-file", nullptr, "FILE", g_server | g_tls,
     "trust the CAs in FILE (PEM) instead of the system's"},
    {"--pin-sha256", nullptr, "FP", g_server | g_tls,
     "accept exactly the certificate with this fingerprint"},
    {"--insecure", nullptr, nullptr, g_server | g_tls,
     "tests only: accept any certificate (says so on stderr)"},
    {"--human", nullptr, nullptr, g_human,
     "a readable table instead of the library's JSON"},
    {"--output", "-o", "FILE", g_get,
     "where to save (- for stdout; default: the file's name)"},
    {"--force", nullptr, nullptr, g_get,
     "replace FILE when done; try even without the free space"},
    {"--continue", "-c", nullptr, g_get,
     "resume FILE.part (or a partial FILE) where it stops"},
    {"--range", nullptr, "R", g_range,
     "bytes FROM-TO (TO included), FROM- or -N (the last N)"},
    {"--no-progress", nullptr, nullptr, g_progress,
     "no progress line (shown only when stderr is a terminal)"},
    {"--dialect", nullptr, "D", g_dialect,
     "none (detect), unix, dos, eplf or mlsd, or 0-4"},
    {"--text", nullptr, nullptr, g_text,
     "the argument is the name's bytes, even if it starts 0x"},
};

struct command {
  const char *name;
  const char *args;  // after the name, for the usage line
  // Counted after take_server_argument has removed the server from the words. get, cat and url
  // allow 0 because the URL itself may name the file.
  int min_pos, max_pos;
  unsigned groups;  // option groups it takes, besides g_common
  int (*run)(const opts &);
  const char *summary;  // one line
  // Lines are broken by hand and the last has no line break, since both the help and the man page
  // add one after it.
  const char *text;     // a few lines
  // Both are printed with %s without a test for null, so a row must fill in two examples.
  const char *examples[2];
};

// The row order is the order in the overview, the man page and the completion. args must be a
// string, empty when there is nothing to show, because usage_of looks at its first character.
const command k_commands[] = {
    {"ls",
     "[SERVER] [FOLDER]",
     0,
     1,
     g_server | g_human,
     cmd_ls,
     "list a folder",
     "Lists FOLDER (relative to the root unless it starts with /; the root\n"
     "when omitted) as JSON items, hidden entries left out.",
     {"qnftpc ls ftp://alice@nas/Music --human",
      "qnftpc ls --simulated Music"}},
    {"get",
     "[SERVER] PATH",
     0,
     1,
     g_server | g_human | g_get | g_range | g_progress,
     cmd_get,
     "download a file, or a byte range of it",
     "Saves PATH as FILE.part, renamed to its name (or -o FILE) once complete\n"
     "and unchanged (else rc 3). An existing FILE is kept unless --force; -c\n"
     "resumes FILE.part only if it continues the server's file (else rc 3).",
     {"qnftpc get ftp://alice@nas/Movies/trip.mkv",
      "qnftpc get ftp://alice@nas/ /Music/a.flac --range 0-1048575 -o a.bin"}},
    {"cat",
     "[SERVER] PATH",
     0,
     1,
     g_server | g_range,
     cmd_cat,
     "write a file, or a byte range of it, to stdout",
     "Writes PATH (or the file the URL names) to standard output.",
     {"qnftpc cat ftp://nas/notes.txt",
      "qnftpc cat ftp://alice@nas/a.mkv --range 0-1023 | xxd | head"}},
    {"url",
     "[SERVER] PATH",
     0,
     1,
     g_server | g_human,
     cmd_url,
     "print the stream URL a player gets for a file",
     "Prints the URL and size a player gets for PATH. The URL never holds\n"
     "the password.",
     {"qnftpc url ftp://alice@nas:2121 /Music/a.flac",
      "qnftpc url --settings source.json Music/a.flac --human"}},
    {"validate",
     "[SERVER]",
     0,
     0,
     g_server | g_human,
     cmd_validate,
     "check a source as a host does before saving it",
     "Logs in and checks that the root folder can be listed.",
     {"qnftpc validate ftp://alice@nas/share",
      "qnftpc validate --settings source.json"}},
    {"session",
     "[SERVER]",
     0,
     0,
     g_server | g_human,
     cmd_session,
     "log in and show the connection",
     "Logs in and prints the connection's state: peer, server system,\n"
     "features, TLS. Never shows the password.",
     {"qnftpc session ftp://alice@nas --human",
      "qnftpc session --host 192.0.2.5 --port 2121 --user alice"}},
    {"cert",
     "ftp://HOST[:PORT]",
     0,
     0,
     g_tls | g_human,
     cmd_cert,
     "show the server's TLS certificate, without logging in",
     "Connects, runs AUTH TLS and prints the server certificate: subject,\n"
     "issuer, validity, names and SHA-256 fingerprint (for --pin-sha256).",
     {"qnftpc cert ftp://nas --human",
      "qnftpc cert ftp://192.0.2.5:2121 --ca-file my-ca.pem"}},
    {"parse-line",
     "LINE",
     1,
     1,
     g_human | g_dialect,
     cmd_parse_line,
     "parse one directory listing line, without a server",
     "Prints the entry the line describes, or {\"skip\":true}. A LINE that\n"
     "starts with - is taken as a line when it holds a blank; else put it\n"
     "after --.",
     {"qnftpc parse-line '-rw-r--r-- 1 ftp ftp 1234 Mar  5  2019 a.mp3'",
      "qnftpc parse-line --dialect dos '01-02-20  10:00AM  10 a.txt'"}},
    {"parse-listing",
     "FILE",
     1,
     1,
     g_human | g_dialect,
     cmd_parse_listing,
     "parse a whole listing, without a server",
     "Parses the listing in FILE (- for stdin); hidden entries are marked.",
     {"qnftpc parse-listing listing.txt --human",
      "curl -s ftp://nas/ | qnftpc parse-listing -"}},
    {"pasv",
     "REPLY [CONTROL_IP]",
     1,
     2,
     g_human,
     cmd_pasv,
     "say where a passive-mode reply makes the client connect",
     "Interprets a 227 or 229 reply seen on a control connection to\n"
     "CONTROL_IP: the address the reply advertises, and the one the data\n"
     "connection goes to (with --human, said in words).",
     {"qnftpc pasv '227 Entering Passive Mode (10,0,0,5,195,80)' 203.0.113.7",
      "qnftpc pasv '229 Extended Passive Mode (|||50000|)'"}},
    {"decode-name",
     "0xHEX|TEXT",
     1,
     1,
     g_human | g_text,
     cmd_decode_name,
     "show how a raw file name is displayed",
     "UTF-8 is kept, GBK decoded, anything else repaired. 0x and hex digits\n"
     "(blanks or colons between bytes allowed) give the raw bytes.",
     {"qnftpc decode-name 0xC4E3BAC3", "qnftpc decode-name --text 0xC4"}},
    {"demo",
     "",
     0,
     0,
     0,
     cmd_demo,
     "run every step against the built-in simulated server",
     "Validates, lists, prints a stream URL and reads ranges, checking every\n"
     "byte; exit status 0 only when every step worked.",
     {"qnftpc demo",
      "qnftpc demo --lib ./liblumetra-quenlo-ftp-file-client.so"}},
    {"version",
     "",
     0,
     0,
     0,
     cmd_version,
     "print the library's version as JSON",
     "Prints the library's version, runtime type, capability word and path.",
     {"qnftpc version", "qnftpc --version"}},
    {"help",
     "[COMMAND|servers|passwords|exit-codes]",
     0,
     1,
     0,
     cmd_help,
     "show help",
     "Shows the overview, a command's help, or a topic.",
     {"qnftpc help get", "qnftpc help passwords"}},
};

struct topic {
  const char *name;
  const char *title;  // the man page's section
  // Unlike a command's text it must end with a line break: cmd_help prints it as it is, and
  // print_man puts .fi right after it, which roff honours only at the start of a line.
  const char *text;
};

// cmd_help looks here before it looks at the commands, so a topic named like a command would hide
// that command's help.
const topic k_topics[] = {
    {"servers", "SERVERS",
     "SERVER is an ftp:// URL: ftp://[USER@]HOST[:PORT][/PATH]. PATH is the\n"
     "root folder, or for get, cat and url without a PATH argument the file.\n"
     "Percent-escapes are decoded, so the URLs that 'qnftpc url' prints work.\n"
     "An IPv6 HOST goes in brackets before a port (ftp://[::1]:2121/), or\n"
     "bare without one (ftp://::1/ with --port 2121), as in HostName.\n"
     "--host, --port, --user and --path say the same as flags and win over\n"
     "the URL's parts. --settings FILE takes a host's settings JSON instead.\n"
     "Nothing else names a server: sftp:// is not FTP, ftps:// (implicit\n"
     "TLS) is not offered, and host:port or user@host is refused; write\n"
     "ftp://host:port/. With no server at all, or with --simulated, the\n"
     "built-in simulated server and its demo tree are used, and the tool\n"
     "says so.\n"
     "--tls asks for explicit TLS (AUTH TLS) and loads the TLS companion\n"
     "library libqnftpc-tls.so from beside the FTP library (or --tls-lib).\n"
     "The certificate is checked against the system's CAs (or --ca-file)\n"
     "and the host name; a self-signed one is accepted by its fingerprint\n"
     "(--pin-sha256 SHA256:..., shown by 'qnftpc cert').\n"},
    {"passwords", "PASSWORDS",
     "There is no password flag and no password in the URL: either would\n"
     "stay in the shell history and show in ps. The password comes from the\n"
     "first of these that has one, however the server is named:\n"
     "  1. --password-file FILE (its first line; - reads stdin)\n"
     "  2. the \"Password\" of the --settings file\n"
     "  3. ~/.netrc with --netrc (machine, login, password; refused when\n"
     "     other users may read it: chmod 600 ~/.netrc)\n"
     "  4. the environment variable QNFTPC_PASSWORD\n"
     "  5. a prompt on the terminal, without echo\n"
     "An anonymous login needs none. An empty password file is an error,\n"
     "unless the login is anonymous. A password file or a settings file\n"
     "with a Password is refused, as ~/.netrc is, when others may read it.\n"
     "The tool never prints the password; --trace shows it as ***.\n"},
    {"exit-codes", "EXIT STATUS",
     "   0  success\n"
     "   1  the tool itself failed (library not loadable, local file error,\n"
     "      a file larger than the free space)\n"
     "   2  bad command line, unreadable input file, no password, a target\n"
     "      that exists or that another get is writing\n"
     "   3  bytes read differ from what they must be: a resume that does not\n"
     "      continue the server's file, a file shorter than its size, or one\n"
     "      that sends more than its size or changes while it is read\n"
     "  11  the server refused the login\n"
     "  12  no such file or folder, or the wrong kind of entry\n"
     "  14  network: connection, time-out, a transfer cut, transport failure\n"
     "  15  protocol: unexpected reply, bad listing, no memory\n"
     "  16  not supported by the server or this build (TLS, for example)\n"
     "  17  a command outside the read-only set\n"
     "  18  bad settings, path or limits\n"
     "  19  output buffer too small\n"
     "  20  bad argument to the library\n"
     " 129  hang-up, 130 Ctrl-C, 143 kill (128 + the signal): a get keeps\n"
     "      its .part and prints the command that resumes it\n"
     " 141  standard output closed early (head, a pager quit): nothing lost\n"
     "An error is printed on stderr: what the tool makes of it, then the\n"
     "library's own message. A reply that is no answer to the command (a\n"
     "100 to PASS, a 120 to CWD) is said to be one, not called a refused\n"
     "login or a missing folder; the status stays the library's (11, 12).\n"
     "A reply with another command's code (a 350 to CWD) shows the replies\n"
     "out of step: the library logs in again, and if that fails too it is\n"
     "a network failure (14).\n"},
};

// An exact, case-sensitive match. The pointer goes into the static table, so it stays valid for
// the whole run; an unknown name gives nullptr, which the callers turn into a usage error.
const command *find_command(const std::string &name) {
  for (const auto &c : k_commands)
    if (name == c.name) return &c;
  return nullptr;
}

// The test of op.alias comes first because comparing a std::string with a null pointer is
// undefined. For -o the result is the --output row, so callers see one name for both spellings.
const option_def *find_option(const std::string &name) {
  for (const auto &op : k_options)
    if (name == op.name || (op.alias && name == op.alias)) return &op;
  return nullptr;
}

// ---- help ----

std::string option_label(const option_def &op) {
  // Gives "-o, --output FILE" with an alias and "--tls-lib PATH" without one. The man page uses
  // the same label, passed through roff.
  std::string l = op.alias ? std::string(op.alias) + ", " + op.name : op.name;
  if (op.arg) l += std::string(" ") + op.arg;
  return l;
}

void print_option(const option_def &op) {
  std::string l = "  " + option_label(op);
  // The help text starts at column 24. "  --password-file FILE" is 22 characters and gets 2
  // blanks; "  --connect-timeout SECONDS" is 27, so its help goes on the next line. A label of
  // exactly 24 wraps too, or it would touch the help.
  if (l.size() < 24)
    l += std::string(24 - l.size(), ' ');
  else
    l += "\n" + std::string(24, ' ');
  printf("%s%s\n", l.c_str(), op.help);
}

// For get this is "qnftpc get [SERVER] PATH [OPTIONS]". demo has no arguments and no groups, so it
// is just "qnftpc demo", although it still takes the common options.
std::string usage_of(const command &c) {
  std::string u = std::string("qnftpc ") + c.name;
  if (*c.args) u += std::string(" ") + c.args;
  if (c.groups) u += " [OPTIONS]";
  return u;
}

// A command's own options: the server, TLS and common ones are shown in
// their topics and the overview.
void print_command_help(const command &c) {
  printf("usage: %s\n\n%s\n", usage_of(c).c_str(), c.text);
  bool any = false;
  for (const auto &op : k_options) {
    // Clears the server and TLS bits from the command's groups before comparing. For get (2 + 4 +
    // 8 + 16 + 128 = 158) that leaves 156: --range (16) is shown, --ca-file (258) is not. Common
    // options drop out because no command lists g_common in its groups.
    if (!(op.groups & c.groups & ~unsigned(g_server | g_tls))) continue;
    if (!any) printf("\nOptions:\n");
    any = true;
    print_option(op);
  }
  // Holds for cert alone, the one command with g_tls but without g_server; the loop above has
  // masked these options out, so they are named here in one line.
  if (c.groups & g_tls && !(c.groups & g_server))
    printf("  --ca-file, --pin-sha256, --insecure, --tls-lib: as for --tls\n");
  printf("\nExamples:\n  %s\n  %s\n", c.examples[0], c.examples[1]);
  printf("\nMore: qnftpc help servers | passwords | exit-codes\n");
}

void print_overview() {
  printf(
      "qnftpc: look at an FTP source the way a media player does, through "
      "its\nFTP library.\n\nusage: qnftpc COMMAND [SERVER] [ARGS] "
      "[OPTIONS]\n\nCommands:\n");
  // The longest name, parse-listing, has 13 characters, so a width of 15 leaves two blanks before
  // the summary. A name of 15 or more would run into it.
  for (const auto &c : k_commands) printf("  %-15s%s\n", c.name, c.summary);
  printf("\nServer options (see 'qnftpc help servers'):\n");
  for (const auto &op : k_options)
    if (op.groups & g_server) print_option(op);
  printf("\nOptions every command takes:\n");
  for (const auto &op : k_options)
    if (op.groups & g_common) print_option(op);
  printf(
      "\nEach command prints the library's JSON as it wrote it, or a table\n"
      "with --human. 'qnftpc help COMMAND' explains one command; topics:\n"
      "'qnftpc help servers', 'qnftpc help passwords', "
      "'qnftpc help exit-codes'.\n");
}

// ---- the man page ----

std::string roff(const std::string &s) {
  // Makes plain table text literal for roff. Text that already holds roff requests or font changes
  // must not pass through here, as they would be printed instead of obeyed.
  std::string out;
  bool line_start = true;
  for (char c : s) {
    // A dot or an apostrophe at the start of a line would be read as a request and the line would
    // vanish from the page. The zero-width \& in front prevents that; where the text is in fact
    // inserted in mid-line it changes nothing.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // A bare backslash would start an escape, and a bare hyphen may be typeset as a hyphen
    // character that cannot be pasted into a shell. "--human" comes out as "\-\-human".
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out.push_back(c);
    // Set after the character is written, so it speaks of the next one. It starts out true because
    // the first character may begin a line as well.
    line_start = c == '\n';
  }
  return out;
}

// The literal strings here are already roff source; what comes from the tables goes through
// roff(), except the topic titles, which are plain words. Neither this nor print_completion calls
// the library, so both can run before it exists.
void print_man() {
  printf(".TH QNFTPC 1 \"\" \"qnftpc %s\" \"User Commands\"\n",
         QNFTPC_TOOL_VERSION);
  printf(
      ".SH NAME\nqnftpc \\- look at an FTP source the way a media player "
      "does\n");
  printf(
      ".SH SYNOPSIS\n.B qnftpc\n\\fICOMMAND\\fR [\\fISERVER\\fR] "
      "[\\fIARGS\\fR] [\\fIOPTIONS\\fR]\n");
  printf(
      ".SH DESCRIPTION\nqnftpc lists, checks and downloads files of an "
      "FTP server through the\nread-only FTP library a media player "
      "loads, and shows what the player\nwould get. Each command prints "
      "the library's JSON, or a table with\n\\fB\\-\\-human\\fR.\n");
  printf(".SH COMMANDS\n");
  for (const auto &c : k_commands) {
    // .nf and .fi keep the two example lines from being filled into one paragraph. The command's
    // text is outside them, so its line breaks are not kept.
    printf(".TP\n.B %s\n%s\n.br\nExamples:\n.nf\n  %s\n  %s\n.fi\n",
           roff(usage_of(c)).c_str(), roff(c.text).c_str(),
           roff(c.examples[0]).c_str(), roff(c.examples[1]).c_str());
  }
  printf(".SH OPTIONS\n");
  for (const auto &op : k_options) {
    std::string who;
    // Collects the commands that share a group with the option: --dialect gets " (parse-line,
    // parse-listing)", --no-progress gets " (get)". A common option is left without a list, since
    // it goes with any command.
    for (const auto &c : k_commands)
      if (!(op.groups & g_common) && (op.groups & c.groups))
        who += (who.empty() ? "" : ", ") + std::string(c.name);
    printf(".TP\n.B %s\n%s%s\n", roff(option_label(op)).c_str(),
           roff(op.help).c_str(),
           who.empty() ? "" : roff(" (" + who + ")").c_str());
  }
  // Topics hold hand-aligned lists, so the whole text is set without filling.
  for (const auto &t : k_topics)
    printf(".SH %s\n.nf\n%s.fi\n", t.title, roff(t.text).c_str());
  printf(
      ".SH ENVIRONMENT\n.TP\n.B QNFTPC_PASSWORD\nthe password, when no "
      "earlier source has one\n.TP\n.B QNFTPC_LIB\nthe FTP library to load "
      "instead of the one the tool was built with\n.TP\n.B QNFTPC_TRACE\n"
      "set (and not 0) to print the FTP commands and replies on stderr\n"
      ".SH FILES\n.TP\n.I ~/.netrc\nlogins and passwords for "
      "\\fB\\-\\-netrc\\fR; must not be readable by others\n"
      ".SH SEE ALSO\n.BR curl (1),\n.BR lftp (1)\n");
}

// ---- the bash completion ----

void print_completion() {
  printf("# bash completion for qnftpc, generated from its own tables\n");
  printf("_qnftpc() {\n  local cur prev cmd i\n");
  printf("  cur=\"${COMP_WORDS[COMP_CWORD]}\"\n");
  printf("  prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n");
  // The script takes the first word before the cursor that does not begin with - as the command.
  // The word under the cursor is not looked at, so a command name still being typed is completed
  // as one.
  printf("  for ((i = 1; i < COMP_CWORD; i++)); do\n");
  printf(
      "    case \"${COMP_WORDS[i]}\" in -*) ;; *) cmd=\"${COMP_WORDS[i]}\"; "
      "break ;; esac\n  done\n");
  // Options whose value is a file or a folder, or from a fixed list.
  printf("  case \"$prev\" in\n");
  // Two case patterns of the script, names joined with |. files becomes
  // "--lib|--settings|--password-file|--tls-lib|--ca-file|--output|-o"; words takes the other
  // options with a value, apart from --dialect. Neither may end up empty, as an empty pattern is a
  // syntax error in bash.
  std::string files, words;
  for (const auto &op : k_options) {
    if (!op.arg) continue;
    std::string a = op.arg;
    std::string names =
        std::string(op.name) + (op.alias ? std::string("|") + op.alias : "");
    // --path has FOLDER as its argument and so lands in words: the folder is on the server, and
    // local names would be of no use.
    if (a == "FILE" || a == "PATH")
      files += (files.empty() ? "" : "|") + names;
    else if (strcmp(op.name, "--dialect") != 0)
      words += (words.empty() ? "" : "|") + names;
  }
  // One file name a line, and -o filenames to quote what is inserted: a
  // name with a blank stays one word.
  printf(
      "    %s) mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n",
      files.c_str());
  printf(
      "    --dialect) COMPREPLY=($(compgen -W \"none unix dos eplf mlsd\" "
      "-- \"$cur\")); return ;;\n");
  // After one of these the script returns without suggestions, so that command names and options
  // are not offered where a free value belongs.
  printf("    %s) return ;;\n  esac\n", words.c_str());
  // With no command typed yet, offers the commands and the options that go with any of them.
  printf("  if [ -z \"$cmd\" ]; then\n    COMPREPLY=($(compgen -W \"");
  for (const auto &c : k_commands) printf("%s ", c.name);
  for (const auto &op : k_options)
    if (op.groups & g_common) printf("%s ", op.name);
  printf("\" -- \"$cur\"))\n    return\n  fi\n  case \"$cmd\" in\n");
  for (const auto &c : k_commands) {
    printf("    %s) COMPREPLY=($(compgen -W \"", c.name);
    // g_common is added here because the command table leaves it out. The test is the same as the
    // one run applies, so an option offered is one the command accepts.
    for (const auto &op : k_options)
      if (op.groups & (c.groups | g_common)) {
        printf("%s ", op.name);
        if (op.alias) printf("%s ", op.alias);
      }
    // The words help takes are the command and topic names, which cmd_help looks up in these same
    // two tables.
    if (strcmp(c.name, "help") == 0) {
      for (const auto &k : k_commands) printf("%s ", k.name);
      for (const auto &t : k_topics) printf("%s ", t.name);
    }
    printf("\" -- \"$cur\"))");
    // Its argument is a local file. -O with the current count makes mapfile add the file names
    // after the option names; without it the array would be cleared first. A word starting with -
    // gets options only.
    if (strcmp(c.name, "parse-listing") == 0)
      printf(
          "; [[ $cur != -* ]] && mapfile -t -O \"${#COMPREPLY[@]}\" "
          "COMPREPLY < <(compgen -f -- \"$cur\")");
    printf(" ;;\n");
  }
  printf("  esac\n}\ncomplete -o filenames -F _qnftpc qnftpc\n");
}

// ---- parsing ----

int seconds_ms(const std::string &name, const std::string &v) {
  // "SECONDS" with an optional fraction: 0.5, 2, 30.
  size_t dot = v.find('.');
  // Without a dot find gives npos, so whole is the entire text and frac is empty. "0.5" splits
  // into "0" and "5", ".5" into "" and "5".
  std::string whole = v.substr(0, dot),
              frac = dot == std::string::npos ? "" : v.substr(dot + 1);
  // Refuses "", ".", "1.", signs and exponents; ".5" passes. Six digits at most before the dot
  // match the limit given to decimal and keep the product far inside 64 bits.
  bool ok = !(whole.empty() && frac.empty()) && whole.size() <= 6 &&
            whole.find_first_not_of("0123456789") == std::string::npos &&
            frac.find_first_not_of("0123456789") == std::string::npos &&
            (dot == std::string::npos || !frac.empty());
  int64_t ms = 0;
  if (ok) {
    ms = (whole.empty() ? 0 : decimal(whole, 6)) * 1000;
    // Adds up to three decimals with weights 100, 10 and 1: "2.25" is 2000 + 200 + 50 = 2250 ms.
    // Further digits are dropped, not rounded, so "1.2345" is 1234 ms and "0.0009" is 0.
    for (size_t i = 0, f = 100; i < frac.size() && i < 3; i++, f /= 10)
      ms += (frac[i] - '0') * int64_t(f);
  }
  // A well-formed zero gets its own message, since it may be meant as "no limit". Malformed text
  // also has ms at 0, so the test of ok leaves it to the next message.
  if (ok && ms < 1)
    usage_fail(name + " " + v +
               ": give at least 0.001 seconds (there is no \"never\"; the "
               "most is 86400)");
  // The limit is checked in milliseconds, so "86400" passes and "86400.5" does not. It also makes
  // the cast below lossless: 86,400,000 fits an int.
  if (!ok || ms > 86400 * 1000LL)
    usage_fail(name + " \"" + v +
               "\" is not a number of seconds (up to 86400)");
  return int(ms);
}

// Options may come before the command, so parse_args cannot tell whether they fit it. It records
// them here and run checks their groups once the command is known.
struct given_opt {
  const option_def *def;
  // Kept for the error message: whoever typed -c is told about -c, not --continue.
  std::string as;  // as written
};

// Reads options and words in any order; the first word is the command, the rest go to pos. It
// checks each option by itself, while whether it fits the command or the other options is left to
// run. When an option with a value is repeated, the last one wins.
opts parse_args(int argc, char **argv, std::vector<given_opt> *given) {
  opts o;
  // A printed command must run as it is: "./build/qnftpc" stays that, a
  // bare "qnftpc" is found on PATH again.
  if (argc > 0 && argv[0] && strchr(argv[0], '/')) o.prog = argv[0];
  for (int i = 1; i < argc; i++) o.argv.push_back(argv[i]);
  bool only_args = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // A listing line starts with - too, but an option never holds a blank.
    bool is_opt = !only_args && a.size() > 1 && a[0] == '-' &&
                  a.find_first_of(" \t") == std::string::npos;
    // A lone "-" is also a word, because an option needs at least two characters; that lets
    // "parse-listing -" name stdin.
    if (!is_opt) {
      if (o.cmd.empty())
        o.cmd = a;
      else
        o.pos.push_back(a);
      continue;
    }
    // Only the first "--" is dropped. After it is_opt is false, so a second one is an ordinary
    // word.
    if (a == "--") {
      only_args = true;
      continue;
    }
    std::string name = a, val;
    bool has_val = false;
    size_t eq = a.find('=');
    // Only long options split at =, and at the first one: "--settings=a=b" has the value "a=b".
    // has_val is kept apart from val so that "--output=" counts as a value given, though an empty
    // one, and does not swallow the next argument.
    if (eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      val = a.substr(eq + 1);
      has_val = true;
    }
    // Comes before the table lookup, which would just call these unknown. For --password=VALUE the
    // name has been cut off already, and the message does not repeat the value.
    if (name == "--password" || name == "--pass" || name == "-p")
      usage_fail(
          "there is no password option (it would stay in the shell history "
          "and show in ps): use --password-file FILE, --netrc or "
          "QNFTPC_PASSWORD (see 'qnftpc help passwords')");
    const option_def *op = find_option(name);
    if (!op)
      usage_fail("unknown option " + name + " (see 'qnftpc help" +
                 (o.cmd.empty() ? std::string() : " " + o.cmd) + "')");
    if (!op->arg && has_val) usage_fail(name + " takes no value");
    if (op->arg && !has_val) {
      if (i + 1 >= argc) usage_fail(name + " needs a value (" + op->arg + ")");
      // Taken as it is, even when it starts with -, so "--range -500" works for the last 500
      // bytes. Advancing i keeps the loop from reading it again as an option.
      val = argv[++i];
    }
    given->push_back({op, name});
    // The branches below compare the table's name, so -o and --output share one; name stays as
    // typed for the messages.
    std::string n = op->name;
    // For fields where an empty string stands for "not given": an empty value, often an unset
    // shell variable, would otherwise be ignored in silence.
    auto nonempty = [&](std::string *f) {
      if (val.empty()) usage_fail(name + " is empty");
      *f = val;
    };
    if (n == "--help")
      o.help = true;
    else if (n == "--quiet")
      o.quiet = true;
    else if (n == "--trace")
      o.trace = true;
    else if (n == "--version")
      o.version = true;
    else if (n == "--lib")
      nonempty(&o.lib);
    else if (n == "--host") {
      nonempty(&o.host);
      o.has_host = true;
    } else if (n == "--port") {
      // decimal gives -1 for anything but one to five digits, so "abc", "-1" and "123456" fail the
      // lower bound together with "0"; "70000" fails the upper one.
      int64_t p = decimal(val, 5);
      if (p < 1 || p > 65535)
        usage_fail("--port \"" + val + "\" is not a port (1-65535)");
      o.port = int(p);
      o.has_port = true;
    } else if (n == "--user") {
      // May be empty. has_user tells an empty login from one that was not given, and has_path does
      // the same for --path.
      o.user = val;
      o.has_user = true;
    } else if (n == "--path") {
      o.path = val;
      o.has_path = true;
    } else if (n == "--settings")
      nonempty(&o.settings);
    else if (n == "--simulated")
      o.simulated = true;
    else if (n == "--password-file")
      nonempty(&o.password_file);
    else if (n == "--netrc")
      o.netrc = true;
    else if (n == "--connect-timeout")
      o.connect_ms = seconds_ms(name, val);
    else if (n == "--timeout")
      o.io_ms = seconds_ms(name, val);
    else if (n == "--tls")
      o.tls = true;
    else if (n == "--tls-lib")
      nonempty(&o.tls_lib);
    else if (n == "--ca-file")
      nonempty(&o.ca_file);
    else if (n == "--pin-sha256")
      nonempty(&o.pin);
    else if (n == "--insecure")
      o.insecure = true;
    else if (n == "--human")
      o.human = true;
    else if (n == "--output")
      nonempty(&o.output);
    else if (n == "--force")
      o.force = true;
    else if (n == "--continue")
      o.resume = true;
    else if (n == "--range")
      o.range = val;
    else if (n == "--no-progress")
      o.no_progress = true;
    else if (n == "--dialect")
      o.dialect = val;
    else if (n == "--text")
      o.text = true;
  }
  return o;
}

// A login refused in the clear because the server wants TLS: vsftpd says
// "530 Non-anonymous sessions must use encryption.", proftpd "550 SSL/TLS
// required on the control channel", pure-ftpd "421 Sorry, cleartext
// sessions and weak ciphers are not accepted on this server."
bool asks_for_tls(const std::string &msg) {
  // Limited to replies to the login commands, so that a failure about a file with "ssl" in its
  // name does not bring up the TLS hint.
  if (msg.rfind("USER: ", 0) != 0 && msg.rfind("PASS: ", 0) != 0) return false;
  std::string m = msg;
  // Lower-cases a copy, leaving the message to be shown as it was. The cast is needed because
  // tolower is undefined for negative char values, which bytes above 0x7f can be.
  for (char &ch : m) ch = char(tolower(static_cast<unsigned char>(ch)));
  // "encrypt" is a stem that also finds "encryption" and "encrypted". "PASS: 530 Login incorrect."
  // holds none of the four and stays an ordinary refusal.
  for (const char *w : {"encrypt", "tls", "ssl", "cleartext"})
    if (m.find(w) != std::string::npos) return true;
  return false;
}

// The library's result for any reply to USER or PASS that is not a login
// is "auth"; its message names the reply ("PASS: 530 Login incorrect.").
// Only a refusal is a refused login: 332 and 532 ask for an account (ACCT,
// which this tool never sends), and a reply of another kind (a 100, a 331
// to PASS) is no answer to the command at all: a broken server, not a
// wrong password.
void explain_login(failure *f) {
  const char *verb = "PASS";
  // PASS is tried first; only when the message names no reply to it is USER tried, and the
  // assignment inside that call leaves verb naming the command for the texts below.
  int code = reply_code_in(f->msg, verb);
  if (code == 0) code = reply_code_in(f->msg, verb = "USER");
  // Must come before the test for codes below 400, which would claim 332 as well.
  if (code == 332 || code == 532) {
    f->msg += std::string(
                  "\nqnftpc: the login is not refused: the server "
                  "wants an account (ACCT) after ") +
              verb + ", which this tool does not send (" + g_login + ")";
  } else if (code != 0 && code < 400) {
    f->msg += "\nqnftpc: not a refused login: a " + std::to_string(code) +
              " reply is no answer to " + verb +
              " (it neither logs in nor refuses): the server does not "
              "follow FTP here (" +
              g_login + ")";
  } else {
    // Reached by 4xx and 5xx replies, and by code 0, when the message names no reply to either
    // command.
    f->msg += "\nqnftpc: the refused login: " + g_login;
  }
}

void print_versions() {
  printf("qnftpc %s\n", QNFTPC_TOOL_VERSION);
  // A library that cannot be loaded is reported as part of the answer, so the tool's own version
  // is still shown and the exit status stays 0. L is read only after load_library has returned.
  try {
    load_library(std::string());
    printf("library %s (%s)\n", L.version(), L.path.c_str());
  } catch (const failure &f) {
    printf("library: %s\n", f.msg.c_str());
  }
}

// Goes from the cheapest checks to the costly ones: the command line is settled completely before
// the library is loaded, so a usage error shows up without a library or a server. Command-line
// errors leave through usage_fail, which does not return.
int run(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "__man") == 0) {
    print_man();
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "__bash-completion") == 0) {
    print_completion();
    return 0;
  }
  // The progress line's layout, for the tests: a real download is often
  // too fast to show more than its first line.
  if (argc == 7 && strcmp(argv[1], "__progress-line") == 0) {
    // The arguments are name, bytes done, total, rate and width. A total of "-1" is not all
    // digits, so decimal gives -1, which is what progress takes as an unknown total. 18 digits is
    // a length that surely fits int64_t.
    printf("%s\n",
           progress::line(argv[2], decimal(argv[3], 18), decimal(argv[4], 18),
                          atof(argv[5]), size_t(decimal(argv[6], 4)))
               .c_str());
    return 0;
  }
  std::vector<given_opt> given;
  opts o = parse_args(argc, argv, &given);
  // Handled before the command is looked at, so --version works alone and wins over any command
  // beside it.
  if (o.version) {
    print_versions();
    return 0;
  }
  if (o.cmd.empty()) {
    if (o.help) {
      print_overview();
      return 0;
    }
    usage_fail("usage: qnftpc COMMAND [SERVER] [ARGS] (try 'qnftpc help')");
  }
  const command *c = find_command(o.cmd);
  if (!c) usage_fail("no command \"" + o.cmd + "\" (try 'qnftpc help')");
  // Ahead of the group check, so "qnftpc ls --force --help" shows what ls takes instead of
  // complaining about --force.
  if (o.help) {
    print_command_help(*c);
    return 0;
  }
  // For "ls --range 0-9" the bit 16 meets the groups 2 | 4 | 1 = 7 and shares none, so it is
  // refused; --human (4) passes. g.as has the spelling the user typed.
  for (const auto &g : given)
    if (!(g.def->groups & (c->groups | g_common)))
      usage_fail("'" + o.cmd + "' takes no " + g.as + " (see 'qnftpc help " +
                 o.cmd + "')");
  // cert has no g_server, since it does not log in and takes no login options, yet it needs a
  // server's address, so it is named separately.
  bool takes_server = (c->groups & g_server) || c->run == cmd_cert;
  take_server_argument(&o, takes_server);
  // These options do nothing on a plain connection, so giving one without --tls is an error rather
  // than a false sense of checking. cert falls outside through the g_server test: it has no --tls
  // option.
  if (c->groups & g_server && !o.tls &&
      (!o.ca_file.empty() || !o.pin.empty() || o.insecure ||
       !o.tls_lib.empty()))
    usage_fail(
        "--ca-file, --pin-sha256, --insecure and --tls-lib go with "
        "--tls");
  if (int(o.pos.size()) < c->min_pos || int(o.pos.size()) > c->max_pos)
    usage_fail("usage: " + usage_of(*c) + " (see 'qnftpc help " + o.cmd + "')");
  // Leaves before the library is loaded, so help is there even when the library is not.
  if (c->run == cmd_help) return cmd_help(o);
  // The trace switch is read once, when the library first needs it.
  if (o.trace) setenv("QNFTPC_TRACE", "1", 1);
  // The function pointers in L are null until this has run, so nothing that calls the library may
  // be moved above it.
  load_library(o.lib);
  apply_limits(o);
  int rc;
  // The failure is caught by reference, extended in place and thrown on with a bare throw, so main
  // gets the same object with its status unchanged.
  try {
    rc = c->run(o);
  } catch (failure &f) {
    // The TLS hint takes precedence: a server that demands encryption refuses the login too, and
    // talk of a wrong login would mislead. g_login is empty until a login has been described, and
    // then there is nothing to add.
    if (!o.tls && asks_for_tls(f.msg))
      f.msg += "\nqnftpc: the server asks for FTP over TLS: add --tls";
    else if (f.status == exit_for(QNRCH_E_AUTH) && !g_login.empty())
      explain_login(&f);
    // An IPv6 address before its port needs its brackets to be read (and
    // to be written back into a URL).
    size_t colon = g_address.rfind(':');
    // More than one colon means IPv6: "nas:21" has a single one and is left alone. For "::1:2121"
    // the last colon splits off the port, and each mention becomes "[::1]:2121". An empty
    // g_address has no colon, which keeps the loop from searching for an empty text.
    if (colon != std::string::npos && g_address.find(':') != colon)
      for (size_t at = 0; (at = f.msg.find(g_address, at)) != f.msg.npos;) {
        bool bracketed = at > 0 && f.msg[at - 1] == '[';
        if (!bracketed) {
          f.msg.replace(
              at, g_address.size(),
              "[" + g_address.substr(0, colon) + "]" + g_address.substr(colon));
          // Accounts for the two brackets: "::1:2121" is 8 characters, its replacement 10, so with
          // the step below the search goes on right behind it.
          at += 2;
        }
        at += g_address.size();
      }
    throw;
  }
  // Reached when the command returns normally; if it throws a failure, main makes this call
  // instead.
  unload_tls();
  return rc;
}

}  // namespace

// Run calls this directly, ahead of loading the library, so it must not use L.
int cmd_help(const opts &o) {
  if (o.pos.empty()) {
    print_overview();
    return 0;
  }
  for (const auto &t : k_topics)
    if (o.pos[0] == t.name) {
      // The text is passed as data, not as a format, so a percent sign in a topic would be
      // harmless; it brings its own final line break.
      fputs(t.text, stdout);
      return 0;
    }
  const command *c = find_command(o.pos[0]);
  if (!c)
    usage_fail("no command or topic \"" + o.pos[0] + "\" (try 'qnftpc help')");
  print_command_help(*c);
  return 0;
}

}  // namespace tool

#if defined(__SANITIZE_ADDRESS__)
// With libyyjson loaded at start-up and the FTP library by dlopen, this
// toolchain's LeakSanitizer misreads the dynamic TLS vector at exit and
// crashes instead of reporting. Not taking TLS as a root can only make it
// report more, never hide a leak.
extern "C" const char *__lsan_default_options();
// The sanitizer's runtime finds this function by its name, so neither the name nor the C linkage
// may change. It returns a literal, whose memory outlives the call.
extern "C" const char *__lsan_default_options() {
  return "use_tls=0:print_suppressions=0";
}
#endif

int main(int argc, char **argv) {
  // Comes first so that whatever is written to stderr later, the library's trace included, goes
  // through the guard.
  tool::guard_stderr();
  int rc;
  try {
    rc = tool::run(argc, argv);
  } catch (const tool::failure &f) {
    // Brings out what the command had already printed, so that where both streams share a terminal
    // or a log the error follows it.
    fflush(stdout);
    tool::unload_tls();
    // Its names and the server's texts are written out, on a terminal or
    // not: a log read later is shown on a terminal too.
    fprintf(stderr, "qnftpc: %s\n", tool::visible_lines(f.msg).c_str());
    return f.status;
  } catch (const std::exception &e) {
    fflush(stdout);
    fprintf(stderr, "qnftpc: %s\n", e.what());
    return tool::k_exit_tool;
  }
  // Output to a file or a pipe is buffered, so a full disk may show only at this flush. Without
  // the check the command could report success for an answer that was not written.
  if (fflush(stdout) != 0) {
    fprintf(stderr, "qnftpc: cannot write stdout: %s\n", strerror(errno));
    return tool::k_exit_tool;
  }
  return rc;
}
