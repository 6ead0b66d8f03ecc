#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/seeds/<target>/:
small real inputs (listing lines and replies seen from vsftpd, proftpd and
pure-ftpd, settings examples). Run a target on its seeds, then merge into
fuzz/corpus/<target>/ (make fuzz does both)."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "seeds")

LINES = [
    b"-rw-r--r--    1 0        0              12 Dec 22 11:39 small.txt",
    b"drwxr-xr-x    2 0        0            4096 Dec 22 11:39 sub",
    b"lrwxrwxrwx    1 0        0               9 Dec 22 11:39 link_to_file -> small.txt",
    b"-rw-r--r--    1 0        0               1 Jan 02  2020 inner.txt",
    b"-rw-r--r--   1 ftp  ftp   1,234,567 Mar  5  2019 My File.mp3",
    b"drwxr-xr-x 2 ftp ftp 4096 Jan 10 09:15 Music",
    b"-rw-r--r-- 1 u g 10 Feb 29 10:00 x",
    b"lrwxrwxrwx 1 u g 7 Jan  1  2020 latest -> dir/a -> b",
    b"lrwxrwxrwx 1 u g 7 Jan  1  2020 latest -> ",
    b"-rw-r--r-- 1 u g 7 Jan  1 12:00  x",
    b"total 0", b"total 1,024", b"TOTAL 5",
    b"crw-rw-rw- 1 root root 1, 3 Jan  1  2020 null",
    b"-rw-r--r--. 1 u g 5 2023-07-01 08:00 +0200 a b",
    b"-rw-r--r-- 1 u g 5 2023-07-01 08:00:59.123 iso",
    b"07-04-23  07:35PM       <DIR>          Sub Folder",
    b"12-31-69  12:00AM   1,024 a.txt",
    b"01-01-70  12:00PM 5 b",
    b"2023-12-31 23:59 7 c",
    b"01/02/2024  13:05 999 d e",
    b"+i1.2,m1700000000,r,s280,\tsong.mp3",
    b"+i1,\tname", b"+/,r,\tfolder",
    b"type=file;size=1024;modify=20240102030405.123; a b.txt",
    b"type=OS.unix=slink:/srv/x;modify=20240101000000; l",
    b"type=OS.unix=symlink;modify=20240101000000; l2",
    b"type=cdir; .", b"type=pdir; ..",
    b"type=dir;sizd=4096;modify=20261222113900;perm=flcdmpe;UNIX.mode=0755; sub",
    b"size=5;modify=20240101000000; x",
    b"-rw-r--r--    1 0        0               3 Dec 22 11:39 \xc4\xe3.txt",
    b"-rw-r--r--    1 0        0               3 Dec 22 11:39 caf\xe9",
    b"\r\n",
]

# ls under other languages, and Windows servers set to a region.
LINES_LOCAL = [
    "-rw-r--r-- 1 root root 1234567  5. Mär 2019  old.mp3",
    "-rw-r--r-- 1 root root       5 20. Dez 10:30 new.mkv",
    "-rw-r--r-- 1 root root       2 15 juin   2018   two spaces.txt",
    "-rw-r--r-- 1 root root       5 20 déc.  10:30 new.mkv",
    "-rw-r--r-- 1 root root       5 dic 20 10:30 new.mkv",
    "lrwxrwxrwx 1 root root       7 14 set 23.59 latest -> new.mkv",
    "drwxr-xr-x 2 root root    4096 11-02 08:05 Sub Folder",
    "-rw-r--r-- 1 root root 1234567 2019-03-05  old.mp3",
    "-rw-r--r-- 1 root root       7 24.\u00a0pro 23.00 ahead.txt",
    "-rw-r--r-- 1 root root       1 янв  5  2019 m01",
    "-rw-r--r-- 1 root root       5 12月20日 10:30 new.mkv",
    "-rw-r--r-- 1 root root      12 2019年12月27日 m12",
    "-rw-r--r-- 1 root root 1234567  3月  5  2019 old.mp3",
    "-rw-r--r-- 1 root root       5 12월 20일  10:30 new.mkv",
    "-rw-r--r-- 1 root root 1234567 2019년  3월  5일 old.mp3",
    "insgesamt 1272", "합계 0",
    "2019-03-05  12:00       1234 a.mp3",
    "05.03.2019  12:00    <DIR>          Sub Folder",
    # Regional locales' own month names, and year-first dates with slashes.
    "-rw-r--r-- 1 root root       8 19 aoû  2019 m08",
    "-rw-r--r-- 1 root root       7 17 jui  2019 m07",
    "-rw-r--r-- 1 root root       7 十二月 24 03:00 ahead.txt",
    "-rw-r--r-- 1 root root      11 十一月 25  2019 m11",
    "2021/08/09  21:15       <DIR>          Filme",
    "2021/08/09  21:15            1,234,567 a b.mp3",
]
LINES_LOCAL = [l.encode() for l in LINES_LOCAL]
BODY_LOCAL = ("insgesamt 12\r\n".encode() + b"\r\n".join(LINES_LOCAL[:2]) +
              b"\r\n" + LINES_LOCAL[8] + b"\r\n")
BODY_REGIONAL = (b"total 12\r\n" + b"\r\n".join(LINES_LOCAL[-6:-2]) +
                 b"\r\n")
BODY_DOS_REGIONAL = b"\r\n".join(LINES_LOCAL[-2:]) + b"\r\n"

BODY_UNIX = (b"total 8\r\n" + b"\r\n".join(LINES[:4]) + b"\r\n")
BODY_MLSD = (b"type=cdir;modify=20240101000000;perm=el; .\r\n"
             b"type=pdir;modify=20240101000000;perm=el; ..\r\n"
             b"type=file;size=12;modify=20261222113900;perm=r; small.txt\r\n"
             b"type=dir;sizd=4096;modify=20261222113900;perm=el; sub\r\n"
             b"type=OS.unix=slink:/sub;modify=20261222113900; ln\r\n")
BODY_DOS = (b"07-04-23  07:35PM       <DIR>          Sub Folder\r\n"
            b"07-04-23  07:36PM                 1234 a b.mp3\r\n")
BODY_EPLF = b"+i8388621.29609,m824255902,/,\tdev\r\n+i8388621.44468,m839956783,r,s10376,\tRFCEPLF\r\n"

FEAT_VS = b"211-Features:\r\n AUTH TLS\r\n UTF8\r\n EPSV\r\n MDTM\r\n PASV\r\n PBSZ\r\n PROT\r\n REST STREAM\r\n SIZE\r\n TVFS\r\n211 End\r\n"
FEAT_PRO = b"211-Features:\r\n MLST type*;size*;modify*;perm*;\r\n EPSV\r\n SIZE\r\n REST STREAM\r\n UTF8\r\n211 End\r\n"


def login(greet=b"220 (vsFTPd 3.0.3)\r\n", feat=FEAT_VS, utf8=True):
    s = greet + b"331 Please specify the password.\r\n230 Login successful.\r\n" + feat
    if utf8:
        s += b"200 Always in UTF8 mode.\r\n"
    return s + b"215 UNIX Type: L8\r\n200 Switching to Binary mode.\r\n"


def session(ctl_after, datas, mode=0):
    return bytes([mode]) + b"\0".join([ctl_after] + datas)


REPLY = {
    "vsftpd": session(
        login() + b"250 Directory successfully changed.\r\n"
        b"229 Entering Extended Passive Mode (|||30063|)\r\n"
        b"150 Here comes the directory listing.\r\n226 Directory send OK.\r\n"
        b"550 Failed to change directory.\r\n213 12\r\n"
        b"213 1234\r\n229 Entering Extended Passive Mode (|||30064|)\r\n"
        b"150 Opening BINARY mode data connection for a b.mp3 (1234 bytes).\r\n"
        b"226 Transfer complete.\r\n"
        b"229 Entering Extended Passive Mode (|||30065|)\r\n350 Restart position accepted (1000).\r\n"
        b"150 Opening BINARY mode data connection for a b.mp3 (1234 bytes).\r\n"
        b"426 Failure writing network stream.\r\n225 No transfer to ABOR.\r\n221 Goodbye.\r\n",
        [BODY_UNIX, b"x" * 300, b"y" * 234]),
    "proftpd_mlsd": session(
        login(b"220 ProFTPD Server (proftpd test server) [127.0.0.1]\r\n", FEAT_PRO)
        + b"250 CWD command successful\r\n229 Entering Extended Passive Mode (|||40001|)\r\n"
        b"150 Opening BINARY mode data connection for MLSD\r\n226 Transfer complete\r\n"
        b"250 CWD command successful\r\n213 1234\r\n"
        b"229 Entering Extended Passive Mode (|||40002|)\r\n"
        b"150 Opening BINARY mode data connection for a b.mp3 (1234 bytes)\r\n226 Transfer complete\r\n"
        b"229 Entering Extended Passive Mode (|||40003|)\r\n350 Restarting at 1000. Send STORE or RETRIEVE to initiate transfer\r\n"
        b"150 Opening BINARY mode data connection\r\n426 Transfer aborted. Data connection closed\r\n226 Abort successful\r\n257 \"/\" is the current directory\r\n221 Goodbye.\r\n",
        [BODY_MLSD, b"z" * 1234, b"w" * 10], 0x04),
    "pureftpd_pasv": session(
        b"220---------- Welcome to Pure-FTPd [privsep] [TLS] ----------\r\n"
        b"220-You are user number 1 of 50 allowed.\r\n220 You will be disconnected after 60 seconds of inactivity.\r\n"
        b"331 User alice OK. Password required\r\n230 OK. Current directory is /\r\n"
        b"211-Extensions supported:\r\n EPRT\r\n IDLE\r\n MDTM\r\n SIZE\r\n MFMT\r\n REST STREAM\r\n"
        b" MLST type*;size*;sizd*;modify*;UNIX.mode*;UNIX.uid*;UNIX.gid*;unique*;\r\n MLSD\r\n PASV\r\n EPSV\r\n UTF8\r\n211 End.\r\n"
        b"504 Unknown command\r\n215 UNIX Type: L8\r\n200 TYPE is now 8-bit binary\r\n"
        b"250 OK. Current directory is /\r\n500 Unknown command\r\n"
        b"227 Entering Passive Mode (10,0,0,5,118,63)\r\n150 Accepted data connection\r\n226-Options: -l \r\n226 3 matches total\r\n"
        b"250 OK. Current directory is /sub\r\n213 1234\r\n227 Entering Passive Mode (127,0,0,1,118,64)\r\n"
        b"150-Accepted data connection\r\n150 1.2 kbytes to download\r\n226-File successfully transferred\r\n226 0.000 seconds (measured here), 94.94 Kbytes per second\r\n"
        b"227 Entering Passive Mode (127,0,0,1,118,65)\r\n350 Restarting at 1000\r\n150 Accepted data connection\r\n"
        b"426 ABORT\r\n226-Transfer aborted\r\n226 3.008 seconds (measured here), 1.00 Mbytes per second\r\n"
        b"221-Goodbye. You uploaded 0 and downloaded 1 kbytes.\r\n221 Logout.\r\n",
        [BODY_MLSD, b"q" * 1234, b"r" * 99], 0x08),
    "dos": session(login(b"220 Microsoft FTP Service\r\n", b"500 no\r\n", False).replace(b"215 UNIX Type: L8", b"215 Windows_NT")
                   + b"250 CWD ok\r\n229 (|||5000|)\r\n125 Data connection already open\r\n226 Transfer complete.\r\n",
                   [BODY_DOS], 0x00),
    "eplf_tls": session(b"220 ok\r\n234 AUTH TLS OK.\r\n331 pw\r\n230 ok\r\n200 PBSZ=0\r\n200 PROT P\r\n500 no FEAT\r\n215 UNIX\r\n200 I\r\n"
                        b"250 ok\r\n229 (!!!6000!)\r\n150 go\r\n226 done\r\n", [BODY_EPLF], 0x84),
    "bare": b"\x20" + b"220-multi\r\n220-line\r\n211 other\r\n220 done\r\n123\r\n421 Timeout.\r\n",
    "bare_bad": b"\x21" + b"hello\r\n",
    "bare_pass": b"\x2c" + b"530 wrong password s3cret!pw\r\n550 caf\xe9 \x01\r\n",
}

PASV = [
    b"227 Entering Passive Mode (127,0,0,1,117,118).",
    b"227 Entering Passive Mode (127,0,0,1,118,63)\x00127.0.0.1",
    b"227 Entering Passive Mode (10,0,0,5,195,80)\x00203.0.113.7",
    b"227 Entering Passive Mode (10,0,0,5,195,80)\x0010.0.0.5",
    b"227 Entering Passive Mode (198,51,100,20,195,80)\x00203.0.113.7",
    b"227 Entering Passive Mode (0,0,0,0,119,141)\x00::1",
    b"227 =192,168,1,2,4,1",
    b"227 (1,2,3,4, 5,6)",
    b"227 (1,2,3,4,0,0)",
    b"227 (1234,1,2,3,4,5,6) 7,8,9,10,11,12",
    b"229 Entering Extended Passive Mode (|||30063|)\x00192.0.2.21",
    b"229 Extended Passive mode OK (!!!50000!)",
    b"229 (|||65536|)", b"229 (|||0|)", b"229 (|||1234567|)", b"229 (|!|5|)",
    b"500 no",
]

SETTINGS = [
    b'{"HostName":"  ftp://NAS:2121/pub  "}',
    b'{"HostName":"nas:2121","ServerPort":"21"}',
    b'{"HostName":"nas/a","Path":"/b"}',
    b'{"HostName":"ftp://"}', b'{"HostName":"   "}', b'{"HostName":":21"}', b"{}",
    b'{"HostName":"fe80::1"}', b'{"HostName":"[fe80::1]"}', b'{"HostName":"[]"}',
    b'{"HostName":"[::1]x"}', b'{"HostName":"a@b c"}', b'{"HostName":"h\xc3\xa9te"}',
    b'{"HostName":"h","ServerPort":"65535"}', b'{"HostName":"h","ServerPort":" +21 "}',
    b'{"HostName":"h","ServerPort":2121}', b'{"HostName":"h","ServerPort":21.5}',
    b'{"hostname":"nas","HOSTNAME":"x"}',
    b'{"HostName":"h","UserName":"bob","Password":"s3cret!pw","Path":"/pub","ID":"src-1","FtpEncryption":"none"}',
    b'{"HostName":"h","UserName":"bob","Password":"s3cret!pw","FtpEncryption":"EXPLICIT"}',
    b'{"HostName":"h","FtpEncryption":"implicit"}',
    b'{"HostName":"h","Path":"/a/../b"}', b'{"HostName":"h","UserName":"a\\r\\nDELE x"}',
    b'{"HostName":true}', b"[]", b"{",
    b'{"HostName":"192.0.2.21","UserName":"bob","Password":"pw1"}\x00{"path":"/pub/a b.mp3"}',
    b'{"HostName":"h","Path":"/pub"}\x00{"path":"a b.mp3","folder":false}\x00Music',
    b'{"HostName":"h","Path":"/pub"}\x00{"path":"Music","folder":true}\x00/',
    b'{"HostName":"h"}\x00{"Path":"/a"}\x00../x',
    b'{"HostName":"[::1]","UserName":"a b@c","Password":"xyz123"}\x00{"path":"/pub/ln"}\x00pub',
    b'{"HostName":"h"}\x00{"path":"/pub/\xee\xbf\x84\xee\xbf\xa3.mp3"}',
]

NAMES = [b"", b"a.txt", b"\xc4\xe3", b"\xb0\xa1.txt", b"\x80", b"\x81", b"\xff", b"\xa1\x7f",
         b"caf\xe9", b"\xc3\xa9", b"\xc3A", b"\xee\xbf\xa9", b"a\nb", b"a//b/./c/", b"\\x\\y",
         b"/a/../b", b"/a/.../b", b"//\xd0\x9c\xd1\x83\xd0\xb7", b"pw s3cret!pw x\x00s3cret!pw",
         b"***\x00***", b"ab\x00ab", b"AC\\DC.flac", b"a\\b.txt", b"x\xee\xbe\x81",
         b"\xee\xbd\x9c\\\xff", b"/d/a\xee\xbd\x9cb\\c"]

FSRV = [
    b"\x00USER fakeuser\nPASS x\nFEAT\nSYST\nOPTS UTF8 ON\nTYPE I\nPWD\nCWD /pub\nEPSV\nLIST\nSIZE a b.mp3\nPASV\nREST 100\nRETR a b.mp3\nABOR\nQUIT\n",
    b"\x04user fakeuser\r\npass p\r\nPASV\r\nMLSD /pub\r\nCWD ..\r\nCWD ln\r\nCWD up\r\nCWD dead\r\nSIZE loop1\r\n",
    b"\x0aUSER fakeuser\nPASS p\nEPSV\nLIST -la\nEPSV\nRETR /pub/Music/x\nABOR\nABOR\nSTOR x\nDELE y\nFOO\n",
    b"\x22AUTH TLS\nUSER anonymous\nPASS\nPBSZ 0\nPROT P\nNOOP\n",
    b"\x83USER anonymous\nPASS\nEPSV\nNLST\nPASV\nLIST /pub\nREST -5\nRETR pub/\xc4\xe3.mp3\nMKD z\n",
    b"\x10USERXXXXXXXXXXXXXXXXXXXX a\nPWD\nUSER\nPASS\nCWD\nLIST /nowhere\n",
]


def write(target, items):
    d = os.path.join(out, target)
    os.makedirs(d, exist_ok=True)
    for i, data in enumerate(items):
        with open(os.path.join(d, "seed-%03d" % i), "wb") as f:
            f.write(data)


write("list_line", [bytes([i % 5]) + l for i, l in enumerate(LINES + LINES_LOCAL)])
write("list_body", [b"\x00" + BODY_UNIX, b"\x01" + BODY_MLSD, b"\x00" + BODY_MLSD,
                    b"\x00" + BODY_DOS, b"\x00" + BODY_EPLF, b"\x00total 0\n",
                    b"\x00garbage\n", b"\x00" + BODY_UNIX + BODY_DOS, b"\x00" + b" \t\r\n" * 3,
                    b"\x00" + BODY_LOCAL, b"\x01" + BODY_LOCAL,
                    b"\x00" + BODY_REGIONAL, b"\x00" + BODY_DOS_REGIONAL])
write("reply", list(REPLY.values()))
write("pasv", PASV)
write("settings", SETTINGS)
write("path", NAMES)
write("fsrv", FSRV)
