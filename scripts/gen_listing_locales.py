#!/usr/bin/env python3
"""Writes tests/list_locale_lines.h, the localized Unix listing table of
tests/list_test.cc: real `ls -l` lines under each locale, for files whose
names, sizes and times are set here, with the entry each line must give.

The locales are compiled with localedef into a temporary folder (LOCPATH),
so nothing is installed. ls runs with TZ=UTC on files dated with os.utime:
old files on fixed dates, recent ones (shown with a time, not a year)
relative to now. The header records the clock the test reads them with,
three days before ls ran, so that a file dated one day before the run lies
over a day ahead of it and takes the year before, the rule for year-less
English dates. Needs glibc's locale sources (/usr/share/i18n/locales) and
GNU ls.

Every locale of each language the parser reads is run: the main ones
first, in a fixed order, then every other regional one (de_CH, es_MX,
fr_CA, pt_BR, zh_SG, ...). A locale whose lines are all the same as an
earlier one's adds no rows; the header names it beside that one.

With --months, prints instead the month abbreviations of each locale
(abmon and ab_alt_mon) and its total line, the data of the parser's
tables. With --clock T (the k_locale_now of an earlier header), recent
files are dated from that clock instead of from now, so that the rows
already in the header come out as they were while ls still shows them
with a time (about three months)."""
import calendar
import glob
import os
import subprocess
import sys
import tempfile
import textwrap
import time

# Locale, and the --time-style to use (None: plain ls -l). Polish ls writes
# numeric dates; the second Polish run shows its month names in the layout
# that ls variants without translations use. Every other locale of these
# languages follows (regional_locales).
MAIN_LOCALES = [
    ("de_DE", None), ("de_AT", None), ("fr_FR", None), ("es_ES", None),
    ("it_IT", None), ("pt_PT", None), ("nl_NL", None), ("sv_SE", None),
    ("nb_NO", None), ("da_DK", None), ("pl_PL", None),
    ("pl_PL", "+%b %e  %Y\n%b %e %H:%M"), ("cs_CZ", None), ("ru_RU", None),
    ("uk_UA", None), ("zh_CN", None), ("zh_TW", None), ("ja_JP", None),
    ("ko_KR", None),
]
LOCALE_SOURCES = "/usr/share/i18n/locales"


def regional_locales():
    """The locales of glibc's sources in the main locales' languages that
    are not main locales themselves, sorted ("de_AT@euro", "es_MX")."""
    langs = {l.split("_")[0] for l, _ in MAIN_LOCALES}
    main = {l for l, _ in MAIN_LOCALES}
    found = []
    for path in sorted(glob.glob(os.path.join(LOCALE_SOURCES, "*_*"))):
        name = os.path.basename(path)
        if name.split("_")[0] in langs and name not in main:
            found.append((name, None))
    return found


LOCALES = MAIN_LOCALES + regional_locales()


def clock_arg():
    if "--clock" not in sys.argv:
        return None
    return int(sys.argv[sys.argv.index("--clock") + 1])


DAY = 86400
# When ls runs, to the hour, and the clock the test parses with, three days
# before it.
CLOCK = clock_arg()
RUN = CLOCK + 3 * DAY if CLOCK else int(time.time()) // 3600 * 3600
CLOCK = RUN - 3 * DAY
SIX_MONTHS = 31556952 // 2             # ls's limit for showing the time


def utc(y, mo, d, h=0, mi=0):
    return calendar.timegm((y, mo, d, h, mi, 0))


def not_feb29(t):
    """A day later when t falls on Feb 29, whose year rule is tested apart."""
    g = time.gmtime(t)
    return t + DAY if (g.tm_mon, g.tm_mday) == (2, 29) else t


# name, kind ('-', 'd' or 'l'), size (files only), time
FILES = [("old.mp3", "-", 1234567, utc(2019, 3, 5, 12, 0)),
         ("new.mkv", "-", 5, not_feb29(CLOCK - 2 * DAY + 37 * 60)),
         ("Sub Folder", "d", None, not_feb29(CLOCK - 40 * DAY - 5 * 3600)),
         ("latest", "l", None, not_feb29(CLOCK - 100 * DAY + 59 * 60)),
         # Recent when ls ran, yet over a day ahead of CLOCK.
         ("ahead.txt", "-", 7, not_feb29(RUN - DAY - 7 * 3600)),
         ("  two spaces.txt", "-", 2, utc(2018, 6, 15, 9, 0))]
# A recent day of one digit.
EARLY = CLOCK - 60 * DAY + 17 * 60
while time.gmtime(EARLY).tm_mday > 9 or time.gmtime(EARLY).tm_mon == 2:
    EARLY -= DAY
FILES.append(("early.txt", "-", 3, EARLY))
# One old file per month, days of one and two digits.
for m in range(1, 13):
    FILES.append(("m%02d" % m, "-", m, utc(2019, m, 2 * m + 3, 12, 0)))

HEAD = """\
// Written by scripts/gen_listing_locales.py: `ls -l` under each locale, with
// the entry each line must give when read at k_locale_now. Links point at
// new.mkv. Do not edit; run the script again.
struct locale_line {
  const char *locale;
  const char *line;
  int rc;
  const char *raw;
  int64_t size;
  int64_t mtime;
};

"""


def full_name(locale):
    """The name to compile and select a locale by: de_AT.UTF-8@euro."""
    base, _, modifier = locale.partition("@")
    return base + ".UTF-8" + ("@" + modifier if modifier else "")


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


def expected_time(t, ls_now):
    """Midnight of an old file's day; a recent file's time in the year that
    the rule gives at CLOCK: this year, or the year before when that lies
    over a day ahead."""
    g = time.gmtime(t)
    if not (ls_now - SIX_MONTHS < t <= ls_now):
        return utc(g.tm_year, g.tm_mon, g.tm_mday)
    y = time.gmtime(CLOCK).tm_year
    v = utc(y, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min)
    if v > CLOCK + DAY:
        v = utc(y - 1, g.tm_mon, g.tm_mday, g.tm_hour, g.tm_min)
    return v


def c_str(b):
    out = '"'
    for ch in b.decode("utf-8"):
        out += '\\"' if ch == '"' else '\\\\' if ch == '\\' else ch
    return out + '"'


def month_table(order, forms):
    """k_month_names of the parser: each month's distinct names, in the
    order of the locales that first give them, without a trailing "." and
    with ASCII letters in lower case. Names that start with a digit ("3月",
    " 3월") are numbers with a unit, read apart."""
    rows, done = [], set()
    for m in range(12):
        for l in order:
            for names in forms[l]:
                n = names[m].strip()
                n = n[:-1] if n.endswith(".") else n
                n = "".join(c.lower() if c < "\x80" else c for c in n)
                if n and not n[0].isdigit() and n not in done:
                    done.add(n)
                    rows.append('{"%s", %d},' % (n, m + 1))
    return ("constexpr month_name k_month_names[] = {\n    " +
            " ".join(rows) + "\n};")


def main():
    locdir = tempfile.mkdtemp(prefix="qnftpc-loc-")
    work = tempfile.mkdtemp(prefix="qnftpc-ls-")
    make_files(work)
    names = sorted({l for l, _ in LOCALES})
    for l in names:
        subprocess.run(["localedef", "-i", l, "-f", "UTF-8",
                        os.path.join(locdir, full_name(l))], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rows, totals = [], []
    seen = {}  # ls output: the tags of the locales that gave it
    for l, style in LOCALES:
        env = dict(os.environ, LOCPATH=locdir, LC_ALL=full_name(l), TZ="UTC")
        cmd = ["ls", "-l"] + (["--time-style=" + style] if style else [])
        ls_now = int(time.time())
        out = subprocess.run(cmd, cwd=work, env=env, check=True,
                             stdout=subprocess.PIPE).stdout
        tag = l + (" named" if style else "")
        if out in seen:
            seen[out].append(tag)
            continue
        seen[out] = [tag]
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
            rows.append('    {"%s", %s, %d, %s, %d, %d},' %
                        (tag, c_str(line), rc, c_str(name.encode()),
                         size if kind == "-" else -1,
                         expected_time(t, ls_now)))
    if "--months" in sys.argv:
        forms = {}  # locale: its twelve abmon and ab_alt_mon values
        for l in names:
            env = dict(os.environ, LOCPATH=locdir, LC_ALL=full_name(l))
            forms[l] = []
            for key in ("abmon", "ab_alt_mon"):
                v = subprocess.run(["locale", key], env=env, check=True,
                                   stdout=subprocess.PIPE).stdout.decode()
                print("%s %s: %s" % (l, key, v.strip()))
                forms[l].append(v.strip().split(";"))
        print("\n".join(totals))
        print(month_table([l for l, _ in LOCALES], forms))
        return
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "tests", "list_locale_lines.h"),
              "w") as f:
        f.write(HEAD)
        same = [tags for tags in seen.values() if len(tags) > 1]
        if same:
            f.write("// Locales whose lines are those of the first one named, "
                    "and so have no\n// rows of their own:\n")
            for tags in same:
                f.write(textwrap.fill(
                    "%s: %s" % (tags[0], ", ".join(tags[1:])), 79,
                    initial_indent="//   ", subsequent_indent="//     ") +
                    "\n")
            f.write("\n")
        f.write("constexpr int64_t k_locale_now = %d;  // %s UTC\n\n" %
                (CLOCK, time.strftime("%Y-%m-%d %H:%M", time.gmtime(CLOCK))))
        f.write("const locale_line k_locale_lines[] = {\n")
        f.write("\n".join(rows) + "\n};\n")


if __name__ == "__main__":
    main()
