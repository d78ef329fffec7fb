"""What pip reads of the user's and the machine's settings: the network's alone."""

import os
import unittest
from unittest import mock

import isolation
import network


class PipEnvironment(unittest.TestCase):
    """pip reads no configuration file and none of its variables but those that the network's
    settings are handed in, which the pip that installs what a build needs reads too."""

    def test_only_network_settings_reach_pip(self):
        settings = network.UsersSettings({})
        settings.values = {"index-url": "https://mirror.example/simple",
                           "proxy": "http://proxy:3128"}
        variables = {"PIP_INDEX_URL": "https://elsewhere/simple", "PIP_TARGET": "/tmp/elsewhere",
                     "PIP_USER": "1", "PIP_REQUIRE_HASHES": "1", "HTTPS_PROXY": "http://old:1",
                     "LANG": "C.UTF-8"}
        with mock.patch.dict(os.environ, variables, clear=True):
            handed = network.Network([], (23, 0), (3, 11), settings)
            environment = isolation.pip_environment(handed)
        self.assertEqual(environment, {
            "PIP_CONFIG_FILE": os.devnull, "PIP_INDEX_URL": "https://mirror.example/simple",
            "http_proxy": "http://proxy:3128", "https_proxy": "http://proxy:3128",
            "LANG": "C.UTF-8"})


if __name__ == "__main__":
    unittest.main()
