#!/usr/bin/env bash
# A setup script that plays a short dependency install, as a real one would print it.

echo "Checking for Python 3... found 3.11.2"
echo "Creating virtual environment in .venv"
sleep 0.5
echo "START_PIP_INSTALL"
echo "Collecting requests==2.31.0"
for percent in 0 20 40 60 80 100; do
    printf '  Downloading requests-2.31.0-py3-none-any.whl (62 kB) %3d%%\r' "$percent"
    sleep 0.3
done
echo
echo "Collecting urllib3<3,>=1.21.1"
echo "  Using cached urllib3-2.0.7-py3-none-any.whl (124 kB)"
echo "WARNING: The script normalizer is installed in '.venv/bin', which is not on PATH." >&2
sleep 0.5
echo "Installing collected packages: urllib3, idna, charset-normalizer, certifi, requests"
sleep 0.5
echo "Successfully installed certifi-2023.7.22 charset-normalizer-3.3.2 idna-3.4 requests-2.31.0 urllib3-2.0.7"
echo "END_PIP_INSTALL"
echo "Starting the application..."
sleep 0.5
echo "Application ready."
