"""What pip reads of the user's and the machine's settings: the network's alone."""

import os
import unittest
from unittest import mock

import isolation


class NetworkSettings(unittest.TestCase):
    """pip reads none of its variables but those that say how it reaches the network, which it
    gets as options, ahead of the author's."""

    CASES = [
        ({}, []),
        ({"PIP_INDEX_URL": "https://mirror.example/simple", "PIP_TARGET": "/tmp/elsewhere",
          "PIP_USER": "1", "PIP_REQUIRE_HASHES": "1"},
         ["--index-url", "https://mirror.example/simple"]),
        ({"PIP_TRUSTED_HOST": "a.example b.example", "PIP_PROXY": "http://proxy:3128",
          "PIP_CERT": "/etc/ssl/corporate.pem"},
         ["--trusted-host", "a.example", "--trusted-host", "b.example",
          "--proxy", "http://proxy:3128", "--cert", "/etc/ssl/corporate.pem"]),
        # Only a list is read apart at white space.
        ({"PIP_CERT": "/home/me/My Certificates/ca.pem"},
         ["--cert", "/home/me/My Certificates/ca.pem"]),
    ]

    def test_only_network_settings_reach_pip(self):
        for variables, options in self.CASES:
            with self.subTest(variables=variables):
                kept = {name: value for name, value in os.environ.items()
                        if not name.startswith("PIP_")}
                with mock.patch.dict(os.environ, dict(kept, **variables), clear=True):
                    self.assertEqual(isolation.network_options(), options)
                    environment = isolation.pip_environment()
                    self.assertEqual(environment.pop("PIP_CONFIG_FILE"), os.devnull)
                    # What pip that installs a build's needs reads.
                    self.assertEqual(
                        {name for name in environment if name.startswith("PIP_")},
                        {name for name in variables if name.startswith("PIP_") and
                         any(name == kept for kept, _ in isolation.NETWORK_SETTINGS)})


if __name__ == "__main__":
    unittest.main()
