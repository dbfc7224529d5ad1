#!/usr/bin/python3
"""The panel read from two metres, in a real browser: headless Chromium driven by Selenium
against `station demo --serve` with two fixtures on a tablet (800x1280) and four on the
station's screen (1366x768): the verdict's size and band, the touch targets, the banner that
turns to FAIL while the run goes on, "Next unit", the Abort that says what it does, the keys, the
printed output of a test kept as printed, and a station fault's record found in History.

    /usr/bin/python3 verdict_browser_test.py --bin BUILD/bin --artifacts DIR [unittest arguments]

Screenshots of each state go to the artifacts folder.
"""
import os
import re
import signal
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser_session as session
from browser_session import WebDriverWait
import browser_test as panel
from bench_clock_hold import ClockHold
import fixtures_browser_test as fixtures


def reading_faults(driver, verdict=True):
    """What an operator two metres away, or a finger, would miss in this column: a verdict under
    48 px (when `verdict`: the banner shows a run's outcome), a banner under a tenth of the
    screen's height (the whole screen's, not the column's), a visible button or link under 44 px."""
    return driver.execute_script("""
        const faults = [];
        const o = document.getElementById('outcome');
        if (arguments[0]) {
        const range = document.createRange();
        range.selectNodeContents(o);
        const text = Array.from(range.getClientRects()).reduce((h, r) => Math.max(h, r.height), 0);
        const size = parseFloat(getComputedStyle(o).fontSize);
        if (size < 48 || text < 48) faults.push('verdict ' + o.textContent + ': ' + size + ' px type, ' + text + ' px high');
        }
        const band = document.getElementById('banner').getBoundingClientRect().height;
        const screen = window.top.innerHeight;
        if (band < 0.1 * screen) faults.push('band ' + band + ' px of ' + screen);
        document.querySelectorAll('button, a.nav').forEach(b => {
            const r = b.getBoundingClientRect();
            if (r.width === 0 || b.closest('[hidden]')) return;
            if (r.height < 44 || r.width < 44) faults.push(b.textContent.trim() + ' ' + Math.round(r.width) + 'x' + Math.round(r.height));
        });
        return faults;""", verdict)


def watch_banner(driver):
    """From now on the column keeps every text its banner showed, in window.bannerLog."""
    driver.execute_script("""
        window.bannerLog = [];
        const b = document.getElementById('banner');
        new MutationObserver(() => {
            const line = b.className + '|' + document.getElementById('outcome').textContent + '|' +
                         document.getElementById('detail').textContent;
            if (window.bannerLog[window.bannerLog.length - 1] !== line) window.bannerLog.push(line);
        }).observe(b, {subtree: true, attributes: true, childList: true, characterData: true});""")


def open_fold_while_running(driver, test):
    """From now on the page opens the output fold of the test's row the moment it shows while
    the test runs, as an operator would, and keeps the row's state then in window.foldOpened."""
    driver.execute_script("""
        window.foldOpened = null;
        new MutationObserver(() => {
            if (window.foldOpened !== null) return;
            const row = Array.from(document.querySelectorAll('#rows tbody tr')).find(r => r.cells[1].textContent === arguments[0]);
            const fold = row && row.querySelector('details:not(.measurements)');
            if (!fold) return;
            fold.open = true;
            window.foldOpened = row.className;
        }).observe(document.getElementById('rows'), {subtree: true, childList: true, attributes: true});""", test)


def banner_seen(driver):
    """What the banner shows and what it showed (when watched), for a failure's message."""
    return driver.execute_script(
        "const b = document.getElementById('banner');"
        "return [b.className, document.getElementById('outcome').textContent, document.getElementById('detail').textContent,"
        " document.getElementById('abort').textContent, window.bannerLog || null,"
        " Array.from(document.querySelectorAll('#rows tbody tr')).map(r => r.cells[1].textContent + ':' + r.className).join(' ')];")


class Held:
    """A fixture's run held at the state the test looks at. Made before the press that starts the
    run: the fixture's bench clock stands from then on (ClockHold), and `until` moves it a quarter
    second of bench time at a time until the column shows what the test waits for, so the
    run cannot race past it. `stop` then stops the run's process (SIGSTOP; or sends it another
    signal) and lets the clock go; the block's end lets the run go on. While the clock stands and
    the run is not stopped, the device library's limit (real time, 2 s) runs on a reply the
    emulator holds for a bench time: each look between two steps is kept to one script."""
    STEP_US = 250000   # bench time; what the tests look at lasts a hundred bench seconds and more

    def __init__(self, test, driver, fixture=None):
        self.test, self.driver, self.fixture, self.pid = test, driver, fixture, None
        self.clock = ClockHold(os.path.join(test.bench.dir, fixture) if fixture else test.bench.dir)

    def __enter__(self):
        return self

    def until(self, condition, what):
        """Moves the bench clock until condition(driver) holds; fails saying what the column showed."""
        give_up = time.monotonic() + panel.RUN_TIMEOUT
        while not condition(self.driver):
            if time.monotonic() > give_up:
                session.shot(self.driver, 'held-%s-gave-up' % (self.fixture or 'fixture'))
                self.test.fail('%s never showed %s; it shows %r' % (self.fixture or 'the fixture', what,
                                                                    banner_seen(self.driver)))
            self.clock.step(self.STEP_US)

    def release(self):
        """Lets the clock go with the run going on."""
        self.clock.close()

    def stop(self, sig=signal.SIGSTOP):
        self.pid = self.test.bench.run_child(self.fixture)
        self.test.assertIsNotNone(self.pid, (self.fixture or 'the fixture') + ' runs nothing')
        os.kill(self.pid, sig)
        self.clock.close()
        if sig != signal.SIGSTOP:
            self.pid = None

    def __exit__(self, *_):
        self.clock.close()
        if self.pid:
            os.kill(self.pid, signal.SIGCONT)


def column_shows(state=None, abort=None, running=None):
    """A condition on the column, in one look: its banner of that class, its Abort reading so, the
    test named running (True: any test)."""
    return lambda d: d.execute_script("""
        const r = document.querySelector('#rows tr.running');
        return (arguments[0] === null || document.getElementById('banner').classList.contains(arguments[0])) &&
               (arguments[1] === null || document.getElementById('abort').textContent === arguments[1]) &&
               (arguments[2] === null || (r !== null && (arguments[2] === true || r.cells[1].textContent === arguments[2])));""",
                                      state, abort, running)


def broken_headings(driver):
    """The table headings on this screen broken inside a word, or wider than their column."""
    return driver.execute_script("""
            const broken = [];
            document.querySelectorAll('th').forEach(th => {
                if (!th.offsetParent) return;
                if (th.scrollWidth > th.clientWidth) broken.push(th.textContent + ' wider than its column');
                const text = th.firstChild;
                if (!text || text.nodeType !== Node.TEXT_NODE) return;
                let at = 0;
                for (const word of text.data.split(' ')) {
                    const range = document.createRange();
                    range.setStart(text, at);
                    range.setEnd(text, at + word.length);
                    if (word && range.getClientRects().length > 1) broken.push(word);
                    at += word.length + 1;
                }
            });
            return broken;""")


def row_of(driver, test):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows tbody tr')).find(r => r.cells[1].textContent === arguments[0]);",
        test)


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


class Columns(unittest.TestCase):
    """A station page of several fixtures on one bench."""
    units = None
    width = height = 0

    @classmethod
    def setUpClass(cls):
        count = len(cls.units.split(','))
        cls.bench = panel.Bench(cls.units, ('--fixtures', str(count)))
        cls.browsers = session.Browsers('verdict-profile-', cls.bench.token)
        cls.count = count

    @classmethod
    def tearDownClass(cls):
        cls.browsers.close()
        cls.bench.stop()

    def tearDown(self):
        self.assertEqual(self.browsers.console_errors(), [])

    def frame(self, driver, k):
        driver.switch_to.default_content()
        frames = WebDriverWait(driver, 30).until(
            lambda d: len(d.find_elements(By.CSS_SELECTOR, '#columns iframe')) == self.count and
            d.find_elements(By.CSS_SELECTOR, '#columns iframe'))
        driver.switch_to.frame(frames[k])
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, 'link').text == 'live')

    def open(self):
        return self.browsers.open(self.bench.url, self.width, self.height)

    def each_column_reads(self, d, what, verdict=True):
        for k in range(self.count):
            self.frame(d, k)
            self.assertEqual(reading_faults(d, verdict), [], 'fixture-%d %s' % (k + 1, what))
            self.assertEqual(panel.layout_faults(d, current_row=False), [], 'fixture-%d %s' % (k + 1, what))
        d.switch_to.default_content()
        self.assertEqual(fixtures.page_faults(d), [], what)

    def shot(self, d, name):
        d.switch_to.default_content()
        session.shot(d, '%s-%dx%d' % (name, self.width, self.height))


class Tablet(Columns):
    units = 'pro,faulty'
    width, height = 800, 1280

    def test_verdict_failure_so_far_next_unit_keys_and_output(self):
        d = self.open()
        for k in (0, 1):
            self.frame(d, k)
            watch_banner(d)
        self.each_column_reads(d, 'idle', verdict=False)
        self.shot(d, 'verdict-idle')
        # The good unit's Calibrate: its fold opened while it prints stays open when it ends.
        self.frame(d, 0)
        open_fold_while_running(d, 'Calibrate')
        # Each run held on its bench's clock from its start, so its Abort is read while it runs:
        # the label changes when the run's start comes back from the server, not on the press.
        for k in (0, 1):
            held = Held(self, d, 'fixture-%d' % (k + 1))
            self.frame(d, k)
            panel.press(d, 'Calibration run')
            held.until(column_shows(abort='Stop after this test'), 'the Abort of a run going on')
            if k == 0:
                held.release()   # the good unit runs on freely
        # The faulty unit: FAIL from its first failure on, while its run goes on.
        with held:
            held.until(column_shows('failing'), 'a failure while it runs')
            held.stop()
            self.assertEqual(d.find_element(By.ID, 'banner').get_attribute('class'), 'banner failing')
            failed = d.execute_script("return document.querySelector('#rows tr.failed').cells[1].textContent")
            failed_text = d.execute_script(
                "return document.querySelector('#rows tr.failed').cells[4].firstChild.textContent")
            self.assertEqual(text_of(d, 'outcome'), 'FAIL')
            self.assertIn(failed + ': ' + failed_text, text_of(d, 'failure'))
            self.assertTrue(d.find_element(By.ID, 'progress').is_displayed())
            self.assertRegex(text_of(d, 'elapsed'), r'^\d+:\d\d')
            self.assertEqual(reading_faults(d), [])
            self.shot(d, 'verdict-running-failure')
        for k in (0, 1):
            self.frame(d, k)
            panel.wait_idle(d)
        self.frame(d, 1)
        log = d.execute_script('return window.bannerLog')
        self.assertTrue(any(l.startswith('banner failing|FAIL|1 failed so far') for l in log), log)
        self.assertFalse(any(l.startswith('banner running|') for l in log[[k for k, l in enumerate(log)
                                                                           if 'failing' in l][0]:]), log)
        self.assertEqual(panel.banner(d)[0], 'FAIL')
        self.assertIn(failed + ': ' + failed_text, text_of(d, 'failure'))
        self.frame(d, 0)
        self.assertEqual(panel.banner(d)[0], 'PASS')
        self.assertEqual(d.execute_script('return window.foldOpened'), 'running')
        calibrate = row_of(d, 'Calibrate')
        fold = calibrate.find_element(By.CSS_SELECTOR, 'details:not(.measurements)')
        self.assertTrue(fold.get_attribute('open'), 'the Calibrate fold snapped shut')
        printed = fold.find_element(By.TAG_NAME, 'pre').get_attribute('textContent')
        lines = printed.split('\n')
        self.assertIn('Cal Step:', lines, printed)
        steps = [l for l in lines if re.match(r'\s+\d+: \S', l)]
        self.assertGreater(len(steps), 5, printed)
        self.assertNotIn('\r', printed)
        for k in (0, 1):
            self.frame(d, k)
            self.assertEqual(text_of(d, 'next'), 'Next unit')
            self.assertEqual(text_of(d, 'abort'), 'Abort')
        self.each_column_reads(d, 'at the verdict')
        self.shot(d, 'verdict-next-unit')
        # Next unit: ready, and Enter starts the last preset; Esc asks before it aborts.
        self.frame(d, 0)
        d.find_element(By.ID, 'next').click()
        WebDriverWait(d, 10).until(lambda x: panel.banner(x)[0] == 'Ready')
        self.assertIn('Enter starts Calibration run', panel.banner(d)[1])
        self.assertEqual(panel.statuses(d), [])
        with Held(self, d, 'fixture-1') as held:
            ActionChains(d).send_keys(Keys.ENTER).perform()
            # Held once a test runs: the run's process has taken the run (the label shows from the
            # press on, before that process even started).
            held.until(column_shows('running', 'Stop after this test', running=True), 'its run going on')
            held.stop()
            ActionChains(d).send_keys(Keys.ESCAPE).perform()
            WebDriverWait(d, 10).until(lambda x: x.find_element(By.ID, 'ask-abort').is_displayed())
            self.assertEqual(d.switch_to.active_element.get_attribute('id'), 'ask-abort-yes')
            self.assertEqual(text_of(d, 'ask-abort-yes'), 'Stop after this test')
            ActionChains(d).send_keys(Keys.ENTER).perform()
            WebDriverWait(d, 30).until(lambda x: 'after the current test' in text_of(x, 'notice'))
            self.assertEqual(text_of(d, 'abort'), 'Stop now')
            self.assertFalse(d.find_element(By.ID, 'ask-abort').is_displayed())
        panel.wait_idle(d)
        self.assertEqual(panel.banner(d)[0], 'INTERRUPTED', panel.banner(d))


class StationScreen(Columns):
    units = 'pro,faulty,pro,faulty'
    width, height = 1366, 768

    def test_four_columns_each_read_at_a_distance(self):
        d = self.open()
        self.each_column_reads(d, 'idle', verdict=False)
        self.shot(d, 'verdict-idle')
        # The column watched live started last.
        held = Held(self, d, 'fixture-2')
        for k in (0, 2, 3, 1):
            self.frame(d, k)
            panel.press(d, 'Calibration run')
        with held:
            held.until(column_shows('failing'), 'a failure while it runs')
            held.stop()
            self.assertEqual(text_of(d, 'outcome'), 'FAIL')
            self.assertRegex(text_of(d, 'detail'), r'^1 failed so far')
            self.assertEqual(reading_faults(d), [])
            self.assertEqual(panel.layout_faults(d, current_row=False), [])
            self.shot(d, 'verdict-running-failure')
        for k in range(self.count):
            self.frame(d, k)
            panel.wait_idle(d)
            self.assertEqual(panel.banner(d)[0], 'PASS' if k % 2 == 0 else 'FAIL')
            self.assertTrue(d.find_element(By.ID, 'next').is_displayed())
        self.each_column_reads(d, 'at the verdict')
        self.shot(d, 'verdict-next-unit')


class StationFault(panel.PanelTest):
    """One fixture whose station cannot run (a calibration file gone): the panel's fault, then its
    record in History with its checks and what to do; then the panel's server gone."""

    def test_a_station_faults_record_in_history_shows_its_checks(self):
        os.remove(os.path.join(self.bench.dir, 'ZORedoD4.cfg'))
        d = self.open()
        panel.press(d, 'Calibration run')
        panel.wait_idle(d)
        self.assertEqual(panel.banner(d)[0], 'STATION FAULT')
        d.get(self.bench.url + 'history.html')
        WebDriverWait(d, 30).until(lambda x: '1 run' in text_of(x, 'found'))
        row = fixtures.table_rows(d, '#runs')[0]
        self.assertEqual((row[1], row[5]), ('unknown', 'station-fault'))
        # The yields stand above the list; every heading whole at the small screen's width.
        self.assertLess(d.find_element(By.ID, 'steps').location['y'], d.find_element(By.ID, 'runs').location['y'])
        fixtures.view_settled(d, 683, 384, 2)
        self.assertEqual(broken_headings(d), [])
        session.shot(d, 'history-station-fault-683x384')
        fixtures.view_settled(d, 800, 1280, 1)
        self.assertEqual(broken_headings(d), [])
        session.shot(d, 'history-station-fault-800x1280')
        session.view(d, 1366, 768)
        session.shot(d, 'history-station-fault-1366x768')
        d.find_element(By.CSS_SELECTOR, '#runs tbody a').click()
        WebDriverWait(d, 30).until(lambda x: x.find_elements(By.CSS_SELECTOR, 'section.run ul.checks li.failed'))
        self.assertTrue(text_of(d, 'heading').startswith('Record unit-'), text_of(d, 'heading'))
        check = d.find_element(By.CSS_SELECTOR, 'section.run ul.checks li.failed')
        self.assertIn('ZORedoD4.cfg cannot be read', check.text)
        self.assertRegex(check.find_element(By.CSS_SELECTOR, '.action').text, r'^\u2192 \S')
        self.assertFalse(session.scrolls_sideways(d))
        session.shot(d, 'record-station-fault-1366x768')
        # A name that is no record's file is refused, and one outside the folders is not found.
        for name, status in (('../station.toml', 400), ('station.toml', 404)):
            got = d.execute_async_script(
                "const done = arguments[arguments.length - 1];"
                "fetch('/api/record?name=' + encodeURIComponent(arguments[0])).then(r => done(r.status));", name)
            self.assertEqual(got, status, name)
        self.browsers.console_errors()   # the two refusals above
        # The panel's server gone: the panel says so and its buttons take no press.
        d.get(self.bench.url)
        WebDriverWait(d, 30).until(lambda x: text_of(x, 'link') == 'live')
        self.bench.stop()
        WebDriverWait(d, 30).until(lambda x: x.find_element(By.ID, 'offline').is_displayed())
        self.assertTrue(all(not b.is_enabled() for b in d.find_elements(By.CSS_SELECTOR, '#presets button')))
        self.assertFalse(d.find_element(By.CSS_SELECTOR, '#signon button').is_enabled())
        session.shot(d, 'panel-server-gone-1366x768')
        # The lost stream's retries are on the console: this test caused them.
        self.assertTrue(all('ERR_CONNECTION_REFUSED' in e or 'api/events' in e for e in self.browsers.console_errors()))


class EarlierFailure(panel.PanelTest):
    unit = 'faulty'

    def test_an_incomplete_banner_names_the_failure_before_it(self):
        d = self.open()
        # The run held on the bench's clock until Calibrate runs after an earlier failure.
        with Held(self, d) as held:
            panel.press(d, 'Calibration run')
            held.until(column_shows('failing', running='Calibrate'), 'Calibrate running after a failure')
            failed = d.execute_script("return document.querySelector('#rows tr.failed').cells[1].textContent")
            held.stop(signal.SIGSEGV)
        panel.wait_idle(d)
        outcome, detail = panel.banner(d)
        self.assertEqual(outcome, 'INCOMPLETE')
        self.assertIn('crashed (SIGSEGV) during Calibrate', detail)
        self.assertIn('failed before: ' + failed, detail)
        self.assertIn(failed, text_of(d, 'failure'))
        self.assertEqual(len(re.findall('Calibrate', detail)), 1, detail)
        session.shot(d, 'verdict-incomplete-1366x768')


if __name__ == '__main__':
    session.main()
