#!/usr/bin/env python3
"""Runs the built zunhost as a user would and checks what it answers.

    zunhost_test.py --zunhost PATH --work DIR [--emulator WINE-RUN] GROUP

GROUP is one of the functions named in GROUPS. Under an emulator (the mingw build) the program is
started through it and every path handed to the program is written as Wine's Z: path. Nothing here
times anything: the interrupted recording waits for the program's first progress line, then
signals it and reads the file it left.
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys

ARGS = None
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAILED: " + what, flush=True)
    return condition


def under_wine():
    return bool(ARGS.emulator)


def host_path(path):
    """A path as the program takes it."""
    path = os.path.abspath(path)
    return "Z:" + path.replace("/", "\\") if under_wine() else path


def command(args):
    return ([ARGS.emulator] if under_wine() else []) + [ARGS.zunhost] + list(args)


def without_wine_noise(err):
    """stderr without the lines Wine's own client writes. A program that ends right after it
    started may end while a helper thread of Wine's (the one behind RegisterDeviceNotificationW)
    still talks to the wine server; Wine then reports that call as "wine client error:..."."""
    if not under_wine():
        return err
    return "".join(line for line in err.splitlines(True) if not line.startswith("wine client error:"))


def run(args, timeout=240, env=None):
    done = subprocess.run(command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, env=env)
    out = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    err = without_wine_noise(done.stderr.decode("utf-8", "replace").replace("\r\n", "\n"))
    return done.returncode, out, err


def work_dir(name):
    path = os.path.join(ARGS.work, name)
    if os.path.isdir(path):
        for root, dirs, _ in os.walk(path):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def classes_listed():
    status, out, _ = run(["list"])
    return re.findall(r"^\d+\. class (\S+)", out, re.M) if status == 0 else []


def expect_failure(args, status, start, note=""):
    """The program exits with status and writes one line on stderr that starts with start."""
    got, out, err = run(args)
    what = "zunhost " + " ".join(args) + (" (" + note + ")" if note else "")
    lines = err.strip("\n").split("\n") if err.strip() else []
    check(got == status, "%s: exit %d, not %d\nstdout: %s\nstderr: %s" % (what, got, status, out, err))
    check(len(lines) == 1, "%s: %d lines on stderr, not one:\n%s" % (what, len(lines), err))
    check(bool(lines) and lines[0].startswith(start),
          "%s: stderr does not start with %r:\n%s" % (what, start, err))
    return out, err


# --- the groups ------------------------------------------------------------------------------------


def refused_invocations():
    d = work_dir("refused")
    missing = os.path.join(d, "missing")
    a_directory = os.path.join(d, "a-directory")
    os.makedirs(a_directory)
    empty = os.path.join(d, "empty.json")
    open(empty, "w").close()
    junk = os.path.join(d, "junk.json")
    with open(junk, "w") as f:
        f.write("this is not JSON")
    null_run = ["run", "--class", "null", "--seconds", "0"]
    rows = [
        # status, arguments, the start of the message
        (2, [], "zunhost: no command given"),
        (2, ["bogus"], "zunhost: no command bogus"),
        (2, ["help", "bogus"], "zunhost: help: no command bogus"),
        (2, ["run", "--wav", ""], "zunhost: --wav: the file name is empty"),
        (2, ["run", "--save-settings", ""], "zunhost: --save-settings: the file name is empty"),
        (2, ["run", "--rate", "1e40"], "zunhost: --rate: 1e40 is not a sample rate between 6000 and 192000 Hz"),
        (2, ["run", "--rate", "fast"], "zunhost: --rate: fast is not a sample rate"),
        (2, ["run", "--rate", "44100Hz"], "zunhost: --rate: 44100Hz is not a sample rate"),
        (2, ["run", "--block", "1.5"], "zunhost: --block: 1.5 is not a whole number of frames between 16 and 8192"),
        (2, ["run", "--block", "8193"], "zunhost: --block: 8193 is not a whole number"),
        (2, ["run", "--seconds", "-1"], "zunhost: --seconds: -1 is not a duration"),
        (2, ["run", "--seconds", "nan"], "zunhost: --seconds: nan is not a duration"),
        (2, ["run", "--level", "2"], "zunhost: --level: 2 is not a level between 0 and 1"),
        (2, ["run", "--frequency", "0"], "zunhost: --frequency: 0 is not a frequency"),
        (2, ["run", "--seconds"], "zunhost: --seconds: needs a value"),
        (2, ["run", "--seconds", "1", "--seconds", "2"], "zunhost: run: --seconds is given twice"),
        (2, ["run", "--nope"], "zunhost: run: no option --nope"),
        (2, ["run", "stray"], "zunhost: run: unexpected argument stray"),
        (2, ["list", "--rate", "44100"], "zunhost: list: --rate does not apply to list"),
        (2, ["list", "--wav", "x.wav"], "zunhost: list: --wav does not apply to list"),
        (2, ["endpoints", "--class", "null"], "zunhost: endpoints: --class does not apply to endpoints"),
        (2, ["beep"], "zunhost: beep: give the WAV file"),
        (2, ["selftest", "--rate", "44100"], "zunhost: selftest: --rate does not apply to selftest"),
        (2, ["panel"], "zunhost: panel: needs --class C and --device UID"),
        (2, ["panel", "--class", "null"], "zunhost: panel: needs --class C and --device UID"),
        (2, ["panel", "--device", "X"], "zunhost: panel: needs --class C and --device UID"),
        (2, ["panel", "--class", "null", "--device", "X", "--wav", "x.wav"], "zunhost: panel: --wav does not apply"),
        (2, ["selftest", "--case", "Nope"], "zunhost: selftest: no case Nope in the suite; the cases are:"),
        (2, ["run", "--class", "test", "--device", "TEST-OUT", "--input", "TEST-IN", "--output", "TEST-OUT"],
         "zunhost: run: --device selects one device"),
        (2, ["run", "--class", "test", "--input", "TEST-IN"], "zunhost: run: a stacked device needs both"),
        (2, ["run", "--device", "TEST-OUT"], "zunhost: run: --device needs the device's class"),
        (2, ["run", "--input-master"], "zunhost: run: --input-master applies only to a stacked device"),
        (2, ["run", "--default", "--class", "null"], "zunhost: run: --default selects"),
        (2, ["run", "--settings", "x.json", "--device", "TEST-OUT", "--class", "test"], "zunhost: run: --settings"),
        (1, ["run", "--class", "xyz"], "zunhost: no device class 'xyz' here; the classes are:"),
        (1, ["run", "--class", "test"], "zunhost: no device class 'test' here"),
        (1, ["list", "--class", "xyz"], "zunhost: no device class 'xyz' here"),
        (1, ["run", "--class", "null", "--device", "NOPE"], "zunhost: no device NOPE in class 'null'"),
        (1, ["run", "--test-class", "--class", "test", "--device", "NOPE"], "zunhost: no device NOPE in class 'test'"),
        (1, ["run", "--test-class", "--class", "test", "--device", "TEST-OUT", "--block", "100", "--seconds", "0"],
         "zunhost: --block 100: the device runs with blocks of 512 frames instead"),
        (1, ["run", "--test-class", "--class", "test", "--input", "TEST-IN", "--output", "TEST-OUT", "--rate",
             "96000", "--seconds", "0"], "zunhost: --rate 96000: the device runs at 48000 Hz instead"),
        (1, ["run", "--test-class", "--class", "test", "--device", "TEST-IN", "--wav", host_path(d + "/in.wav")],
         "zunhost: --wav: the device has no outputs"),
        (1, ["run", "--test-class", "--class", "test", "--device", "TEST-OUT", "--record-input",
             host_path(d + "/in.wav")], "zunhost: --record-input: the device has no inputs"),
        (1, ["run", "--test-class", "--class", "test", "--device", "TEST-DUPLEX", "--seconds", "0", "--record-input",
             host_path(missing + "/in.wav")], "zunhost: --record-input: cannot record into"),
        (1, null_run + ["--wav", host_path(missing + "/x.wav")], "zunhost: --wav: cannot record into"),
        (1, null_run + ["--wav", host_path(a_directory)], "zunhost: --wav: cannot record into"),
        (1, null_run + ["--save-settings", host_path(a_directory)], "zunhost: --save-settings:"),
        (1, null_run + ["--save-settings", host_path("/dev/full")], "zunhost: --save-settings: writing"),
        (1, ["run", "--settings", host_path(missing + ".json")], "zunhost: --settings: "),
        (1, ["run", "--settings", host_path(a_directory)], "zunhost: --settings: "),
        (1, ["run", "--settings", host_path(empty)], "zunhost: --settings: "),
        (1, ["run", "--settings", host_path(junk)], "zunhost: --settings: "),
        (1, ["panel", "--class", "xyz", "--device", "X"], "zunhost: no device class 'xyz' here"),
        (1, ["panel", "--class", "null", "--device", "X"], "zunhost: panel: class 'null' has no control panel"),
        (1, ["console", "nope"], "zunhost: console: no command nope"),
        (1, ["console", "zunaudiodevice.SelectDevice 99"], "zunhost: console: zunaudiodevice.SelectDevice 99 answered \"Failed.\""),
        (1, ["console", "zunaudiodevice.SelectDevice"], "zunhost: console: zunaudiodevice.SelectDevice did not run"),
    ]
    # A directory files cannot be made in: /proc refuses every process, root too.
    rows.append((1, null_run + ["--wav", host_path("/proc/zunhost.wav")], "zunhost: --wav: cannot record into"))
    if not under_wine():
        # Not a regular file: a device node and a FIFO stay as they are.
        fifo = os.path.join(d, "fifo.wav")
        os.mkfifo(fifo)
        rows.append((1, null_run + ["--wav", "/dev/null"], "zunhost: --wav: cannot record into /dev/null: it is not a regular file"))
        rows.append((1, null_run + ["--wav", fifo], "zunhost: --wav: cannot record into " + fifo + ": it is not a regular file"))
        rows.append((1, ["endpoints"], "zunhost: endpoints: audio endpoints exist only in the Windows build"))
        rows.append((1, ["beep", "ding.wav"], "zunhost: beep: beeps play on Windows wave devices only"))
        if os.geteuid() != 0:
            read_only = os.path.join(d, "read-only")
            os.makedirs(read_only)
            os.chmod(read_only, stat.S_IRUSR | stat.S_IXUSR)
            rows.append((1, null_run + ["--wav", read_only + "/x.wav"], "zunhost: --wav: cannot record into"))
            unreadable = os.path.join(d, "unreadable.json")
            shutil.copy(junk, unreadable)
            os.chmod(unreadable, 0)
            rows.append((1, ["run", "--settings", unreadable], "zunhost: --settings: " + unreadable + " cannot be read"))
    listed = classes_listed()
    if "asio" in listed:
        # The class has a panel; a device it does not list opens nothing.
        rows.append((1, ["panel", "--class", "asio", "--device", "NOPE"], "zunhost: no device NOPE in class 'asio'"))
        if "ODD DRIVER" in run(["list", "--class", "asio"])[1]:
            # The test driver's registration without a class identifier (registered while this
            # group runs in the Windows build): listed, never loaded.
            rows.append((1, ["panel", "--class", "asio", "--device", "ODD DRIVER"],
                         "zunhost: panel: device ODD DRIVER of class 'asio' did not open"))
    if not any(c in listed for c in ("mme", "wasp", "asio")):
        # Until a Windows class is built in, nothing is the default class and mme is no class.
        rows.append((1, ["run", "--default"], "zunhost: --default: no default device could be loaded"))
        rows.append((1, ["run", "--class", "mme"], "zunhost: no device class 'mme' here"))
    for status, args, start in rows:
        expect_failure(args, status, start)
    check(not os.path.exists(missing), "a failed --wav made the missing directory")
    check(os.listdir(a_directory) == [], "a failed --wav or --save-settings wrote into the directory")
    check(not os.path.exists(d + "/in.wav"), "a --wav refused for an input device left a file")
    if not under_wine():
        check(stat.S_ISFIFO(os.lstat(os.path.join(d, "fifo.wav")).st_mode), "the FIFO was replaced")


def help_and_version():
    for args in (["--help"], ["-h"], ["help"]):
        status, out, err = run(args)
        check(status == 0 and err == "", "zunhost %s: exit %d, stderr %r" % (" ".join(args), status, err))
        for word in ("list", "run", "console", "endpoints", "selftest", "panel", "--case NAME", "--rate HZ", "--block FRAMES", "--wav FILE",
                     "--trace", "--version", "exit status"):
            check(word in out, "zunhost %s does not mention %s" % (" ".join(args), word))
    for args in (["run", "--help"], ["help", "run"], ["run", "--rate", "44100", "--help"]):
        status, out, err = run(args)
        check(status == 0 and err == "", "zunhost %s: exit %d, stderr %r" % (" ".join(args), status, err))
        check(out.startswith("usage: zunhost run"), "zunhost %s: no usage line:\n%s" % (" ".join(args), out))
        # Every option with its unit, range and default (the help wraps its lines).
        flat = " ".join(out.split())
        for text in ("--rate HZ", "6000 to 192000 Hz", "--block FRAMES", "16 to 8192", "--seconds S",
                     "0 to 86400 s (default 2)", "--frequency HZ", "(default 440)", "--level L", "(default 0.25)",
                     "--wav FILE", "--save-settings FILE", "--settings FILE", "--device UID", "--input-master"):
            check(text in flat, "zunhost %s does not show %r" % (" ".join(args), text))
        check("--verbose" not in out, "zunhost run --help shows list's --verbose")
    status, out, err = run(["list", "--help"])
    check(status == 0 and "--verbose" in out and "--rate" not in out, "zunhost list --help:\n" + out)
    status, out, err = run(["--version"])
    check(status == 0 and re.match(r"zunhost \d+\.\d+\.\d+ \(", out) is not None, "zunhost --version: " + out + err)


def listing():
    status, out, err = run(["list"])
    check(status == 0 and err == "", "zunhost list: exit %d, stderr %r" % (status, err))
    check(re.search(r"^\d+\. class null ", out, re.M) is not None, "zunhost list numbers no class null:\n" + out)
    check("(the null device: runs when nothing else is selected" in out, "zunhost list does not show the null device:\n" + out)
    status, out, err = run(["list", "--test-class", "--class", "test"])
    check(status == 0, "zunhost list --test-class --class test: exit %d %s" % (status, err))
    rows = [line for line in out.split("\n") if re.match(r"\s+\d+\.\d+\s", line)]
    header = [line for line in out.split("\n") if re.match(r"\s+#\s+UID\s+name", line)]
    check(len(rows) == 3 and len(header) == 1, "zunhost list --test-class: devices not numbered:\n" + out)
    if rows and header:
        # The columns line up: each device's UID starts under "UID", its name under "name".
        for line in rows:
            uid = re.search(r"TEST-\S+", line)
            check(uid is not None and uid.start() == header[0].index("UID"), "UID column misaligned:\n" + out)
            check(line.index("Test ") == header[0].index("name"), "name column misaligned:\n" + out)
    check("rates: 44100 48000* Hz" in out, "zunhost list --verbose does not mark the default rate:\n" + out)
    check("block sizes: 64 128 256 512* 1024 2048 frames" in out,
          "zunhost list --verbose does not mark the default block size:\n" + out)
    status, out, err = run(["list", "--test-class", "--class", "test"])
    check(status == 0 and "class test" in out and "class null" not in out, "zunhost list --class test:\n" + out)


def console():
    for args in (["console"], ["console", "help"]):
        status, out, err = run(args)
        check(status == 0 and err == "", "zunhost %s: exit %d, stderr %r" % (" ".join(args), status, err))
        for name in ("zunaudiodevice.SelectDevice", "zunaudiodevice.GetResamplerList", "IO.Audio.SetSampleRate"):
            check(name in out, "zunhost %s does not list %s:\n%s" % (" ".join(args), name, out))
    status, out, err = run(["console", "zunaudiodevice.GetResamplerList", "IO.Audio.SetSampleRate 44100"])
    check(status == 0 and err == "", "zunhost console with two working commands: exit %d %s" % (status, err))
    check("Success." in out, "IO.Audio.SetSampleRate 44100 did not answer Success.:\n" + out)


def wav_frames(path):
    """(frames libsndfile reads, frames the header's data size gives, file size matches the RIFF size)."""
    name = ctypes.util.find_library("sndfile") or "libsndfile.so.1"
    sndfile = ctypes.CDLL(name)

    class SF_INFO(ctypes.Structure):
        _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                    ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]

    sndfile.sf_open.restype = ctypes.c_void_p
    sndfile.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SF_INFO)]
    sndfile.sf_close.argtypes = [ctypes.c_void_p]
    info = SF_INFO()
    handle = sndfile.sf_open(path.encode(), 0x10, ctypes.byref(info))  # SFM_READ
    if not handle:
        return None
    sndfile.sf_close(handle)
    data = open(path, "rb").read()
    riff_size = struct.unpack_from("<I", data, 4)[0]
    at = data.find(b"data", 12)
    data_size = struct.unpack_from("<I", data, at + 4)[0]
    block_align = struct.unpack_from("<H", data, 32)[0]
    return info.frames, data_size // block_align, riff_size + 8 == len(data), info.samplerate, info.channels


def interrupted_recording():
    d = work_dir("interrupted")
    cases = [(signal.SIGINT, 130, ["--class", "null"], "interrupted after")]
    if not under_wine():
        # Wine ends a program on SIGTERM without telling it; natively the run ends as on Ctrl-C.
        cases.append((signal.SIGTERM, 143, ["--test-class", "--class", "test", "--device", "TEST-OUT"],
                      "terminated after"))
    for sig, status, selection, start in cases:
        wav = os.path.join(d, "run-%d.wav" % sig)
        args = ["run"] + selection + ["--seconds", "600", "--wav", host_path(wav)]
        process = subprocess.Popen(command(args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        lines = []
        # The first progress line: the device runs and the writer has frames.
        for raw in process.stdout:
            lines.append(raw.decode("utf-8", "replace").rstrip("\r\n"))
            if " / 600.0 s, callbacks " in lines[-1]:
                break
        process.send_signal(sig)
        rest, err = process.communicate(timeout=120)
        out = "\n".join(lines) + "\n" + rest.decode("utf-8", "replace").replace("\r\n", "\n")
        err = without_wine_noise(err.decode("utf-8", "replace").replace("\r\n", "\n"))
        what = "zunhost %s, signal %d" % (" ".join(args), sig)
        check(process.returncode == status, "%s: exit %d, not %d\n%s\n%s" % (what, process.returncode, status, out, err))
        check(err.startswith("zunhost: " + start) and err.count("\n") == 1, what + ": stderr:\n" + err)
        check(os.path.isfile(wav), what + ": no WAV file")
        if not os.path.isfile(wav):
            continue
        frames = wav_frames(wav)
        check(frames is not None, what + ": libsndfile does not open the WAV file")
        if frames is None:
            continue
        read, from_header, sizes_match, rate, channels = frames
        check(read > 0, what + ": the WAV file holds no frames")
        check(read == from_header, "%s: libsndfile reads %d frames, the header says %d" % (what, read, from_header))
        check(sizes_match, what + ": the RIFF size does not match the file")
        check(rate == 48000 and channels == 2, "%s: %d Hz, %d channels" % (what, rate, channels))


def settings_round_trip():
    d = work_dir("settings")
    saved = os.path.join(d, "settings.json")
    status, out, err = run(["run", "--test-class", "--class", "test", "--device", "TEST-OUT", "--rate", "44100",
                            "--block", "512", "--seconds", "0", "--save-settings", host_path(saved)])
    check(status == 0 and err == "", "saving: exit %d\n%s\n%s" % (status, out, err))
    check(", 44100 Hz, block 512 frames" in out, "the saving run is not at 44100/512:\n" + out)
    text = open(saved, encoding="utf-8").read() if os.path.isfile(saved) else ""
    printed = re.search(r"^settings: (.*)$", out, re.M)
    check(printed is not None and printed.group(1) == text, "the saved text is not the library's:\n%s\n%s" % (text, out))
    stored = json.loads(text) if text else {}
    rates = [entry["qob.io.audio.test.samplerate"] for entry in stored.get("qob.io.audio.classes", [])
             if "qob.io.audio.test.samplerate" in entry]
    check(rates == [44100.0], "the saved text does not hold the test class's rate 44100: %r" % rates)
    # Without --class the class comes from the file: the entry marked default, which is the test
    # class's only while no other class is the default (the Windows build's MME class is).
    chosen = ["--class", "test"] if "mme" in classes_listed() else []
    status, out, err = run(["run", "--test-class", "--settings", host_path(saved), "--seconds", "0"] + chosen)
    check(status == 0 and err == "", "restoring: exit %d\n%s\n%s" % (status, out, err))
    check(re.search(r"^device: \"Test Output\".*, 44100 Hz, block 512 frames", out, re.M) is not None,
          "the restored device is not Test Output at 44100/512:\n" + out)
    # --trace: the library's trace lines on stderr (without it stderr stayed empty above).
    status, out, err = run(["run", "--test-class", "--class", "test", "--device", "TEST-OUT", "--seconds", "0",
                            "--trace"])
    check(status == 0 and "<zunaudiodevice> <6> " in err, "zunhost run --trace: exit %d, stderr:\n%s" % (status, err))
    # A device by its UID in any case, or by its name.
    for device in ("test-out", "Test Output"):
        status, out, err = run(["run", "--test-class", "--class", "test", "--device", device, "--seconds", "0"])
        check(status == 0 and out.startswith('device: "Test Output"'), "zunhost run --device %r: %d\n%s%s" %
              (device, status, out, err))
    # The same file where the test class is missing: the devices it names are not there.
    expect_failure(["run", "--settings", host_path(saved), "--class", "null"], 1, "zunhost: --settings ",
                   "without the test class")


def wav_data(path):
    """The bytes of a WAV file's data chunk."""
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack_from("<I", data, at + 4)[0]
        if name == b"data":
            return data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return b""


def sounding_frames(data, frame_bytes):
    """The frames of data that are not all zero bytes (Wine plays silence where it has no buffer)."""
    frames = [data[i:i + frame_bytes] for i in range(0, len(data) - len(data) % frame_bytes, frame_bytes)]
    return [f for f in frames if f != bytes(frame_bytes)]


def enabled_class():
    rows = [
        (2, ["list", "--enable", ""], "zunhost: --enable: '' is not a class code"),
        (2, ["list", "--enable", "12"], "zunhost: --enable: '12' is not a class code"),
        (2, ["list", "--enable", "waspy"], "zunhost: --enable: 'waspy' is not a class code"),
        (2, ["list", "--enable", "wasp", "--enable", "mme"], "zunhost: list: --enable is given twice"),
        (2, ["endpoints", "--enable", "wasp"], "zunhost: endpoints: --enable does not apply to endpoints"),
        (1, ["list", "--enable", "nope"], "zunhost: --enable: no device class 'nope' here"),
    ]
    if not under_wine():
        rows.append((1, ["list", "--enable", "wasp"], "zunhost: --enable: no device class 'wasp' here"))
    else:
        rows.append((1, ["run", "--class", "wasp", "--seconds", "0"], "zunhost: no device class 'wasp' here"))
    for status, args, start in rows:
        _, err = expect_failure(args, status, start)
        if args[:2] == ["run", "--class"]:
            check("add --enable wasp" in err, "zunhost run --class wasp does not say how to enable it:\n" + err)
    if not under_wine():
        return
    status, out, err = run(["list", "--enable", "wasp", "--class", "wasp"])
    check(status == 0 and err == "", "zunhost list --enable wasp --class wasp: exit %d\n%s" % (status, err))
    for uid in ("OUT: DEFAULT", "OUT: RECORDER", "IN: FEED"):
        check(uid in out, "zunhost list --enable wasp does not list %s:\n%s" % (uid, out))
    status, out, err = run(["list"])
    check(status == 0 and "class wasp" not in out, "the WASAPI class is listed without --enable:\n" + out)

    # The host's sine reaches the recorder endpoint's file exactly as the host wrote it.
    d = work_dir("wasapi")
    wav = os.path.join(d, "host.wav")
    recorder = os.path.join(d, "recorder.raw")
    env = dict(os.environ, ZAD_RECORD_FILE=recorder)
    status, out, err = run(["run", "--enable", "wasp", "--class", "wasp", "--device", "OUT: RECORDER", "--seconds",
                            "2", "--wav", host_path(wav)], env=env)
    check(status == 0 and err == "", "zunhost run --enable wasp ... OUT: RECORDER: exit %d\n%s\n%s" % (status, out, err))
    check(out.startswith('device: "Out: recorder"'), "the run's device is not Out: recorder:\n" + out)
    if os.path.isfile(wav) and os.path.isfile(recorder):
        played = sounding_frames(wav_data(wav), 8)
        recorded = sounding_frames(open(recorder, "rb").read(), 8)
        check(len(played) >= 48000, "host.wav holds %d frames, not 2 s" % len(played))
        # The close may drop what was still queued: the recording is a prefix of what was played.
        check(len(recorded) >= len(played) // 2 and recorded == played[:len(recorded)],
              "the recorder file is not what the host played: %d of %d frames, first difference at %s" %
              (len(recorded), len(played),
               next((i for i, (a, b) in enumerate(zip(recorded, played)) if a != b), "the end")))
    else:
        check(False, "no host.wav or recorder file after the run:\n" + out)

    # The feed's capture endpoint delivers its sine to the host.
    feed = os.path.join(d, "feed.wav")
    status, out, err = run(["run", "--enable", "wasp", "--class", "wasp", "--device", "IN: FEED", "--seconds", "1",
                            "--record-input", host_path(feed)])
    check(status == 0 and err == "", "zunhost run ... IN: FEED --record-input: exit %d\n%s\n%s" % (status, out, err))
    if check(os.path.isfile(feed), "no feed.wav"):
        samples = struct.unpack("<%df" % (len(wav_data(feed)) // 4), wav_data(feed))
        check(samples and max(abs(x) for x in samples) > 0.4, "feed.wav holds no sine of 0.5")


def watching():
    status, out, err = run(["watch", "--seconds", "0"])
    lines = out.strip("\n").split("\n")
    check(status == 0 and err == "", "zunhost watch --seconds 0: exit %d, stderr %r" % (status, err))
    check(lines[0] == "watching the host messages for 0.0 s (Ctrl-C stops)", "zunhost watch: first line:\n" + out)
    check(re.match(r"0 messages in \d+\.\d s$", lines[-1]) is not None, "zunhost watch: last line:\n" + out)
    expect_failure(["watch", "--rate", "44100"], 2, "zunhost: watch: --rate does not apply to watch")
    expect_failure(["watch", "--seconds", "soon"], 2, "zunhost: --seconds: soon is not a duration")
    status, out, err = run(["watch", "--help"])
    check(status == 0 and out.startswith("usage: zunhost watch"), "zunhost watch --help:\n" + out)
    # Ctrl-C ends the watch early, as it ends a run.
    process = subprocess.Popen(command(["watch", "--seconds", "600"]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    first = process.stdout.readline().decode("utf-8", "replace").rstrip("\r\n")
    process.send_signal(signal.SIGINT)
    rest, err = process.communicate(timeout=120)
    err = without_wine_noise(err.decode("utf-8", "replace").replace("\r\n", "\n"))
    check(first.startswith("watching the host messages for 600.0 s"), "zunhost watch --seconds 600: " + first)
    check(process.returncode == 130, "zunhost watch interrupted: exit %d\n%s" % (process.returncode, err))
    check(err.startswith("zunhost: interrupted after") and err.count("\n") == 1, "zunhost watch interrupted:\n" + err)


GROUPS = {f.__name__: f for f in (refused_invocations, help_and_version, listing, console, interrupted_recording,
                                  settings_round_trip, enabled_class, watching)}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--zunhost", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("group", choices=sorted(GROUPS))
    ARGS = parser.parse_args()
    os.makedirs(ARGS.work, exist_ok=True)
    GROUPS[ARGS.group]()
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
