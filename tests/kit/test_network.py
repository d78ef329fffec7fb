"""How pip reaches the network: the user's settings, read where the user's own pip finds them,
handed to pip with no login on any command line; and starts from an index on 127.0.0.1 with
this Python's venv and pip."""

import netrc
import os
import shutil
import stat
import sys
import unittest
import uuid
from unittest import mock

import support
import network
import shared_pip
from releases import version_of
from test_prepare import PREPARE, Starts

NEW_PIP, OLD_PIP = (23, 0, 1), (9, 0, 3)
PYTHON = tuple(sys.version_info[:2])


def no_users_variables():
    """The test's environment without pip's variables, nor those that the kit reads for it."""
    return {name: value for name, value in os.environ.items()
            if not name.startswith("PIP_") and not name.lower().endswith("_proxy") and
            name not in ("SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE",
                         "CURL_CA_BUNDLE", "NETRC")}


class UsersSettings(unittest.TestCase):
    """As the user's own pip takes them: the machine's files, then the user's or the one that
    PIP_CONFIG_FILE names, the later winning, [install] over [global], variables over all."""

    # (files by where they are, variables, the settings taken)
    CASES = [
        ({"user": "[global]\nindex-url = http://mirror.school/simple\n"
                  "find-links = /srv/wheels\ntarget = /tmp/elsewhere\n"}, {},
         {"index-url": "http://mirror.school/simple"}),
        ({"xdg": "[global]\nindex-url = http://machine/simple\ntimeout = 5\n",
          "user": "[global]\nindex-url = http://user/simple\n"}, {},
         {"index-url": "http://user/simple", "timeout": "5"}),
        ({"etc": "[install]\nindex-url = http://machine/simple\n",
          "user": "[global]\nindex-url = http://user/simple\n"}, {},
         {"index-url": "http://machine/simple"}),
        ({"user": "[global]\nindex-url = http://user/simple\ndefault_timeout = 9\n"},
         {"PIP_INDEX_URL": "http://variable/simple", "PIP_TARGET": "/tmp/elsewhere"},
         {"index-url": "http://variable/simple", "timeout": "9"}),
        # PIP_CONFIG_FILE's file replaces the user's, and not the machine's.
        ({"etc": "[global]\nproxy = http://proxy:3128\n", "user": "[global]\nretries = 1\n",
          "chosen": "[install]\nretries = 7\n"}, {"PIP_CONFIG_FILE": "chosen"},
         {"proxy": "http://proxy:3128", "retries": "7"}),
        ({"etc": "[global]\nproxy = http://proxy:3128\n", "user": "[global]\nretries = 1\n"},
         {"PIP_CONFIG_FILE": os.devnull}, {}),
        ({"legacy": "[global]\ncert = /old.pem\ntrusted-host = a b\n",
          "user": "[global]\ncert = /new.pem\n"}, {},
         {"cert": "/new.pem", "trusted-host": "a b"}),
    ]

    def settings(self, files, variables):
        root = support.temporary_folder(self)
        places = {"xdg": "xdg/pip/pip.conf", "etc": "etc/pip.conf", "user": "config/pip/pip.conf",
                  "legacy": "home/.pip/pip.conf", "chosen": "chosen.conf"}
        for where, text in files.items():
            support.write(os.path.join(root, places[where]), text)
        environ = dict(HOME=os.path.join(root, "home"),
                       XDG_CONFIG_HOME=os.path.join(root, "config"),
                       XDG_CONFIG_DIRS=os.path.join(root, "xdg"))
        for name, value in variables.items():
            environ[name] = os.path.join(root, places[value]) if value in places else value
        with mock.patch.object(network, "MACHINES_FILE", os.path.join(root, places["etc"])), \
                mock.patch.dict(os.environ, {"HOME": environ["HOME"]}):
            return network.UsersSettings(environ)

    def test_taken_where_the_users_pip_finds_them(self):
        for files, variables, taken in self.CASES:
            with self.subTest(files=files, variables=variables):
                self.assertEqual(self.settings(files, variables).values, taken)

    def test_a_file_that_pip_cannot_read_is_noted_and_passed_over(self):
        settings = self.settings({"xdg": "index-url = http://no-section/simple\n",
                                  "user": "[global]\nretries = 2\n"}, {})
        self.assertEqual(settings.values, {"retries": "2"})
        self.assertEqual(len(settings.notes), 1)
        self.assertRegex(settings.notes[0], r"^Setup did not read pip's configuration file "
                         r"\S+/xdg/pip/pip.conf: .*section")


class HandedToPip(unittest.TestCase):
    """Each login leaves its URL for the netrc file where the pip reads one, and the author's
    options that would show one leave the command line, where they still win."""

    # (the user's settings, pip_source, pip, the words of its command line, its variables,
    # the logins of the netrc file)
    CASES = [
        ({"index-url": "http://me:S3cret@mirror:8080/simple", "retries": "2"}, [], NEW_PIP,
         [], {"PIP_INDEX_URL": "http://mirror:8080/simple", "PIP_RETRIES": "2"},
         {"mirror": ("me", "S3cret")}),
        # pip 9 reads no netrc file but ~/.netrc, and starts no pip whose arguments show it.
        ({"index-url": "http://me:S3cret@mirror/simple"}, [], OLD_PIP,
         [], {"PIP_INDEX_URL": "http://me:S3cret@mirror/simple"}, {}),
        ({"index-url": "http://user/simple"},
         ["--no-index", "--find-links", "wheels", "--index-url=https://app:T0ken@app.example/s"],
         NEW_PIP, ["--no-index", "--find-links", "wheels"],
         {"PIP_INDEX_URL": "https://app.example/s"}, {"app.example": ("app", "T0ken")}),
        ({"extra-index-url": "http://a/simple"},
         ["--extra-index-url", "https://app:T0ken@b/simple", "-i", "https://c/simple"], NEW_PIP,
         ["-i", "https://c/simple"], {"PIP_EXTRA_INDEX_URL": "http://a/simple https://b/simple"},
         {"b": ("app", "T0ken")}),
        # A proxy reaches the network library itself, as pip would hand --proxy on.
        ({"proxy": "http://me:Pr0xy@proxy:3128"}, ["--proxy", "http://app-proxy:3128"], NEW_PIP,
         [], {"http_proxy": "http://app-proxy:3128", "https_proxy": "http://app-proxy:3128"}, {}),
        ({"proxy": "http://me:Pr0xy@proxy:3128"}, [], NEW_PIP, [],
         {"http_proxy": "http://me:Pr0xy@proxy:3128",
          "https_proxy": "http://me:Pr0xy@proxy:3128"}, {}),
        # What a netrc file cannot hold stays in the variable: a token without a password, a
        # password with a space, a second login for one host.
        ({"index-url": "https://T0ken@fury/simple",
          "extra-index-url": "https://me:with%20space@other/simple https://a:1@h/x "
                             "https://b:2@h/y"}, [], NEW_PIP, [],
         {"PIP_INDEX_URL": "https://T0ken@fury/simple",
          "PIP_EXTRA_INDEX_URL": "https://me:with%20space@other/simple https://h/x "
                                 "https://b:2@h/y"}, {"h": ("a", "1")}),
    ]

    def test_no_login_on_the_command_line(self):
        settings = network.UsersSettings({})
        for values, pip_source, pip, words, variables, logins in self.CASES:
            with self.subTest(values=values, pip_source=pip_source, pip=pip):
                settings.values = values
                with mock.patch.dict(os.environ, no_users_variables(), clear=True):
                    handed = network.Network(pip_source, pip, PYTHON, settings)
                self.assertEqual(handed.words, words)
                self.assertEqual(handed.variables, variables)
                self.assertEqual(handed.logins, logins)

    def test_the_netrc_file_is_the_users_alone_while_pip_runs(self):
        root = support.temporary_folder(self)
        support.write(os.path.join(root, ".netrc"), "machine own.example login me password 1\n")
        settings = network.UsersSettings({})
        settings.values = {"index-url": "http://me:S3cret@mirror/simple"}
        variables = dict(no_users_variables(), HOME=root, XDG_RUNTIME_DIR=root)
        with mock.patch.dict(os.environ, variables, clear=True):
            with network.Network([], NEW_PIP, PYTHON, settings) as handed:
                path = handed.variables["NETRC"]
                self.assertEqual(os.path.dirname(path), root)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                hosts = netrc.netrc(path).hosts
                self.assertEqual(hosts["mirror"][::2], ("me", "S3cret"))
                self.assertEqual(hosts["own.example"][::2], ("me", "1"))
            self.assertFalse(os.path.exists(path))

    def test_the_index_that_failed_is_named_without_its_login(self):
        cases = [({}, [], ["the Python Package Index"]),
                 ({"index-url": "http://me:S3cret@mirror/simple", "extra-index-url": "http://x/s"},
                  [], ["http://mirror/simple", "http://x/s"]),
                 ({"index-url": "http://mirror/simple"}, ["-i", "https://app:T@app/s"],
                  ["https://app/s"]),
                 ({"index-url": "http://mirror/simple"}, ["--no-index", "-f", "wheels"], [])]
        settings = network.UsersSettings({})
        for values, pip_source, named in cases:
            with self.subTest(values=values, pip_source=pip_source):
                settings.values = values
                with mock.patch.dict(os.environ, no_users_variables(), clear=True):
                    self.assertEqual(network.Network(pip_source, NEW_PIP, PYTHON,
                                                     settings).indexes(), named)


class Certificate(unittest.TestCase):
    """The cert that the author or the user gives pip wins over the network library's own
    variables; else SSL_CERT_FILE or SSL_CERT_DIR is pip's cert, where the pip trusts only its
    own bundle."""

    def test_which_certificate_pip_gets(self):
        root = support.temporary_folder(self)
        bundle, folder = os.path.join(root, "ca.pem"), os.path.join(root, "certs")
        support.write(bundle, "")
        os.mkdir(folder)
        requests = {"REQUESTS_CA_BUNDLE": "/r.pem", "CURL_CA_BUNDLE": "/c.pem"}
        # (variables, the user's settings, pip_source, pip, Python, pip's cert; whether the
        # network library's variables are unset)
        cases = [({"SSL_CERT_FILE": bundle}, {}, [], NEW_PIP, (3, 11), bundle, False),
                 ({"SSL_CERT_DIR": "/nowhere:" + folder}, {}, [], OLD_PIP, (3, 6), folder, False),
                 # pip 24.2 and later read them themselves, on Python 3.10 and later.
                 ({"SSL_CERT_FILE": bundle}, {}, [], (24, 2), (3, 10), None, False),
                 ({"SSL_CERT_FILE": bundle}, {}, [], (24, 2), (3, 9), bundle, False),
                 ({"SSL_CERT_FILE": os.path.join(root, "absent.pem")}, {}, [], NEW_PIP, (3, 11),
                  None, False),
                 (dict(requests, SSL_CERT_FILE=bundle), {}, [], NEW_PIP, (3, 11), None, False),
                 (dict(requests, SSL_CERT_FILE=bundle), {"cert": "/mine.pem"}, [], NEW_PIP,
                  (3, 11), "/mine.pem", True),
                 (dict(requests, SSL_CERT_FILE=bundle), {}, ["--cert=/app.pem"], NEW_PIP,
                  (3, 11), None, True)]
        settings = network.UsersSettings({})
        for variables, values, words, pip, python, cert, unset in cases:
            with self.subTest(variables=variables, values=values, words=words, pip=pip,
                              python=python):
                settings.values = values
                with mock.patch.dict(os.environ, dict(no_users_variables(), **variables),
                                     clear=True):
                    handed = network.Network(words, pip, python, settings)
                self.assertEqual(handed.variables.get("PIP_CERT"), cert)
                self.assertEqual(handed.unset >= set(requests), unset)


class FromAnIndex(Starts):
    """Starts from an index on 127.0.0.1 that the settings name, wherever the user set them."""

    def setUp(self):
        super().setUp()
        self.files = os.path.join(self.root, "index")
        os.rename(os.path.join(self.app, "wheels"), self.files)
        self.pip = version_of(os.path.basename(shared_pip.pip_wheel([])).split("-")[1])

    def command(self):
        """prepare.py, with the machine's pip.conf in the test's folder: the test machine's own
        would choose for it."""
        code = ("import runpy, sys; sys.path.insert(0, sys.argv[1]); import network; "
                "network.MACHINES_FILE = sys.argv[2]; sys.argv = sys.argv[3:]; "
                "runpy.run_path(sys.argv[0], run_name='__main__')")
        return [sys.executable, "-I", "-S", "-B", "-u", "-c", code, support.START,
                os.path.join(self.root, "etc", "pip.conf"), PREPARE]

    def from_index(self, *pip_source, requirements="requirements.txt"):
        self.settings = support.settings_stream(requirements=[requirements],
                                                pip_source=list(pip_source))

    def installed(self, env):
        return self.python(env, "import tiny; print(tiny.VALUE)")

    def anew(self):
        """As for a user who has no environment yet."""
        shutil.rmtree(self.data)
        os.mkdir(self.data)

    def test_no_login_on_any_command_line(self):
        """The index asks a login and so does the proxy: each request waits while every
        process's arguments are read, so that no pip, however short its life, slips by."""
        builds = self.pip >= network.READS_NETRC_VARIABLE and support.build_wheels()
        for wheel in support.build_wheels() if builds else []:
            shutil.copy(wheel, self.files)
        if builds:
            # A local project, which pip builds with the setuptools of the index.
            support.write(os.path.join(self.app, "local", "pyproject.toml"),
                          '[build-system]\nrequires = ["setuptools"]\n'
                          'build-backend = "setuptools.build_meta"\n'
                          '[project]\nname = "local"\nversion = "1.0"\n')
            support.write(os.path.join(self.app, "local", "local.py"), "VALUE = 2\n")
            self.requirements("tiny==1.0\n./local\n")
        token, password = "S3cretToken" + uuid.uuid4().hex, "ProxyPass" + uuid.uuid4().hex
        shown = []

        def look():
            shown.extend(line for line in support.command_lines()
                         if token in line or password in line)
        index = support.Index(self, self.files, login=("user", token),
                              proxy_login=("user", password), on_request=look)
        with_login = index.url.replace("://", "://user:{}@".format(token))
        proxy = "http://user:{}@{}".format(password, index.address)
        cases = [("the user's variables", [], {"PIP_INDEX_URL": with_login, "PIP_PROXY": proxy}),
                 ("the author's pip_source", ["--index-url", with_login, "--proxy", proxy], {}),
                 ("the user's pip.conf", [], {})]
        config = os.path.join(self.root, "config", "pip", "pip.conf")
        for name, pip_source, variables in cases:
            with self.subTest(name):
                if name == "the user's pip.conf":
                    support.write(config, "[global]\nindex-url = {}\nproxy = {}\n".format(
                        with_login, proxy))
                self.from_index(*pip_source)
                self.anew()
                del index.asked[:]
                env, printed = self.ready(**variables)
                self.assertEqual(self.installed(env), "1\n")
                if builds:
                    self.assertIn("files/" + os.path.basename(support.build_wheels()[0]),
                                  index.asked)
                self.assertEqual(shown, [])
                self.assertNotIn(token, printed)

    def test_a_mirror_in_the_users_or_the_machines_pip_conf(self):
        index = support.Index(self, self.files)
        self.from_index()
        for place in ("config/pip/pip.conf", "etc-xdg/pip/pip.conf", "etc/pip.conf"):
            with self.subTest(place):
                path = os.path.join(self.root, place)
                support.write(path, "[global]\nindex-url = {}\nretries = 0\n".format(index.url))
                self.anew()
                env, _ = self.ready()
                os.remove(path)
                self.assertEqual(self.installed(env), "1\n")

    def test_a_certificate_that_ssl_cert_file_names(self):
        index = support.Index(self, self.files, tls=True)
        self.from_index("--index-url", index.url)
        status, told, _ = self.start(PIP_RETRIES="0")
        self.assertEqual(told, "failed Setup could not trust the certificate of {}, the package "
                         "index that it downloads what the application needs from. If your "
                         "network has a certificate authority of its own, name its file in "
                         "pip's cert setting (PIP_CERT, or cert in ~/.config/pip/pip.conf), "
                         "then start the application again.\n".format(index.url))
        env, _ = self.ready(PIP_RETRIES="0",
                            SSL_CERT_FILE=os.path.join(support.TLS, "index.pem"))
        self.assertEqual(self.installed(env), "1\n")

    def test_an_index_that_cannot_be_reached_is_named(self):
        index = support.Index(self, self.files)
        url = index.url
        index.server.shutdown()
        index.server.server_close()
        self.from_index("--index-url", url)
        status, told, _ = self.start(PIP_RETRIES="1")
        self.assertEqual((status, told), (1, "failed Setup could not reach {}, the package index "
                                             "that it downloads what the application needs "
                                             "from. Connect to the network, then start the "
                                             "application again.\n".format(url)))


if __name__ == "__main__":
    unittest.main()
