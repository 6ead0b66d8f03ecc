#!/usr/bin/env python3
"""Writes tests/list_locale_lines.h, the localized Unix listing table of
tests/list_test.cc: real `ls -l` lines under each locale, for files whose
names, sizes and times are set here, with the entry each line must give.

The locales are compiled with localedef into a temporary folder (LOCPATH),
so nothing is installed. ls runs with TZ=UTC on files dated with os.utime;
year-less dates are resolved against the tests' clock (NOW) by the same rule
as English ones: this year, or the year before when that would lie over a
day ahead. Needs glibc's locale sources (/usr/share/i18n/locales) and GNU ls.

With --months, prints instead the month abbreviations of each locale
(abmon and ab_alt_mon) and its total line, the data of the parser's
tables."""
import calendar
import os
import subprocess
import sys
import tempfile

# 2026-12-22 13:00 UTC, the tests' k_now.
NOW = 1797944400

# Locale, and the --time-style to use (None: plain ls -l). Polish ls writes
# numeric dates; the second Polish run shows its month names in the layout
# that ls variants without translations use.
LOCALES = [
    ("de_DE", None), ("de_AT", None), ("fr_FR", None), ("es_ES", None),
    ("it_IT", None), ("pt_PT", None), ("nl_NL", None), ("sv_SE", None),
    ("nb_NO", None), ("da_DK", None), ("pl_PL", None),
    ("pl_PL", "+%b %e  %Y\n%b %e %H:%M"), ("cs_CZ", None), ("ru_RU", None),
    ("uk_UA", None), ("zh_CN", None), ("zh_TW", None), ("ja_JP", None),
    ("ko_KR", None),
]


def utc(y, mo, d, h=0, mi=0):
    return calendar.timegm((y, mo, d, h, mi, 0))


# name, kind ('-', 'd' or 'l'), size (files only), time
FILES = [("old.mp3", "-", 1234567, utc(2019, 3, 5, 12, 0)),
         ("new.mkv", "-", 5, utc(2026, 12, 20, 10, 30)),
         ("Sub Folder", "d", None, utc(2026, 11, 2, 8, 5)),
         ("latest", "l", None, utc(2026, 9, 14, 23, 59)),
         # Over a day ahead of NOW, yet recent when ls ran: the year before.
         ("ahead.txt", "-", 7, utc(2026, 12, 24, 23, 0)),
         ("  two spaces.txt", "-", 2, utc(2018, 6, 15, 9, 0))]
# One old file per month, days of one and two digits.
for m in range(1, 13):
    FILES.append(("m%02d" % m, "-", m, utc(2019, m, 2 * m + 3, 12, 0)))


def make_files(folder):
    for name, kind, size, t in FILES:
        path = os.path.join(folder, name)
        if kind == "d":
            os.mkdir(path)
        elif kind == "l":
            os.symlink("new.mkv", path)
        else:
            with open(path, "wb") as f:
                f.write(b"x" * size)
        os.utime(path, (t, t), follow_symlinks=False)


def expected_time(t, line):
    """ls shows the year for old files and the time for recent ones."""
    y, mo, d, h, mi = __import__("time").gmtime(t)[:5]
    recent = (":%02d " % mi) in line or (".%02d " % mi) in line
    if not recent:
        return utc(y, mo, d)
    v = utc(gmt_year(NOW), mo, d, h, mi)
    return utc(gmt_year(NOW) - 1, mo, d, h, mi) if v > NOW + 86400 else v


def gmt_year(t):
    return __import__("time").gmtime(t).tm_year


def c_str(b):
    out = '"'
    for ch in b.decode("utf-8"):
        out += '\\"' if ch == '"' else '\\\\' if ch == '\\' else ch
    return out + '"'


HEAD = """\
// Written by scripts/gen_listing_locales.py: `ls -l` under each locale, with
// the entry each line must give when read at k_now (2026-12-22 13:00 UTC).
// Links point at new.mkv. Do not edit; run the script again.
struct locale_line {
  const char *locale;
  const char *line;
  int rc;
  const char *raw;
  int64_t size;
  int64_t mtime;
};

const locale_line k_locale_lines[] = {
"""


def main():
    locdir = tempfile.mkdtemp(prefix="qnftpc-loc-")
    work = tempfile.mkdtemp(prefix="qnftpc-ls-")
    make_files(work)
    names = sorted({l for l, _ in LOCALES})
    rows, totals = [], []
    for l in names:
        subprocess.run(["localedef", "-i", l, "-f", "UTF-8",
                        os.path.join(locdir, l + ".UTF-8")], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for l, style in LOCALES:
        env = dict(os.environ, LOCPATH=locdir, LC_ALL=l + ".UTF-8", TZ="UTC")
        cmd = ["ls", "-l"] + (["--time-style=" + style] if style else [])
        out = subprocess.run(cmd, cwd=work, env=env, check=True,
                             stdout=subprocess.PIPE).stdout
        tag = l + (" named" if style else "")
        for line in out.split(b"\n"):
            if not line:
                continue
            if line[0:1] not in (b"-", b"d", b"l"):
                totals.append("%s: %s" % (tag, line.decode()))
                continue
            for name, kind, size, t in FILES:
                tail = name.encode() + (b" -> new.mkv" if kind == "l" else b"")
                if line.endswith(b" " + tail) and line[0:1] == kind.encode():
                    break
            else:
                sys.exit("no file for line %r" % line)
            rc = {"-": 0, "d": 1, "l": 2}[kind]
            mt = expected_time(t, line.decode())
            rows.append('    {"%s", %s, %d, %s, %d, %d},' %
                        (tag, c_str(line), rc, c_str(name.encode()),
                         size if kind == "-" else -1, mt))
    if "--months" in sys.argv:
        for l in names:
            env = dict(os.environ, LOCPATH=locdir, LC_ALL=l + ".UTF-8")
            for key in ("abmon", "ab_alt_mon"):
                v = subprocess.run(["locale", key], env=env, check=True,
                                   stdout=subprocess.PIPE).stdout.decode()
                print("%s %s: %s" % (l, key, v.strip()))
        print("\n".join(totals))
        return
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "tests", "list_locale_lines.h"),
              "w") as f:
        f.write(HEAD + "\n".join(rows) + "\n};\n")


if __name__ == "__main__":
    main()
