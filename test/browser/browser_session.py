"""What the browser tests share: headless Chromium driven by Debian's Selenium, the program
under test in a folder of its own with a throw-away TLS certificate and an access token,
signing in and out through the form, the console's errors, screen sizes, screenshots and the
command line. A test program starts its browsers once: a browser a test closes is reset and
handed to the next test (Browsers), and waits look at the page every POLL_SECONDS.

    /usr/bin/python3 TEST.py --bin BUILD/bin --artifacts DIR [unittest arguments]

Needs Debian's chromium, chromium-driver (the driver at /usr/bin/chromedriver: Selenium never
fetches one), python3-selenium and openssl. The tests' entries in test/CMakeLists.txt put this folder on
PYTHONPATH; a test imports it as `import browser_session as session` and reads `session.BIN`
and `session.ARTIFACTS` once `main()` has set them.
"""
import argparse
import atexit
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support import ui

CHROMIUM = '/usr/bin/chromium'
CHROMEDRIVER = '/usr/bin/chromedriver'
BIN = None         # the build's programs (--bin)
ARTIFACTS = None   # where the screenshots go (--artifacts)
POLL_SECONDS = 0.02  # how often a wait looks at the page again


class WebDriverWait(ui.WebDriverWait):
    """Selenium's wait, looking again every POLL_SECONDS instead of every half second: a page
    that is ready a moment after the first look is taken then, not 0.5 s later."""

    def __init__(self, driver, timeout, poll_frequency=POLL_SECONDS, ignored_exceptions=None):
        super().__init__(driver, timeout, poll_frequency, ignored_exceptions)


def chromium(profile, width, height):
    """A headless Chromium on a fresh profile folder, its page width x height CSS pixels. It
    takes the tests' throw-away certificates and keeps the console for console_errors()."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    options.set_capability('acceptInsecureCerts', True)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    options.add_argument('--headless=new')
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    for a in ('--disable-gpu', '--disable-quic', '--disable-background-networking', '--disable-component-update',
              '--disable-sync', '--no-first-run', '--disable-dev-shm-usage', '--user-data-dir=' + profile,
              '--window-size=%d,%d' % (width, height)):
        options.add_argument(a)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    view(driver, width, height)
    return driver


def view(driver, width, height, scale=1):
    """The page as an operator's screen shows it: width x height CSS pixels at `scale`."""
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': width, 'height': height, 'deviceScaleFactor': scale, 'mobile': False})


def view_settled(driver, width, height, scale=1):
    """view(), then waits until the page has the new width and has drawn two frames at it: the
    layout, and what redraws itself on a resize (a chart), has settled at the new size."""
    view(driver, width, height, scale)
    WebDriverWait(driver, 10).until(lambda x: x.execute_script('return window.innerWidth') == width)
    driver.execute_async_script('const done = arguments[arguments.length - 1];'
                                'requestAnimationFrame(() => requestAnimationFrame(() => done(true)));')


def shot(driver, name, full=False):
    """A screenshot NAME.png in the artifacts folder; `full`: the whole page, as one scrolls
    through it (the screen grows to the page's height and stays so)."""
    os.makedirs(ARTIFACTS, exist_ok=True)
    if full:
        width, height = driver.execute_script(
            'return [window.innerWidth, document.documentElement.scrollHeight]')
        view(driver, width, height)
    driver.save_screenshot(os.path.join(ARTIFACTS, name + '.png'))


def tls_files(folder):
    """A throw-away certificate for 127.0.0.1 and its key, made by openssl in `folder`: the
    (certificate, key) paths."""
    cert, key = os.path.join(folder, 'cert.pem'), os.path.join(folder, 'key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
                    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
                    '-addext', 'subjectAltName=IP:127.0.0.1'], check=True, capture_output=True)
    return cert, key


def new_token():
    """An access token of the characters a server takes, long enough for any address."""
    return secrets.token_urlsafe(24)


def on_sign_in_page(driver):
    return driver.current_url.split('?')[0].endswith('/login')


def sign_in(driver, token):
    """Signs in through the form on the page the server sent the browser to; waits for the
    server's answer to be loaded."""
    WebDriverWait(driver, 30).until(on_sign_in_page)
    field = driver.find_element(By.NAME, 'token')
    field.clear()
    field.send_keys(token)
    driver.find_element(By.CSS_SELECTOR, 'form button[type=submit]').click()
    # The form's page gives way to the server's answer: the page signed in to, the form again
    # saying why not, or a refusal.
    WebDriverWait(driver, 30).until(expected_conditions.staleness_of(field))
    WebDriverWait(driver, 30).until(lambda d: d.execute_script('return document.readyState') == 'complete')


def sign_out(driver):
    """Presses the page's Sign out; waits for the sign-in page."""
    WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.ID, 'sign-out'))[0].click()
    WebDriverWait(driver, 30).until(on_sign_in_page)


def console_errors(driver):
    """The errors the page's console has shown since the last call."""
    return [e['message'] for e in driver.get_log('browser') if e['level'] == 'SEVERE']


def scrolls_sideways(driver):
    """True when the page is wider than the window: the operator would have to scroll."""
    return driver.execute_script(
        'return document.documentElement.scrollWidth > document.documentElement.clientWidth')


# Browsers a test has closed, kept for the next test of the program: starting Chromium is the
# dearest part of a browser test. Each is handed out again only after reset(), as a fresh one
# would be: no cookie, a blank page, the console read out, the next test's screen size.
_idle = []   # (driver, profile folder)


def reset(driver):
    """Makes a browser a test has used like a fresh one: a blank page, no cookie of any site
    (the tests' servers are all 127.0.0.1, on other ports), nothing left on its console."""
    driver.switch_to.default_content()
    driver.get('about:blank')
    driver.execute_cdp_cmd('Network.clearBrowserCookies', {})
    driver.execute_cdp_cmd('Network.clearBrowserCache', {})
    driver.get_log('browser')


def _take(prefix, width, height):
    while _idle:
        driver, profile = _idle.pop()
        try:
            driver.set_window_size(width, height)
            view(driver, width, height)
            return driver, profile
        except Exception:   # it died meanwhile: a fresh one instead
            _end(driver, profile)
    profile = tempfile.mkdtemp(prefix=prefix)
    return chromium(profile, width, height), profile


def _end(driver, profile):
    try:
        driver.quit()
    finally:
        shutil.rmtree(profile, ignore_errors=True)


@atexit.register
def _end_idle():
    while _idle:
        _end(*_idle.pop())


class Browsers:
    """The browsers a test opens, each on a profile of its own; close() ends them all (each
    goes back to the program's pool of idle browsers, reset). With a token each browser signs
    in through the form before it goes to its page."""

    def __init__(self, prefix, token=None):
        self.prefix = prefix
        self.token = token
        self.drivers = []
        self.profiles = []

    def open(self, url, width, height):
        driver, profile = _take(self.prefix, width, height)
        self.profiles.append(profile)
        self.drivers.append(driver)
        driver.get(url)
        if self.token:
            sign_in(driver, self.token)
            if on_sign_in_page(driver):
                raise RuntimeError('the sign-in failed: ' + driver.find_element(By.TAG_NAME, 'body').text)
            if driver.current_url != url:
                driver.get(url)
        return driver

    def console_errors(self):
        """Every error on the consoles of the browsers open, since the last call."""
        return [m for d in self.drivers for m in console_errors(d)]

    def close(self):
        for d, p in zip(self.drivers, self.profiles):
            try:
                reset(d)
                _idle.append((d, p))
            except Exception:   # a browser the test left broken is ended, not kept
                _end(d, p)
        self.drivers, self.profiles = [], []


class Program:
    """A program under test, working in a temporary folder of its own that stop() removes."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.process = None
        self.log = None

    def start(self, argv, log, env=None):
        """Starts argv, its standard output read by wait_for, its errors into the folder's LOG."""
        self.log = os.path.join(self.dir, log)
        with open(self.log, 'w') as errors:
            self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, text=True, env=env)

    def wait_for(self, take, seconds, what):
        """Reads the program's lines until take(line) is true; else stops it and raises."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            if take(line):
                return
        self.stop()
        raise RuntimeError(what + ' did not start; see ' + self.log)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process and self.process.stdout:
            self.process.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def main():
    """Reads --bin and --artifacts, then runs the calling script's tests with the rest."""
    global BIN, ARTIFACTS
    parser = argparse.ArgumentParser()
    parser.add_argument('--bin', required=True)
    parser.add_argument('--artifacts', required=True)
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin)
    ARTIFACTS = os.path.abspath(args.artifacts)
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest, verbosity=2)
