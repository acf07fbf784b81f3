#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/ from replies real
instruments give (the same texts and frames the unit tests and the simulator use). Run it again
after changing a seed below; the files are small and few."""
import os
import shutil

SEP = b"\x1e\x1f"
HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = ["QL710", "QL710B", "QL711", "QL712", "QL713", "QL713B", "QL713H"]


def join(*replies):
    return SEP.join(replies)


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


# ---- caller texts: byte 0 chooses the routine -------------------------------------------
caller = {}
for i, ip in enumerate([b"192.168.1.20", b"192.168.1.254", b"192.168.1.255", b"192.168.1.010",
                        b"192.168.1.0", b"10.0.0.1", b"192.168.1.20.", b"...."]):
    caller["ip_%d" % i] = b"\x00" + ip
for i, text in enumerate([b"12345678", b"1.2.3.4", b"192.168.1.20", b"..12..", b"-5.+7",
                          b"99999999999999999999", b" 42"]):
    caller["dotted_%d" % i] = b"\x01" + text
for i, text in enumerate([b"23", b"1", b"", b"123", b"12345678901234", b"123456789012345"]):
    caller["hardware_%d" % i] = b"\x02" + text
for i, text in enumerate([b"2147483647", b"2147483648", b"-2147483649", b"0000000000012",
                          b"  -17abc", b"12a"]):
    caller["integer_%d" % i] = b"\x03" + text
for i, text in enumerate([b"Z8140", b"Z8141", b"Unknown", b"z8140"]):
    caller["card_%d" % i] = b"\x04" + text
caller["all_ip"] = b"\x05192.168.1.7"
caller["error_code"] = b"\x06" + (-10031).to_bytes(4, "little", signed=True) + b"\x20\x00"
caller["error_code_small"] = b"\x06" + (-10000).to_bytes(4, "little", signed=True) + b"\x03\x00"
for m, model in enumerate(MODELS):
    caller["wire_%s" % model] = b"\x07" + bytes([m]) + b"12345678\x0023\x00192.168.1.20"
caller["wire_bad"] = b"\x07\x00" + b"1234567a\x002x\x00192.168.1.255"
caller["wire_long"] = b"\x07\x02" + b"5" * 300 + b"\x00123456789012345\x00192.168.1.01"
write("fuzz_caller_text", caller)

# ---- instrument replies: byte 0 routine, byte 1 options, then replies ----------------------
identities = [b"VM,%s,1,1\n" % m.encode() for m in MODELS] + [
    b"Valdmoore,QL710,10000710,3.06\n", b"Corvantis,QL711,SN5,1.2\n",
    b"VM,QL713 with a long tail,1,1\n", b"Other,QL712,1,1\n", b"VM,QL799,1,1\n"]
replies = {}
replies["identity_all"] = b"\x00\x00" + join(identities[0], identities[2], identities[6],
                                             b"0\n")
for i, identity in enumerate(identities):
    replies["identity_%02d" % i] = b"\x00\x00" + identity
errors = [b"-113,\"Undefined header\"\n", b"0,\"No error\"\n",
          b"-222,\"Data out of range\"\n-113,\"Undefined header\"\n",
          b"+0,\"No error\"\r\n", b"garbage without comma\n", b"\n\n"]
for i, text in enumerate(errors):
    replies["errors_%d" % i] = b"\x01\x40" + join(text, b"1\n", b"1\n", text)
replies["route_ok"] = b"\x02\x00" + join(b"1\n0\n")
replies["route_split"] = b"\x02\x01" + join(b"1\n", b"0\n")
replies["route_error"] = b"\x02\x04" + join(b"1\n2\n", b"-222,\"Data out of range\"\n-113,\"Undefined header\"\n")
replies["point_state"] = b"\x03\x11" + join(b"0x00000005,0x80000000,0x0,0x1\n",
                                            b"1,0,1,0,0,1\n")
replies["point_state_hex"] = b"\x03\x10" + join(b"FFFFFFFFF, 0X1f ,0x 0x2\n", b"+7,-1,300\n")
replies["relay_position_711"] = b"\x03\x12" + join(b"0\n", b",".join([b"1", b"0"] * 356) + b"\n")
replies["counters_713"] = b"\x04\x11" + join(b"12,0,7,99999999999,-1\n", b"1\n", b"0\n")
replies["counters_711"] = b"\x04\x12" + join(b",".join(b"%d" % i for i in range(180)) + b"\n",
                                             b"1\n", b"0\n")
replies["comm_auto"] = b"\x05\x00" + join(b"LAN_Mode:AutoIP\n", b"7\n")
replies["comm_manual"] = b"\x05\x01" + join(b"LAN_Mode:ManualIP\n", b"30\n")
replies["comm_ip"] = b"\x05\x02" + join(b"192.168.1.20\n", b"1\n", b"0\n")
replies["diag_711"] = b"\x06\x12" + join(b"1,1,1,0\n", b"1,1,1,1\n", b"1,0,1,1\n",
                                         b"12345678\n", b"22222222\n")
replies["diag_713b"] = b"\x06\x13" + join(b"SelfTest Success!\n", b"1\n", b"1\n", b"20000713\n")
bin_version = b"\x0b\x00\x03\x06\x00\x00"
device_info = bytes([0x00, 0, 0x98, 0, 0x96, 0, 0x7F, 0, 23, 0, 0x04, 0x1A, ord("V"), 0,
                     ord("M"), 0]) + bytes([0x01, 0, 0x31, 0, 0x2D, 0, 0x00, 0, 12, 0]) * 6
replies["diag_710"] = b"\x06\x30" + join(bin_version, b"\x0c\x01\x1f\x00",
                                         b"\x0a\x00\xff\xff\x1f", device_info)
replies["diag_712"] = b"\x06\x32" + join(bin_version, b"\x0c\x01" + b"\xff" * 11,
                                         b"\x0a\x00\xff\xff\x1f")
replies["hw_711"] = b"\x07\xe2" + join(b"1.0\n", b"2.0\n", b"a much longer reply\n", b"3.0\n",
                                       b"4.01234567890\n")
replies["hw_713b"] = b"\x07\xe5" + join(b"2.1\n", b"VM,QL713B,SN0042,2.1.0\n")
replies["hw_710"] = b"\x07\xc0" + join(bin_version, device_info, bin_version, device_info)
replies["hw_710_old"] = b"\x07\xc8" + join(b"\x0b\x00\x03\x05\x00\x00", device_info)
replies["card_open_710"] = b"\x08\x20" + join(b"\x0b\x00\x03\x06\x00\x00", b"\x0a\x00\x3f\x00",
                                              b"\x11\x00\x07", b"\x0c\x04\x01")
replies["card_open_712"] = b"\x08\x03" + join(b"\x0a\x00\xff\xff\x1f", b"\x13\x00\x00\x00")
replies["card_open_713"] = b"\x08\x04" + join(b"\x0a\x00\x03\x00", b"\x13\x00\x00\x00")
replies["card_open_711"] = b"\x08\x02" + join(b"1,1,1,1\n", b"1\n0\n")
replies["adapter_error"] = b"\x08\x00" + join(b"\xff\xff\xff\xff")
write("fuzz_instrument_replies", replies)

# ---- hostile instrument: byte 0 model, byte 1 options, then replies ------------------------
hostile = {}
for m, model in enumerate(MODELS):
    scpi = model in ("QL711", "QL713B", "QL713H")
    if scpi:
        script = join(b"1,1,1,1\n", b"1\n0\n", b"VM,%s,SN1,1.0\n" % model.encode(),
                      b"-113,\"Undefined header\"\n")
    else:
        script = join(bin_version, b"\x0a\x00\xff\xff\x1f", b"\x13\x00\x00\x00", device_info)
    hostile["%s_fresh" % model] = bytes([m, 0]) + script
    hostile["%s_opened" % model] = bytes([m, 1]) + script
hostile["ql710_short_layout"] = bytes([0, 2]) + join(b"\x0b\x00\x03\x05\x00\x00", device_info)
hostile["long_ones"] = bytes([2, 1]) + b"1," * 600
write("fuzz_hostile_instrument", hostile)
