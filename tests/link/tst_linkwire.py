#!/usr/bin/env python3
"""The test relay's frames are the device's: the known frames of
tst_linkframe.cpp, written and read by linkwire.py."""
import datetime
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import linkwire as w  # noqa: E402


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def one_value(variant_hex):
    """A FileInfo/OK frame whose data holds one value under "v"."""
    body = hexbytes("00000007 00000000 FFFFFFFF 00000001 00000002 0076" + variant_hex + "00000000 FFFFFFFF")
    return (8 + len(body)).to_bytes(8, "big") + body


JAN_1_2000 = datetime.date(2000, 1, 1)
UTC = datetime.timezone.utc

# name, variant bytes, value, Qt type the decoder must give back
VARIANTS = [
    ("bool", "00000001 00 01", True, bool),
    ("int", "00000002 00 FFFFFFFE", w.Int(-2), w.Int),
    ("plain int", "00000002 00 FFFFFFFE", -2, w.Int),
    ("uint", "00000003 00 80000000", w.UInt(0x80000000), w.UInt),
    ("long long", "00000004 00 FFFFFFFFFFFFFFFF", w.LongLong(-1), w.LongLong),
    ("unsigned long long", "00000005 00 0102030405060708", w.ULongLong(0x0102030405060708), w.ULongLong),
    ("double", "00000006 00 3FF8000000000000", 1.5, float),
    ("map", "00000008 00 00000001 00000002 0061 00000002 00 00000001", w.Map(a=1), w.Map),
    ("list", "00000009 00 00000002 00000002 00 00000001 0000000A 00 00000002 0062", [1, "b"], list),
    ("string", "0000000A 00 00000004 00E9 20AC", "\u00e9\u20ac", str),
    ("empty string", "0000000A 00 00000000", "", str),
    ("string list", "0000000B 00 00000002 00000002 0078 00000000", w.StringList(["x", ""]), w.StringList),
    ("byte array", "0000000C 00 00000002 00FF", b"\x00\xff", bytes),
    ("date", "0000000E 00 0000000000256859", JAN_1_2000, datetime.date),
    ("time", "0000000F 00 0038CEFC", datetime.time(1, 2, 3, 4000), datetime.time),
    ("date-time utc", "00000010 00 0000000000256859 00000000 01",
     datetime.datetime(2000, 1, 1, tzinfo=UTC), datetime.datetime),
    ("date-time local", "00000010 00 0000000000256859 0038CEFC 00",
     datetime.datetime(2000, 1, 1, 1, 2, 3, 4000), datetime.datetime),
    ("date-time offset", "00000010 00 0000000000256859 00000000 02 00000E10",
     datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))), datetime.datetime),
    ("hash", "0000001C 00 00000001 00000002 006B 00000003 00 00000007", {"k": w.UInt(7)}, dict),
]


class KnownFrames(unittest.TestCase):
    def test_empty_message_is_thirty_two_bytes(self):
        golden = hexbytes("00000000 00000020 FFFFFFFF FFFFFFFF FFFFFFFF 00000000 00000000 FFFFFFFF")
        self.assertEqual(w.encode(w.Message()).hex(), golden.hex())
        message = w.decode(golden)
        self.assertEqual((message.type, message.result, message.payload, message.error), (-1, -1, None, None))

    def test_variants(self):
        for name, variant_hex, value, qt_type in VARIANTS:
            with self.subTest(name):
                frame = one_value(variant_hex)
                written = w.encode(w.Message("FileInfo", "OK", {"v": value}))
                self.assertEqual(written.hex(), frame.hex())
                read = w.decode(frame)
                self.assertEqual((read.type_name, read.result_name), ("FileInfo", "OK"))
                self.assertEqual(read.data["v"], value)
                self.assertIs(type(read.data["v"]), qt_type)

    def test_payload_and_error_text(self):
        frame = hexbytes("0000000000000027 0000000C 00000000 00000003 616263 00000000 00000000 00000004 006E006F")
        self.assertEqual(w.encode(w.Message("FileRead", "OK", payload=b"abc", error="no")).hex(), frame.hex())
        read = w.decode(frame)
        self.assertEqual((read.payload, read.error), (b"abc", "no"))

    def test_several_keys_in_any_order(self):
        orders = [
            "00000002 0061 00000002 00 00000001 00000002 0062 00000001 00 00 00000002 0063 0000000A 00 00000002 007A",
            "00000002 0063 0000000A 00 00000002 007A 00000002 0062 00000001 00 00 00000002 0061 00000002 00 00000001",
        ]
        for entries in orders:
            with self.subTest(entries[:13]):
                frame = hexbytes("000000000000004C 00000013 FFFFFFFF FFFFFFFF 00000003" + entries + "00000000 FFFFFFFF")
                read = w.decode(frame)
                self.assertEqual(read.type_name, "UpdateShare")
                self.assertEqual(read.result_name, "NotYethandled")
                self.assertEqual(read.data, {"a": 1, "b": False, "c": "z"})
                self.assertIs(type(read.data["b"]), bool)
                self.assertEqual(len(w.encode(read)), len(frame))

    def test_entry_data(self):
        frame = hexbytes("0000000000000078 00000007 00000000 FFFFFFFF 00000000 00000002"
                         " 00000004 00660031 00000001 00000008 0073 0069 007A 0065 00000004 00 000000000000000A"
                         " 00000004 00660032 00000002 00000006 0064 0069 0072 00000001 00 01"
                         " 00000008 006E 0061 006D 0065 0000000A 00 00000002 006E FFFFFFFF")
        read = w.decode(frame)
        self.assertEqual(read.entries, {"f1": {"size": 10}, "f2": {"dir": True, "name": "n"}})
        self.assertIs(type(read.entries["f1"]["size"]), w.LongLong)
        self.assertEqual(len(w.encode(read)), len(frame))

    def test_fields_past_the_end_stay_empty(self):
        read = w.decode(hexbytes("000000000000000C 00000002"))
        self.assertEqual((read.type_name, read.result, read.data), ("Ping", -1, {}))

    def test_broken_frames_are_refused(self):
        broken = {
            "length too long": "0000000000000040 00000002",
            "string past the end": "000000000000001C 00000007 00000000 FFFFFFFF 00000001 00000008",
            "unknown variant": one_value("00000063 00 00").hex(),
        }
        for name, frame in broken.items():
            with self.subTest(name), self.assertRaises(w.WireError):
                w.decode(hexbytes(frame))

    def test_script_values(self):
        for text, value in (("int:5", w.Int(5)), ("uint:7", w.UInt(7)), ("str:ab", "ab"), ("bool:true", True),
                            ("long:-3", w.LongLong(-3)), ("plain", "plain")):
            with self.subTest(text):
                self.assertEqual(w.parse_value(text), value)
                self.assertIs(type(w.parse_value(text)), type(value))
        self.assertEqual(w.describe(w.Message("SwitchPort", "OK", {"fuseport": w.Int(9)})),
                         "SwitchPort OK fuseport=int:9")


if __name__ == "__main__":
    unittest.main()
