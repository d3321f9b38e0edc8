"""The web site in a real browser: headless Chromium driven by Selenium signs in
from the mailbox link, reads a message that arrived while its member was away,
writes mail, and finds the people page. Screenshots of each step go to
build/web-screenshots/ (or BWL_WEB_SCREENSHOTS, e.g. docs/ to refresh the ones
in the README).

Run from the repository root: python3 -m unittest tests/service/test_web_browser.py -v
"""

import os
import shutil
import sys
import tempfile
import unittest

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium, when another python3 comes first on PATH.
    sys.path.append("/usr/lib/python3/dist-packages")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import service_support as support  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
SHOTS = os.path.abspath(os.environ.get("BWL_WEB_SCREENSHOTS",
                                       os.path.join(support.ROOT, "build", "web-screenshots")))


class BrowserTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        for path in (support.SERVICE, CHROMIUM, CHROMEDRIVER):
            if not os.path.exists(path):
                raise AssertionError("needed for this test and missing: " + path)
        cls.service = support.Service(accounts=[("Sunny Harbor", "harbor pw"), ("Maple Rider", "maple pw")],
                                      http=True)
        cls.profile = tempfile.mkdtemp(prefix="bwl-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--hide-scrollbars", "--window-size=960,720",
                    "--user-data-dir=" + cls.profile):
            options.add_argument(arg)
        try:
            cls.driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER), options=options)
        except Exception:
            cls.service.cleanup()
            shutil.rmtree(cls.profile, ignore_errors=True)
            raise
        cls.driver.set_page_load_timeout(30)
        os.makedirs(SHOTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.service.cleanup()
        shutil.rmtree(cls.profile, ignore_errors=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.service.http_port, path)

    def shot(self, name):
        path = os.path.join(SHOTS, name)
        self.assertTrue(self.driver.save_screenshot(path), path)
        self.assertGreater(os.path.getsize(path), 5000, path)

    def test_sign_in_read_an_offline_message_write_mail_find_people(self):
        d = self.driver
        # Maple Rider, signed on in a client, messages Sunny Harbor, who is away:
        # the message waits as mail.
        maple = self.service.client("Maple Rider", "maple pw")
        try:
            maple.send_im("Sunny Harbor", "Are we still on for the 5:00 chat? Bring the kite & the map!")
            maple.quiet_for(0.5)

            d.get(self.url("/"))
            self.assertIn("Welcome to Brightwaveline", d.title)
            self.assertEqual(d.find_element(By.CSS_SELECTOR, "a.title").text, "Brightwaveline 5.0")
            self.shot("web-home.png")

            # Read Mail, as the client's button opens it: the sign-in form first.
            d.get(self.url("/lite/mail"))
            d.find_element(By.NAME, "screen_name").send_keys("sunnyharbor")
            d.find_element(By.NAME, "password").send_keys("harbor pw")
            self.shot("web-signin.png")
            d.find_element(By.CSS_SELECTOR, "input[type=submit][value='Sign In']").click()
            # The form stood at the same address: wait for the page the
            # redirect brings, not the form's heading going stale under it.
            WebDriverWait(d, 10).until(
                lambda driver: "Mailbox of" in driver.execute_script(
                    "var h = document.querySelector('h1'); return h ? h.textContent : '';"))
            self.assertEqual(d.current_url, self.url("/lite/mail"))
            self.assertIn("Mailbox of Sunny Harbor", d.find_element(By.TAG_NAME, "h1").text)
            unread = d.find_elements(By.CSS_SELECTOR, "tr.unread")
            self.assertEqual(len(unread), 1)
            self.assertIn("Maple Rider", unread[0].text)
            self.shot("web-mailbox.png")

            unread[0].find_element(By.TAG_NAME, "a").click()
            body = d.find_element(By.CSS_SELECTOR, "div.mailbody").text
            self.assertEqual(body, "Are we still on for the 5:00 chat? Bring the kite & the map!")
            self.shot("web-mail.png")
            d.find_element(By.LINK_TEXT, "Back to the mailbox").click()
            self.assertEqual(d.find_elements(By.CSS_SELECTOR, "tr.unread"), [])

            # Write Mail: Maple Rider is signed on and hears the chime.
            d.find_element(By.LINK_TEXT, "Write Mail").click()
            d.find_element(By.NAME, "to").send_keys("Maple Rider")
            d.find_element(By.NAME, "subject").send_keys("Re: the 5:00 chat")
            d.find_element(By.NAME, "body").send_keys("Yes! See you at five.\nI'll bring the snacks.")
            self.shot("web-write.png")
            d.find_element(By.CSS_SELECTOR, "input[type=submit][value='Send']").click()
            # The answer is a redirect: the form's page may still stand a moment.
            notice = WebDriverWait(d, 10).until(lambda driver: driver.find_elements(By.CSS_SELECTOR, "div.notice"))
            self.assertIn("Your mail to Maple Rider is on its way.", notice[0].text)
            maple.wait_for(("mail", 1))

            # People Chat: who is online, each linked to their Hometown page.
            d.find_element(By.LINK_TEXT, "People Chat").click()
            names = [a.text for a in d.find_elements(By.CSS_SELECTOR, "table.list a[href^='/hometown/']")]
            self.assertEqual(names, ["Maple Rider", "WittyCompass"])
            self.shot("web-people.png")
            d.find_element(By.LINK_TEXT, "Maple Rider").click()
            self.assertIn("Maple Rider", d.title)
            self.assertIn("Online now", d.find_element(By.TAG_NAME, "body").text)

            # Sign Off, from the band of any page.
            d.find_element(By.CSS_SELECTOR, "input.signoff").click()
            # The form's answer is a redirect: the click may return before the browser follows it.
            WebDriverWait(d, 10).until(lambda driver: driver.current_url == self.url("/"))
            self.assertEqual(d.current_url, self.url("/"))
            self.assertEqual(d.find_elements(By.CSS_SELECTOR, "input.signoff"), [])
            self.assertIn("Sign In", d.find_element(By.CSS_SELECTOR, "table.band").text)
        finally:
            maple.close()


if __name__ == "__main__":
    unittest.main()
