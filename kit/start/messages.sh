# The kit's unit of what a start's bash tells the user, each message by its name. Functions alone:
# sourcing it does nothing else. The Python part's messages are in messages.py.
# shellcheck shell=bash

# Sets REPLY to message $1, with the words after it in their places.
message() {
    case $1 in
        waiting) REPLY="Waiting for another start of the application to finish setting it up" ;;
        settings_fault) REPLY="run.sh stopped at a fault in its settings. Send it to the application's makers." ;;
        run_sh_crlf) REPLY="$2 has Windows line ends (CR LF), which bash cannot run. Save it with Unix line ends (LF), for example with: dos2unix $2" ;;
        kit_crlf) REPLY="The kit's files have Windows line ends (CR LF), which bash cannot run: $2 is the first. Save them with Unix line ends (LF), for example with: find kit -type f -exec dos2unix {} +" ;;
        kit_version_not_a_number) REPLY="run.sh sets kit_version to '$2', where it takes a number: the version of the kit that it was written for. Send it to the application's makers." ;;
        kit_version_newer) REPLY="run.sh was written for version $2 of the setup kit, and its kit/ is version $3, older. Copy the kit that came with that run.sh into kit/. Send this to the application's makers." ;;
        setting_missing) REPLY="run.sh does not set $2, which the kit cannot do without. Send it to the application's makers." ;;
        hand_over_unknown) REPLY="run.sh sets hand_over to '$2', where it takes kit or application. Send it to the application's makers." ;;
        home_unknown)
            REPLY="'$2', which is not a full path"
            [ -n "$2" ] || REPLY=empty
            REPLY="Setup cannot find your home folder: HOME is $REPLY. Log in again, or set HOME to your home folder, then start the application again."
            ;;
        folders_unwritable) REPLY="Setup cannot write in $2 or in $3, the folders in your home where the application keeps what it sets up for you." ;;
        no_locks) REPLY="Setup cannot lock files in $2, so it cannot tell whether another start of the application is setting it up." ;;
        stopped_waiting) REPLY="Another start of the application is still setting it up, and this one has stopped waiting for it. Let that one finish, or end it, then start the application again." ;;
        no_python) REPLY="Setup needs Python 3, which this system lacks. Install the package python3, then start the application again." ;;
        own_fault) REPLY="Setup stopped at a fault of its own. Send $2 to the application's makers." ;;
        crashed) REPLY="The application was ended by $2." ;;
        ended_by) REPLY="This start was ended by $2 at $3, which is no failure: nothing was told." ;;
        application_failed) REPLY="The application stopped with an error. Start it again: that start first checks that the environment in $2 is whole, and makes it anew if it is not. If it stops again, what went wrong is in $3." ;;
    esac
}

# Sets failure to message $1, with the words after it: what the user is told if the start stops
# now, made safe to show when it is told.
failing_at() {
    message "$@"
    failure=$REPLY failure_shown=""
}
