"""The size of the long fault campaigns (label slow): bounded by default, every kind of case with
fewer seeds; at full size when MORVANE_TEST_SIZE is "full" (what `./test.sh slow` sets)."""
import os


def full_campaigns():
    return os.environ.get("MORVANE_TEST_SIZE") == "full"


def campaign_count(full, bounded):
    """`full` at full size, else `bounded`."""
    return full if full_campaigns() else bounded
