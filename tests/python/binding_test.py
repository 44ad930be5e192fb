"""The Python binding (ctypes) on the real library and the real server.

Run by CTest with QVC_LIBRARY (the shared library), QV_SERVER_BINARY and
PYTHONPATH (bindings/python) set. The server is started on 127.0.0.1 and a
free port and stopped by its pid; every wait is bounded.
"""

import ctypes
import os
import socket
import subprocess
import threading
import time
import unittest

import quorvane_client as qvc

LOOPBACK = "127.0.0.1"


class Server:
    """quorvane-server on 127.0.0.1 and a port that was free a moment ago."""

    def __init__(self, *extra):
        binary = os.environ["QV_SERVER_BINARY"]
        for _ in range(5):
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind((LOOPBACK, 0))
            self.port = probe.getsockname()[1]
            probe.close()
            self.lines = []
            self.process = subprocess.Popen(
                [binary, "--port", str(self.port), "--set", "bind=" + LOOPBACK, *extra],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # The log is read all along, so that a full pipe never stops the server.
            started = threading.Event()
            self.reader = threading.Thread(target=self._read, args=(started,), daemon=True)
            self.reader.start()
            started.wait(5)
            if any("listening on UDP" in line for line in self.lines):
                return
            self.stop()
            if not any("cannot use UDP port" in line for line in self.lines):
                break
        raise RuntimeError("the server did not start:\n" + "".join(self.lines))

    def _read(self, started):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            if "listening on UDP" in line or "cannot use UDP port" in line:
                started.set()
        started.set()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.reader.join(5)
        self.process.stderr.close()


class Player:
    def __init__(self, server_port, game_version=3):
        self.socket = qvc.Socket.open_at(LOOPBACK)
        self.client = qvc.Client(server=qvc.Endpoint.of(LOOPBACK, server_port), game_version=game_version)
        # On the loopback the one private endpoint is the loopback one.
        self.client.set_private_endpoints([qvc.Endpoint.of(LOOPBACK, self.socket.port)])
        self.events = []
        self.messages = []

    def pump(self):
        self.socket.pump(self.client, 5)
        self.events.extend(self.client.events())
        self.messages.extend(self.client.messages())

    def find(self, event_type):
        return next((e for e in self.events if e.type == event_type), None)

    def close(self):
        self.client.close()
        self.socket.close()


def run_until(players, done, rounds=600):
    """Pumps every player until done() holds or `rounds` rounds (about 3 s) pass."""
    for _ in range(rounds):
        for player in players:
            player.pump()
        if done():
            return True
    return False


class WithoutServer(unittest.TestCase):
    def test_the_structs_are_the_librarys_size_and_its_defaults_read_back(self):
        # The initialisers write sizeof of the C structs: a field missing or of
        # the wrong type in the mirror shows here, and in the defaults read back.
        lib = qvc.library()
        for kind, init in [(qvc.Config, lib.qvc_config_init), (qvc.Event, lib.qvc_event_init),
                           (qvc.RoomSettings, lib.qvc_room_settings_init)]:
            value = kind()
            init(ctypes.byref(value))
            self.assertEqual(value.size, ctypes.sizeof(kind), kind.__name__)
        config = qvc.Config()
        lib.qvc_config_init(ctypes.byref(config))
        self.assertEqual((config.server_keepalive_ms, config.punch_window_ms, config.relay_kbps,
                          config.relay_max_packet, config.max_datagram), (15000, 1500, 48, 16384, 1200))
        self.assertEqual(list(config.channel_kind), [0, 1, 2, 1, 1, 1, 1, 1])

    def test_version_texts_hash_and_resolve(self):
        self.assertEqual(qvc.version() >> 16, qvc.MAJOR)
        major, minor, patch = (int(part) for part in qvc.version_text().split("."))
        self.assertEqual((major << 16) | (minor << 8) | patch, qvc.version())
        self.assertNotEqual(qvc.error_text(qvc.Error.NO_ANSWER), qvc.error_text(qvc.Error.ROOM_GONE))
        self.assertTrue(qvc.refusal_text(12345))  # never NULL, for any value
        self.assertEqual(qvc.password_hash(""), 0)
        self.assertEqual(qvc.password_hash("pässwörd"), qvc.password_hash("pässwörd".encode()))
        self.assertNotEqual(qvc.password_hash("pässwörd"), qvc.password_hash("passwörd"))
        self.assertEqual(qvc.resolve("10.0.0.1:5000"), qvc.Endpoint(0x0A000001, 5000))
        with self.assertRaises(qvc.QvcError) as caught:
            qvc.resolve("10.0.0.1:port")
        self.assertEqual(caught.exception.code, qvc.Error.BAD_ARGUMENT)

    def test_a_client_outside_a_room_says_so(self):
        client = qvc.Client(server=(LOOPBACK, 47200))
        self.assertIsNone(client.my_slot())
        with self.assertRaises(qvc.QvcError) as caught:
            client.send(1, qvc.CHANNEL_UNRELIABLE, b"x")
        self.assertEqual(caught.exception.code, qvc.Error.NOT_IN_ROOM)
        # A join is a datagram to the server, built by the library.
        client.join("EU-ABCDEF", now=0)
        to, data, _ = client.next_datagram()
        self.assertEqual(to, qvc.Endpoint.of(LOOPBACK, 47200))
        self.assertEqual(data[:4], b"QVNR")
        self.assertIsNone(client.recv())
        client.close()


class WithTheServer(unittest.TestCase):
    def setUp(self):
        self.server = Server("--set", "region=EU")
        self.players = []

    def tearDown(self):
        for player in self.players:
            player.close()
        self.server.stop()

    def player(self):
        player = Player(self.server.port)
        self.players.append(player)
        return player

    def hosted_room(self, host, **settings):
        host.client.host(**settings)
        self.assertTrue(run_until([host], lambda: host.find(qvc.EventType.HOSTED)), host.events)
        return host.find(qvc.EventType.HOSTED)

    def test_host_list_join_and_exchange_game_data(self):
        host, guest = self.player(), self.player()
        hosted = self.hosted_room(host, title="evening match", map="Dunes", max_players=4, password="pässwörd")
        code = hosted.room_code.decode()
        self.assertEqual(len(code), 6)
        self.assertEqual(hosted.region, b"EU")
        self.assertEqual(host.client.my_slot(), 0)

        guest.client.list_rooms(0)
        self.assertTrue(run_until([host, guest], lambda: guest.find(qvc.EventType.ROOM_LIST)))
        entries, total = guest.client.room_list()
        self.assertEqual(total, 1)
        self.assertEqual([(e.room_code.decode(), e.title, e.map, e.max_players, e.player_count, e.game_version)
                          for e in entries], [(code, b"evening match", b"Dunes", 4, 1, 3)])

        guest.client.join("eu-" + code.lower(), password="pässwörd")
        self.assertTrue(run_until([host, guest], lambda: guest.find(qvc.EventType.JOINED)
                                  and host.find(qvc.EventType.PLAYER_JOINED)), guest.events)
        joined = guest.find(qvc.EventType.JOINED)
        self.assertEqual((joined.room_code.decode(), joined.room_id), (code, hosted.room_id))
        self.assertEqual(guest.client.my_slot(), joined.slot)
        self.assertEqual(host.find(qvc.EventType.PLAYER_JOINED).slot, joined.slot)

        # Game data both ways, binary with NULs and near the datagram size; the
        # unreliable channel may lose some, so each is sent until it arrives.
        to_host = bytes(range(256)) * 4
        to_guest = b"turn 1\0move 3 4\0"
        for attempt in range(30):
            if not any(m.data == to_host for m in host.messages):
                guest.client.send(0, qvc.CHANNEL_UNRELIABLE, to_host)
            if not any(m.data == to_guest for m in guest.messages):
                host.client.send(joined.slot, qvc.CHANNEL_UNRELIABLE, to_guest)
            if run_until([host, guest], lambda: any(m.data == to_host for m in host.messages)
                         and any(m.data == to_guest for m in guest.messages), rounds=20):
                break
        got_host = next(m for m in host.messages if m.data == to_host)
        got_guest = next(m for m in guest.messages if m.data == to_guest)
        self.assertEqual((got_host.from_slot, got_host.channel, got_host.truncated), (joined.slot, 0, False))
        self.assertEqual((got_guest.from_slot, got_guest.channel, got_guest.truncated), (0, 0, False))
        self.assertIn(got_host.path, (qvc.Path.NONE, qvc.Path.DIRECT, qvc.Path.RELAY))
        self.assertGreater(host.client.link_stats(joined.slot).datagrams_received, 0)

        guest.client.leave()
        self.assertTrue(run_until([host, guest], lambda: guest.find(qvc.EventType.LEFT)))
        self.assertIsNone(guest.client.my_slot())

    def test_a_wrong_password_is_refused_with_its_reason(self):
        host, guest = self.player(), self.player()
        code = self.hosted_room(host, title="locked", password="right").room_code.decode()
        guest.client.join(code, password="wrong")
        self.assertTrue(run_until([host, guest], lambda: guest.find(qvc.EventType.REFUSED)))
        refused = guest.find(qvc.EventType.REFUSED)
        self.assertEqual((refused.error, refused.refusal, refused.request),
                         (qvc.Error.REFUSED, qvc.Refusal.WRONG_PASSWORD, qvc.Request.JOIN))
        self.assertIsNone(guest.find(qvc.EventType.JOINED))
        self.assertIsNone(guest.client.my_slot())


if __name__ == "__main__":
    unittest.main(verbosity=2)
