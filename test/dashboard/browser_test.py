#!/usr/bin/python3
"""The test server's dashboard in a real browser: headless Chromium driven by Selenium against
`testserver --http`, with a lot of units calibrated on the emulated bench (the module's own
calibration and report tests, in virtual time) and one constant drifting from unit 30 on.
The dashboard is served over TLS with an access token: every browser signs in through the
form, and no test may leave an error on a browser's console.

    /usr/bin/python3 browser_test.py --bin BUILD/bin --artifacts DIR [unittest arguments]

Screenshots go to the artifacts folder. The browser and the command line are browser_session's
(test/browser/).
"""
import base64
import json
import os
import re
import ssl
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By

import browser_session as session
from browser_session import WebDriverWait, shot

PASSWORD = 'A1B2C3D4'
UNITS = 90
DRIFT_FROM = 30
DRIFT = 'i200_a:2.5e-7:%d' % DRIFT_FROM   # IS 200uA climbs 0.25 uA a unit; its band ends at 210 uA


class Server(session.Program):
    """`testserver --http` on an SQLite file of its own, the dashboard's access a token and a
    throw-away certificate; the protocol port, the dashboard's address and its token."""

    def __init__(self):
        super().__init__('dashboard-browser-')
        self.port = None
        self.url = None
        self.token = session.new_token()
        stations = os.path.join(self.dir, 'stations')
        with open(stations, 'w') as f:
            f.write('ZORedoD4 0x%s line-1\n' % PASSWORD)
        os.chmod(stations, 0o600)
        token_file = os.path.join(self.dir, 'token')
        with open(token_file, 'w') as f:
            f.write(self.token + '\n')
        certificate, key = session.tls_files(self.dir)
        self.start([os.path.join(session.BIN, 'testserver'), '--db', os.path.join(self.dir, 'db'),
                    '--stations', stations, '--listen', '127.0.0.1:0', '--http', '127.0.0.1:0',
                    '--http-token-file', token_file, '--http-tls-certificate', certificate, '--http-tls-key', key],
                   'server.log')

        def announced(line):
            if line.startswith('listening on '):
                self.port = int(line.strip().rsplit(':', 1)[1])
            if line.startswith('dashboard '):
                self.url = line.split(' ', 1)[1].strip()
            return self.url

        self.wait_for(announced, 30, 'the server')

    def upload_runs(self, serials):
        """Uploads runs of the first units as their station would: a failed calibration and its
        retest, a station fault, an interrupted run; the records sent."""
        now = int(time.time()) - 3600
        a, b, c = serials
        runs = [record(1, a, 'calibration', 'failed', [('Connect', 'Passed'), ('Calibrate', 'Failed')], now),
                record(2, a, 'calibration', 'passed', [('Connect', 'Passed'), ('Calibrate', 'Passed')], now + 60),
                record(3, b, 'calibration', 'station-fault', [('Connect', 'not-run')], now + 120),
                record(4, b, 'calibration', 'passed', [('Connect', 'Passed'), ('Calibrate', 'Passed')], now + 180),
                record(5, c, 'calibration', 'interrupted', [('Connect', 'interrupted')], now + 240)]
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        credential = base64.b64encode(('ZORedoD4:' + PASSWORD).encode()).decode()
        for r in runs:
            request = urllib.request.Request(self.url.rstrip('/') + '/api/records', json.dumps(r).encode(),
                                             {'Authorization': 'Basic ' + credential,
                                              'Content-Type': 'application/json'})
            urllib.request.urlopen(request, context=context, timeout=30).read()
        return runs

    def calibrate_lot(self, units, drift):
        """Calibrates the lot; the lines of units that reported and of those that stopped."""
        out = subprocess.run(
            [os.path.join(session.BIN, 'dashboard_lot_bench'), '--port', str(self.port), '--password', PASSWORD,
             '--units', str(units), '--drift', drift, '--plain-every', '4', '--seed', '3',
             '--dir', os.path.join(self.dir, 'lot')],
            capture_output=True, text=True, timeout=300, check=True).stdout.splitlines()
        units = [re.match(r'unit (\d+) serial (\d+) (\w+): (.*)', l) for l in out if l.startswith('unit ')]
        return [(int(m[1]), m[2], m[3], m[4]) for m in units]


def record(number, serial, step, status, tests, at):
    """A run's record as a station writes it, of the fields the server reads."""
    return {'schema': 1, 'runId': '0b8f7d0e-3c1a-4d5e-9f00-%012d' % number, 'status': status, 'step': step,
            'suite': 2, 'fixture': 'bench-1', 'serialNumber': int(serial), 'mac': None,
            'startTime': time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(at)),
            'tests': [{'index': k, 'name': n, 'status': s, 'resultText': ''} for k, (n, s) in enumerate(tests)]}


def page_ready(test, driver):
    """Waits until the dashboard's page has drawn what it asked for, and fails `test` with the
    page's error when it shows one instead."""
    WebDriverWait(driver, 30, 0.05).until(
        lambda d: d.execute_script("return document.body.dataset.ready === '1' || "
                                   "!document.getElementById('error').hidden"))
    test.assertTrue(driver.find_element(By.ID, 'error').get_attribute('hidden'),
                    driver.find_element(By.ID, 'error').text)


def layout_faults(driver):
    """A horizontal scroll, or a chart that did not draw."""
    return driver.execute_script("""
        const faults = [];
        if (document.documentElement.scrollWidth > document.documentElement.clientWidth) faults.push('horizontal scroll');
        document.querySelectorAll('canvas').forEach(c => {
            if (c.closest('[hidden]')) return;
            if (!Chart.getChart(c)) faults.push('no chart on ' + c.id);
            else if (c.getBoundingClientRect().height < 100) faults.push(c.id + ' too small');
        });
        return faults;""")


class DriftingLot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.units = cls.server.calibrate_lot(UNITS, DRIFT)
        cls.uploaded = cls.server.upload_runs([u[1] for u in cls.units[:3]])
        cls.browsers = session.Browsers('dashboard-profile-', cls.server.token)

    @classmethod
    def tearDownClass(cls):
        cls.browsers.close()
        cls.server.stop()

    def tearDown(self):
        try:
            self.assertEqual(self.browsers.console_errors(), [])
        finally:
            self.browsers.close()   # the next test signs in afresh, as a new browser would

    def open(self, path, width=1366, height=900):
        driver = self.browsers.open(self.server.url.rstrip('/') + path, width, height)
        self.ready(driver)
        return driver

    def ready(self, driver):
        page_ready(self, driver)

    def test_the_chart_flags_the_drift_before_any_unit_fails(self):
        reported = [u for u in self.units if u[2] == 'reported']
        stopped = [u for u in self.units if u[2] == 'stopped']
        # The lot: every unit before the drift passes; late in the drift units fail calibration on
        # IS 200uA and, stopping there, never report.
        self.assertEqual(len(self.units), UNITS)
        self.assertTrue(stopped, 'the drift never made a unit fail')
        first_failed = stopped[0]
        self.assertIn('Cal Failed: IS 200uA', first_failed[3])
        self.assertGreater(first_failed[0], DRIFT_FROM + 20)

        d = self.open('/')
        note = d.find_element(By.ID, 'hearing').text
        self.assertIn('Report Test Results', note)
        self.assertIn('M5 runs never talk to the server', note)
        self.assertIn('%d runs reported, %d passed' % (len(reported), len(reported)),
                      d.find_element(By.ID, 'yield-total').text)
        row = d.find_element(By.XPATH, "//table[@id='constants']//tr[td/a[text()='IS 200uA']]")
        self.assertIn('flagged', row.get_attribute('class'))
        self.assertIn('IS 200uA', d.find_element(By.ID, 'cal-summary').text)
        # Yield from every attempt: the first unit failed its first calibration, the second had a
        # station fault first (no attempt), the third was interrupted (no attempt).
        steps = d.find_element(By.ID, 'fleet-steps').text
        self.assertIn('calibration 5 3 2 2 1 50.0 %', steps)
        self.assertIn('Calibrate 1 100.0 %', d.find_element(By.ID, 'fleet-pareto').text)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'overview-1366', full=True)

        row.find_element(By.TAG_NAME, 'a').click()
        self.ready(d)
        self.assertEqual(d.find_element(By.ID, 'title').text, 'IS 200uA')
        verdict = d.find_element(By.ID, 'verdict').text
        self.assertIn('every reported unit still within tolerance', verdict)
        first = int(re.search(r'first at unit #(\d+)', verdict)[1])
        # Flagged soon after the drift starts, long before the first unit fails.
        self.assertGreater(first, DRIFT_FROM)
        self.assertLessEqual(first, DRIFT_FROM + 10)
        flagged_serial = reported[first - 1][1]
        self.assertIn(flagged_serial, verdict)
        self.assertLess(int(flagged_serial), int(first_failed[1]))
        # No signal in the stable part of the lot on this constant.
        points = d.execute_script("return Chart.getChart('control-chart').data.datasets[0].pointBackgroundColor")
        self.assertEqual(len(points), len(reported))
        red = [k for k, c in enumerate(points) if c == '#d32f2f']
        self.assertTrue(red)
        self.assertGreaterEqual(min(red), DRIFT_FROM)
        labels = [ds['label'] for ds in d.execute_script(
            "return Chart.getChart('control-chart').data.datasets.map(x => ({label: x.label}))")]
        self.assertTrue(any(l.startswith('upper limit') for l in labels), labels)
        self.assertTrue(any(l.startswith('centre') for l in labels), labels)
        band = [ds['label'] for ds in d.execute_script(
            "return Chart.getChart('band-chart').data.datasets.map(x => ({label: x.label}))")]
        self.assertIn('tolerance high 210e-6', band)
        self.assertGreater(len(d.find_elements(By.CSS_SELECTOR, '#signals tbody tr.flagged')), 10)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'chart-is200ua-1366', full=True)

        # A baseline of other units moves the limits.
        d.execute_script("document.querySelector('input[name=baseline]').value = '10'")
        d.find_element(By.CSS_SELECTOR, '#baseline-form button').click()
        self.ready(d)
        self.assertIn('baseline=10', d.current_url)
        self.assertIn('the first 10 units: 10 units', d.find_element(By.ID, 'facts').text)

        # The first flagged unit's page: its serial handed out, its calibration and test reports.
        d.get(self.server.url.rstrip('/') + '/unit.html?serial=' + flagged_serial)
        self.ready(d)
        self.assertIn(flagged_serial, d.find_element(By.ID, 'title').text)
        given = d.find_element(By.ID, 'allocations').text
        self.assertIn('serial number ' + flagged_serial, given)
        self.assertIn('MAC address 0x902E87', given)
        reports = d.find_elements(By.CSS_SELECTOR, 'section.report')
        self.assertEqual(len(reports), 2)
        self.assertIn('IS 200uA', reports[0].text)
        self.assertIn('Calibrate Passed Cal Constants Written', reports[1].text.replace('\n', ' '))
        self.assertEqual(layout_faults(d), [])
        shot(d, 'unit-1366', full=True)
        # A unit with uploaded runs: each, with its tests and record.
        session.view(d, 1366, 768)
        d.get(self.server.url.rstrip('/') + '/unit.html?serial=' + self.units[0][1])
        self.ready(d)
        runs = d.find_elements(By.CSS_SELECTOR, 'section.run')
        self.assertEqual(len(runs), 2)
        self.assertIn('Run of step calibration: failed', runs[0].text)
        self.assertIn('Calibrate Failed', runs[0].text.replace('\n', ' '))
        self.assertEqual(layout_faults(d), [])
        shot(d, 'unit-runs-1366x768')
        session.view(d, 800, 1280)
        shot(d, 'unit-runs-800x1280', full=True)

    def test_a_constant_that_never_varies_is_not_called_in_control(self):
        d = self.open('/')
        # The lot's constants whose every unit reported one value (the temperature constants).
        flat = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/constants').then(r => r.json()).then(list => done(list"
            "  .filter(c => c.limits.valid && c.count > 1 && c.limits.sigma === 0 && c.resolution === 0)"
            "  .map(c => c.name)));")
        self.assertTrue(flat, 'the lot has no constant that never varies')
        row = d.find_element(By.XPATH, "//table[@id='constants']//tr[td/a[text()='%s']]" % flat[0])
        self.assertIn('cannot be judged', row.text)
        self.assertIn('never varied', d.find_element(By.ID, 'cal-summary').text)
        d.get(self.server.url.rstrip('/') + '/chart.html?' + urllib.parse.urlencode({'name': flat[0]}))
        self.ready(d)
        verdict = d.find_element(By.ID, 'verdict').text
        self.assertIn('cannot be judged', verdict)
        self.assertIn('\u03c3 = 0', verdict)
        self.assertNotIn('in control', verdict)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'chart-sigma-0-1366x900')
        session.view_settled(d, 800, 1280)   # the chart redraws at the new width a frame later
        self.assertFalse(session.scrolls_sideways(d))
        shot(d, 'chart-sigma-0-800x1280')

    def test_sign_in_through_the_form_then_sign_out(self):
        by_hand = session.Browsers('dashboard-profile-')
        try:
            d = by_hand.open(self.server.url, 1366, 768)
            self.assertTrue(d.current_url.startswith('https://127.0.0.1:'), d.current_url)
            self.assertTrue(session.on_sign_in_page(d), d.current_url)
            shot(d, 'sign-in-1366x768')
            session.sign_in(d, self.server.token)
            self.ready(d)
            self.assertIn('runs reported', d.find_element(By.ID, 'yield-total').text)
            cookies = d.get_cookies()
            self.assertEqual([c['name'] for c in cookies], ['station_session'])
            self.assertTrue(cookies[0]['httpOnly'] and cookies[0]['secure'], cookies[0])
            self.assertNotIn(self.server.token, cookies[0]['value'])
            shot(d, 'signed-in-1366x768')
            # The dashboard's one form (a chart's baseline) is a GET, and works signed in.
            d.get(self.server.url.rstrip('/') + '/chart.html?' + urllib.parse.urlencode({'name': 'IS 200uA'}))
            self.ready(d)
            d.execute_script("document.querySelector('input[name=baseline]').value = '10'")
            d.find_element(By.CSS_SELECTOR, '#baseline-form button').click()
            self.ready(d)
            self.assertIn('baseline=10', d.current_url)
            session.sign_out(d)
            d.get(self.server.url.rstrip('/') + '/unit.html')
            self.assertTrue(session.on_sign_in_page(d), d.current_url)
            self.assertEqual(by_hand.console_errors(), [])
        finally:
            by_hand.close()

    def test_hr_constants_of_units_that_are_not_pro_are_left_out(self):
        d = self.open('/chart.html?' + urllib.parse.urlencode({'name': 'HR 10.0V PSlope'}))
        facts = d.find_element(By.ID, 'facts').text
        plain = sum(1 for u in self.units if u[2] == 'reported' and u[0] % 4 == 3)
        self.assertIn('(%d NaN left out)' % plain, facts)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'chart-hr-1366')

    def test_a_narrow_screen_keeps_the_pages_readable(self):
        d = self.open('/chart.html?' + urllib.parse.urlencode({'name': 'IS 200uA'}), 800, 900)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'chart-800')
        d.get(self.server.url)
        self.ready(d)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'overview-800')
        session.view(d, 800, 1280)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'overview-800x1280', full=True)
        session.view(d, 1366, 768)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'overview-1366x768')


if __name__ == '__main__':
    session.main()
