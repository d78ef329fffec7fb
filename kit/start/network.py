"""How pip reaches the network: the user's settings, read where the user's own pip finds them,
and the author's, handed to one run of pip so that no command line shows a login.

Anyone may read a process's command line; only its owner may read its environment or a file of
mode 0600. So the settings reach pip as its variables, and each login leaves its URL for a netrc
file that pip's network library reads: pip puts the index's URL, however it got it, on the
command line of the pip that it starts to install what a build needs.
"""

import os
import tempfile

# pip's settings that say how it reaches the network, by their names in its files; the variable
# of each is PIP_ and its name. A user's find-links is a source of packages, not one of them.
NAMES = ("index-url", "extra-index-url", "trusted-host", "proxy", "cert", "client-cert",
         "timeout", "retries")
SAME_AS = {"default-timeout": "timeout"}
# Those that name a list, which pip reads apart at white space.
LISTS = ("extra-index-url", "trusted-host")
# The sections of pip's files that `pip install` reads, the later winning.
SECTIONS = ("global", "install")
# pip's options that name a URL, which may hold a login, by the setting each is.
URL_OPTIONS = {"-i": "index-url", "--index-url": "index-url",
               "--extra-index-url": "extra-index-url", "-f": "find-links",
               "--find-links": "find-links", "--proxy": "proxy"}
# pip's own, where nothing names one, by the name that users know it by.
DEFAULT_INDEX = "the Python Package Index"
# The machine's file that pip reads after those of XDG_CONFIG_DIRS.
MACHINES_FILE = "/etc/pip.conf"
# The first pip whose network library reads the netrc file that NETRC names (requests 2.25);
# an older one reads ~/.netrc alone.
READS_NETRC_VARIABLE = (20, 3)
# The first pip that trusts the system's certificates, which SSL_CERT_FILE and SSL_CERT_DIR
# name, on Python 3.10 and later; an older one, or on an older Python, trusts its own bundle.
TRUSTS_THE_SYSTEM = ((24, 2), (3, 10))


class UsersSettings:
    """The user's network settings, as the user's own pip would take them: its files, the
    later winning, [install] over [global], and its variables over them all. `notes` names each
    file that could not be read."""

    def __init__(self, environ=os.environ):
        self.notes = []
        by_section = {section: {} for section in SECTIONS}
        for path in configuration_files(environ):
            self.read_file(path, by_section)
        self.values = {}
        for section in SECTIONS:
            self.values.update(by_section[section])
        for variable, value in environ.items():
            name = setting_name(variable[len("PIP_"):]) if variable.startswith("PIP_") else None
            if name in NAMES and value:
                self.values[name] = value

    def read_file(self, path, by_section):
        import configparser
        parser = configparser.RawConfigParser()
        try:
            with open(path, encoding="utf-8") as file:
                parser.read_file(file)
        except (FileNotFoundError, NotADirectoryError, PermissionError):
            # pip passes over a file that it cannot open.
            return
        except (OSError, UnicodeError, configparser.Error) as error:
            self.notes.append("Setup did not read pip's configuration file {}: {}".format(
                path, " ".join(str(error).split())))
            return
        for section in SECTIONS:
            if parser.has_section(section):
                for key, value in parser.items(section):
                    name = setting_name(key)
                    if name in NAMES and value.strip():
                        by_section[section][name] = value


def setting_name(key):
    """A setting's name as pip takes it from a file's key or a variable's name."""
    name = key.lower().replace("_", "-")
    if name.startswith("--"):
        name = name[2:]
    return SAME_AS.get(name, name)


def configuration_files(environ):
    """pip's configuration files, the later winning: the machine's, the user's, and the one that
    PIP_CONFIG_FILE names, which replaces the user's where it is there; none where it is the null
    device."""
    chosen = environ.get("PIP_CONFIG_FILE")
    if chosen == os.devnull:
        return []
    folders = [folder for folder in environ.get("XDG_CONFIG_DIRS", "").split(":") if folder]
    files = [os.path.join(os.path.expanduser(folder), "pip", "pip.conf")
             for folder in folders or ["/etc/xdg"]] + [MACHINES_FILE]
    if not (chosen and os.path.exists(chosen)):
        home = os.path.expanduser("~")
        config = environ.get("XDG_CONFIG_HOME", "").strip() or os.path.join(home, ".config")
        files += [os.path.join(home, ".pip", "pip.conf"), os.path.join(config, "pip", "pip.conf")]
    if chosen:
        files.append(chosen)
    return files


def without_login(url):
    """`url` without its login, and the login's user and password, as pip takes them: None for
    what it lacks."""
    from urllib.parse import unquote, urlsplit, urlunsplit
    try:
        parts = urlsplit(url)
    except ValueError:
        return url, None, None
    if "@" not in parts.netloc:
        return url, None, None
    login, _, place = parts.netloc.rpartition("@")
    user, colon, password = login.partition(":")
    return (urlunsplit(parts._replace(netloc=place)), unquote(user),
            unquote(password) if colon else None)


def netrc_takes(*words):
    """Whether Python's netrc module, of 3.6 as of later versions, reads each word as it is:
    printable ASCII without a space, a quote or a backslash, and not a comment's start."""
    return all(word and not word.startswith("#") and
               all("!" <= c <= "~" and c not in "\"'\\" for c in word) for word in words)


def host_of(url):
    """The host that pip's network library looks up in a netrc file: before the port, if any."""
    from urllib.parse import urlsplit
    return urlsplit(url).netloc.rpartition("@")[2].split(":")[0]


def url_options(words):
    """(first word, number of words, setting, value) for each option among `words` that names a
    URL, as pip reads options: `-i URL`, `-iURL`, `--index-url=URL`."""
    i = 0
    while i < len(words):
        word = words[i]
        option, equals, value = word.partition("=")
        if word.startswith("--") and equals and option in URL_OPTIONS:
            yield i, 1, URL_OPTIONS[option], value
        elif word in URL_OPTIONS and i + 1 < len(words):
            yield i, 2, URL_OPTIONS[word], words[i + 1]
            i += 1
        elif word[:2] in ("-i", "-f") and len(word) > 2:
            yield i, 1, URL_OPTIONS[word[:2]], word[2:]
        i += 1


def options_kept(pip_source, values):
    """The words of `pip_source` that stay on pip's command line. Its options that name a URL
    with a login, or a proxy, which pip would hand on, go into `values`, the settings that
    become pip's variables, where the author's still win."""
    words, moved = list(pip_source), []
    for first, count, name, value in url_options(words):
        if name == "proxy" or name == "index-url" and without_login(value)[1] is not None:
            values[name] = value
        elif without_login(value)[1] is not None:
            values[name] = (values.get(name, "") + " " + value).strip()
        else:
            continue
        moved.append((first, count))
    for first, count in reversed(moved):
        del words[first:first + count]
    return words


class Network:
    """The network settings of one run of pip, of `pip_version` on Python `python_version`: the
    user's as pip's variables, the author's `pip_source` as its options, which win, and the
    logins of both in a netrc file of the user's alone while the run lasts, where that pip can
    read one. A pip older than that gets the login in its variables, as pip 9 starts no pip for
    a build, which would show it."""

    def __init__(self, pip_source, pip_version, python_version, settings=None):
        settings = settings or UsersSettings()
        self.notes = settings.notes
        self.reads_netrc = tuple(pip_version) >= READS_NETRC_VARIABLE
        self.logins = {}
        self.netrc = None
        values = dict(settings.values)
        self.words = options_kept(pip_source, values)
        self.variables = {}
        for name in ("index-url", "extra-index-url", "find-links"):
            if name in values:
                urls = [self.login_taken(url) for url in values[name].split()]
                self.variables[variable(name)] = " ".join(urls)
        for name in ("trusted-host", "cert", "client-cert", "timeout", "retries"):
            if name in values:
                self.variables[variable(name)] = values[name]
        # The network library's own variables that these replace.
        self.unset = set()
        if "proxy" in values:
            # pip 22.2 and later read no netrc file, and no variable of the network library's,
            # where --proxy is set; and pip 25 hands it on to the pip of a build.
            self.variables["http_proxy"] = self.variables["https_proxy"] = values["proxy"]
            self.unset |= {"HTTP_PROXY", "HTTPS_PROXY"}
        if "cert" in values or gives_cert(self.words):
            # The network library would take these over the cert that pip hands it.
            self.unset |= {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}
        else:
            certificate = systems_certificate(pip_version, python_version)
            if certificate:
                self.variables["PIP_CERT"] = certificate

    def login_taken(self, url):
        """`url` without its login, which the netrc file holds for its host, where it can."""
        bare, user, password = without_login(url)
        host = host_of(bare)
        if user is None or not self.reads_netrc or password is None or \
                not netrc_takes(host, user, password) or \
                self.logins.get(host, (user, password)) != (user, password):
            return url
        self.logins[host] = (user, password)
        return bare

    def indexes(self, option_words=()):
        """The indexes that pip asks, without their logins, for naming one that failed: those
        of the requirements' lines of options, which pip reads last, win."""
        words = self.words + list(option_words)
        if "--no-index" in words:
            return []
        named = [(name, value) for _, _, name, value in url_options(words)]
        urls = [value for name, value in named if name == "index-url"][-1:] or \
            self.variables.get("PIP_INDEX_URL", "").split() or [DEFAULT_INDEX]
        urls += self.variables.get("PIP_EXTRA_INDEX_URL", "").split()
        urls += [value for name, value in named if name == "extra-index-url"]
        return [without_login(url)[0] for url in urls]

    def __enter__(self):
        if self.logins:
            self.netrc = write_netrc(self.logins)
            self.variables["NETRC"] = self.netrc
        return self

    def __exit__(self, *exception):
        if self.netrc:
            os.remove(self.netrc)
            self.netrc = None


def variable(name):
    return "PIP_" + name.upper().replace("-", "_")


def gives_cert(words):
    return any(word == "--cert" or word.startswith("--cert=") for word in words)


def systems_certificate(pip_version, python_version):
    """The certificates that SSL_CERT_FILE or SSL_CERT_DIR names, for pip's cert, where its
    network library is given none and the pip does not read them itself."""
    if os.environ.get("REQUESTS_CA_BUNDLE") or os.environ.get("CURL_CA_BUNDLE"):
        return None
    pip_since, python_since = TRUSTS_THE_SYSTEM
    if tuple(pip_version) >= pip_since and tuple(python_version) >= python_since:
        return None
    file = os.environ.get("SSL_CERT_FILE", "")
    if os.path.isfile(file):
        return file
    for folder in os.environ.get("SSL_CERT_DIR", "").split(":"):
        if folder and os.path.isdir(folder):
            return folder
    return None


def users_netrc():
    """The text of the netrc file that the user's pip would read, where Python reads it whole:
    the kit's own replaces it for pip."""
    import netrc
    path = os.environ.get("NETRC") or os.path.join(os.path.expanduser("~"), ".netrc")
    try:
        with open(path, "rb") as file:
            text = file.read().decode("ascii")
        netrc.netrc(path)
    except (OSError, UnicodeError, netrc.NetrcParseError):
        return ""
    return text


def write_netrc(logins):
    """A netrc file that only the user may read: the user's own, then the logins, which win, in
    the user's runtime folder, which is in memory, where there is one."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    folder = runtime if runtime.startswith("/") and os.access(runtime, os.W_OK | os.X_OK) \
        else None
    descriptor, path = tempfile.mkstemp(prefix="kit-netrc-", dir=folder)
    with os.fdopen(descriptor, "w", encoding="ascii") as file:
        file.write(users_netrc() + "\n\n")
        for host, (user, password) in logins.items():
            file.write("machine {} login {} password {}\n".format(host, user, password))
    return path
