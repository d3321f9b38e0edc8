#!/usr/bin/env python3
"""Checks the shipped program file without running it.

    python3 tools/check_exe.py build/Brightwaveline.exe

The shipped program is a 32-bit Windows executable, which many build machines
cannot execute; this reads the file itself and verifies:
  - PE32 (not PE32+), machine i386, GUI subsystem, subsystem version 4.0
    (Windows 95 and NT 4.0 load it);
  - the DLLs it imports (also delay-loaded ones) are among KERNEL32, USER32,
    GDI32, WSOCK32, WINMM and SHELL32, which every Windows from the first
    release of 95 on has: no C runtime DLL (msvcrt, which that release did not
    ship), no compiler runtime DLL, no WS2_32;
  - every function it imports is imported by name and is one that the first
    release of Windows 95 exports (WINDOWS_95 below: a new import must be
    checked against that release and added there);
  - the file is at most MAX_SIZE bytes;
  - the program's resources: WAVE 201..207, BITMAP 102, GROUP_ICON 101,
    ICON 1, MENU 300 and VERSION 1, each in language 0x0409 and only there,
    with the WAVE headers of the sound table, the logo's and the icon's
    formats and the fixed version numbers.
Prints a summary and exits 0 when all is well; otherwise prints every failure
and exits 1. Python 3 standard library only.
"""

import struct
import sys

ALLOWED_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "wsock32.dll", "winmm.dll",
                "shell32.dll"}
MAX_SIZE = 300 * 1024

# Functions of the allowed DLLs that the first release of Windows 95 (4.00.950)
# exports, as far as this program uses them or is likely to.
WINDOWS_95 = {
    "kernel32.dll": """
        CloseHandle CreateEventA CreateThread DeleteCriticalSection EnterCriticalSection
        ExitProcess ExitThread FreeLibrary GetCommandLineA GetCurrentProcess
        GetCurrentThreadId GetExitCodeThread GetLastError GetModuleFileNameA GetModuleHandleA
        GetProcAddress GetProcessHeap GetStartupInfoA GetTickCount GetVersion GetVersionExA
        HeapAlloc HeapFree HeapReAlloc InitializeCriticalSection InterlockedDecrement
        InterlockedExchange InterlockedIncrement LeaveCriticalSection LoadLibraryA MulDiv
        MultiByteToWideChar ResetEvent SetEvent SetLastError Sleep VirtualAlloc VirtualFree
        WaitForMultipleObjects WaitForSingleObject WideCharToMultiByte lstrcatA lstrcmpA
        lstrcmpiA lstrcpyA lstrcpynA lstrlenA
    """,
    "user32.dll": """
        AppendMenuA BeginPaint CheckMenuItem CreateWindowExA DefWindowProcA DestroyWindow
        DispatchMessageA DrawTextA EnableMenuItem EnableWindow EndPaint FillRect
        GetClientRect GetDC GetDlgCtrlID GetDlgItem GetFocus GetMenu GetMessageA
        GetParent GetSysColor GetSystemMetrics GetWindowLongA GetWindowRect GetWindowTextA
        GetWindowTextLengthA InvalidateRect IsChild IsWindow IsWindowEnabled IsWindowVisible
        KillTimer LoadBitmapA LoadCursorA LoadIconA MessageBeep MessageBoxA MoveWindow
        PeekMessageA PostMessageA PostQuitMessage RegisterClassA ReleaseDC SendMessageA
        SetFocus SetForegroundWindow SetTimer SetWindowLongA SetWindowPos SetWindowTextA
        ShowWindow TranslateMessage UpdateWindow wsprintfA wvsprintfA
    """,
    "gdi32.dll": """
        BitBlt CreateCompatibleDC CreateFontA CreateFontIndirectA CreatePen CreateSolidBrush
        DeleteDC DeleteObject GetDeviceCaps GetStockObject GetTextExtentPoint32A LineTo
        MoveToEx Rectangle SelectObject SetBkColor SetBkMode SetStretchBltMode SetTextColor
        StretchBlt TextOutA
    """,
    "wsock32.dll": """
        WSACleanup WSAGetLastError WSAStartup closesocket connect gethostbyname htonl htons
        inet_addr inet_ntoa ioctlsocket ntohl ntohs recv select send setsockopt shutdown
        socket
    """,
    "winmm.dll": "PlaySoundA sndPlaySoundA",
    "shell32.dll": "ShellExecuteA",
}
WINDOWS_95 = {dll: set(names.split()) for dll, names in WINDOWS_95.items()}
LANG_EN_US = 0x0409

RT_ICON, RT_BITMAP, RT_MENU, RT_GROUP_ICON, RT_VERSION = 3, 2, 4, 14, 16
TYPE_NAMES = {RT_ICON: "ICON", RT_BITMAP: "BITMAP", RT_MENU: "MENU",
              RT_GROUP_ICON: "GROUP_ICON", RT_VERSION: "VERSION"}

# number: (name, sample rate, bits per sample, duration in hundredths of a second)
SOUNDS = {
    201: ("IDW_WELCOME", 22000, 8, 61),
    202: ("IDW_MAIL", 11000, 8, 90),
    203: ("IDW_GOODBYE", 11000, 8, 49),
    204: ("IDW_IM", 11000, 8, 96),
    205: ("IDW_BUDDY_IN", 11025, 8, 116),
    206: ("IDW_BUDDY_OUT", 11025, 8, 46),
    207: ("IDW_MODEM", 11025, 16, 750),
}


class PeError(Exception):
    pass


class Pe:
    """Just enough of a PE file: headers, sections, imports, resources."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ" or len(data) < 0x40:
            raise PeError("not an MZ executable")
        self.pe_at = self.u32(0x3C)
        if data[self.pe_at:self.pe_at + 4] != b"PE\0\0":
            raise PeError("no PE signature")
        coff = self.pe_at + 4
        self.machine, self.nsections = struct.unpack_from("<HH", data, coff)
        self.opt_size = self.u16(coff + 16)
        self.characteristics = self.u16(coff + 18)
        self.opt = coff + 20
        self.magic = self.u16(self.opt)
        if self.magic == 0x10B:
            dd_at, count_at = self.opt + 96, self.opt + 92
        elif self.magic == 0x20B:
            dd_at, count_at = self.opt + 112, self.opt + 108
        else:
            raise PeError("unknown optional header magic 0x%04x" % self.magic)
        self.subsystem = self.u16(self.opt + 68)
        self.os_version = struct.unpack_from("<HH", data, self.opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, self.opt + 48)
        ndirs = self.u32(count_at)
        self.dirs = [struct.unpack_from("<II", data, dd_at + 8 * i) for i in range(min(ndirs, 16))]
        self.sections = []
        sec = self.opt + self.opt_size
        for i in range(self.nsections):
            at = sec + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            vsize, va, rsize, rptr = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, va, max(vsize, rsize), rptr, rsize))

    def u16(self, at):
        return struct.unpack_from("<H", self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from("<I", self.data, at)[0]

    def offset(self, rva):
        for _name, va, size, rptr, rsize in self.sections:
            if va <= rva < va + size:
                if rva - va >= rsize:
                    raise PeError("RVA 0x%x lies in uninitialised data" % rva)
                return rptr + (rva - va)
        raise PeError("RVA 0x%x is in no section" % rva)

    def cstring(self, rva):
        at = self.offset(rva)
        end = self.data.index(b"\0", at)
        return self.data[at:end].decode("ascii", "replace")

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def imports(self):
        """[(DLL, [function names, or "#N" for an ordinal])], normal and delay-loaded."""
        dlls = []
        rva, size = self.directory(1)
        if rva:
            at = self.offset(rva)
            while True:
                desc = struct.unpack_from("<IIIII", self.data, at)
                if desc == (0, 0, 0, 0, 0):
                    break
                # The lookup table, or the address table when there is none.
                dlls.append((self.cstring(desc[3]), self.thunk_names(desc[0] or desc[4])))
                at += 20
        rva, size = self.directory(13)
        if rva:
            at = self.offset(rva)
            while True:
                desc = struct.unpack_from("<8I", self.data, at)
                if desc == (0,) * 8:
                    break
                name_rva, names_rva = desc[1], desc[4]
                if not desc[0] & 1:  # old style: addresses, not RVAs
                    name_rva -= self.image_base()
                    names_rva -= self.image_base()
                dlls.append((self.cstring(name_rva), self.thunk_names(names_rva)))
                at += 32
        return dlls

    def thunk_names(self, rva):
        wide = self.magic == 0x20B
        size, ordinal_flag = (8, 1 << 63) if wide else (4, 1 << 31)
        at = self.offset(rva)
        names = []
        while True:
            entry = struct.unpack_from("<Q" if wide else "<I", self.data, at)[0]
            if entry == 0:
                return names
            if entry & ordinal_flag:
                names.append("#%d" % (entry & 0xFFFF))
            else:
                names.append(self.cstring((entry & 0x7FFFFFFF) + 2))  # past the hint
            at += size

    def image_base(self):
        if self.magic == 0x10B:
            return self.u32(self.opt + 28)
        return struct.unpack_from("<Q", self.data, self.opt + 24)[0]

    def resources(self):
        """{type: {name: {language: bytes}}}; types and names are ints or str."""
        rva, size = self.directory(2)
        if not rva:
            return {}
        base = self.offset(rva)

        def name_of(entry_name):
            if entry_name & 0x80000000:
                at = base + (entry_name & 0x7FFFFFFF)
                n = self.u16(at)
                return self.data[at + 2:at + 2 + 2 * n].decode("utf-16-le")
            return entry_name

        def entries(dir_off):
            at = base + dir_off
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                yield name_of(name), target

        tree = {}
        for rtype, t1 in entries(0):
            if not t1 & 0x80000000:
                raise PeError("resource type without a directory")
            for rname, t2 in entries(t1 & 0x7FFFFFFF):
                if not t2 & 0x80000000:
                    raise PeError("resource name without a directory")
                for lang, t3 in entries(t2 & 0x7FFFFFFF):
                    if t3 & 0x80000000:
                        raise PeError("resource language with a directory")
                    drva, dsize = struct.unpack_from("<II", self.data, base + t3)
                    at = self.offset(drva)
                    tree.setdefault(rtype, {}).setdefault(rname, {})[lang] = self.data[at:at + dsize]
        return tree


def check_wave(number, blob):
    """Returns a list of problems with one WAVE resource."""
    name, rate, bits, hundredths = SOUNDS[number]
    bad = []
    if len(blob) < 44 or blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        return ["%s: not a RIFF WAVE" % name]
    if struct.unpack_from("<I", blob, 4)[0] != len(blob) - 8:
        bad.append("%s: RIFF size %d, resource %d bytes" % (name, struct.unpack_from("<I", blob, 4)[0], len(blob)))
    chunks = {}
    at = 12
    while at + 8 <= len(blob):
        cid, size = blob[at:at + 4], struct.unpack_from("<I", blob, at + 4)[0]
        if at + 8 + size > len(blob):
            bad.append("%s: chunk %r overruns the resource" % (name, cid))
            break
        chunks.setdefault(cid, (at + 8, size))
        at += 8 + size + (size & 1)
    if b"fmt " not in chunks or b"data" not in chunks:
        return bad + ["%s: no fmt or data chunk" % name]
    fat, fsize = chunks[b"fmt "]
    if fsize != 16:
        bad.append("%s: fmt chunk of %d bytes, not 16" % (name, fsize))
    tag, channels, srate, byte_rate, align, sbits = struct.unpack_from("<HHIIHH", blob, fat)
    block = bits // 8
    want = {"format": (tag, 1), "channels": (channels, 1), "sample rate": (srate, rate),
            "bytes per second": (byte_rate, rate * block), "block align": (align, block),
            "bits per sample": (sbits, bits)}
    for what, (got, expected) in want.items():
        if got != expected:
            bad.append("%s: %s %d, expected %d" % (name, what, got, expected))
    _dat, dsize = chunks[b"data"]
    if byte_rate and round(dsize / byte_rate, 2) != hundredths / 100:
        bad.append("%s: %d data bytes last %.4f s, expected %.2f s"
                   % (name, dsize, dsize / byte_rate, hundredths / 100))
    return bad


def check(path):
    """Returns (failures, summary lines)."""
    fails, notes = [], []
    with open(path, "rb") as f:
        data = f.read()
    try:
        pe = Pe(data)
    except (PeError, struct.error, ValueError) as e:
        return ["%s: %s" % (path, e)], notes
    if pe.magic != 0x10B:
        fails.append("format: PE32+ (64-bit), not PE32")
    if pe.machine != 0x14C:
        fails.append("machine: 0x%04x, not i386 (0x014c)" % pe.machine)
    if pe.subsystem != 2:
        fails.append("subsystem: %d, not the Windows GUI (2)" % pe.subsystem)
    if pe.subsystem_version != (4, 0):
        fails.append("subsystem version %d.%d, not 4.0" % pe.subsystem_version)
    if pe.characteristics & 0x2000:
        fails.append("the file is a DLL")
    notes.append("%s, machine 0x%04x, subsystem %d version %d.%d, %d sections"
                 % (("PE32" if pe.magic == 0x10B else "PE32+", pe.machine, pe.subsystem)
                    + pe.subsystem_version + (len(pe.sections),)))
    try:
        dlls = pe.imports()
    except (PeError, struct.error, ValueError) as e:
        dlls = []
        fails.append("imports: %s" % e)
    for dll, functions in dlls:
        known = WINDOWS_95.get(dll.lower())
        if known is None:
            fails.append("imports %s, which is not among %s" % (dll, ", ".join(sorted(ALLOWED_DLLS))))
            continue
        for function in functions:
            if function.startswith("#"):
                fails.append("imports %s from %s by ordinal, not by name" % (function, dll))
            elif function not in known:
                fails.append("imports %s from %s, which is not known to be in the first release "
                             "of Windows 95" % (function, dll))
    notes.append("imports: %s" % ", ".join("%s (%d)" % (dll, len(functions)) for dll, functions in dlls))
    if len(data) > MAX_SIZE:
        fails.append("size: %d bytes, more than %d" % (len(data), MAX_SIZE))
    parts = ["headers %d" % (pe.sections[0][3] if pe.sections else len(data))]
    parts += ["%s %d" % (name, rsize) for name, _va, _size, _rptr, rsize in pe.sections]
    notes.append("size: %d bytes (%.1f KiB, at most %d KiB): %s"
                 % (len(data), len(data) / 1024, MAX_SIZE // 1024, ", ".join(parts)))
    try:
        res = pe.resources()
    except (PeError, struct.error, ValueError) as e:
        res = {}
        fails.append("resources: %s" % e)

    def find(rtype, number, label):
        langs = res.get(rtype, {}).get(number)
        if not langs:
            fails.append("resource %s %d is missing" % (label, number))
            return None
        if set(langs) != {LANG_EN_US}:
            fails.append("resource %s %d in languages %s, not only 0x0409"
                         % (label, number, ", ".join("0x%04x" % lang for lang in sorted(langs))))
        return langs.get(LANG_EN_US)

    for number in sorted(SOUNDS):
        blob = find("WAVE", number, "WAVE")
        if blob is not None:
            fails.extend(check_wave(number, blob))
    bmp = find(RT_BITMAP, 102, "BITMAP")
    if bmp is not None:
        if len(bmp) < 40:
            fails.append("BITMAP 102: too short")
        else:
            size, w, h, planes, bpp, comp, _img, xppm, yppm, used = struct.unpack_from("<IiiHHIIiiI", bmp, 0)
            got = (size, w, h, planes, bpp, comp, xppm, yppm, used)
            if got != (40, 179, 64, 1, 24, 0, 3780, 3780, 0):
                fails.append("BITMAP 102: header (size, w, h, planes, bpp, compression, x ppm, y ppm, "
                             "colours) is %s, expected (40, 179, 64, 1, 24, 0, 3780, 3780, 0)" % (got,))
            elif len(bmp) != 40 + ((179 * 3 + 3) & ~3) * 64:
                fails.append("BITMAP 102: %d bytes, expected %d" % (len(bmp), 40 + 540 * 64))
    group = find(RT_GROUP_ICON, 101, "GROUP_ICON")
    if group is not None:
        if len(group) != 20 or struct.unpack_from("<HHH", group, 0) != (0, 1, 1):
            fails.append("GROUP_ICON 101: not one icon entry")
        else:
            w, h, colours, _r, planes, bpp, nbytes, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
            if (w, h, colours, planes, bpp, nbytes, icon_id) != (32, 32, 16, 1, 4, 744, 1):
                fails.append("GROUP_ICON 101: entry %s, expected 32 x 32, 16 colours, 1 plane, 4 bpp, "
                             "744 bytes, icon 1" % ((w, h, colours, planes, bpp, nbytes, icon_id),))
    icon = find(RT_ICON, 1, "ICON")
    if icon is not None:
        if len(icon) != 744 or struct.unpack_from("<IiiHH", icon, 0) != (40, 32, 64, 1, 4):
            fails.append("ICON 1: not a 744-byte 32 x 32 4-bit image")
    find(RT_MENU, 300, "MENU")
    ver = find(RT_VERSION, 1, "VERSION")
    if ver is not None:
        at = ver.find(struct.pack("<I", 0xFEEF04BD))
        if at < 0:
            fails.append("VERSION 1: no fixed file information")
        else:
            fixed = struct.unpack_from("<13I", ver, at)
            want = (0xFEEF04BD, fixed[1], 0x00050000, 1999, 0x00050000, 1999, 0, 0, 4, 1, 0, 0, 0)
            if fixed != want:
                fails.append("VERSION 1: fixed information %s, expected 5.0.0.1999, flags 0, "
                             "VOS__WINDOWS32, VFT_APP" % (tuple(hex(v) for v in fixed),))
        if "040904B0".encode("utf-16-le") not in ver or "Translation".encode("utf-16-le") not in ver:
            fails.append("VERSION 1: no string table 040904B0 or no Translation")
    counts = []
    def order(key):
        return (1, 0, key) if isinstance(key, str) else (0, key, "")

    for rtype in sorted(res, key=order):
        label = TYPE_NAMES.get(rtype, str(rtype))
        counts.append("%s %s" % (label, ",".join(str(n) for n in sorted(res[rtype], key=order))))
    notes.append("resources: %s" % "; ".join(counts))
    return fails, notes


def main(argv):
    if len(argv) != 1:
        print("usage: check_exe.py PROGRAM.exe", file=sys.stderr)
        return 2
    try:
        fails, notes = check(argv[0])
    except OSError as e:
        print("check_exe: %s" % e)
        return 1
    for line in notes:
        print("check_exe: %s" % line)
    if fails:
        for line in fails:
            print("check_exe: FAILED: %s" % line)
        return 1
    print("check_exe: %s: all checks passed" % argv[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
