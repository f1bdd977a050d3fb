# A user at a terminal: runs `TOOL import FILE` as the foreground job of a
# pseudo-terminal whose session this script leads, as a shell would, and
# interrupts the password prompt with ACTION: INT, QUIT or TSTP as typed
# (Ctrl-C, Ctrl-\, Ctrl-Z), TERM or HUP sent; after TSTP the job is
# continued and the password "secret" typed. Prints what it saw, one
# "name=value" a line; the echo state comes from `stty -a`. The job starts
# with the terminal signals' default dispositions, as a shell's foreground
# job does, even when this script inherited them ignored (a background job).
import os
import resource
import select
import signal
import subprocess
import sys
import time

tool, p12, action = sys.argv[1:4]
DEADLINE = time.monotonic() + 120

# A session of our own, with the pseudo-terminal as its controlling terminal.
if os.getpid() == os.getpgrp():
    if os.fork() != 0:
        sys.exit(os.waitstatus_to_exitcode(os.wait()[1]))
os.setsid()
master, slave = os.openpty()
# openpty opens its end without taking it as the controlling terminal.
os.close(os.open(os.ttyname(slave), os.O_RDWR))

pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(slave, os.getpid())
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU, signal.SIGHUP,
                   signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    os.close(master)
    os.execv(tool, [tool, 'import', p12])
try:
    # Set on both sides, as a shell does; fails once the job has run its program.
    os.setpgid(pid, pid)
except OSError:
    pass

output = b''


def echo():
    words = subprocess.run(['stty', '-a'], stdin=slave, capture_output=True, text=True).stdout.split()
    return 'off' if '-echo' in words else 'on' if 'echo' in words else 'unknown'


def read_some():
    global output
    ready, _, _ = select.select([master], [], [], 0.05)
    if ready:
        try:
            output += os.read(master, 4096)
        except OSError:
            pass


def wait_for(condition, what):
    while not condition():
        if time.monotonic() > DEADLINE:
            print('timeout=' + what)
            print('output=%r' % output)
            os.kill(pid, signal.SIGKILL)
            sys.exit(1)
        read_some()


def job_state(flags):
    got, status = os.waitpid(pid, flags)
    return status if got == pid else None


def ignored(name):
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('SigIgn:'):
                return int(line.split()[1], 16) >> (getattr(signal, 'SIG' + name) - 1) & 1 == 1
    return False


wait_for(lambda: b'Password of' in output and output.endswith(b': '), 'prompt')
prompt_end = len(output)
print('prompt-echo=' + echo())
# A job that ignores the signal would wait for a password that never comes.
if ignored(action):
    print('ignored=' + action)
    os.kill(pid, signal.SIGKILL)
    sys.exit(1)
typed = {'INT': b'\x03', 'QUIT': b'\x1c', 'TSTP': b'\x1a'}
if action in typed:
    os.write(master, typed[action])
else:
    os.kill(pid, getattr(signal, 'SIG' + action))

status = None
if action == 'TSTP':
    def stopped():
        global status
        status = job_state(os.WNOHANG | os.WUNTRACED)
        return status is not None
    wait_for(stopped, 'stop')
    print('stopped=%s' % ('yes' if os.WIFSTOPPED(status) else 'no'))
    print('stopped-echo=' + echo())
    status = None
    os.killpg(pid, signal.SIGCONT)
    wait_for(lambda: echo() == 'off', 'echo off after SIGCONT')
    print('continued-echo=off')
    os.write(master, b'secret\n')


def ended():
    global status
    status = job_state(os.WNOHANG)
    return status is not None


wait_for(ended, 'exit')
# What the job wrote before it ended is in the terminal's buffer by now.
while select.select([master], [], [], 0)[0]:
    chunk = os.read(master, 4096)
    if not chunk:
        break
    output += chunk
# The shell's view: 128 + the signal for a job that a signal ended.
code = 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
print('status=%d' % code)
print('echo=' + echo())
print('line-ended=%s' % ('yes' if output[prompt_end:].startswith(b'\r\n') else 'no'))
print('output=%r' % output)
