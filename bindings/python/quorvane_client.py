"""libquorvane-client from Python, through ctypes: no compiler needed.

The module mirrors the C API of quorvane_client.h (1.x): the same functions,
the same structs (each with its `size` field, set by the library's
initialisers), the same numbers. Over it sit two small classes, Client and
Socket, that turn errors into QvcError and buffers into bytes.

    import quorvane_client as qvc
    with qvc.Socket.open_at("127.0.0.1") as sock, \\
         qvc.Client(server=qvc.resolve("127.0.0.1:47200"), game_version=3) as client:
        client.set_private_endpoints([qvc.Endpoint.of("127.0.0.1", sock.port)])
        client.host(title="evening match", max_players=4)
        while True:
            sock.pump(client, 10)
            for event in client.events():
                ...

The library is found through QVC_LIBRARY (a path), then the system's
linker (libquorvane-client.so.1). The rules of the C API hold unchanged:
times are milliseconds of a monotonic clock (now_ms() reads the library's),
endpoints are IPv4 in host byte order, and a client and its socket are used
by one thread at a time.
"""

import ctypes
import ctypes.util
import enum
import os
import socket as _socket
import struct as _struct

__all__ = [
    "Error", "Refusal", "Path", "LeftReason", "Request", "EventType", "ChannelKind",
    "Endpoint", "Config", "Event", "RoomSettings", "RoomEntry", "MessageInfo", "LinkStats",
    "ClientStats", "Simulator", "QvcError", "Message", "Client", "Socket",
    "load", "library", "version", "version_text", "error_text", "refusal_text",
    "password_hash", "now_ms", "resolve", "MAJOR",
]

MAJOR = 1  # the major version of the C API this module mirrors


class Error(enum.IntEnum):
    OK = 0
    BAD_ARGUMENT = -1
    NO_MEMORY = -2
    NOTHING = -3
    TRUNCATED = -4
    BUFFER_TOO_SMALL = -5
    NOT_IN_ROOM = -6
    NO_SUCH_PLAYER = -7
    TOO_LARGE = -8
    THROTTLED = -9
    QUEUE_FULL = -10
    NO_ANSWER = -11
    ROOM_GONE = -12
    REFUSED = -13
    RESOLVE = -14
    SOCKET = -15
    BUSY = -16
    UNSUPPORTED = -17


class Refusal(enum.IntEnum):
    NONE = 0
    ROOM_NOT_FOUND = 1
    WRONG_PASSWORD = 2
    ROOM_FULL = 3
    ROOM_CLOSED = 4
    VERSION_MISMATCH = 5
    TOO_MANY_ATTEMPTS = 6
    SERVER_FULL = 7
    ADDRESS_LIMIT = 8
    UNKNOWN = 255


class Path(enum.IntEnum):
    NONE = 0
    DIRECT = 1
    RELAY = 2


class LeftReason(enum.IntEnum):
    LEFT = 1
    TIMED_OUT = 2
    REPLACED = 3  # reserved: never delivered by this version


class Request(enum.IntEnum):
    NONE = 0
    HOST = 1
    JOIN = 2
    LIST = 3
    STAY = 4


class EventType(enum.IntEnum):
    HOSTED = 1
    JOINED = 2
    REFUSED = 3
    ROOM_LIST = 4
    PLAYER_JOINED = 5
    PLAYER_LEFT = 6
    PATH = 7
    THROTTLED = 8
    ROOM_GONE = 9
    SERVER_SILENT = 10
    SERVER_BACK = 11
    LEFT = 12
    NO_ANSWER = 13
    ROOM_UNLISTED = 14
    PEER_SECURE = 15
    OVERFLOW = 16


class ChannelKind(enum.IntEnum):
    UNRELIABLE = 0
    RELIABLE = 1
    SEQUENCED = 2


MAX_CHANNELS = 8
CHANNEL_UNRELIABLE = 0
CHANNEL_RELIABLE = 1
CHANNEL_SEQUENCED = 2
CHANNEL_BULK = 3
TO_EVERYONE = 255  # qvc_send's slot for every other player
MAX_DATAGRAM = 65507

ROOM_PUBLIC = 0x01
ROOM_OPEN = 0x04


def _enum_or_int(kind, value):
    """A value the module knows as its enum member, any other as the plain int
    (a newer library may add values; a game ignores what it does not know)."""
    try:
        return kind(value)
    except ValueError:
        return value


# ---- the structs, field for field as in quorvane_client.h ----

class Endpoint(ctypes.Structure):
    _fields_ = [("address", ctypes.c_uint32), ("port", ctypes.c_uint16)]

    @classmethod
    def of(cls, host, port):
        """From a dotted IPv4 address (or a host-order int) and a port."""
        if isinstance(host, str):
            host = _struct.unpack("!I", _socket.inet_aton(host))[0]
        return cls(host, port)

    @property
    def host(self):
        return _socket.inet_ntoa(_struct.pack("!I", self.address))

    def __eq__(self, other):
        return isinstance(other, Endpoint) and (self.address, self.port) == (other.address, other.port)

    def __hash__(self):
        return hash((self.address, self.port))

    def __repr__(self):
        return "Endpoint(%s:%d)" % (self.host, self.port)


class Config(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("server", Endpoint),
        ("game_version", ctypes.c_uint32),
        ("server_keepalive_ms", ctypes.c_uint32),
        ("path_keepalive_ms", ctypes.c_uint32),
        ("punch_window_ms", ctypes.c_uint32),
        ("relay_kbps", ctypes.c_uint32),
        ("relay_burst_kb", ctypes.c_uint32),
        ("relay_packets_per_s", ctypes.c_uint32),
        ("relay_max_packet", ctypes.c_uint32),
        ("event_queue", ctypes.c_uint32),
        ("receive_queue_bytes", ctypes.c_uint32),
        ("send_queue_bytes", ctypes.c_uint32),
        ("peer_timeout_ms", ctypes.c_uint32),
        ("peer_keepalive_ms", ctypes.c_uint32),
        ("max_datagram", ctypes.c_uint32),
        ("channel_kind", ctypes.c_uint8 * MAX_CHANNELS),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("type", ctypes.c_int),
        ("error", ctypes.c_int),
        ("refusal", ctypes.c_int),
        ("request", ctypes.c_int),
        ("path", ctypes.c_int),
        ("reason", ctypes.c_int),
        ("slot", ctypes.c_uint8),
        ("endpoint", Endpoint),
        ("room_id", ctypes.c_uint64),
        ("count", ctypes.c_uint32),
        ("room_code", ctypes.c_char * 8),
        ("region", ctypes.c_char * 16),
    ]

    def __repr__(self):
        return "Event(%r, slot=%d, error=%d, refusal=%d, request=%d, path=%d, reason=%d, code=%r)" % (
            _enum_or_int(EventType, self.type), self.slot, self.error, self.refusal, self.request,
            self.path, self.reason, self.room_code)


class RoomSettings(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("flags", ctypes.c_uint8),
        ("mode", ctypes.c_uint8),
        ("player_count", ctypes.c_uint8),
        ("max_players", ctypes.c_uint8),
        ("password", ctypes.c_char_p),
        ("title", ctypes.c_char_p),
        ("map", ctypes.c_char_p),
        ("details", ctypes.c_char_p),
        ("houses", ctypes.POINTER(ctypes.c_uint8)),
        ("house_count", ctypes.c_size_t),
    ]


class RoomEntry(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("room_code", ctypes.c_char * 8),
        ("title", ctypes.c_char * 41),
        ("map", ctypes.c_char * 41),
        ("details", ctypes.c_char * 41),
        ("mode", ctypes.c_uint8),
        ("player_count", ctypes.c_uint8),
        ("max_players", ctypes.c_uint8),
        ("flags", ctypes.c_uint8),
        ("game_version", ctypes.c_uint32),
    ]


class MessageInfo(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("from_slot", ctypes.c_uint8),
        ("channel", ctypes.c_uint8),
        ("path", ctypes.c_int),
        ("message_size", ctypes.c_size_t),
    ]


class LinkStats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("path", ctypes.c_int),
        ("rtt_ms", ctypes.c_uint32),
        ("rtt_var_ms", ctypes.c_uint32),
        ("jitter_ms", ctypes.c_uint32),
        ("loss_out_permille", ctypes.c_uint32),
        ("loss_in_permille", ctypes.c_uint32),
        ("bytes_out_per_s", ctypes.c_uint64),
        ("bytes_in_per_s", ctypes.c_uint64),
        ("bytes_queued", ctypes.c_uint64),
        ("datagrams_sent", ctypes.c_uint64),
        ("datagrams_received", ctypes.c_uint64),
        ("dropped_unauthenticated", ctypes.c_uint64),
        ("dropped_replayed", ctypes.c_uint64),
        ("throttled", ctypes.c_uint64),
    ]


class ClientStats(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("events_dropped", ctypes.c_uint64),
        ("messages_dropped", ctypes.c_uint64),
        ("malformed", ctypes.c_uint64),
        ("from_strangers", ctypes.c_uint64),
    ]


class Simulator(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("loss_permille", ctypes.c_uint32),
        ("latency_ms", ctypes.c_uint32),
        ("jitter_ms", ctypes.c_uint32),
        ("duplicate_permille", ctypes.c_uint32),
        ("reorder_permille", ctypes.c_uint32),
        ("bandwidth_kbps", ctypes.c_uint32),
        ("seed", ctypes.c_uint64),
    ]


def _sized(kind):
    """A struct the caller sizes itself (no initialiser in the C API)."""
    value = kind()
    value.size = ctypes.sizeof(kind)
    return value


# ---- the functions ----

_P = ctypes.POINTER
_u8p = _P(ctypes.c_uint8)
_client = ctypes.c_void_p
_socket_p = ctypes.c_void_p

_SIGNATURES = {
    "qvc_version": (ctypes.c_uint32, []),
    "qvc_version_text": (ctypes.c_char_p, []),
    "qvc_error_text": (ctypes.c_char_p, [ctypes.c_int]),
    "qvc_refusal_text": (ctypes.c_char_p, [ctypes.c_int]),
    "qvc_config_init": (None, [_P(Config)]),
    "qvc_room_settings_init": (None, [_P(RoomSettings)]),
    "qvc_event_init": (None, [_P(Event)]),
    "qvc_password_hash": (ctypes.c_uint64, [ctypes.c_char_p]),
    "qvc_create": (_client, [_P(Config)]),
    "qvc_destroy": (None, [_client]),
    "qvc_set_private_endpoints": (ctypes.c_int, [_client, _P(Endpoint), ctypes.c_size_t]),
    "qvc_host": (ctypes.c_int, [_client, _P(RoomSettings), ctypes.c_uint64]),
    "qvc_join": (ctypes.c_int, [_client, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint64]),
    "qvc_leave": (ctypes.c_int, [_client, ctypes.c_uint64]),
    "qvc_reannounce": (ctypes.c_int, [_client, ctypes.c_uint64]),
    "qvc_list_rooms": (ctypes.c_int, [_client, ctypes.c_uint16, ctypes.c_uint64]),
    "qvc_room_list_size": (ctypes.c_size_t, [_client, _P(ctypes.c_uint16)]),
    "qvc_room_list_entry": (ctypes.c_int, [_client, ctypes.c_size_t, _P(RoomEntry)]),
    "qvc_receive": (ctypes.c_int, [_client, Endpoint, _u8p, ctypes.c_size_t, ctypes.c_uint64]),
    "qvc_poll": (ctypes.c_uint64, [_client, ctypes.c_uint64]),
    "qvc_next_datagram": (ctypes.c_int, [_client, _P(Endpoint), _u8p, ctypes.c_size_t,
                                         _P(ctypes.c_size_t), _P(ctypes.c_int)]),
    "qvc_next_event": (ctypes.c_int, [_client, _P(Event)]),
    "qvc_send": (ctypes.c_int, [_client, ctypes.c_uint8, ctypes.c_uint8, _u8p, ctypes.c_size_t,
                                ctypes.c_uint64]),
    "qvc_recv": (ctypes.c_int, [_client, _P(MessageInfo), _u8p, ctypes.c_size_t]),
    "qvc_peek_message_size": (ctypes.c_size_t, [_client]),
    "qvc_path_to": (ctypes.c_int, [_client, ctypes.c_uint8, _P(Endpoint)]),
    "qvc_my_slot": (ctypes.c_int, [_client]),
    "qvc_link_stats_get": (ctypes.c_int, [_client, ctypes.c_uint8, _P(LinkStats)]),
    "qvc_client_stats_get": (ctypes.c_int, [_client, _P(ClientStats)]),
    "qvc_set_simulator": (ctypes.c_int, [_client, _P(Simulator)]),
    "qvc_socket_open": (_socket_p, [ctypes.c_uint16]),
    "qvc_socket_open_at": (_socket_p, [ctypes.c_uint32, ctypes.c_uint16]),
    "qvc_socket_close": (None, [_socket_p]),
    "qvc_socket_port": (ctypes.c_uint16, [_socket_p]),
    "qvc_socket_local_endpoints": (ctypes.c_size_t, [_socket_p, _P(Endpoint), ctypes.c_size_t]),
    "qvc_socket_pump": (ctypes.c_int, [_socket_p, _client, ctypes.c_int]),
    "qvc_now_ms": (ctypes.c_uint64, []),
    "qvc_resolve": (ctypes.c_int, [ctypes.c_char_p, _P(Endpoint)]),
}

_lib = None


def load(path=None):
    """Loads the library (once): `path`, else $QVC_LIBRARY, else the system's
    libquorvane-client.so.1. Refuses a library of another major version."""
    global _lib
    if _lib is not None and path is None:
        return _lib
    if path is None:
        path = os.environ.get("QVC_LIBRARY") or ctypes.util.find_library("quorvane-client") \
            or "libquorvane-client.so.%d" % MAJOR
    lib = ctypes.CDLL(path, use_errno=True)
    for name, (restype, argtypes) in _SIGNATURES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    major = lib.qvc_version() >> 16
    if major != MAJOR:
        raise ImportError("%s is libquorvane-client %d, this module is for %d" % (path, major, MAJOR))
    _lib = lib
    return lib


def library():
    """The loaded ctypes library, for calling the C API directly."""
    return load()


class QvcError(Exception):
    """A function of the library returned one of its errors (`code`, an Error)."""

    def __init__(self, code, function=""):
        self.code = _enum_or_int(Error, code)
        super().__init__("%s: %s (%d)" % (function, error_text(code), code))


def _check(result, function):
    if result < 0:
        raise QvcError(result, function)
    return result


def _text(value):
    if value is None:
        return None
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def _buffer(data):
    data = bytes(data)
    return (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0"), len(data)


def version():
    return load().qvc_version()


def version_text():
    return load().qvc_version_text().decode()


def error_text(code):
    return load().qvc_error_text(int(code)).decode("utf-8", "replace")


def refusal_text(code):
    return load().qvc_refusal_text(int(code)).decode("utf-8", "replace")


def password_hash(password):
    """The wire's hash of a UTF-8 password, as every game computes it."""
    return load().qvc_password_hash(_text(password))


def now_ms():
    return load().qvc_now_ms()


def resolve(text):
    """'host:port' or 'a.b.c.d[:port]' to an Endpoint; QvcError RESOLVE or BAD_ARGUMENT."""
    endpoint = Endpoint()
    _check(load().qvc_resolve(_text(text), ctypes.byref(endpoint)), "qvc_resolve")
    return endpoint


class Message:
    """A received game message."""

    __slots__ = ("from_slot", "channel", "path", "data", "truncated")

    def __init__(self, from_slot, channel, path, data, truncated):
        self.from_slot = from_slot
        self.channel = channel
        self.path = _enum_or_int(Path, path)
        self.data = data
        self.truncated = truncated

    def __repr__(self):
        return "Message(from_slot=%d, channel=%d, path=%r, %d bytes%s)" % (
            self.from_slot, self.channel, self.path, len(self.data), ", truncated" if self.truncated else "")


class Client:
    """A qvc_client. Keyword arguments set fields of qvc_config after
    qvc_config_init (server_keepalive_ms=..., channel_kind=[...])."""

    def __init__(self, server, game_version=0, **settings):
        self._lib = load()
        config = Config()
        self._lib.qvc_config_init(ctypes.byref(config))
        config.server = server if isinstance(server, Endpoint) else Endpoint.of(*server)
        config.game_version = game_version
        for name, value in settings.items():
            if name == "channel_kind":
                config.channel_kind = (ctypes.c_uint8 * MAX_CHANNELS)(*value)
            elif name in ("size", "server") or not hasattr(config, name):
                raise TypeError("no qvc_config setting %r" % name)
            else:
                setattr(config, name, value)
        self._handle = self._lib.qvc_create(ctypes.byref(config))
        if not self._handle:
            raise QvcError(Error.BAD_ARGUMENT, "qvc_create")

    @property
    def handle(self):
        """The qvc_client* as an int (None once closed), for the C API itself."""
        return self._handle

    def close(self):
        if self._handle:
            self._lib.qvc_destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    @staticmethod
    def _now(now):
        return now_ms() if now is None else now

    def set_private_endpoints(self, endpoints):
        endpoints = list(endpoints)
        array = (Endpoint * max(len(endpoints), 1))(*endpoints)
        _check(self._lib.qvc_set_private_endpoints(self._handle, array, len(endpoints)),
               "qvc_set_private_endpoints")

    def host(self, title="", map="", details="", password=None, max_players=8, player_count=1,
             mode=0, flags=ROOM_PUBLIC | ROOM_OPEN, houses=(), now=None):
        settings = RoomSettings()
        self._lib.qvc_room_settings_init(ctypes.byref(settings))
        settings.flags = flags
        settings.mode = mode
        settings.player_count = player_count
        settings.max_players = max_players
        texts = [_text(password), _text(title), _text(map), _text(details)]  # alive for the call
        settings.password, settings.title, settings.map, settings.details = texts
        houses = bytes(houses)
        house_array = (ctypes.c_uint8 * max(len(houses), 1)).from_buffer_copy(houses or b"\0")
        settings.houses = ctypes.cast(house_array, _u8p) if houses else None
        settings.house_count = len(houses)
        _check(self._lib.qvc_host(self._handle, ctypes.byref(settings), self._now(now)), "qvc_host")

    def join(self, join_code, password=None, now=None):
        _check(self._lib.qvc_join(self._handle, _text(join_code), _text(password), self._now(now)), "qvc_join")

    def leave(self, now=None):
        _check(self._lib.qvc_leave(self._handle, self._now(now)), "qvc_leave")

    def reannounce(self, now=None):
        _check(self._lib.qvc_reannounce(self._handle, self._now(now)), "qvc_reannounce")

    def list_rooms(self, start=0, now=None):
        _check(self._lib.qvc_list_rooms(self._handle, start, self._now(now)), "qvc_list_rooms")

    def room_list(self):
        """The latest page of the room list: (entries, total_rooms)."""
        total = ctypes.c_uint16()
        count = self._lib.qvc_room_list_size(self._handle, ctypes.byref(total))
        entries = []
        for index in range(count):
            entry = _sized(RoomEntry)
            _check(self._lib.qvc_room_list_entry(self._handle, index, ctypes.byref(entry)), "qvc_room_list_entry")
            entries.append(entry)
        return entries, total.value

    def receive(self, sender, data, now=None):
        buffer, size = _buffer(data)
        return _check(self._lib.qvc_receive(self._handle, sender, buffer, size, self._now(now)), "qvc_receive")

    def poll(self, now=None):
        return self._lib.qvc_poll(self._handle, self._now(now))

    def next_datagram(self):
        """The next datagram to send as (Endpoint, bytes, ttl), or None."""
        to = Endpoint()
        size = ctypes.c_size_t()
        ttl = ctypes.c_int()
        capacity = 2048
        while True:
            buffer = (ctypes.c_uint8 * capacity)()
            result = self._lib.qvc_next_datagram(self._handle, ctypes.byref(to), buffer, capacity,
                                                 ctypes.byref(size), ctypes.byref(ttl))
            if result == Error.BUFFER_TOO_SMALL and capacity < size.value <= MAX_DATAGRAM:
                capacity = size.value
                continue
            if result == Error.NOTHING:
                return None
            _check(result, "qvc_next_datagram")
            return Endpoint(to.address, to.port), bytes(buffer[:size.value]), ttl.value

    def next_event(self):
        """The next Event, or None."""
        event = Event()
        self._lib.qvc_event_init(ctypes.byref(event))
        result = self._lib.qvc_next_event(self._handle, ctypes.byref(event))
        if result == Error.NOTHING:
            return None
        _check(result, "qvc_next_event")
        return event

    def events(self):
        """Every event waiting, in order."""
        while True:
            event = self.next_event()
            if event is None:
                return
            yield event

    def send(self, to_slot, channel, data, now=None):
        buffer, size = _buffer(data)
        _check(self._lib.qvc_send(self._handle, to_slot, channel, buffer, size, self._now(now)), "qvc_send")

    def recv(self):
        """The next Message, or None. The buffer is sized from
        qvc_peek_message_size, so a message is never cut."""
        size = self._lib.qvc_peek_message_size(self._handle)
        info = _sized(MessageInfo)
        capacity = max(size, 1)
        buffer = (ctypes.c_uint8 * capacity)()
        result = self._lib.qvc_recv(self._handle, ctypes.byref(info), buffer, capacity)
        if result == Error.NOTHING:
            return None
        if result != Error.TRUNCATED:
            _check(result, "qvc_recv")
        kept = min(info.message_size, capacity)
        return Message(info.from_slot, info.channel, info.path, bytes(buffer[:kept]), result == Error.TRUNCATED)

    def messages(self):
        while True:
            message = self.recv()
            if message is None:
                return
            yield message

    def path_to(self, slot):
        """(Path, Endpoint) towards a slot."""
        endpoint = Endpoint()
        path = _check(self._lib.qvc_path_to(self._handle, slot, ctypes.byref(endpoint)), "qvc_path_to")
        return _enum_or_int(Path, path), endpoint

    def my_slot(self):
        """Our slot, or None outside a room."""
        slot = self._lib.qvc_my_slot(self._handle)
        if slot == Error.NOT_IN_ROOM:
            return None
        return _check(slot, "qvc_my_slot")

    def link_stats(self, slot):
        stats = _sized(LinkStats)
        _check(self._lib.qvc_link_stats_get(self._handle, slot, ctypes.byref(stats)), "qvc_link_stats_get")
        return stats

    def stats(self):
        stats = _sized(ClientStats)
        _check(self._lib.qvc_client_stats_get(self._handle, ctypes.byref(stats)), "qvc_client_stats_get")
        return stats

    def set_simulator(self, **settings):
        """The network simulator with these qvc_simulator fields; none turns it off."""
        if not settings:
            _check(self._lib.qvc_set_simulator(self._handle, None), "qvc_set_simulator")
            return
        simulator = _sized(Simulator)
        for name, value in settings.items():
            if name == "size" or not hasattr(simulator, name):
                raise TypeError("no qvc_simulator setting %r" % name)
            setattr(simulator, name, value)
        _check(self._lib.qvc_set_simulator(self._handle, ctypes.byref(simulator)), "qvc_set_simulator")


class Socket:
    """The library's optional socket layer (qvc_socket)."""

    def __init__(self, handle):
        self._lib = load()
        if not handle:
            error = ctypes.get_errno()
            raise OSError(error, "qvc_socket_open: %s" % (os.strerror(error) if error else "failed"))
        self._handle = handle

    @classmethod
    def open(cls, port=0):
        """Bound to 0.0.0.0 on port (0: any)."""
        return cls(load().qvc_socket_open(port))

    @classmethod
    def open_at(cls, address, port=0):
        """Bound to one local address ('127.0.0.1' or a host-order int)."""
        if isinstance(address, str):
            address = Endpoint.of(address, 0).address
        return cls(load().qvc_socket_open_at(address, port))

    @property
    def port(self):
        return self._lib.qvc_socket_port(self._handle)

    def local_endpoints(self, capacity=16):
        array = (Endpoint * capacity)()
        count = self._lib.qvc_socket_local_endpoints(self._handle, array, capacity)
        return [Endpoint(e.address, e.port) for e in array[:min(count, capacity)]]

    def pump(self, client, wait_ms=0):
        """Sends what the client has queued, feeds it what arrives within
        wait_ms, and polls it."""
        return _check(self._lib.qvc_socket_pump(self._handle, client.handle, wait_ms), "qvc_socket_pump")

    def close(self):
        if self._handle:
            self._lib.qvc_socket_close(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass
