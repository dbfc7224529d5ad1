#!/usr/bin/python3
"""Several fixtures on one station, and its History, in a real browser: headless Chromium
driven by Selenium against `station demo --serve --fixtures 2` (a good unit on the first
fixture, the faulty one on the second).

    /usr/bin/python3 fixtures_browser_test.py --bin BUILD/bin --artifacts DIR [unittest arguments]

Screenshots of each end state go to the artifacts folder.
"""
import json
import os
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import browser_session as session
from browser_session import WebDriverWait, view_settled
import browser_test as panel
from bench_clock_hold import ClockHold

GOOD, FAULTY = 470010002, 470110002   # the first serial each fixture's test server hands out


def page_faults(driver):
    """The station page as an operator sees it: no horizontal scroll, each column's frame
    inside the window."""
    return driver.execute_script("""
        const faults = [];
        const w = window.innerWidth, h = window.innerHeight;
        if (document.documentElement.scrollWidth > document.documentElement.clientWidth) faults.push('horizontal scroll');
        document.querySelectorAll('#columns iframe').forEach(f => {
            const r = f.getBoundingClientRect();
            if (r.width < 300 || r.left < 0 || r.top < 0 || r.right > w + 0.5 || r.bottom > h + 0.5)
                faults.push(f.title + ' outside: ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(','));
        });
        return faults;""")


def watch_column(driver):
    """From now on the column keeps when it began and ended a run, in window.runLog."""
    driver.execute_script("""
        window.runLog = [];
        new MutationObserver(() => {
            const c = document.getElementById('banner').className;
            const last = window.runLog[window.runLog.length - 1];
            if (!last || last[1] !== c) window.runLog.push([Date.now(), c]);
        }).observe(document.getElementById('banner'), {attributes: true, attributeFilter: ['class']});""")


def run_span(log):
    """(start, end) of the run in a column's log: first 'running', first outcome after it."""
    start = next(t for t, c in log if 'running' in c)
    end = next(t for t, c in log if t >= start and any(o in c for o in panel.OUTCOMES))
    return start, end


def table_rows(driver, table):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll(arguments[0] + ' tbody tr'))"
        ".map(r => Array.from(r.cells).map(c => c.textContent.trim()));", table)



class TwoFixtures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = panel.Bench('pro,faulty', ('--fixtures', '2'))
        cls.browsers = session.Browsers('fixtures-profile-', cls.bench.token)

    def tearDown(self):
        try:
            self.assertEqual(self.browsers.console_errors(), [])
        finally:
            self.browsers.close()   # the next test signs in afresh, as a new browser would

    @classmethod
    def tearDownClass(cls):
        cls.browsers.close()
        cls.bench.stop()

    @classmethod
    def open(cls, path='', width=1366, height=768):
        return cls.browsers.open(cls.bench.url + path, width, height)

    def frame(self, driver, k):
        driver.switch_to.default_content()
        frames = WebDriverWait(driver, 30).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, '#columns iframe')) == 2 and
            d.find_elements(By.CSS_SELECTOR, '#columns iframe'))
        driver.switch_to.frame(frames[k])
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, 'link').text == 'live')

    def test_1_two_columns_run_at_once_each_live_and_independent(self):
        d = self.open()
        names = []
        for k in (0, 1):
            self.frame(d, k)
            names.append(d.find_element(By.ID, 'station').text)
            watch_column(d)
            panel.record_row_changes(d)
        self.assertEqual(names, ['fixture-1', 'fixture-2'])
        # A second browser, open before the runs, sees both fixtures busy.
        other = self.open()
        for k in (0, 1):
            self.frame(other, k)
            watch_column(other)
        # Both fixtures' bench clocks held from before the presses (a run on virtual time takes
        # the CPU it needs, so one could end before the other starts): each moves only while
        # its column has not shown its run going on yet, and both go once both have.
        holds = [ClockHold(os.path.join(self.bench.dir, 'fixture-%d' % (k + 1))) for k in (0, 1)]
        try:
            for k in (0, 1):
                self.frame(d, k)
                panel.press(d, 'Calibration run')
            give_up = time.monotonic() + panel.RUN_TIMEOUT
            shown = [False, False]
            while not all(shown):
                self.assertLess(time.monotonic(), give_up, 'the columns showing their runs: %r' % (shown,))
                for k in (0, 1):
                    if shown[k]:
                        continue
                    self.frame(d, k)
                    shown[k] = d.execute_script("return document.getElementById('banner').classList.contains('running')")
                    if not shown[k]:
                        holds[k].step(250000)
        finally:
            for hold in holds:
                hold.close()
        spans, logs = [], []
        for k in (0, 1):
            self.frame(d, k)
            panel.wait_idle(d)
            spans.append(run_span(d.execute_script('return window.runLog')))
            logs.append(d.execute_script('return window.rowLog'))
        (s1, e1), (s2, e2) = spans
        for k in (0, 1):
            self.frame(other, k)
            panel.wait_idle(other)
            seen = [c for t, c in other.execute_script('return window.runLog')]
            self.assertIn('banner running', seen)
            self.assertEqual(seen[-1], 'banner ' + ('passed' if k == 0 else 'failed'))
        self.assertTrue(s1 < e2 and s2 < e1, 'the two runs did not overlap: %r' % (spans,))
        # Each column went through its own rows one by one, live.
        for log in logs:
            running = [i for i, c in log if c == 'running']
            self.assertGreater(len(running), 5)
            self.assertEqual(running, sorted(running))
        self.frame(d, 0)
        outcome, detail = panel.banner(d)
        self.assertEqual(outcome, 'PASS')
        self.assertIn('Serial %d' % GOOD, detail)
        self.assertTrue(all(s == 'passed' for s in panel.statuses(d)), panel.statuses(d))
        day1 = table_rows(d, '#day')
        self.frame(d, 1)
        outcome, detail = panel.banner(d)
        self.assertEqual(outcome, 'FAIL')
        self.assertIn('Serial %d' % FAULTY, detail)
        self.assertIn('first failing test: ', detail)
        day2 = table_rows(d, '#day')
        # Each column's day is its own fixture's.
        self.assertEqual([r[1] for r in day1], [str(GOOD)])
        self.assertEqual([r[1] for r in day2], [str(FAULTY)])
        d.switch_to.default_content()
        self.assertEqual(page_faults(d), [])
        session.shot(d, 'fixtures-1366x768')
        view_settled(d, 683, 384, 2)
        self.assertEqual(page_faults(d), [])
        for k in (0, 1):
            self.frame(d, k)
            # A half-screen column shows a failed test's long result on several lines: its name
            # and status (the row's first line) are what must be in view.
            self.assertEqual(panel.layout_faults(d, current_row=False), [], 'fixture-%d' % (k + 1))
            self.assertTrue(d.execute_script(
                "const row = document.querySelector('#rows tr.failed'); if (!row) return true;"
                "const r = row.getBoundingClientRect(), m = document.getElementById('main').getBoundingClientRect();"
                "return r.top >= m.top - 1 && r.top + 18 <= Math.min(m.bottom, window.innerHeight);"),
                'fixture-%d: the current row is out of view' % (k + 1))
        d.switch_to.default_content()
        session.shot(d, 'fixtures-683x384')

    def test_2_history_filters_yields_and_failures(self):
        self.plant_last_week()
        d = self.open('history.html')
        WebDriverWait(d, 30).until(lambda x: 'run' in x.find_element(By.ID, 'found').text)
        runs = table_rows(d, '#runs')
        # Columns: time, unit, fixture, step, operator, status, duration.
        # Newest first: today's two (started in the same second or so), then last week's.
        self.assertEqual(sorted((r[1], r[2], r[5]) for r in runs[:2]),
                         [(str(GOOD), 'fixture-1', 'passed'), (str(FAULTY), 'fixture-2', 'failed')])
        self.assertEqual([(r[1], r[5]) for r in runs[2:]], [(str(GOOD), 'failed'), (str(GOOD), 'station-fault')])
        # The failed tests are on the row itself, not in a hover.
        self.assertEqual(runs[2][7], 'Ethernet Link')
        fixtures = {r[0]: r for r in table_rows(d, '#fixtures')}
        # fixture-1: one unit (last week's failed calibration, today's passed one); the station
        # fault planted beside them is no attempt.
        self.assertEqual(fixtures['fixture-1'][1:], ['1', '0.0 %', '100.0 %'])
        self.assertEqual(fixtures['fixture-2'][1:], ['1', '0.0 %', '0.0 %'])
        self.assertTrue(d.execute_script("return typeof Chart !== 'undefined' && Chart.getChart('failures') "
                                         "&& Chart.getChart('failures').data.labels.length > 0"))
        labels = d.execute_script("return Chart.getChart('failures').data.labels")
        self.assertIn('Ethernet Link', labels)
        self.assertFalse(session.scrolls_sideways(d))
        session.shot(d, 'history-1366x768')
        # Filters: by status, by serial, by day; the address keeps them.
        Select(d.find_element(By.ID, 'status')).select_by_value('failed')
        d.find_element(By.CSS_SELECTOR, '#filters button[type=submit]').click()
        WebDriverWait(d, 10).until(lambda x: [r[5] for r in table_rows(x, '#runs')] == ['failed', 'failed'])
        self.assertIn('status=failed', d.current_url)
        d.find_element(By.ID, 'clear').click()
        d.find_element(By.ID, 'serial').send_keys(str(GOOD))
        d.find_element(By.CSS_SELECTOR, '#filters button[type=submit]').click()
        WebDriverWait(d, 10).until(lambda x: {r[1] for r in table_rows(x, '#runs')} == {str(GOOD)})
        self.assertEqual([r[5] for r in table_rows(d, '#runs')], ['passed', 'failed', 'station-fault'])
        d.get(self.bench.url + 'history.html?day=' + self.last_week_day)
        WebDriverWait(d, 10).until(lambda x: x.find_element(By.ID, 'found').text.startswith('2 runs'))
        runs = table_rows(d, '#runs')
        self.assertEqual([r[5] for r in runs], ['failed', 'station-fault'])
        self.assertEqual(table_rows(d, '#days')[0][:2], [self.last_week_day, '1'])
        view_settled(d, 683, 384, 2)
        self.assertFalse(session.scrolls_sideways(d))
        session.shot(d, 'history-day-683x384')

    def test_3_a_units_page_has_all_its_runs_and_each_record(self):
        self.plant_last_week()
        d = self.open('history.html?serial=%d' % GOOD)
        link = WebDriverWait(d, 30).until(lambda x: x.find_element(By.CSS_SELECTOR, '#runs tbody a'))
        link.click()
        WebDriverWait(d, 10).until(lambda x: len(x.find_elements(By.CSS_SELECTOR, 'section.run')) == 3)
        self.assertEqual(d.find_element(By.ID, 'heading').text, 'Unit %d' % GOOD)
        sections = d.find_elements(By.CSS_SELECTOR, 'section.run')
        heads = [s.find_element(By.TAG_NAME, 'h2').text for s in sections]
        self.assertTrue(heads[0].startswith('passed'), heads)
        self.assertIn('station-fault', heads[2])
        self.assertIn('failed: Ethernet Link', sections[1].text)
        # The station fault's check, with what to do about it.
        self.assertIn('the meter answers on its port\n\u2192 Check the meter\'s cable and power.', sections[2].text)
        today = sections[0].find_elements(By.CSS_SELECTOR, 'tbody tr')
        self.assertGreater(len(today), 10)   # the whole calibration run's tests
        self.assertFalse(session.scrolls_sideways(d))
        session.shot(d, 'unit-1366x768')
        view_settled(d, 683, 384, 2)
        self.assertFalse(session.scrolls_sideways(d))
        session.shot(d, 'unit-683x384')

    def test_4_pages_name_a_record_of_a_newer_schema_and_show_the_rest(self):
        d = self.open('history.html')
        ours = WebDriverWait(d, 30).until(lambda x: x.execute_script(
            "return typeof runStatus !== 'undefined' && runStatus.kRecordSchema"))
        results = os.path.join(self.bench.dir, 'fixture-1', 'results')
        os.makedirs(results, exist_ok=True)
        now = time.time()
        name = 'unit-%d-suite2-%s-9.json' % (GOOD, time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(now)))
        with open(os.path.join(results, name), 'w') as f:
            json.dump({'schema': ours + 1, 'serialNumber': GOOD, 'steps': [],
                       'startTime': time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(now))}, f)
        try:
            # History, the unit's page and the fixture's panel (whose day holds the file).
            for page in ('history.html', 'unit.html?serial=%d' % GOOD, 'f/1/'):
                d.get(self.bench.url + page)
                shown = WebDriverWait(d, 30).until(
                    lambda x: ''.join(e.text for e in x.find_elements(By.CSS_SELECTOR, '.refused'))).strip()
                self.assertIn(name, shown, page)
                self.assertIn('schema %d' % (ours + 1), shown, page)
                self.assertIn('schema %d' % ours, shown, page)
            # The panel still shows the day's runs it reads.
            WebDriverWait(d, 10).until(lambda x: len(table_rows(x, '#day')) > 0)
        finally:
            os.remove(os.path.join(results, name))

    last_week_day = None

    @classmethod
    def plant_last_week(cls):
        """Two records of fixture-1 from a week ago, in the older form (no status field) and
        a station fault; beside them files that are no records."""
        if cls.last_week_day:
            return
        results = os.path.join(cls.bench.dir, 'fixture-1', 'results')
        os.makedirs(results, exist_ok=True)
        week_ago = time.time() - 7 * 86400
        stamp = time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(week_ago))
        name = time.strftime('%Y%m%dT%H%M%SZ', time.gmtime(week_ago))
        cls.last_week_day = time.strftime('%Y-%m-%d', time.localtime(week_ago))
        failed = {'station': 'emulated-bench', 'suite': 2, 'preset': 'Calibration run', 'runFlags': '0x701C0',
                  'serialNumber': GOOD,
                  'startTime': stamp, 'passed': False, 'tests': [
                      {'index': 0, 'name': 'Processor', 'status': 'Passed', 'resultText': 'ok', 'durationSeconds': 1.5},
                      {'index': 1, 'name': 'Ethernet Link', 'status': 'Failed', 'resultText': 'no link',
                       'durationSeconds': 2.0}]}
        fault = {'status': 'station-fault', 'serialNumber': GOOD, 'preset': 'Production run',
                 'startTime': time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(week_ago - 60)), 'tests': [],
                 'reason': 'the meter does not answer',
                 'checks': [{'checked': 'the meter answers on its port', 'action': 'Check the meter\'s cable and power.',
                             'from': 'meter'}]}
        with open(os.path.join(results, 'unit-%d-suite2-%s.json' % (GOOD, name)), 'w') as f:
            json.dump(failed, f)
        with open(os.path.join(results, 'unit-%d-suite2-fault.json' % GOOD), 'w') as f:
            json.dump(fault, f)
        with open(os.path.join(results, 'broken.json'), 'w') as f:
            f.write('{"serialNumber": %d, "sta' % GOOD)


if __name__ == '__main__':
    session.main()
