#!/usr/bin/python3
"""The operator panel in a real browser: headless Chromium driven by Selenium against
`station demo --serve` on the emulated bench, over TLS with an access token: every browser
signs in through the form, and no test may leave an error on a browser's console.

    /usr/bin/python3 browser_test.py --bin BUILD/bin --artifacts DIR [unittest arguments]

Screenshots of each end state go to the artifacts folder. The browser and the command line
are browser_session's (test/browser/).
"""
import json
import os
import signal
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import browser_session as session
from browser_session import WebDriverWait, shot, view

RUN_TIMEOUT = 240   # seconds for a whole run on a loaded 2-core machine


class Bench(session.Program):
    """`station demo --serve` in a folder of its own, its [panel] a token and a throw-away
    certificate; the panel's address and its token."""

    def __init__(self, unit='pro', extra=()):
        super().__init__('panel-browser-')
        self.url = None
        self.token = session.new_token()
        certificate, key = session.tls_files(self.dir)
        settings = os.path.join(self.dir, 'panel.toml')
        with open(settings, 'w') as f:
            f.write('[panel]\ntoken = "%s"\ntls_certificate = "%s"\ntls_key = "%s"\n' % (self.token, certificate, key))
        self.start([os.path.join(session.BIN, 'station'), 'demo', '--serve', '--dir', self.dir, '--unit', unit,
                    '--listen', '127.0.0.1:0', '--panel-settings', settings, *extra],
                   'serve.log', dict(os.environ, CVM_USB_BUS=os.path.join(self.dir, 'usb')))

        def announced(line):
            if line.startswith('panel: '):
                self.url = line.split(' ', 1)[1].strip()
            return self.url

        self.wait_for(announced, 60, 'the panel')

    def run_child(self, fixture=None):
        """The process id of the `station run` the panel started (for the fixture named, of
        several), or None."""
        for task in os.listdir('/proc/%d/task' % self.process.pid):
            with open('/proc/%d/task/%s/children' % (self.process.pid, task)) as f:
                for pid in f.read().split():
                    try:
                        with open('/proc/%s/cmdline' % pid, 'rb') as c:
                            argv = c.read().split(b'\0')
                    except OSError:
                        continue
                    if b'run' in argv and b'--events-fd' in argv and (
                            fixture is None or fixture.encode() in argv):
                        return int(pid)
        return None


def statuses(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows tbody tr')).map(r => r.className);")


def rows_text(driver):
    return driver.find_element(By.ID, 'rows').text


def banner(driver):
    return (driver.find_element(By.ID, 'outcome').text, driver.find_element(By.ID, 'detail').text)


OUTCOMES = ('passed', 'failed', 'station-fault', 'interrupted', 'incomplete')


def wait_idle(driver):
    """Waits for the run's outcome on the banner and the buttons back."""
    WebDriverWait(driver, RUN_TIMEOUT, 0.05).until(
        lambda d: d.execute_script("const c = document.getElementById('banner').classList;"
                                   "return arguments[0].some(o => c.contains(o))"
                                   " && document.getElementById('abort').disabled"
                                   " && !document.querySelector('#presets button:disabled')", list(OUTCOMES)))


def wait_running(driver, test):
    """Waits until the row of the test named `test` is the running one."""
    WebDriverWait(driver, RUN_TIMEOUT, 0.02).until(lambda d: d.execute_script(
        "const r = document.querySelector('#rows tr.running');"
        "return r && r.cells[1].textContent === arguments[0];", test))


def record_row_changes(driver):
    """From now on the page keeps every change of a row's state, in order, in window.rowLog."""
    driver.execute_script("""
        window.rowLog = [];
        new MutationObserver(list => {
            for (const m of list) {
                if (m.type === 'attributes' && m.target.tagName === 'TR' && m.target.parentNode &&
                    m.target.closest('#rows'))
                    window.rowLog.push([m.target.rowIndex - 1, m.target.className]);
            }
        }).observe(document.getElementById('rows'), {subtree: true, attributes: true, attributeFilter: ['class']});""")


SCANNED = '470010777'  # the serial on the label of the bench's unit, for the presets that ask for it


def press(driver, preset, serial=SCANNED):
    """Presses the preset's button; a preset that asks for the unit's serial gets it as a
    keyboard-wedge scanner sends it: the digits, then Enter."""
    button = WebDriverWait(driver, 30).until(
        lambda d: d.find_element(By.CSS_SELECTOR, '#presets button[data-preset="%s"]' % preset))
    WebDriverWait(driver, 30).until(lambda d: button.is_enabled())
    button.click()
    if driver.find_element(By.ID, 'scan').is_displayed():
        scan(driver, serial)


def scan(driver, text):
    """Types text and Enter into the focused field, as a scanner does."""
    field = driver.switch_to.active_element
    field.send_keys(text + Keys.ENTER)


def layout_faults(driver, current_row=True):
    """What an operator would miss on this screen: a horizontal scroll, or a control, the
    banner or the current row outside the viewport."""
    return driver.execute_script("""
        const faults = [];
        const w = window.innerWidth, h = window.innerHeight;
        if (document.documentElement.scrollWidth > document.documentElement.clientWidth ||
            ['main', 'run', 'today'].some(id => { const e = document.getElementById(id); return e.scrollWidth > e.clientWidth; }))
            faults.push('horizontal scroll');
        const inside = (el, what) => {
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.left < 0 || r.top < 0 || r.right > w || r.bottom > h)
                faults.push(what + ' outside: ' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ' of ' + w + 'x' + h);
        };
        document.querySelectorAll('#presets button').forEach(b => inside(b, 'button ' + b.textContent));
        inside(document.getElementById('abort'), 'Abort');
        inside(document.getElementById('banner'), 'banner');
        if (arguments[0]) {
            const row = document.querySelector('#rows tr.running') ||
                        document.querySelector('#rows tr.failed, #rows tr.incomplete');
            if (row) inside(row, 'current row');
        }
        return faults;""", current_row)


class PanelTest(unittest.TestCase):
    unit = 'pro'

    def setUp(self):
        self.bench = Bench(self.unit)
        self.browsers = session.Browsers('panel-profile-', self.bench.token)

    def tearDown(self):
        try:
            self.assertEqual(self.browsers.console_errors(), [])
        finally:
            self.browsers.close()
            self.bench.stop()

    def open(self, width=1366, height=768):
        driver = self.browsers.open(self.bench.url, width, height)
        WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, 'link').text == 'live')
        return driver

    def shots_wide_and_small(self, driver, name):
        """No layout fault on the station's screen (1366x768) nor on a small one (683x384 at
        twice the pixels), and a screenshot of each; the page is left at the small size."""
        self.assertEqual(layout_faults(driver), [])
        shot(driver, name + '-1366x768')
        view(driver, 683, 384, 2)
        self.assertEqual(layout_faults(driver), [])
        shot(driver, name + '-683x384')


class SignIn(PanelTest):
    def test_sign_in_through_the_form_run_a_preset_and_sign_out(self):
        profile = session.Browsers('panel-profile-')   # a browser that signs in by hand
        try:
            d = profile.open(self.bench.url, 800, 1280)
            self.assertTrue(d.current_url.startswith('https://127.0.0.1:'), d.current_url)
            self.assertTrue(session.on_sign_in_page(d), d.current_url)
            shot(d, 'sign-in-800x1280')
            view(d, 1366, 768)
            shot(d, 'sign-in-1366x768')
            # A wrong token: the form again, saying so.
            session.sign_in(d, 'not-the-token')
            self.assertTrue(session.on_sign_in_page(d))
            self.assertIn('That token is not right.', d.find_element(By.CSS_SELECTOR, '.error').text)
            # The console shows the refusal of the form's post, and nothing else.
            errors = profile.console_errors()
            self.assertEqual(len(errors), 1, errors)
            self.assertRegex(errors[0], r'/login - .* status of 401')
            session.sign_in(d, self.bench.token)
            self.assertFalse(session.on_sign_in_page(d), d.find_element(By.TAG_NAME, 'body').text)
            WebDriverWait(d, 30).until(lambda x: x.find_element(By.ID, 'link').text == 'live')
            cookies = d.get_cookies()
            self.assertEqual([c['name'] for c in cookies], ['station_session'])
            self.assertTrue(cookies[0]['httpOnly'] and cookies[0]['secure'], cookies[0])
            self.assertEqual(cookies[0]['sameSite'], 'Strict')
            self.assertNotIn(self.bench.token, cookies[0]['value'])
            # Signed in, a preset runs: the POST the page makes passes the same-origin rule.
            press(d, 'No jig')
            wait_idle(d)
            self.assertIn(banner(d)[0], ('PASS', 'FAIL'))
            self.assertIn('No jig', banner(d)[1])
            self.assertEqual(layout_faults(d), [])
            shot(d, 'signed-in-1366x768')
            view(d, 800, 1280)
            self.assertEqual(layout_faults(d), [])
            shot(d, 'signed-in-800x1280')
            session.sign_out(d)
            # Signed out, the panel is the sign-in form again, and so is every page.
            d.get(self.bench.url)
            self.assertTrue(session.on_sign_in_page(d), d.current_url)
            d.get(self.bench.url + 'history.html')
            self.assertTrue(session.on_sign_in_page(d), d.current_url)
            self.assertEqual(profile.console_errors(), [])
        finally:
            profile.close()


class PassingUnit(PanelTest):
    def test_rows_turn_passed_one_by_one_then_pass_banner_and_the_day(self):
        d = self.open()
        watcher = self.open()   # a second browser sees the same run
        record_row_changes(d)
        # Mid-run the page shows some rows passed and the rest still to come. The page notes it
        # as it changes: a run on virtual time can pass that state between two looks from here.
        d.execute_script("""
            window.midRun = false;
            new MutationObserver(() => {
                const s = Array.from(document.querySelectorAll('#rows tbody tr')).map(r => r.className);
                if (s.includes('passed') && s.includes('waiting')) window.midRun = true;
            }).observe(document.getElementById('rows'), {subtree: true, childList: true, attributes: true,
                                                        attributeFilter: ['class']});""")
        press(d, 'Calibration run')
        WebDriverWait(d, RUN_TIMEOUT).until(lambda x: x.execute_script('return window.midRun'))
        wait_idle(d)
        total = len(statuses(d))
        self.assertGreater(total, 20)
        self.assertEqual(statuses(d), ['passed'] * total, rows_text(d))
        # Each row went running then passed, one after the other in list order.
        changes = [c for c in d.execute_script('return window.rowLog') if c[1] != 'waiting']
        self.assertEqual(changes, [[k, state] for k in range(total) for state in ('running', 'passed')])
        outcome, detail = banner(d)
        self.assertEqual(outcome, 'PASS')
        self.assertRegex(detail, r'Serial [1-9][0-9]+')
        serial = detail.split('Serial ')[1].split(' ')[0]
        WebDriverWait(d, 30).until(lambda x: serial in x.find_element(By.ID, 'day').text)
        day = d.find_element(By.ID, 'day').text
        self.assertIn('calibration', day)
        self.assertIn('passed', day)
        self.assertIn('calibration 1 100.0 % 100.0 %', d.find_element(By.ID, 'steps').text)
        self.assertIn('first time 100.0 %', d.find_element(By.ID, 'yield').text)
        wait_idle(watcher)
        self.assertEqual(banner(watcher), (outcome, detail))
        self.assertEqual(statuses(watcher), statuses(d))
        self.shots_wide_and_small(d, 'pass')

    def test_a_tests_measurements_show_under_its_row_with_their_bars(self):
        d = self.open(800, 1280)
        press(d, 'Calibration run')
        wait_idle(d)
        self.assertEqual(banner(d)[0], 'PASS')
        # Vs and Current: the judged supply voltage with its mark inside the band, and the
        # current it does not judge without a bar mark.
        items = d.execute_script(
            "const rows = Array.from(document.querySelectorAll('#rows tbody tr'));"
            "const r = rows.find(x => x.cells[1].textContent === 'Vs and Current');"
            "r.querySelector('details.measurements').open = true;"
            "r.scrollIntoView({block: 'center'});"
            "return Array.from(r.querySelectorAll('ul.measurements li')).map(li => ["
            "  li.className, li.querySelector('.m-name').textContent, li.querySelector('.m-limits').textContent,"
            "  li.querySelectorAll('.m-mark').length, li.querySelector('.m-mark') ?"
            "  parseFloat(li.querySelector('.m-mark').style.left) : -1]);")
        self.assertEqual([i[:4] for i in items], [['passed', 'Vs', '4.7 \u2026 5.5', 1],
                                                  ['not-judged', 'Is', 'not judged', 0]])
        self.assertTrue(0 < items[0][4] < 100, items)
        # The calibration reports every constant under its row.
        count = d.execute_script(
            "const r = Array.from(document.querySelectorAll('#rows tbody tr'))"
            "  .find(x => x.cells[1].textContent === 'Calibrate');"
            "return r.querySelectorAll('ul.measurements li').length;")
        self.assertGreaterEqual(count, 41)
        # Folded under a line that counts them; opened, the rows around stay in the page.
        self.assertEqual(d.execute_script(
            "return Array.from(document.querySelectorAll('#rows tbody tr'))"
            "  .find(x => x.cells[1].textContent === 'Vmux').querySelector('details.measurements summary').textContent"),
            '2 measurements')
        d.execute_script("document.querySelectorAll('details.measurements').forEach(x => x.open = true);")
        self.assertEqual(layout_faults(d), [])
        shot(d, 'measurements-800x1280')
        view(d, 1366, 768)
        d.execute_script("Array.from(document.querySelectorAll('#rows tbody tr'))"
                         ".find(x => x.cells[1].textContent === 'Vmux').scrollIntoView({block: 'start'});")
        self.assertEqual(layout_faults(d), [])
        shot(d, 'measurements-1366x768')

    def test_small_screen_keeps_controls_banner_and_running_row_in_view(self):
        d = self.open()
        view(d, 683, 384, 2)
        press(d, 'Calibration run')
        checked = 0
        deadline = time.monotonic() + RUN_TIMEOUT
        # A run on the bench's virtual clock can end before fifteen looks: the look ends with it.
        while time.monotonic() < deadline and checked < 15:
            index = d.execute_script(
                "const r = document.querySelector('#rows tr.running');"
                "return r ? r.rowIndex : -1;")
            if index > 0:
                self.assertEqual(layout_faults(d), [], 'running row %d' % index)
                checked += 1
                if checked == 10:
                    shot(d, 'running-683x384')
            elif checked > 0 and d.execute_script("return document.getElementById('abort').disabled"):
                break
            time.sleep(0.05)
        self.assertGreater(checked, 0, 'never saw a running row')
        wait_idle(d)
        view(d, 1366, 768)
        self.assertEqual(layout_faults(d), [])

    def test_abort_stops_after_the_current_test(self):
        d = self.open()
        press(d, 'Calibration run')
        wait_running(d, 'Calibrate')
        d.find_element(By.ID, 'abort').click()
        WebDriverWait(d, 30).until(lambda x: 'after the current test' in x.find_element(By.ID, 'notice').text)
        wait_idle(d)
        self.assertEqual(banner(d)[0], 'INTERRUPTED')
        s = statuses(d)
        names = d.execute_script("return Array.from(document.querySelectorAll('#rows tbody tr')).map(r => r.cells[1].textContent)")
        calibrate = names.index('Calibrate')
        self.assertEqual(s[calibrate], 'passed', rows_text(d))
        self.assertEqual(set(s[calibrate + 1:]), {'not-run'})
        self.assertEqual(layout_faults(d), [])
        shot(d, 'interrupted-1366x768')

    def test_a_run_that_dies_is_incomplete_and_the_next_one_starts(self):
        d = self.open()
        press(d, 'Calibration run')
        wait_running(d, 'Calibrate')
        child = self.bench.run_child()
        self.assertIsNotNone(child)
        os.kill(child, signal.SIGSEGV)
        wait_idle(d)
        outcome, detail = banner(d)
        self.assertEqual(outcome, 'INCOMPLETE')
        self.assertIn('crashed (SIGSEGV)', detail)
        self.assertIn('Calibrate', detail)
        self.assertEqual(d.execute_script("return document.querySelector('#rows tr.incomplete').cells[1].textContent"),
                         'Calibrate')
        WebDriverWait(d, 30).until(lambda x: 'incomplete' in x.find_element(By.ID, 'day').text)
        self.shots_wide_and_small(d, 'incomplete')
        view(d, 1366, 768)
        # The panel goes on: the next run starts and ends.
        press(d, 'No jig')
        WebDriverWait(d, RUN_TIMEOUT, 0.05).until(
            lambda x: len(x.find_elements(By.CSS_SELECTOR, '#day tbody tr')) == 2)
        wait_idle(d)
        self.assertIn(banner(d)[0], ('PASS', 'FAIL'))
        self.assertIn('No jig', banner(d)[1])


class Identity(PanelTest):
    def test_an_operator_signs_on_and_a_scanned_serial_reaches_the_record(self):
        d = self.open()
        # A badge scanner types the name and Enter into the sign-on field, which has the focus.
        field = d.find_element(By.ID, 'operator-name')
        field.click()
        scan(d, 'Ana Ruiz')
        WebDriverWait(d, 30).until(lambda x: x.find_element(By.ID, 'operator').text == 'Ana Ruiz')
        self.assertFalse(d.find_element(By.ID, 'signon').is_displayed())
        # No jig has no Serial Number test: it asks for the serial on the label before it starts.
        button = d.find_element(By.CSS_SELECTOR, '#presets button[data-preset="No jig"]')
        button.click()
        WebDriverWait(d, 30).until(lambda x: x.find_element(By.ID, 'scan').is_displayed())
        self.assertEqual(d.switch_to.active_element.get_attribute('id'), 'serial')
        self.assertEqual(layout_faults(d), [])
        shot(d, 'scan-1366x768')
        view(d, 800, 1280)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'scan-800x1280')
        view(d, 1366, 768)
        # A misread label is refused, and the form stays for the next scan.
        scan(d, '47001x')
        WebDriverWait(d, 30).until(lambda x: 'digits only' in x.find_element(By.ID, 'notice').text)
        self.assertTrue(d.find_element(By.ID, 'scan').is_displayed())
        errors = self.browsers.console_errors()
        self.assertEqual(len(errors), 1, errors)
        self.assertRegex(errors[0], r'/api/start - .* status of 400')
        # The misread text is selected: the next scan types over it.
        self.assertEqual(d.switch_to.active_element.get_attribute('id'), 'serial')
        scan(d, '470010888')
        WebDriverWait(d, 30).until(lambda x: not x.find_element(By.ID, 'scan').is_displayed(),
                                   d.find_element(By.ID, 'notice').text)
        wait_idle(d)
        self.assertFalse(d.find_element(By.ID, 'scan').is_displayed())
        records = sorted(f for f in os.listdir(os.path.join(self.bench.dir, 'results')) if f.endswith('.json'))
        self.assertEqual(len(records), 1, records)
        with open(os.path.join(self.bench.dir, 'results', records[0])) as f:
            record = json.load(f)
        self.assertEqual(record['operator'], 'Ana Ruiz')
        self.assertEqual(record['scannedSerial'], 470010888)
        self.assertEqual(record['step'], 'no-jig')
        self.assertTrue(record['fixture'])
        # The day counts the run as that unit's.
        WebDriverWait(d, 30).until(lambda x: '470010888' in x.find_element(By.ID, 'day').text)
        self.assertIn('no-jig 1', d.find_element(By.ID, 'steps').text)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'identity-1366x768')
        view(d, 800, 1280)
        self.assertEqual(layout_faults(d), [])
        shot(d, 'identity-800x1280')
        # Signed off, the form asks again.
        d.find_element(By.ID, 'signoff').click()
        WebDriverWait(d, 30).until(lambda x: x.find_element(By.ID, 'signon').is_displayed())


class FaultyUnit(PanelTest):
    unit = 'faulty'

    def test_fail_banner_names_the_first_failing_test(self):
        d = self.open()
        press(d, 'Calibration run')
        wait_idle(d)
        outcome, detail = banner(d)
        self.assertEqual(outcome, 'FAIL')
        first_failed = d.execute_script(
            "const r = document.querySelector('#rows tr.failed, #rows tr.finding, #rows tr.warning');"
            "return r ? r.cells[1].textContent : '';")
        self.assertTrue(first_failed)
        self.assertIn('first failing test: ' + first_failed, detail)
        self.shots_wide_and_small(d, 'fail')


class FaultyStation(PanelTest):
    def test_a_station_fault_shows_its_check_and_runs_no_test(self):
        os.remove(os.path.join(self.bench.dir, 'ZORedoD4.cfg'))
        d = self.open()
        press(d, 'Calibration run')
        wait_idle(d)
        outcome, detail = banner(d)
        self.assertEqual(outcome, 'STATION FAULT')
        self.assertIn('ZORedoD4.cfg cannot be read', detail)
        failed = d.find_elements(By.CSS_SELECTOR, '#checks li.failed')
        self.assertTrue(failed)
        self.assertIn('ZORedoD4.cfg cannot be read', failed[0].text)
        self.assertTrue(d.find_elements(By.CSS_SELECTOR, '#checks li.passed'), 'the checks that passed are listed too')
        self.assertEqual(statuses(d), [], 'no test ran')
        WebDriverWait(d, 30).until(lambda x: 'station-fault' in x.find_element(By.ID, 'day').text)
        self.assertIn('0 attempts', d.find_element(By.ID, 'yield').text)
        self.shots_wide_and_small(d, 'station-fault')


if __name__ == '__main__':
    session.main()
