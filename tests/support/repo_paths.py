"""The checkout the tests run from, so that a test names its files wherever the test itself lies."""
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
