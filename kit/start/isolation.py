"""What pip reads of the user's and the machine's settings: none of them but how it reaches the
network, which the user's machine knows and the author cannot. Any other could have pip install
elsewhere, or not at all, and a start would then switch in an environment that lacks what it
needs."""

import os

# pip's variables that say how it reaches the network: each as the option that it stands for.
NETWORK_SETTINGS = [("PIP_INDEX_URL", "--index-url"),
                    ("PIP_EXTRA_INDEX_URL", "--extra-index-url"),
                    ("PIP_TRUSTED_HOST", "--trusted-host"), ("PIP_PROXY", "--proxy"),
                    ("PIP_CERT", "--cert"), ("PIP_CLIENT_CERT", "--client-cert"),
                    ("PIP_TIMEOUT", "--timeout"), ("PIP_DEFAULT_TIMEOUT", "--timeout"),
                    ("PIP_RETRIES", "--retries")]
# Those of them that name a list, which pip reads apart at white space.
LISTS = ("PIP_EXTRA_INDEX_URL", "PIP_TRUSTED_HOST")
# How pip runs: reading none of its variables and no configuration file of the user's, without
# asking the index for a newer pip.
OPTIONS = ["--isolated", "--disable-pip-version-check"]


def network_options():
    """The options of the network settings in the environment, ahead of the author's, which
    override them."""
    options = []
    for variable, option in NETWORK_SETTINGS:
        value = os.environ.get(variable)
        if value:
            for item in value.split() if variable in LISTS else [value]:
                options += [option, item]
    return options


def pip_environment():
    """The environment that pip runs in: no configuration file of the user's, the machine's or
    the environment's, and none of pip's variables but the network's, which the pip that
    installs what a build needs would read."""
    kept = {variable for variable, _ in NETWORK_SETTINGS}
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("PIP_") or name in kept}
    environment["PIP_CONFIG_FILE"] = os.devnull
    return environment
