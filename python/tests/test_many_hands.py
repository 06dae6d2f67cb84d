# SPDX-License-Identifier: MIT
"""The package under many hands: closes from several threads at once and
during asks, tasks that give up on queued asks, signals and Ctrl-C during
asks, opens and trace callbacks, forks, and a link left open at exit."""

import asyncio
import os
import signal
import socket
import threading
import time

import pytest

import vorn
from helpers import run_python
from vorn.testing import emulator


def test_closes_from_many_threads_at_once_close_once(vorn_emulator):
    for _ in range(20):
        link = vorn.Link(vorn_emulator)
        assert link.ask("VR") == "VORN LC-4 V2.10"
        start = threading.Barrier(4)
        failures = []

        def close():
            start.wait(5)
            try:
                link.close()
            except Exception as error:  # noqa: BLE001 - any failure is the test's finding
                failures.append(error)
        threads = [threading.Thread(target=close) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
        assert failures == [] and not link.is_open


def test_close_ends_every_ask_at_once_however_many_threads_ask(vorn_emulator_factory):
    port = vorn_emulator_factory(silent=True)
    link = vorn.Link(port)
    outcomes = []
    asking = threading.Barrier(9)

    def ask():
        asking.wait(5)
        while True:
            try:
                link.ask("VR")
            except vorn.LinkError as error:
                outcomes.append(error.code)
                if error.code == -1008:
                    return
    threads = [threading.Thread(target=ask) for _ in range(8)]
    for thread in threads:
        thread.start()
    asking.wait(5)
    time.sleep(0.2)
    started = time.monotonic()
    link.close()
    took = time.monotonic() - started
    for thread in threads:
        thread.join(5)
    assert not any(thread.is_alive() for thread in threads)
    assert took < 0.5, took  # within 100 ms here; the bound is wide for a loaded machine
    assert set(outcomes) <= {-1016, -1008} and outcomes.count(-1008) == 8, outcomes
    with pytest.raises(vorn.LinkError) as refused:
        link.ask("VR")
    assert refused.value.code == -1008


def test_a_task_that_gives_up_on_a_queued_ask_leaves_the_others_alone(vorn_emulator_factory):
    port = vorn_emulator_factory(delay=50)

    async def main():
        answers = []
        async with vorn.AsyncLink(port) as link:
            for i in range(20):
                first = asyncio.ensure_future(link.ask(f"LC A {i % 2}"))
                await asyncio.sleep(0.005)  # the first is under way
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(link.ask("VR"), 0.005)
                answers.append(await first)
            # The worker is free: the next ask starts at once.
            answers.append(await link.ask("VR"))
        return answers
    answers = asyncio.run(main())
    assert answers == [f"LC A {i % 2} OK" for i in range(20)] + ["VORN LC-4 V2.10"]


@pytest.mark.parametrize("raises", [False, True], ids=["returns", "raises"])
def test_a_signal_handler_runs_at_once_during_an_ask(raises):
    """SIGUSR1's handler runs within milliseconds while an ask waits; one
    that returns lets the ask go on to its own end, one that raises ends
    it with its exception, and the link goes on."""
    with emulator(silent=True) as port:
        status, out, err = run_python(f"""
            import os, signal, threading, time, vorn
            ran = []
            def handler(number, frame):
                ran.append(time.monotonic())
                if {raises!r}:
                    raise TimeoutError("from the handler")
            signal.signal(signal.SIGUSR1, handler)
            link = vorn.Link({port!r}, timeout=0.6)
            sent = []
            def send():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGUSR1)
            threading.Timer(0.15, send).start()
            started = time.monotonic()
            try:
                link.ask("VR")
            except (vorn.LinkError, TimeoutError) as error:
                print(type(error).__name__, getattr(error, "code", ""))
            print("handler after", round((ran[0] - sent[0]) * 1000), "ms")
            print("ask took", round((time.monotonic() - started) * 1000), "ms")
            link.close()
            """)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == ("TimeoutError " if raises else "LinkError -1014"), out
    assert int(lines[1].split()[2]) < 100, out
    took = int(lines[2].split()[2])
    assert (took < 500) if raises else (took >= 600), out


def test_ctrl_c_in_a_trace_callback_comes_out_of_the_ask():
    with emulator() as port:
        status, out, err = run_python(f"""
            import os, signal, vorn
            def trace(event, data):
                if event == "sent":
                    os.kill(os.getpid(), signal.SIGINT)
            link = vorn.Link({port!r}, trace=trace)
            interrupted = 0
            for _ in range(20):
                try:
                    link.ask("VR")
                except KeyboardInterrupt:
                    interrupted += 1
            print(interrupted)
            link.close()
            """)
    assert status == 0, err
    assert out.strip() == "20", out + err
    assert "Exception ignored" not in err, err


def test_ctrl_c_ends_an_open_that_waits_for_a_connection():
    # A listener whose backlog is full: connecting waits the whole connect bound.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    try:
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(listener.getsockname())
            fillers.append(filler)
        address = "socket://127.0.0.1:%d" % listener.getsockname()[1]
        status, out, err = run_python(f"""
            import os, signal, threading, time, vorn
            sent = []
            def interrupt():
                sent.append(time.monotonic())
                os.kill(os.getpid(), signal.SIGINT)
            threading.Timer(0.2, interrupt).start()
            try:
                vorn.Link({address!r})
                print("opened")
            except KeyboardInterrupt:
                print("interrupted after", round((time.monotonic() - sent[0]) * 1000), "ms")
            except vorn.LinkError as error:
                print("failed", error.code)
            """)
    finally:
        for filler in fillers:
            filler.close()
        listener.close()
    assert status == 0, err
    assert out.startswith("interrupted after"), out
    assert int(out.split()[2]) < 100, out


def test_the_trace_hears_the_port_open(vorn_emulator):
    heard = []
    with vorn.Link(vorn_emulator, trace=lambda event, data: heard.append(event)) as link:
        link.ask("VR")
    assert heard[0] == "opened" and heard[-1] == "closed", heard


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_fork_while_a_thread_asks_leaves_the_child_free():
    """A thread mid-ask at the fork: in the child the link refuses at once
    (no lock of the parent's thread is held there), so does an AsyncLink,
    and the test emulator's block ends in the child without stopping the
    parent's emulator."""
    status, out, err = run_python("""
        import asyncio, os, threading, time, vorn
        from vorn.testing import emulator
        with emulator(delay=300) as port:
            link = vorn.Link(port)
            alink = vorn.AsyncLink(port)
            asking = threading.Thread(target=lambda: link.ask("VR"))
            asking.start()
            time.sleep(0.1)  # the ask waits for its answer
            child = os.fork()
            if child == 0:
                said = []
                started = time.monotonic()
                try:
                    link.ask("VR")
                except vorn.LinkError as error:
                    said.append(error.code)
                link.close()
                try:
                    asyncio.run(asyncio.wait_for(alink.ask("VR"), 5))
                except vorn.LinkError as error:
                    said.append(error.code)
                said.append(round(time.monotonic() - started, 1))
                print("child", *said, flush=True)
                os._exit(0)  # the block's end below is the parent's
            os.waitpid(child, 0)
            asking.join(5)
            print("parent", link.ask("LC A 1"))
            link.close()
        print("ended")
        """, timeout=60)
    assert status == 0, err
    assert out.splitlines() == ["child -1008 -1008 0.0", "parent LC A 1 OK", "ended"], out + err


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_the_emulators_block_ends_in_a_child_that_leaves_it():
    status, out, err = run_python("""
        import os, vorn
        from vorn.testing import emulator
        with emulator() as port:
            child = os.fork()
            if child == 0:
                pass  # the child leaves the block too, and ends
        if child == 0:
            os._exit(0)
        os.waitpid(child, 0)
        print("ended")
        """, timeout=40)
    assert status == 0, err
    assert out.strip() == "ended", out + err


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this system")
def test_a_forked_child_holds_none_of_the_parents_port():
    with emulator() as port:
        status, out, err = run_python(f"""
            import os, sys, time, vorn
            link = vorn.Link({port!r})
            assert link.ask("VR") == "VORN LC-4 V2.10"
            read, write = os.pipe()
            child = os.fork()
            if child == 0:
                try:
                    link.ask("VR")
                    os.write(write, b"asked")
                except vorn.LinkError as error:
                    os.write(write, str(error).encode())
                link.close()  # nothing to close here: the parent's port is untouched
                time.sleep(1.5)
                os._exit(0)
            print(os.read(read, 4096).decode())
            # The parent goes on, closes, and opens the port again while the child lives.
            print(link.ask("LC A 1"))
            link.close()
            with vorn.Link({port!r}) as again:
                print(again.ask("VR"))
            os.waitpid(child, 0)
            """)
    assert status == 0, err
    lines = out.splitlines()
    assert "opened in another process" in lines[0] and "open a Link in this one" in lines[0], out
    assert lines[1:] == ["LC A 1 OK", "VORN LC-4 V2.10"], out


def test_a_link_left_open_at_exit_is_warned_of_and_closed():
    with emulator() as port:
        status, out, err = run_python(f"""
            import warnings, vorn
            warnings.simplefilter("always", ResourceWarning)
            link = vorn.Link({port!r}, trace=lambda event, data: event == "closed" and print(event))
            link.ask("VR")
            """)
    assert status == 0, err
    assert "ResourceWarning: unclosed <vorn.Link" in err, err
    assert "Error" not in err.replace("ResourceWarning", ""), err
    assert out.strip() == "closed", out
