# SPDX-License-Identifier: MIT
"""The package as a test-bench engineer meets it: a link shared by threads,
closed from another, Ctrl-C and asyncio's cancel that end the I/O, copies
refused, strict types and text, errors that are OSErrors, and the emulator's
fixtures, which end with their test however it ends."""

import asyncio
import concurrent.futures
import copy
import gc
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import vorn
from helpers import run_python
from vorn.testing import emulator

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(vorn.__file__)))


def test_a_link_owns_its_port_and_is_neither_copied_nor_pickled(vorn_emulator):
    with vorn.Link(vorn_emulator) as link:
        for action in (copy.copy, copy.deepcopy, pickle.dumps):
            with pytest.raises(TypeError, match="owns its port"):
                action(link)
        assert link.ask("VR") == "VORN LC-4 V2.10"
    for action in (copy.copy, pickle.dumps):
        with pytest.raises(TypeError):
            action(vorn.AsyncLink(vorn_emulator))


def test_threads_that_share_a_link_each_get_their_own_answers(vorn_emulator):
    crossed = []
    with vorn.Link(vorn_emulator) as link:
        def asker(command):
            for _ in range(300):
                answer = link.ask(command)
                if answer != command + " OK":
                    crossed.append((command, answer))
        threads = [threading.Thread(target=asker, args=(command,))
                   for command in ("LC A 0", "LC A 1", "IY A 200")]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
    assert crossed == []


def test_close_from_another_thread_ends_the_ask_at_once(vorn_emulator_factory):
    port = vorn_emulator_factory(silent=True)
    link = vorn.Link(port)
    outcome = []

    def ask():
        started = time.monotonic()
        try:
            link.ask("VR")
        except vorn.LinkError as error:
            outcome.append((error.code, time.monotonic() - started))
    thread = threading.Thread(target=ask)
    thread.start()
    time.sleep(0.2)
    closing = time.monotonic()
    link.close()
    closed_after = time.monotonic() - closing
    thread.join(10)
    assert outcome and outcome[0][0] == -1016, outcome
    assert closed_after < 1.0, closed_after
    assert not link.is_open


def test_ctrl_c_ends_a_sync_ask_at_once_and_the_link_goes_on():
    with emulator(silent=True) as port:
        status, out, err = run_python(f"""
            import os, signal, threading, time, vorn
            link = vorn.Link({port!r}, timeout=0.3)
            sent = []
            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(0.1, interrupt).start()
            try:
                link.ask("VR")
            except KeyboardInterrupt:
                print("interrupted after", round((time.monotonic() - sent[0]) * 1000), "ms")
            try:
                link.ask("VR")
            except vorn.LinkError as error:
                print("then", error.code)
            link.close()
            """)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after"), out
    assert int(lines[0].split()[2]) < 100, out
    assert lines[1] == "then -1014", out  # an honest no-answer: the link is still usable


def test_a_cancelled_async_ask_ends_its_io(vorn_emulator_factory):
    port = vorn_emulator_factory(silent=True)

    async def main():
        link = vorn.AsyncLink(port)
        await link.open()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(link.ask("VR"), 0.05)
        started = time.monotonic()
        await link.close()
        return time.monotonic() - started
    assert asyncio.run(main()) < 0.5


def test_ctrl_c_under_asyncio_run_ends_at_once():
    with emulator(silent=True) as port:
        status, out, err = run_python(f"""
            import asyncio, os, signal, threading, time, vorn
            sent = []
            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            async def main():
                async with vorn.AsyncLink({port!r}) as link:
                    threading.Timer(0.2, interrupt).start()
                    await link.ask("VR")
            try:
                asyncio.run(main())
            except KeyboardInterrupt:
                print(round((time.monotonic() - sent[0]) * 1000))
            """)
    assert status == 0, err
    assert int(out.strip()) < 500, out


def raise_a_link_error(port):
    vorn.Link(port + "-missing")


def test_a_link_error_is_an_os_error_that_travels(tmp_path):
    with pytest.raises(vorn.LinkError) as raised:
        vorn.Link(str(tmp_path / "COM9"))
    error = raised.value
    assert isinstance(error, OSError)
    assert error.errno == 2 and error.system_error == 2 and error.code == -1001
    again = pickle.loads(pickle.dumps(error))
    assert (again.code, again.errno, again.message, str(again)) == \
        (error.code, error.errno, error.message, str(error))
    # A process pool's job that raises it gives it back, not a broken pool.
    with concurrent.futures.ProcessPoolExecutor(max_workers=1) as pool:
        with pytest.raises(vorn.LinkError) as remote:
            pool.submit(raise_a_link_error, str(tmp_path / "COM9")).result(60)
    assert remote.value.code == -1001


def test_the_partial_answer_comes_with_its_error(vorn_emulator_factory):
    with vorn.Link(vorn_emulator_factory(no_etx=True), timeout=0.2) as link:
        with pytest.raises(vorn.LinkError) as raised:
            link.ask(b"VR")
    assert raised.value.code == -1014 and raised.value.partial == b"VORN LC-4 V2.10"


@pytest.mark.parametrize("options, kind, words", [
    ({"timeout_ms": 0}, ValueError, "timeout_ms must be 1 or more"),
    ({"timeout": 0.0}, ValueError, "more than 0 seconds"),
    ({"timeout": 1, "timeout_ms": 5}, ValueError, "not both"),
    ({"tail_wait_ms": 6000}, ValueError, "tail_wait_ms must be 0 to 5100"),
    ({"timeout_ms": 1.5}, TypeError, "whole number"),
    ({"fixed": "yes"}, TypeError, "True or False"),
    ({"timout_ms": 5}, TypeError, "timout_ms"),
], ids=["zero-ms", "zero-s", "both", "tail", "float-ms", "fixed", "typo"])
def test_a_bad_option_is_refused_before_the_port_is_touched(options, kind, words):
    for make in (vorn.Link, vorn.AsyncLink):
        with pytest.raises(kind, match=words):
            make("/nonexistent/COM1", **options)
    with pytest.raises(ValueError, match="no port given"):
        vorn.Link("")


def test_commands_are_text_or_bytes_and_text_must_fit(vorn_emulator, monkeypatch):
    sent = []
    with vorn.Link(vorn_emulator, trace=lambda event, data: sent.append(event)) as link:
        with pytest.raises(TypeError, match="str or bytes, not int"):
            link.ask(42)
        monkeypatch.setattr(vorn, "_text_codec", lambda: "ascii")
        with pytest.raises(UnicodeEncodeError):
            link.ask("LC \u20ac")
        assert "sent" not in sent
        assert link.ask(bytearray(b"VR")) == b"VORN LC-4 V2.10"


def test_the_timeout_is_in_seconds_too(vorn_emulator_factory):
    port = vorn_emulator_factory(silent=True)
    with vorn.Link(port, timeout=0.3) as link:
        started = time.monotonic()
        with pytest.raises(vorn.LinkError):
            link.ask("VR")
        assert 0.25 < time.monotonic() - started < 1.5


def test_a_link_shows_what_it_is_and_warns_when_left_open(vorn_emulator):
    link = vorn.Link(vorn_emulator)
    assert link.is_open and link.port == vorn_emulator
    assert repr(link) == f"<vorn.Link port={vorn_emulator!r} open>"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del link
        gc.collect()
    assert any(issubclass(w.category, ResourceWarning) for w in caught), caught
    # A link whose construction failed leaves nothing to warn of, or to close.
    status, _out, err = run_python("""
        import vorn
        try:
            vorn.Link("x", timout=1)
        except TypeError:
            pass
        """, env={"PYTHONDEVMODE": "1"})
    assert status == 0 and "Exception ignored" not in err, err


def test_what_a_trace_callback_raises_is_reported(vorn_emulator, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report))

    def trace(event, data):
        raise RuntimeError("the callback's own fault")
    with vorn.Link(vorn_emulator, trace=trace) as link:
        assert link.ask("VR") == "VORN LC-4 V2.10"
    assert reported and isinstance(reported[0].exc_value, RuntimeError)


def test_the_package_and_a_users_script_are_clean_under_mypy_strict(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (apt-get install python3-mypy)")
    script = tmp_path / "bench.py"
    script.write_text(textwrap.dedent("""
        import vorn

        def version(link: vorn.Link) -> str:
            return link.ask("VR")

        def raw(link: vorn.Link) -> bytes:
            return link.ask(b"VR")
        """))
    typo = tmp_path / "typo.py"
    typo.write_text("import vorn\nvorn.AsyncLink('COM1', timout_ms=5)\n")
    mypy = [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
            "--cache-dir", str(tmp_path / "cache")]
    environment = dict(os.environ, MYPYPATH=PACKAGE)
    package = subprocess.run(mypy + ["-p", "vorn"], env=environment, capture_output=True,
                             text=True, timeout=300)
    assert package.returncode == 0, package.stdout + package.stderr
    users = subprocess.run(mypy + [str(script)], env=environment, capture_output=True, text=True,
                           timeout=300)
    assert users.returncode == 0, users.stdout + users.stderr
    wrong = subprocess.run(mypy + [str(typo)], env=environment, capture_output=True, text=True,
                           timeout=300)
    assert wrong.returncode != 0 and "timout_ms" in wrong.stdout, wrong.stdout


def test_the_fixture_takes_options_and_ends_with_a_killed_run(tmp_path):
    (tmp_path / "test_bench.py").write_text(textwrap.dedent(f"""
        import os, signal, vorn

        def test_killed(vorn_emulator_factory):
            port = vorn_emulator_factory(answer={{"VR": "BENCH"}})
            with vorn.Link(port) as link:
                assert link.ask("VR") == "BENCH"
            with open({str(tmp_path / "port")!r}, "w") as file:
                file.write(port)
            os.kill(os.getpid(), signal.SIGKILL)
        """))
    result = subprocess.run([sys.executable, "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                             str(tmp_path / "test_bench.py")], cwd=tmp_path, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == -signal.SIGKILL, result.stdout + result.stderr
    port = (tmp_path / "port").read_text()
    folder = os.path.dirname(port)
    assert folder.startswith(os.path.join(os.path.realpath(os.environ.get("TMPDIR", "/tmp")),
                                          "vorn-emulator-")) or "vorn-emulator-" in folder
    deadline = time.monotonic() + 10
    while os.path.exists(folder) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(folder), "the emulator's folder outlived the run"
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                if folder.encode() in file.read():
                    left.append(pid)
        except OSError:
            pass
    assert left == [], "processes of the killed run are left"
