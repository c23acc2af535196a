#!/usr/bin/env python3
"""What a capture says arrived, per UDP destination port, for bench/loss_on_the_wire.sh.

    wire_truth.py CAPTURE.pcap PORT:FORMAT[:INTERVAL_S] [PORT:FORMAT[:INTERVAL_S] ...]

FORMAT names where the sequence number sits in the UDP payload: agent (little-endian int64 at 8),
iperf2 (big-endian int32 at 0; negative ones end the test and are left out) or iperf3 (big-endian
uint32 at 8). Only datagrams of PAYLOAD bytes (env PAYLOAD, default 172) count. Prints one JSON
line per port: captured, distinct, lowest, highest, lost (highest - lowest + 1 - distinct),
duplicates (captured - distinct) and late (first arrivals below a sequence number seen before).
With INTERVAL_S, the agent's intervals are followed on the capture's clock (an interval ends on
the first datagram that arrives more than INTERVAL_S after its start, and that datagram still
belongs to it) and "crossing" counts the late arrivals whose sequence number is at or below the
highest one of the intervals already closed: the agent counted those lost where they belonged
and late where they came, so its lost total is the capture's plus "crossing".
"""
import json
import os
import struct
import sys


def datagrams(path):
    with open(path, 'rb') as capture:
        header = capture.read(24)
        magic = struct.unpack('<I', header[:4])[0]
        order = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
        linktype = struct.unpack(order + 'I', header[20:24])[0]
        while True:
            record = capture.read(16)
            if len(record) < 16:
                return
            seconds, fraction, included, _ = struct.unpack(order + 'IIII', record)
            stamp = seconds + fraction / (1e9 if magic == 0xa1b23c4d else 1e6)
            frame = capture.read(included)
            if linktype == 1:  # Ethernet
                if len(frame) < 14 or frame[12:14] != b'\x08\x00':
                    continue
                packet = frame[14:]
            elif linktype == 113:  # Linux cooked
                packet = frame[16:]
            else:
                packet = frame
            if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != 17:
                continue
            ihl = (packet[0] & 0x0f) * 4
            udp = packet[ihl:]
            if len(udp) < 8:
                continue
            port, length = struct.unpack('>HH', udp[2:6])
            yield stamp, port, length - 8, udp[8:], packet[1] >> 2


def sequence(form, payload):
    if form == 'agent' and len(payload) >= 16:
        return struct.unpack('<q', payload[8:16])[0]
    if form == 'iperf2' and len(payload) >= 4:
        value = struct.unpack('>i', payload[:4])[0]
        return value if value >= 0 else None
    if form == 'iperf3' and len(payload) >= 12:
        return struct.unpack('>I', payload[8:12])[0]
    return None


def main():
    forms, intervals = {}, {}
    for argument in sys.argv[2:]:
        parts = argument.split(':')
        forms[int(parts[0])] = parts[1]
        if len(parts) > 2:
            intervals[int(parts[0])] = float(parts[2])
    size = int(os.environ.get('PAYLOAD', '172'))
    arrivals = {port: [] for port in forms}
    dscps = {port: set() for port in forms}
    starts = {}
    for stamp, port, length, payload, dscp in datagrams(sys.argv[1]):
        if port not in forms:
            continue
        number = sequence(forms[port], payload) if length == size else None
        closes = False
        if port in intervals:
            start = starts.setdefault(port, stamp)
            if stamp - start > intervals[port]:
                starts[port] = stamp
                closes = True
        if number is not None:
            arrivals[port].append(number)
            dscps[port].add(dscp)
        if closes:
            arrivals[port].append('end')
    for port, numbers in arrivals.items():
        seen = set()
        late = crossing = intervalCount = 0
        highest = closedHighest = None
        for number in numbers:
            if number == 'end':
                closedHighest = highest
                intervalCount += 1
                continue
            if number not in seen and highest is not None and number < highest:
                late += 1
                if closedHighest is not None and number <= closedHighest:
                    crossing += 1
            seen.add(number)
            highest = number if highest is None else max(highest, number)
        numbers = [n for n in numbers if n != 'end']
        result = {'port': port, 'format': forms[port], 'captured': len(numbers), 'distinct': len(seen)}
        if port in intervals:
            result.update(crossing=crossing, intervals=intervalCount + 1)
        if seen:
            result.update(lowest=min(seen), highest=max(seen),
                          lost=max(seen) - min(seen) + 1 - len(seen),
                          duplicates=len(numbers) - len(seen), late=late,
                          dscp=sorted(dscps[port]))
        print(json.dumps(result))


main()
