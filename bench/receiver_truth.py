#!/usr/bin/env python3
"""The arithmetic half of bench/receiver_accuracy.sh: the truth from impairment_relay's logs, the
figures the agent and iperf 2 / iperf3 reported, and the tables.

  receiver_truth.py step-loss agent AGENT_DIR SOURCE_PORT MIN_INTERVALS
  receiver_truth.py step-loss iperf2|iperf3 SERVER_OUTPUT
      the loss of a capacity step after its first second: "expected lost" from the agent's CSV
      rows of the source (1 s intervals; waits a few seconds at most for MIN_INTERVALS of them),
      "packetsPerSecond expected lost" from an iperf server's 1 s reports
  receiver_truth.py report CASES_JSONL MANAGER_LOG AGENT_DIR
      prints the accuracy tables; CASES_JSONL holds one JSON object per case (see the script)
  receiver_truth.py capacity STEPS_JSONL
      prints the capacity table from the step results

The truth applies the receivers' own formulas to the datagrams as they left the relay (in the
order they left it, timed by the relay's clock):
  D = (depart - previous depart) - (send time - previous send time), in ms, per test packet after
  the first of an interval; mean |D|, max |D|, RFC 3550 J += (|D| - J) / 16 from 0, max J.
  agent loss per interval: (last higher sequence - first sequence + 1) - received, taken when a
  sequence number higher than its predecessor arrives; an interval ends on (and counts) the first
  datagram later than the interval length after the interval's start, and the next one starts at
  that datagram's time with the datagram after it.
  iperf: one interval, the whole run; J as it stands at the end (what iperf reports); loss = the
  datagrams the relay dropped (iperf3: those sent before the last one delivered, as it cannot see
  a loss at the very end).
"""
import csv
import glob
import json
import os
import sys
import time


def read_relay_log(path):
    entries = []
    with open(path) as log:
        for line in log:
            if line.startswith('#'):
                continue
            seq, send, arrival, departure, dropped, reordered = (int(x) for x in line.split())
            entries.append({'seq': seq, 'send': send, 'arrival': arrival, 'departure': departure,
                            'dropped': dropped == 1, 'reordered': reordered == 1})
    return entries


def delivered_in_order(entries):
    return sorted((e for e in entries if not e['dropped']), key=lambda e: e['departure'])


class IntervalTruth:
    """One interval's counters, fed in the order the datagrams reached the receiver."""

    def __init__(self, start_ns):
        self.start = start_ns
        self.received = 0
        self.first_seq = None
        self.previous = None  # (seq, send, departure)
        self.last_higher_seq = None
        self.lost = 0
        self.samples = []
        self.j = 0.0
        self.max_j = 0.0
        self.duration_ns = 0

    def add(self, entry):
        self.received += 1
        if self.previous is None:
            self.first_seq = entry['seq']
            self.last_higher_seq = entry['seq']
        else:
            prev_seq, prev_send, prev_departure = self.previous
            d = abs((entry['departure'] - prev_departure) - (entry['send'] - prev_send)) / 1e6
            self.samples.append(d)
            self.j += (d - self.j) / 16
            self.max_j = max(self.max_j, self.j)
            if entry['seq'] > prev_seq:
                self.last_higher_seq = entry['seq']
                self.lost = entry['seq'] - self.first_seq + 1 - self.received
        self.previous = (entry['seq'], entry['send'], entry['departure'])

    def figures(self, dropped_seqs):
        mean = sum(self.samples) / len(self.samples) if self.samples else float('nan')
        injected = sum(1 for s in dropped_seqs if self.first_seq <= s <= self.last_higher_seq)
        return {'lost': self.lost, 'expected': self.lost + self.received, 'injected': injected,
                'mean': mean, 'maxInstant': max(self.samples, default=0.0), 'maxRfc3550': self.max_j,
                'durationMs': self.duration_ns / 1e6}


def agent_truth(entries, interval_s):
    """Finished intervals only, as the agent reports them."""
    length_ns = interval_s * 1_000_000_000
    dropped_seqs = [e['seq'] for e in entries if e['dropped']]
    finished = []
    current = None
    for entry in delivered_in_order(entries):
        if current is None:
            current = IntervalTruth(entry['departure'])
        now = entry['departure'] - current.start
        current.add(entry)
        if now > length_ns:
            current.duration_ns = now
            finished.append(current.figures(dropped_seqs))
            current = IntervalTruth(entry['departure'])
    return finished


def iperf_truth(entries, tool):
    delivered = delivered_in_order(entries)
    j = 0.0
    for previous, entry in zip(delivered, delivered[1:]):
        d = abs((entry['departure'] - previous['departure']) - (entry['send'] - previous['send'])) / 1e6
        j += (d - j) / 16
    injected = sum(1 for e in entries if e['dropped'])
    # iperf 2's end-of-test datagram tells the server the last sequence number sent; iperf3 can
    # only see gaps below the last one that arrived.
    last_seq = max((e['seq'] for e in delivered), default=0)
    seen = injected if tool.startswith('iperf2') else sum(1 for e in entries if e['dropped'] and e['seq'] < last_seq)
    return {'lost': seen, 'injected': injected, 'rfc3550': j}


# ---- what the tools reported ----

def agent_csv_rows(agent_dir, source_port):
    rows = []
    for path in sorted(glob.glob(os.path.join(agent_dir, 'Norvastelle.RavidadIrerod_*.csv'))):
        with open(path, newline='') as file:
            for row in csv.DictReader(file):
                if row.get('Source', '').rsplit(':', 1)[-1] == str(source_port):
                    rows.append(row)
    return rows


def agent_observations(manager_log, source_port):
    found = []
    with open(manager_log) as log:
        for line in log:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            attributes = record.get('attributes', {})
            if record.get('kind') == 'udpRxObservation' and attributes.get('SourcePort') == str(source_port):
                found.append(attributes)
    return found


def agent_reported(manager_log, agent_dir, source_port):
    """Per finished interval: the CSV row's counts and mean/max instant jitter, and the report's
    max RFC 3550 jitter; rows and reports are paired in the order they were made."""
    rows = agent_csv_rows(agent_dir, source_port)
    reports = agent_observations(manager_log, source_port)
    intervals = []
    for i, row in enumerate(rows):
        report = reports[i] if i < len(reports) else {}
        intervals.append({'lost': int(row['PacketLost']), 'expected': int(row['PacketsExpected']),
                          'mean': float(row['JitterMeanMs']), 'maxInstant': float(row['JitterMaxMs']),
                          'maxRfc3550': float(report.get('MaxRfc3550JitterMs', 'nan')),
                          'durationMs': float(report.get('ThisObservationDurationMs', 'nan'))})
    return intervals


def iperf2_reported(path):
    """iperf 2 server, -y C -i 1: one line per second, then the whole run's line; fields
    ...,start-end,bytes,bps,jitter ms,lost,total,percent,out of order."""
    with open(path) as file:
        lines = [l.strip().split(',') for l in file if l.count(',') >= 12]
    if not lines:
        return None
    total = lines[-1]
    start, end = (float(x) for x in total[6].split('-'))
    seconds = [float(l[9]) for l in lines[:-1]] or [float(total[9])]
    return {'rfc3550': float(total[9]), 'lost': int(total[10]), 'expected': int(total[11]),
            'seconds': end - start, 'maxReportedJ': max(float(l[9]) for l in lines),
            'meanReportedJ': sum(seconds) / len(seconds)}


def iperf3_reported(path):
    """iperf3 server, --json: the whole run and one interval per second."""
    try:
        with open(path) as file:
            result = json.load(file)
        total = result['end']['sum']
        interval_js = [i['sum']['jitter_ms'] for i in result['intervals']]
    except (ValueError, KeyError, OSError):
        return None
    return {'rfc3550': total['jitter_ms'], 'lost': total['lost_packets'], 'expected': total['packets'],
            'seconds': total['seconds'], 'maxReportedJ': max(interval_js + [total['jitter_ms']]),
            'meanReportedJ': sum(interval_js) / len(interval_js) if interval_js else total['jitter_ms']}


# ---- commands ----

def agent_steady_loss(agent_dir, source_port, min_intervals):
    """Waits for the source's CSV rows to be there and to stay put for a second; the intervals
    after the first: (expected, lost)."""
    deadline = time.monotonic() + 8
    rows = agent_csv_rows(agent_dir, source_port)
    steady_since = time.monotonic()
    while time.monotonic() < deadline and (len(rows) < min_intervals or time.monotonic() - steady_since < 1):
        time.sleep(0.2)
        latest = agent_csv_rows(agent_dir, source_port)
        if len(latest) != len(rows):
            rows, steady_since = latest, time.monotonic()
    steady = rows[1:]
    return sum(int(r['PacketsExpected']) for r in steady), sum(int(r['PacketLost']) for r in steady)


def iperf2_steady_loss(path):
    """The one-second lines from 1 s on (iperf 2 -y C -i 1): (seconds, expected, lost)."""
    with open(path) as file:
        lines = [l.strip().split(',') for l in file if l.count(',') >= 12]
    seconds = expected = lost = 0
    for fields in lines[:-1]: # the last line is the whole run
        start, end = (float(x) for x in fields[6].split('-'))
        if start >= 1:
            seconds += end - start
            expected += int(fields[11])
            lost += int(fields[10])
    return seconds, expected, lost


def iperf3_steady_loss(path):
    """The one-second intervals from 1 s on (iperf3 server --json): (seconds, expected, lost)."""
    try:
        with open(path) as file:
            intervals = [i['sum'] for i in json.load(file)['intervals']]
    except (ValueError, KeyError, OSError):
        return 0, 0, 0
    steady = [i for i in intervals if i['start'] >= 1 - 1e-3]
    return (sum(i['seconds'] for i in steady), sum(i['packets'] for i in steady),
            sum(i['lost_packets'] for i in steady))


def command_step_loss(argv):
    """A capacity step's steady part, everything after its first second: the agent's 1 s
    intervals after the first ("expected lost"), iperf's 1 s reports from 1 s on ("rate expected
    lost", rate being expected packets per second)."""
    if argv[0] == 'agent':
        print(*agent_steady_loss(argv[1], int(argv[2]), int(argv[3])))
        return
    seconds, expected, lost = (iperf2_steady_loss if argv[0] == 'iperf2' else iperf3_steady_loss)(argv[1])
    print(f"{expected / seconds if seconds else 0:.1f} {expected} {lost}")


def fmt(value, digits=4):
    if value is None or value != value:
        return '-'
    return f'{value:.{digits}f}'


def largest_error(reported, truth, key):
    errors = [abs(r[key] - t[key]) for r, t in zip(reported, truth)]
    return max(errors, default=float('nan'))


def report_agent_case(case, manager_log, agent_dir):
    reported = agent_reported(manager_log, agent_dir, case['sourcePort'])
    truth = agent_truth(read_relay_log(case['relayLog']), case['intervalS']) if case.get('relayLog') else None
    name = f"{case['rate']} pps {case['condition']}"
    print(f"  agent, {name}: {len(reported)} intervals reported"
          + (f", {len(truth)} in the truth" if truth is not None else f", {case['sent']} datagrams sent"))
    print(f"    {'#':>2} {'dur ms':>6} | {'lost':>5} {'truth':>5} {'inj':>5} | {'mean':>7} {'truth':>7} | "
          f"{'maxInst':>8} {'truth':>8} | {'maxJ':>7} {'truth':>7}")
    for i, r in enumerate(reported):
        t = truth[i] if truth is not None and i < len(truth) else {}
        print(f"    {i + 1:>2} {fmt(r['durationMs'], 0):>6} | {r['lost']:>5} {t.get('lost', '-'):>5} "
              f"{t.get('injected', '-'):>5} | {fmt(r['mean']):>7} {fmt(t.get('mean')):>7} | "
              f"{fmt(r['maxInstant']):>8} {fmt(t.get('maxInstant')):>8} | "
              f"{fmt(r['maxRfc3550']):>7} {fmt(t.get('maxRfc3550')):>7}")
    row = {'tool': 'agent', 'rate': case['rate'], 'condition': case['condition'],
           'lost': sum(r['lost'] for r in reported), 'expected': sum(r['expected'] for r in reported),
           'mean': max((r['mean'] for r in reported), default=None),
           'maxInstant': max((r['maxInstant'] for r in reported), default=None),
           'maxJ': max((r['maxRfc3550'] for r in reported), default=None)}
    if truth is not None:
        paired = truth[:len(reported)]
        row.update({'truthLost': sum(t['lost'] for t in paired), 'injected': sum(t['injected'] for t in paired),
                    'truthMaxJ': max((t['maxRfc3550'] for t in paired), default=None),
                    'meanError': largest_error(reported, paired, 'mean'),
                    'maxInstantError': largest_error(reported, paired, 'maxInstant'),
                    'maxJError': largest_error(reported, paired, 'maxRfc3550')})
        if len(truth) != len(reported):
            print(f"    (the truth has {len(truth)} finished intervals)")
    else:
        row.update({'truthLost': 0, 'injected': 0})
    return row


def report_iperf_case(case):
    reported = (iperf2_reported if case['tool'].startswith('iperf2') else iperf3_reported)(case['output'])
    base = {'tool': case['tool'], 'rate': case['rate'], 'condition': case['condition']}
    if reported is None:
        print(f"  {case['tool']}, {case['rate']} pps {case['condition']}: no result (see {case['output']})")
        return dict(base, missing=True)
    row = dict(base, lost=reported['lost'], expected=reported['expected'], mean=reported['meanReportedJ'],
               maxJ=reported['maxReportedJ'], endJ=reported['rfc3550'], truthLost=0, injected=0)
    if case.get('relayLog'):
        truth = iperf_truth(read_relay_log(case['relayLog']), case['tool'])
        row.update({'truthLost': truth['lost'], 'injected': truth['injected'], 'truthEndJ': truth['rfc3550'],
                    'endJError': abs(reported['rfc3550'] - truth['rfc3550'])})
    return row


def print_summary(rows):
    print(f"  {'case':<15} {'tool':<14} | {'lost':>5} {'truth':>5} {'inj':>5} {'of':>6} | {'mean':>6} "
          f"{'err':>6} | {'maxInst':>7} {'err':>6} | {'J max':>7} {'truth':>7} {'err':>6} | "
          f"{'J end':>7} {'truth':>7} {'err':>6}")
    order = {'agent': 0, 'iperf2': 1, 'iperf2-blaster': 2, 'iperf3': 3}
    for row in sorted(rows, key=lambda r: (r['rate'], r['condition'], order[r['tool']])):
        name = f"{row['rate']} pps {row['condition']}"
        if row.get('missing'):
            print(f"  {name:<15} {row['tool']:<14} | no result")
            continue
        print(f"  {name:<15} {row['tool']:<14} | {row['lost']:>5} {row['truthLost']:>5} {row['injected']:>5} "
              f"{row['expected']:>6} | {fmt(row.get('mean')):>6} {fmt(row.get('meanError')):>6} | "
              f"{fmt(row.get('maxInstant')):>7} {fmt(row.get('maxInstantError')):>6} | "
              f"{fmt(row.get('maxJ')):>7} {fmt(row.get('truthMaxJ')):>7} {fmt(row.get('maxJError')):>6} | "
              f"{fmt(row.get('endJ')):>7} {fmt(row.get('truthEndJ')):>7} {fmt(row.get('endJError')):>6}")


def command_report(cases_path, manager_log, agent_dir):
    with open(cases_path) as file:
        cases = [json.loads(line) for line in file if line.strip()]
    print('Agent, per finished interval (dur: interval length; lost / truth / inj: loss reported, its formula '
          'on the relay log, datagrams the relay dropped; jitter in ms)')
    rows = []
    for case in cases:
        rows.append(report_agent_case(case, manager_log, agent_dir) if case['tool'] == 'agent'
                    else report_iperf_case(case))
    print()
    print('Summary, ms. agent: its intervals together; mean / maxInst: largest per-interval mean and max |D|; '
          'J max: largest RFC 3550 J')
    print('  of an interval. iperf: the whole run; mean: the mean J of its 1 s reports (RFC 3550 J settles at the '
          'mean |D|,')
    print('  so the figure to hold against the agent\'s mean); J max: largest J of its 1 s reports; J end: the J '
          'it reports for the run.')
    print('  iperf2-blaster: iperf 2 fed by the agent\'s sender (udp_blaster), so only the receivers differ.')
    print('  err: largest |reported - truth| of an interval (agent) or of the run (iperf).')
    print_summary(rows)


def command_capacity(steps_path):
    with open(steps_path) as file:
        steps = [json.loads(line) for line in file if line.strip()]
    order = {'agent': 0, 'iperf2': 1, 'iperf2-blaster': 2, 'iperf2-bigbuf': 3, 'iperf3': 4}
    steps.sort(key=lambda step: order.get(step['tool'], 9)) # stable: each tool's tries stay in order
    best = {}
    print(f"  {'tool':<14} {'target pps':>10} {'sent pps':>10} {'lost':>8} {'of':>9} {'loss %':>8}")
    for step in steps:
        expected, lost = step['expected'], step['lost']
        loss_percent = lost * 100 / expected if expected else 100.0
        print(f"  {step['tool']:<14} {step['target']:>10} {step['sentRate']:>10.0f} {lost:>8} {expected:>9} "
              f"{loss_percent:>8.3f}")
        if expected > 0 and lost * 1000 < expected:
            best[step['tool']] = max(best.get(step['tool'], 0), step['sentRate'])
    print()
    print('Capacity: the highest sent rate with < 0.1 % loss after the first second (one receiving port;')
    print('agent, iperf2-blaster and iperf2-bigbuf fed by udp_blaster, iperf2 and iperf3 by their own clients;')
    print('iperf2-bigbuf with the largest receive buffer the system grants it)')
    for tool in ('agent', 'iperf2', 'iperf2-blaster', 'iperf2-bigbuf', 'iperf3'):
        print(f"  {tool:<14} {best.get(tool, 0):>10.0f} pps")
    agent = best.get('agent', 0)
    iperf2 = max(best.get('iperf2', 0), best.get('iperf2-blaster', 0), best.get('iperf2-bigbuf', 0))
    peers = {'iperf2': iperf2, 'iperf3': best.get('iperf3', 0)}
    for tool, peer in peers.items():
        print(f"  agent/{tool}: {agent / peer:.2f}" if peer else f"  agent/{tool}: -")
    better = max(peers.values())
    print(f"  agent/better peer: {agent / better:.2f}" if better else '  agent/better peer: -')


def main(argv):
    if len(argv) in (4, 6) and argv[1] == 'step-loss':
        command_step_loss(argv[2:])
    elif len(argv) == 5 and argv[1] == 'report':
        command_report(argv[2], argv[3], argv[4])
    elif len(argv) == 3 and argv[1] == 'capacity':
        command_capacity(argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
