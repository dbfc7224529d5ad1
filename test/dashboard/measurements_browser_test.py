#!/usr/bin/python3
"""Any measurement's chart and capability in a real browser: a lot of 60 units on the emulated
bench whose supply voltage sags from unit 30 on, every unit's run recorded and uploaded by the
lot bench as a station does (no real-time runs). The overview of measurements lists the supply
first by Cpk, and its chart flags the sag before any unit fails on it. The server, the sign-in
and the browser are those of browser_test.py.

    /usr/bin/python3 measurements_browser_test.py --bin BUILD/bin --artifacts DIR [unittest arguments]
"""
import os
import re
import subprocess
import unittest

from selenium.webdriver.common.by import By

import browser_session as session
from browser_session import WebDriverWait, shot
from browser_test import PASSWORD, Server, layout_faults, page_ready

UNITS = 60
DRIFT_FROM = 30
DRIFT = 'supply_v:-0.013:%d' % DRIFT_FROM   # 13 mV less a unit from 5.02 V; calibration needs 4.7 V
SUPPLY = 'Vs and Current/Vs'


def run_lot(server):
    """The lot, recorded and uploaded: (unit, serial, reported|stopped, last line) of each."""
    out = subprocess.run(
        [os.path.join(session.BIN, 'dashboard_lot_bench'), '--port', str(server.port), '--password', PASSWORD,
         '--units', str(UNITS), '--drift', DRIFT, '--seed', '5', '--dir', os.path.join(server.dir, 'lot'),
         '--records', os.path.join(server.dir, 'records'), '--upload', server.url.rstrip('/'),
         '--ca-certificate', os.path.join(server.dir, 'cert.pem'), '--station', 'ZORedoD4'],
        capture_output=True, text=True, timeout=300, check=True).stdout.splitlines()
    units = [re.match(r'unit (\d+) serial (\d+) (\w+): (.*)', l) for l in out if l.startswith('unit ')]
    return [(int(m[1]), m[2], m[3], m[4]) for m in units]


class SaggingSupply(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.units = run_lot(cls.server)
        cls.browsers = session.Browsers('measurements-profile-', cls.server.token)

    @classmethod
    def tearDownClass(cls):
        cls.browsers.close()
        cls.server.stop()

    def ready(self, driver):
        page_ready(self, driver)

    def test_the_supply_leads_by_cpk_and_its_chart_flags_the_sag_before_a_unit_fails(self):
        stopped = [u for u in self.units if u[2] == 'stopped']
        self.assertEqual(len(self.units), UNITS)
        self.assertTrue(stopped, 'the sag never made a unit fail')
        self.assertIn('Vs too low to Cal', stopped[0][3])
        first_failed = stopped[0][0] + 1   # its number on the chart, counted from 1
        self.assertGreater(first_failed, DRIFT_FROM + 10)

        d = self.browsers.open(self.server.url.rstrip('/') + '/measurements.html', 1366, 768)
        self.ready(d)
        rows = d.find_elements(By.CSS_SELECTOR, '#measurements tbody tr')
        self.assertGreater(len(rows), 20)   # every judged value of the run
        first = rows[0].find_elements(By.TAG_NAME, 'td')
        self.assertEqual(first[0].text, SUPPLY)
        self.assertLess(float(first[1].text), 1.0)
        self.assertEqual(first[5].text, str(len(stopped)))   # beyond its limits: the units that failed on it
        self.assertIn('flagged', rows[0].get_attribute('class'))
        self.assertEqual(layout_faults(d), [])
        shot(d, 'measurements-1366x768')
        session.view_settled(d, 800, 1280)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'measurements-800x1280')

        session.view(d, 1366, 768)
        rows[0].find_element(By.TAG_NAME, 'a').click()
        self.ready(d)
        self.assertEqual(d.find_element(By.ID, 'title').text, SUPPLY)
        verdict = d.find_element(By.ID, 'verdict').text
        flagged = int(re.search(r'first at unit #(\d+)', verdict)[1])
        self.assertGreater(flagged, DRIFT_FROM)
        self.assertLess(flagged, first_failed)
        self.assertIn('%d beyond the limits, the first at unit #%d' % (len(stopped), first_failed), verdict)
        charted = d.execute_script(
            "const c = Chart.getChart('control-chart').data.datasets; return [c[0].data.length,"
            " c.map(x => x.label), Chart.getChart('histogram').data.datasets.map(x => x.label)]")
        self.assertEqual(charted[0], UNITS)
        self.assertIn('low limit 4.7', charted[1])
        self.assertTrue(any(l.startswith('+3σ') for l in charted[1]), charted[1])
        self.assertEqual(charted[2], ['values', 'low limit 4.7', 'high limit 5.5'])
        capability = d.find_element(By.ID, 'capability').text
        self.assertIn('beyond the limits %d' % len(stopped), capability)
        self.assertRegex(capability, r'Cpk, 95 % \[\d\.\d\d, \d\.\d\d\]')
        self.assertEqual(layout_faults(d), [])
        shot(d, 'measurement-supply-1366x768', full=True)
        session.view_settled(d, 800, 1280)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'measurement-supply-800x1280', full=True)
        self.assertEqual(self.browsers.console_errors(), [])


if __name__ == '__main__':
    session.main()
