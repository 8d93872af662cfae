"""Library lookup, closing and reconnecting, and a close during a wait, each in a process of
its own against a simulator of its own."""
import os

import pytest

from conftest import run_scenario, start_sim, stop_sim


def test_library_not_found_lists_what_was_tried(monkeypatch):
    monkeypatch.setenv("KIVO_LIBRARY", "/nonexistent/libkivolib.so")
    status, out = run_scenario("library-missing")
    if "found elsewhere" in out:
        pytest.skip("a kivolib beside the package or on the loader's path was found")
    assert status == 0, out
    assert "kivolib was not found" in out


def test_close_then_connect_again(monkeypatch):
    monkeypatch.setenv("KIVOMEX_ADDR", "127.0.0.1")
    sim = start_sim(["--front-ends", "1", "--time-scale", "0.2"])
    try:
        status, out = run_scenario("close-and-reconnect")
    finally:
        stop_sim(sim)
    assert status == 0, out


def test_tcp_through_the_packet_server():
    sim = start_sim(["--front-ends", "1", "--time-scale", "0.2", "--tcp"])
    try:
        status, out = run_scenario("tcp")
    finally:
        stop_sim(sim)
    assert status == 0, out


def test_close_from_another_thread_ends_a_wait_with_closed():
    sim = start_sim(["--front-ends", "1", "--time-scale", "0.2", "--impedance-delay", "5000"])
    try:
        status, out = run_scenario("close-during-wait", timeout=30)
    finally:
        stop_sim(sim)
    assert status == 0, out
