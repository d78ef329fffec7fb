"""What pip reads of the user's and the machine's settings: none of them but how it reaches the
network, which the user's machine knows and the author cannot, and which network.py hands it.
Any other could have pip install elsewhere, or not at all, and a start would then switch in an
environment that lacks what it needs."""

import os

# How pip runs: without asking the index for a newer pip. --isolated would keep pip from the
# user's files, but from its variables too, which carry the network's settings to it and to
# the pip that it starts for a build.
OPTIONS = ["--disable-pip-version-check"]
def pip_environment(network):
    """The environment that pip runs in: no configuration file of the user's, the machine's or
    the environment's, and none of pip's variables but the `network`'s."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith("PIP_") and name not in network.unset}
    environment.update(network.variables)
    environment["PIP_CONFIG_FILE"] = os.devnull
    return environment
