#!/usr/bin/env bash
# The session bus of run_session_script (x_session.sh): dbus-daemon with its output, and that of
# every service it starts, in the session's log instead of the test's output.
exec dbus-daemon "$@" >>"${ZORVANE_SESSION_BUS_LOG:-/dev/null}" 2>&1
