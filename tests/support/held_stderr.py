"""A program run held at its writes to stderr. Its stderr is a pipe in packet mode of one page,
which holds one write: until the test reads that write the run cannot finish its next one, so a
test that reads the writes one at a time knows how far the run has come, and one that leaves a
write unread holds the run at its next. Each read of the read end answers one write."""
import fcntl
import os

PAGE = 4096


def one_write_pipe():
    """(read end, write end), both closed on exec; the write end becomes the run's stderr."""
    read_end, write_end = os.pipe2(os.O_DIRECT | os.O_CLOEXEC)
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PAGE)
    if fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ) != PAGE:
        os.close(read_end)
        os.close(write_end)
        raise AssertionError("no pipe of one write")
    return read_end, write_end


def signal_taken(pid, sent):
    """Whether the process has taken `sent` from its pending signals (a second signal sent
    before would merge with it)."""
    bit = 1 << (sent - 1)
    with open("/proc/%d/status" % pid) as f:
        pending = [int(line.split()[1], 16) for line in f if line.startswith(("ShdPnd:", "SigPnd:"))]
    return not any(mask & bit for mask in pending)
