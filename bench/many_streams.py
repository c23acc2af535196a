#!/usr/bin/env python3
"""Many voice-like streams on one agent, over loopback, driven by the stand-in test manager.

One agent sends N G.711-like streams (172-byte payloads, 50 packets/s: 68 800 bit/s, 5 s
measurement intervals) to receiving ports of its own ("self"), or to a second agent on the same
machine ("pair"); up to 1000 sources per receiving port. Loopback adds nothing, so every
impairment the agent reports is the agent's own. The receiving agent's window is open on the
receiver tab (bench_agent), as a user watching the streams would have it.

For each case the table gives, over the measuring window (after the streams have all started):
  CPU per side in % of one core (sender threads, receiver threads, GUI thread, all), the cost per
  packet on each side in microseconds, the reported packet rate per stream (lowest and highest,
  each interval's ActualPacketsPerSecond), the reported intervals' max instant jitter (median,
  99th percentile, max), the lowest MOS, the intervals with loss, and the receiving agent's
  resident memory at the window's end with its growth over the window, per hour, and how late a
  20 ms timer on its GUI thread fired (how long a click or a repaint waits).

The "floor" rows are the same streams sent and received by loopback_floor, the leanest program
this machine can run (one real-time thread per side, no agent code): what the machine itself adds.

Usage: bench/many_streams.py [--counts 100,500,1000,2000] [--seconds 30] [--modes floor,self,pair]
                             [--build build-bench] [--no-build]
Builds what it needs in the build folder (Release). Nothing is asserted: the figures are printed.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PAYLOAD = 172
PACKETS_PER_SECOND = 50
INTERVAL_S = 5
SOURCES_PER_PORT = 1000
USER, PASSWORD = 'bench', 'bench-secret'
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf('SC_CLK_TCK')


def build(folder):
    subprocess.run(['cmake', '-S', ROOT, '-B', folder, '-G', 'Ninja', '-DCMAKE_BUILD_TYPE=Release',
                    '-DNRI_BUILD_TESTS=OFF', '-DNRI_BUILD_BENCHMARKS=ON'], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(['ninja', '-C', folder, 'bench_agent', 'testmanager', 'loopback_floor'], check=True,
                   stdout=subprocess.DEVNULL)


def free_udp_ports(count):
    sockets = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(('127.0.0.1', 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def rx_config(ports):
    records = ''.join("<udpRxStreamConfig LocalPort='%d' ReceiverObservationParams_codecPt='0' "
                      "ReceiverObservationParams_jbMaxSizeMs='60'/>" % p for p in ports)
    return '<udpRxStreamsConfig>%s</udpRxStreamsConfig>' % records


def tx_config(ports, local_ports):
    """One stream per local port (a remote configuration knows a stream by its destination and
    local port, so the local ports are given)."""
    bits = PAYLOAD * 8 * PACKETS_PER_SECOND
    records = ''.join(
        "<udpTxStreamConfig DestinationHost='127.0.0.1' DestinationPort='%d' TargetBandwidthBitsPerSecond='%d' "
        "PacketSizeInBytes='%d' MeasurementsIntervalS='%d' LocalPort='%d' EnableReceiver='false' "
        "ReceiverObservationParams_codecPt='0' ReceiverObservationParams_jbMaxSizeMs='60' "
        "SendBackToSender='false'/>" % (ports[i // SOURCES_PER_PORT], bits, PAYLOAD, INTERVAL_S, local)
        for i, local in enumerate(local_ports))
    return '<udpTxStreamsConfig>%s</udpTxStreamsConfig>' % records


def resident_mb(pid):
    """The process's resident memory in MiB."""
    try:
        with open('/proc/%d/status' % pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith('VmRSS:')) / 1024
    except (OSError, StopIteration):
        return float('nan')


def thread_cpu(pid):
    """CPU seconds per thread of a process: {tid: (name, seconds)}."""
    threads = {}
    try:
        tids = os.listdir('/proc/%d/task' % pid)
    except FileNotFoundError:
        return threads
    for tid in tids:
        try:
            with open('/proc/%d/task/%s/stat' % (pid, tid)) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index('(') + 1:stat.rindex(')')]
        fields = stat[stat.rindex(')') + 2:].split()
        threads[int(tid)] = (name, (int(fields[11]) + int(fields[12])) / TICKS)
    return threads


def side_of(pid, tid, name):
    if tid == pid:
        return 'gui'
    if name.startswith('UDPTX'):
        return 'tx'
    if name.startswith('UDPRX'):
        return 'rx'
    return 'other'


def cpu_by_side(pid, before, after):
    sides = {'tx': 0.0, 'rx': 0.0, 'gui': 0.0, 'other': 0.0}
    for tid, (name, seconds) in after.items():
        sides[side_of(pid, tid, name)] += seconds - before.get(tid, (name, 0.0))[1]
    return sides


def percentile(values, fraction):
    ordered = sorted(values)
    if not ordered:
        return float('nan')
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def read_reports(log_path):
    reports = []
    if not os.path.exists(log_path):
        return reports
    with open(log_path) as log:
        for line in log:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if record.get('kind') == 'udpRxObservation':
                reports.append(record.get('attributes', {}))
    return reports


def wait_for(predicate, timeout_s, what):
    deadline = time.time() + timeout_s
    while time.time() < deadline:
        if predicate():
            return
        time.sleep(0.2)
    raise RuntimeError('timed out waiting for ' + what)


class Case:
    def __init__(self, build_folder, mode, count, seconds, csv=False):
        self.build_folder, self.mode, self.count, self.seconds, self.csv = build_folder, mode, count, seconds, csv
        self.work = tempfile.mkdtemp(prefix='many-streams-')
        self.processes = []

    def start_manager(self, plan):
        plan_path = os.path.join(self.work, 'plan.json')
        with open(plan_path, 'w') as f:
            json.dump(plan, f)
        self.log = os.path.join(self.work, 'manager.jsonl')
        out = open(os.path.join(self.work, 'manager.out'), 'w')
        manager = subprocess.Popen([os.path.join(self.build_folder, 'testmanager', 'testmanager'), '--listen',
                                    '127.0.0.1:0', '--plan', plan_path, '--log', self.log], stdout=out)
        self.processes.append(manager)
        wait_for(lambda: 'listening' in open(out.name).read(), 10, 'the test manager')
        return open(out.name).read().split('listening on ')[1].split()[0]

    def start_agent(self, name, address):
        folder = os.path.join(self.work, name)
        os.mkdir(folder)
        exe = os.path.join(folder, 'NorvastelleRavidadIrerod-host' + address)
        shutil.copy(os.path.join(self.build_folder, 'bench', 'bench_agent'), exe)
        subprocess.run([exe, '--write-settings', exe + '.settings.xml', USER, PASSWORD, name] +
                       (['csv'] if self.csv else []), check=True)
        out = open(os.path.join(self.work, name + '.out'), 'w')
        environment = dict(os.environ, BENCH_GUI_LATENESS=os.path.join(self.work, name + '.gui'))
        # BENCH_WRAP runs the agent under a profiler, e.g. BENCH_WRAP="heaptrack -o /tmp/agent".
        wrapper = os.environ.get('BENCH_WRAP', '').split()
        agent = subprocess.Popen(wrapper + [exe, '-platform', 'offscreen'], cwd=folder, stdout=out, stderr=subprocess.STDOUT,
                                 env=environment)
        self.processes.append(agent)
        return agent.pid

    def run(self):
        every = free_udp_ports((self.count + SOURCES_PER_PORT - 1) // SOURCES_PER_PORT + self.count)
        ports, local_ports = every[:len(every) - self.count], every[len(every) - self.count:]
        rx_signal = {'afterS': 0, 'xml': rx_config(ports)}
        tx_signal = {'afterS': 1, 'xml': tx_config(ports, local_ports)}
        if self.mode == 'self':
            agents = [{'userId': USER, 'userDefinedAgentId': 'both', 'pingPeriodS': 1,
                       'signals': [rx_signal, tx_signal]}]
        else:
            agents = [{'userId': USER, 'userDefinedAgentId': 'rx', 'pingPeriodS': 1, 'signals': [rx_signal]},
                      {'userId': USER, 'userDefinedAgentId': 'tx', 'pingPeriodS': 1,
                       'signals': [dict(tx_signal, afterS=3)]}]
        address = self.start_manager({'accounts': [{'userId': USER, 'password': PASSWORD}], 'agents': agents})
        if self.mode == 'self':
            receiver = sender = self.start_agent('both', address)
            self.gui_file = os.path.join(self.work, 'both.gui')
        else:
            self.gui_file = os.path.join(self.work, 'rx.gui')
            receiver = self.start_agent('rx', address)
            sender = self.start_agent('tx', address)

        # Every source has reported one interval: all streams run.
        def sources():
            return len({(r.get('SourcePort'), r.get('DestinationPort')) for r in read_reports(self.log)})
        wait_for(lambda: sources() >= self.count, 60 + self.count / 20, '%d sources' % self.count)
        start = time.time()
        self.window = [time.monotonic(), None]
        cpu_before = {pid: thread_cpu(pid) for pid in {sender, receiver}}
        rss_before = resident_mb(receiver)
        time.sleep(self.seconds)
        cpu_after = {pid: thread_cpu(pid) for pid in {sender, receiver}}
        elapsed = time.time() - start
        self.window[1] = time.monotonic()
        self.rss = (resident_mb(receiver), (resident_mb(receiver) - rss_before) / elapsed * 3600)
        time.sleep(INTERVAL_S + 1)  # the intervals that ended within the window are reported
        self.terminate()
        figures = self.figures(sender, receiver, cpu_before, cpu_after, elapsed, start)
        self.stop()
        return figures

    def figures(self, sender, receiver, cpu_before, cpu_after, elapsed, start):
        tx = cpu_by_side(sender, cpu_before[sender], cpu_after[sender])
        rx = cpu_by_side(receiver, cpu_before[receiver], cpu_after[receiver])
        every = {pid: cpu_by_side(pid, cpu_before[pid], cpu_after[pid]) for pid in cpu_before}
        total = sum(sum(sides.values()) for sides in every.values())
        # Whole intervals only: the first of each source (it began before the streams all ran) and
        # any interval cut short are left out.
        by_source = {}
        for report in read_reports(self.log):
            by_source.setdefault((report.get('SourcePort'), report.get('DestinationPort')), []).append(report)
        intervals = [r for reports in by_source.values() for r in reports[1:]
                     if float(r.get('ThisObservationDurationMs', 0)) >= INTERVAL_S * 900]
        rates = [float(r['ActualPacketsPerSecond']) for r in intervals]
        jitter = [float(r['MaxInstantJitterMs']) for r in intervals]
        mos = [float(r['G107MOS']) for r in intervals if 'G107MOS' in r]
        lossy = sum(1 for r in intervals if float(r.get('PacketLoss', 0)) > 0)
        packets = self.count * PACKETS_PER_SECOND * elapsed
        late = [r for r in intervals if float(r.get('AgentBacklogMaxMs', 0)) > 0]
        gui_late = []
        if os.path.exists(self.gui_file):
            for line in open(self.gui_file):
                at, late_ms = (float(v) for v in line.split())
                if self.window[0] <= at <= self.window[1]:
                    gui_late.append(late_ms)
        return {
            'mode': self.mode, 'streams': self.count,
            'cpu_tx': tx['tx'] / elapsed * 100, 'cpu_rx': rx['rx'] / elapsed * 100,
            'cpu_gui': rx['gui'] / elapsed * 100, 'cpu_all': total / elapsed * 100,
            'us_tx': tx['tx'] / packets * 1e6, 'us_rx': rx['rx'] / packets * 1e6,
            'rate_min': min(rates, default=float('nan')), 'rate_max': max(rates, default=float('nan')),
            'jit_med': percentile(jitter, 0.5), 'jit_p99': percentile(jitter, 0.99),
            'jit_max': max(jitter, default=float('nan')), 'mos_min': min(mos, default=float('nan')),
            'intervals': len(intervals), 'lossy': lossy, 'late': len(late),
            'rss': self.rss[0], 'rss_per_hour': self.rss[1],
            'gui_p99': percentile(gui_late, 0.99), 'gui_max': max(gui_late, default=float('nan')),
        }

    def terminate(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes = []

    def stop(self):
        self.terminate()
        if not os.environ.get('KEEP_WORK'):
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print('kept', self.work, file=sys.stderr)


def floor_row(folder, count, seconds):
    """The machine's own floor: the same streams sent and received by loopback_floor, the leanest
    program this machine can run, with none of the agent's code."""
    started = os.times()
    out = subprocess.run([os.path.join(folder, 'bench', 'loopback_floor'), '--streams', str(count), '--seconds',
                          str(int(seconds)), '--rate', str(PACKETS_PER_SECOND), '--payload', str(PAYLOAD)],
                         check=True, capture_output=True, text=True, timeout=seconds + 60).stdout
    ended = os.times()
    cpu = (ended.children_user - started.children_user) + (ended.children_system - started.children_system)
    lines = {line.split(':')[0].split(',')[0]: line for line in out.splitlines()}

    def figures(key):
        return [float(v) for v in lines[key].split(':')[1].split(';')[0].replace('ms', '').split('/')]
    jitter = figures('max instant jitter per interval')
    rates = figures('packets/s per stream and interval')
    intervals = int(out.splitlines()[0].split(':')[1].split()[0])
    wall = seconds + INTERVAL_S
    return ('| floor | %d | %.0f %% | | | | %.1f (both) | %.2f / %.2f | %.2f / %.2f / %.1f | | %d | | |'
            % (count, cpu / wall * 100, cpu / (count * PACKETS_PER_SECOND * wall) * 1e6, rates[0], rates[1],
               jitter[0], jitter[1], jitter[2], intervals))


HEADER = ('| mode | streams | CPU all | sender threads | receiver threads | GUI thread | µs/packet tx / rx '
          '| packets/s per stream, min / max | max instant jitter ms, median / p99 / max | lowest MOS '
          '| intervals (lossy) | receiver memory MiB, growth per hour | GUI timer late ms, p99 / max |')


def row(f):
    return ('| %s | %d | %.0f %% | %.0f %% | %.0f %% | %.0f %% | %.1f / %.1f | %.2f / %.2f | %.2f / %.2f / %.1f '
            '| %.2f | %d (%d) | %.0f, %+.0f | %.1f / %.0f |' % (f['mode'], f['streams'], f['cpu_all'], f['cpu_tx'], f['cpu_rx'], f['cpu_gui'],
                                    f['us_tx'], f['us_rx'], f['rate_min'], f['rate_max'], f['jit_med'],
                                    f['jit_p99'], f['jit_max'], f['mos_min'], f['intervals'], f['lossy'],
                                    f['rss'], f['rss_per_hour'], f['gui_p99'], f['gui_max']))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--counts', default='100,500,1000,2000')
    parser.add_argument('--seconds', type=float, default=30)
    parser.add_argument('--modes', default='floor,self,pair')
    parser.add_argument('--build', default=os.path.join(ROOT, 'build-bench'))
    parser.add_argument('--no-build', action='store_true')
    parser.add_argument('--csv', action='store_true', help='the receiving agent saves every interval to CSV')
    args = parser.parse_args()
    if not args.no_build:
        build(args.build)
    print('%d cores; %s' % (os.cpu_count(), subprocess.run(['git', '-C', ROOT, 'log', '-1', '--format=%h %s'],
                                                          capture_output=True, text=True).stdout.strip()))
    print(HEADER)
    print('|' + '---|' * (HEADER.count('|') - 1))
    for mode in args.modes.split(','):
        for count in [int(c) for c in args.counts.split(',')]:
            if mode == 'floor':
                print(floor_row(args.build, count, args.seconds), flush=True)
                continue
            case = Case(args.build, mode, count, args.seconds, args.csv)
            try:
                print(row(case.run()), flush=True)
            except RuntimeError as error:
                print('| %s | %d | failed: %s |' % (mode, count, error), flush=True)
                case.stop()


if __name__ == '__main__':
    main()
