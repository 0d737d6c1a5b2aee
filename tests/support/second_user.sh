# Sourced by the test scripts that act as a second Linux user.
#
# ensure_system_user NAME: makes the system user NAME unless it exists. Another suite may be making
# the same user at this moment (useradd then fails on the lock or on the name), so it tries a few
# times and succeeds when the user is there, whoever made it.
ensure_system_user() {
    local name=$1 _
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        id "$name" >/dev/null 2>&1 && return 0
        useradd --system --no-create-home "$name" 2>/dev/null || true
        id "$name" >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
