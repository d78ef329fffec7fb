# The kit's unit that tells the user: lines for the launcher to relay, and the notice that setup
# failed. Functions alone: sourcing it does nothing else. tell writes to launcher_out;
# report_failure tells failure, the message, for app_name: as it is where failure_shown says
# that it was made safe to show.
# shellcheck shell=bash

# Sets REPLY to $1 as the console's encoding can show it, or as UTF-8 with $2: a path may hold
# bytes of neither, which the launcher would refuse and the desktop too. The launcher reads the
# C locale's text as UTF-8.
as_text() {
    REPLY=$1
    is_plain "$1" && return 0
    if [ -z "${console_codeset-}" ]; then
        console_codeset=$(locale charmap 2>/dev/null) || true
        [[ -n $console_codeset && $console_codeset != ANSI_X3.4-1968 ]] || console_codeset=UTF-8
    fi
    REPLY=$(printf '%s' "$1" |
        iconv -c -f "$console_codeset" -t "${2:-$console_codeset}" 2>/dev/null) || true
    [ -n "$REPLY" ] || REPLY=$1
}

# True if $1 is printable ASCII, which every encoding shows as it is.
is_plain() {
    local LC_ALL=C
    [[ ! $1 =~ [^\ -~] ]]
}

# Prints $1 for the launcher to relay, as the console can show it, with a CR as \r: the launcher
# ends a line at a lone CR, as a setting saved with Windows line ends holds.
tell() {
    as_text "$1"
    printf '%s\n' "${REPLY//$'\r'/\\r}" >&"$launcher_out"
}

# Sets REPLY to $1 as GVariant text, which gdbus reads its arguments as.
gvariant_string() {
    local quote="'" text=${1//\\/\\\\}
    REPLY="'${text//$quote/\\$quote}'"
}

# Tells the user that setup failed and what to try: on the console, and on the desktop where a
# notification service answers, by the first of the three clients that the system has. gdbus
# comes with GLib's tools and busctl with systemd; a system of neither has the kit's own.
report_failure() {
    local name=${app_name:-The application} notice=() text
    if [ -n "${failure_shown-}" ]; then
        printf '%s\n' "$failure" >&"$launcher_out"
    else
        tell "$failure"
    fi
    # The desktop takes UTF-8.
    for text in "$name" "$name: setup failed" "$failure"; do
        as_text "$text" UTF-8
        notice+=("$REPLY")
    done
    if command -v gdbus >/dev/null; then
        notify_with_gdbus "${notice[@]}"
    elif command -v busctl >/dev/null; then
        notify_with_busctl "${notice[@]}"
    elif command -v python3 >/dev/null; then
        python3 -I -S "${app_folder-}/kit/start/notice.py" "${notice[@]}" >/dev/null 2>&1 || true
    fi
}

# Sets REPLY to the notice's text $1 as a notification service reads it: as markup where its
# answer to GetCapabilities, $2, lists body-markup, which its client prints as $3 in the answer
# with a space at each end. Without an answer the text goes as it is: a service that reads no
# markup would show "&amp;" for "&", and one that does not answer is unlikely to take the notice
# either.
notice_text() {
    REPLY=$1
    [[ " $2 " == *"$3"* ]] || return 0
    # Quoted, as bash 5.2 takes an & in a replacement for what matched.
    local amp='&amp;' lt='&lt;' gt='&gt;'
    REPLY=${REPLY//&/"$amp"}
    REPLY=${REPLY//</"$lt"}
    REPLY=${REPLY//>/"$gt"}
}

# Sends the notice of application $1, with heading $2 and text $3, with gdbus, which reads its
# arguments as GVariant text and prints them so.
notify_with_gdbus() {
    local without_home=() gdbus capabilities name heading
    # GLib takes an empty or relative HOME as a folder here, and would write in it.
    [[ ${HOME-} == /* ]] || without_home=(env -u HOME)
    gdbus=(${without_home[@]+"${without_home[@]}"} gdbus call --session
        --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications)
    capabilities=$("${gdbus[@]}" --timeout 2 \
        --method org.freedesktop.Notifications.GetCapabilities 2>/dev/null) || true
    gvariant_string "$1"
    name=$REPLY
    gvariant_string "$2"
    heading=$REPLY
    notice_text "$3" "$capabilities" "'body-markup'"
    gvariant_string "$REPLY"
    "${gdbus[@]}" --timeout 5 --method org.freedesktop.Notifications.Notify -- \
        "$name" 0 "'dialog-error'" "$heading" "$REPLY" "[]" "{}" -1 >/dev/null 2>&1 || true
}

# Sends the notice of application $1, with heading $2 and text $3, with busctl, which prints an
# array of strings as: as COUNT "STRING"...
notify_with_busctl() {
    local notifications=(org.freedesktop.Notifications /org/freedesktop/Notifications
        org.freedesktop.Notifications) capabilities
    capabilities=$(busctl --user --timeout=2 -- call "${notifications[@]}" GetCapabilities \
        2>/dev/null) || true
    notice_text "$3" "$capabilities" ' "body-markup" '
    busctl --user --timeout=5 -- call "${notifications[@]}" Notify 'susssasa{sv}i' \
        "$1" 0 dialog-error "$2" "$REPLY" 0 0 -1 >/dev/null 2>&1 || true
}
