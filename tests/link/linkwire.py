"""Link frames and the variants they carry, as the device writes them:
QDataStream version 16, big-endian. The test relay builds and reads
messages with this; tst_linkwire.py checks it against known frames.

Python values stand for Qt ones: bool, int (Int, or LongLong when it does
not fit), float (Double), str (QString), bytes (QByteArray), list
(QVariantList), dict (QVariantHash), datetime.date / time / datetime
(QDate, QTime, QDateTime: naive is local time, UTC and fixed offsets keep
their zone). The wrappers below name the other Qt types; the decoder
returns them, so a value read back keeps its Qt type.
"""
import datetime
import hashlib
import json
import struct
import urllib.parse

MESSAGE_TYPES = {
    "Null": -1, "BadCertificate": 0, "SwitchPort": 1, "Ping": 2, "PingReply": 3,
    "ConnectDataSockets": 4, "MkDir": 5, "Remove": 6, "FileInfo": 7, "FileOpen": 8,
    "FileClose": 9, "FilePos": 10, "FileSeek": 11, "FileRead": 12, "FileWrite": 13,
    "AddShare": 14, "RemoveShare": 15, "FuseMounted": 16, "CollectionChanged": 17,
    "ManageStorage": 18, "UpdateShare": 19, "GetPublicLink": 20, "RemovePublicLink": 21,
    "Copy": 22, "Move": 23, "Rename": 24,
}
RESULTS = {
    "NotYethandled": -1, "OK": 0, "BadData": 1, "CantHandle": 2, "UnknownRequest": 3,
    "UnknownClient": 4, "LinkError": 5,
}
TYPE_NAMES = {value: name for name, value in MESSAGE_TYPES.items()}
RESULT_NAMES = {value: name for name, value in RESULTS.items()}

# QMetaType ids of the variants the link uses.
BOOL, INT, UINT, LONGLONG, ULONGLONG, DOUBLE = 1, 2, 3, 4, 5, 6
MAP, LIST, STRING, STRINGLIST, BYTEARRAY = 8, 9, 10, 11, 12
DATE, TIME, DATETIME, HASH = 14, 15, 16, 28

NULL_COUNT = 0xFFFFFFFF
LENGTH_SIZE = 8
# Julian day of 0001-01-01, whose ordinal is 1.
JULIAN_OF_ORDINAL_ZERO = 1721425
LOCAL_TIME, UTC, OFFSET_FROM_UTC = 0, 1, 2


class Int(int):
    pass


class UInt(int):
    pass


class LongLong(int):
    pass


class ULongLong(int):
    pass


class Map(dict):
    """A QVariantMap: its keys in order."""


class StringList(list):
    pass


class WireError(ValueError):
    pass


class Message:
    def __init__(self, type_=-1, result=-1, data=None, entries=None, payload=None, error=None):
        self.type = MESSAGE_TYPES[type_] if isinstance(type_, str) else type_
        self.result = RESULTS[result] if isinstance(result, str) else result
        self.data = dict(data or {})
        self.entries = dict(entries or {})
        self.payload = payload  # None is the null byte array
        self.error = error      # None is the null string

    @property
    def type_name(self):
        return TYPE_NAMES.get(self.type, str(self.type))

    @property
    def result_name(self):
        return RESULT_NAMES.get(self.result, str(self.result))


# --- Writing -----------------------------------------------------------------

def _bytes(value):
    if value is None:
        return struct.pack(">I", NULL_COUNT)
    return struct.pack(">I", len(value)) + value


def _string(value):
    if value is None:
        return struct.pack(">I", NULL_COUNT)
    return _bytes(value.encode("utf-16-be"))


def _entries(pairs, write_value):
    # Qt writes the entries of a map or hash from the last to the first.
    pairs = list(pairs)
    out = struct.pack(">I", len(pairs))
    for key, value in reversed(pairs):
        out += _string(key) + write_value(value)
    return out


def _hash(values):
    return _entries(values.items(), variant)


def _date(value):
    return struct.pack(">q", value.toordinal() + JULIAN_OF_ORDINAL_ZERO)


def _time(value):
    ms = ((value.hour * 60 + value.minute) * 60 + value.second) * 1000 + value.microsecond // 1000
    return struct.pack(">I", ms)


def _datetime(value):
    head = _date(value.date()) + _time(value.time())
    offset = value.utcoffset()
    if offset is None:
        return head + struct.pack(">b", LOCAL_TIME)
    if value.tzinfo is datetime.timezone.utc:
        return head + struct.pack(">b", UTC)
    return head + struct.pack(">bi", OFFSET_FROM_UTC, int(offset.total_seconds()))


def _typed(value):
    """The type id and the encoding of a value."""
    for kind, type_id, pack in ((UInt, UINT, ">I"), (LongLong, LONGLONG, ">q"),
                                (ULongLong, ULONGLONG, ">Q"), (Int, INT, ">i")):
        if isinstance(value, kind):
            return type_id, struct.pack(pack, value)
    if isinstance(value, bool):
        return BOOL, struct.pack(">B", 1 if value else 0)
    if isinstance(value, int):
        if -2 ** 31 <= value < 2 ** 31:
            return INT, struct.pack(">i", value)
        return LONGLONG, struct.pack(">q", value)
    if isinstance(value, float):
        return DOUBLE, struct.pack(">d", value)
    if isinstance(value, StringList):
        return STRINGLIST, struct.pack(">I", len(value)) + b"".join(_string(s) for s in value)
    if isinstance(value, list):
        return LIST, struct.pack(">I", len(value)) + b"".join(variant(v) for v in value)
    if isinstance(value, Map):
        return MAP, _entries(sorted(value.items()), variant)
    if isinstance(value, dict):
        return HASH, _hash(value)
    if isinstance(value, str):
        return STRING, _string(value)
    if isinstance(value, (bytes, bytearray)):
        return BYTEARRAY, _bytes(bytes(value))
    if isinstance(value, datetime.datetime):
        return DATETIME, _datetime(value)
    if isinstance(value, datetime.date):
        return DATE, _date(value)
    if isinstance(value, datetime.time):
        return TIME, _time(value)
    raise WireError("no link variant for %r" % type(value).__name__)


def variant(value):
    type_id, body = _typed(value)
    return struct.pack(">IB", type_id, 0) + body


def encode_parts(message):
    """The frame in three pieces, the payload the middle one as it is given,
    so that megabytes are not copied on their way to a socket."""
    payload = message.payload if message.payload is not None else b""
    count = len(payload) if message.payload is not None else NULL_COUNT
    tail = _hash(message.data) + _entries(message.entries.items(), _hash) + _string(message.error)
    fields = struct.pack(">iiI", message.type, message.result, count)
    length = LENGTH_SIZE + len(fields) + len(payload) + len(tail)
    return [struct.pack(">q", length) + fields, payload, tail]


def encode(message):
    return b"".join(encode_parts(message))


# --- Reading -----------------------------------------------------------------

class _Reader:
    def __init__(self, data, offset=0):
        self.data = data
        self.at = offset

    def at_end(self):
        return self.at >= len(self.data)

    def take(self, count):
        if count > len(self.data) - self.at:
            raise WireError("frame ends inside a field")
        chunk = self.data[self.at:self.at + count]
        self.at += count
        return chunk

    def unpack(self, form):
        return struct.unpack(form, self.take(struct.calcsize(form)))[0]

    def bytes(self):
        count = self.unpack(">I")
        return None if count == NULL_COUNT else self.take(count)

    def string(self):
        raw = self.bytes()
        if raw is None:
            return None
        if len(raw) % 2:
            raise WireError("odd UTF-16 byte count")
        return raw.decode("utf-16-be", "surrogatepass")

    def pairs(self, read_value):
        return [(self.string(), read_value()) for _ in range(self.unpack(">I"))]

    def hash(self):
        return dict(self.pairs(self.variant))

    def date(self):
        return datetime.date.fromordinal(self.unpack(">q") - JULIAN_OF_ORDINAL_ZERO)

    def time(self):
        ms = self.unpack(">I")
        if ms == NULL_COUNT:
            return None
        return (datetime.datetime.min + datetime.timedelta(milliseconds=ms)).time()

    def datetime(self):
        date, time = self.date(), self.time()
        zone_form = self.unpack(">b")
        zone = None
        if zone_form == UTC:
            zone = datetime.timezone.utc
        elif zone_form == OFFSET_FROM_UTC:
            zone = datetime.timezone(datetime.timedelta(seconds=self.unpack(">i")))
        elif zone_form != LOCAL_TIME:
            raise WireError("date-time zone form %d is not read here" % zone_form)
        return datetime.datetime.combine(date, time or datetime.time(), zone)

    def variant(self):
        type_id = self.unpack(">I")
        self.unpack(">B")  # the null flag: the value follows all the same
        readers = {
            BOOL: lambda: self.unpack(">B") != 0,
            INT: lambda: Int(self.unpack(">i")),
            UINT: lambda: UInt(self.unpack(">I")),
            LONGLONG: lambda: LongLong(self.unpack(">q")),
            ULONGLONG: lambda: ULongLong(self.unpack(">Q")),
            DOUBLE: lambda: self.unpack(">d"),
            MAP: lambda: Map(self.pairs(self.variant)),
            LIST: lambda: [self.variant() for _ in range(self.unpack(">I"))],
            STRING: self.string,
            STRINGLIST: lambda: StringList(self.string() for _ in range(self.unpack(">I"))),
            BYTEARRAY: self.bytes,
            DATE: self.date,
            TIME: self.time,
            DATETIME: self.datetime,
            HASH: self.hash,
        }
        if type_id not in readers:
            raise WireError("variant type %d is not read here" % type_id)
        return readers[type_id]()


def frame_length(data):
    """The length field at the start of a frame; None before 8 bytes."""
    return struct.unpack(">q", data[:LENGTH_SIZE])[0] if len(data) >= LENGTH_SIZE else None


def decode(frame):
    """The message of one whole frame; fields past its end stay empty."""
    if frame_length(frame) != len(frame):
        raise WireError("length field does not match the frame")
    reader = _Reader(frame, LENGTH_SIZE)
    message = Message()
    fields = (("type", lambda: reader.unpack(">i")), ("result", lambda: reader.unpack(">i")),
              ("payload", reader.bytes), ("data", reader.hash),
              ("entries", lambda: dict(reader.pairs(reader.hash))), ("error", reader.string))
    for name, read in fields:
        if reader.at_end():
            break
        setattr(message, name, read())
    return message


# --- Text forms for the relay's script and reports ------------------------------

def _from_json(value):
    """A JSON value as the link carries it: objects are hashes, whole
    numbers Int or LongLong."""
    if isinstance(value, dict):
        return {key: _from_json(item) for key, item in value.items()}
    if isinstance(value, list):
        return [_from_json(item) for item in value]
    if isinstance(value, int) and not isinstance(value, bool):
        return Int(value) if -2 ** 31 <= value < 2 ** 31 else LongLong(value)
    if value is None:
        raise WireError("no link variant for a JSON null")
    return value


def parse_value(text):
    """KIND:TEXT as a script line writes a value: int:5, uint:5, long:5,
    ulong:5, double:1.5, bool:true, str:abc, bytes:HEX, text:a%20b (a
    string with %-escapes), json:{"k":1} (a hash, list or plain value);
    a bare text is a string."""
    kind, sep, rest = text.partition(":")
    makers = {
        "int": lambda: Int(int(rest)), "uint": lambda: UInt(int(rest)),
        "long": lambda: LongLong(int(rest)), "ulong": lambda: ULongLong(int(rest)),
        "double": lambda: float(rest), "bool": lambda: rest == "true",
        "str": lambda: rest, "bytes": lambda: bytes.fromhex(rest),
        "text": lambda: urllib.parse.unquote(rest), "json": lambda: _from_json(json.loads(rest)),
    }
    if not sep or kind not in makers:
        return text
    return makers[kind]()


def describe_value(value):
    kinds = ((bool, "bool"), (UInt, "uint"), (LongLong, "long"), (ULongLong, "ulong"),
             (int, "int"), (float, "double"), (str, "str"))
    for kind, name in kinds:
        if isinstance(value, kind):
            shown = ("true" if value else "false") if kind is bool else str(value)
            return "%s:%s" % (name, shown.replace(" ", "\\x20"))
    if isinstance(value, (bytes, bytearray)):
        return "bytes:" + bytes(value).hex()
    return type(value).__name__


def describe(message):
    """One line: type, result, then key=kind:value for each data value."""
    words = [message.type_name, message.result_name]
    words += ["%s=%s" % (key, describe_value(message.data[key])) for key in sorted(message.data)]
    return " ".join(words)


# --- Compact forms: data connections carry megabytes -------------------------

PAYLOAD_HASH_DIGITS = 16


def word(text):
    """text as one report word: blanks and control characters as \\xHH."""
    return "".join(c if c > " " and c != "\x7f" else "\\x%02x" % ord(c) for c in text)


def payload_digest(payload):
    """What a report shows of a payload: its length and the head of its SHA-256."""
    return "%d:%s" % (len(payload), hashlib.sha256(payload).hexdigest()[:PAYLOAD_HASH_DIGITS])


def summary_value(value):
    """kind:value as one word; hashes and lists as JSON, byte arrays by
    length, a null string as null."""
    if value is None:
        return "null"
    kinds = ((bool, "bool"), (UInt, "uint"), (LongLong, "long"), (ULongLong, "ulong"),
             (int, "int"), (float, "double"), (str, "str"), (datetime.datetime, "datetime"),
             (datetime.date, "date"), (datetime.time, "time"))
    if isinstance(value, (dict, list)):
        return "json:" + word(json.dumps(value, sort_keys=True, separators=(",", ":"), default=str))
    if isinstance(value, (bytes, bytearray)):
        return "bytes:%d" % len(value)
    for kind, name in kinds:
        if isinstance(value, kind):
            if kind is bool:
                return "bool:" + ("true" if value else "false")
            return "%s:%s" % (name, word(value.isoformat() if hasattr(value, "isoformat") else str(value)))
    return type(value).__name__


def summary(message):
    """One line without megabytes: type, result, key=kind:value for each
    data value, the entry names, the payload's length and hash, and the
    error text, each only when there."""
    words = [message.type_name, message.result_name]
    words += ["%s=%s" % (word(key), summary_value(message.data[key])) for key in sorted(message.data)]
    if message.entries:
        words.append("entries=" + ",".join(word(name) for name in sorted(message.entries)))
    if message.payload is not None:
        words.append("payload=" + payload_digest(message.payload))
    if message.error:
        words.append("error=" + word(message.error))
    return " ".join(words)
