# The kit's unit of run.sh's settings: each named here once, with its default, and handed to the
# kit's Python as one stream, which settings.py reads. Functions alone: sourcing it does nothing
# else.
# shellcheck shell=bash

# The settings as the steps take them: those that run.sh leaves out are the kit's defaults; the
# application's own, app_id and application, have none. A run.sh written for a newer kit than
# this one may mean what this one does not know.
settings_with_defaults() {
    kit_settings=()
    failing_at kit_version_not_a_number "${kit_version-}"
    [[ ${kit_version:-1} =~ ^[0-9]+$ ]]
    failing_at kit_version_newer "${kit_version-}" "$kit_level"
    ((10#${kit_version:-1} <= kit_level))
    setting kit_version 1
    required_setting app_id
    required_setting application
    setting app_name "$app_id"
    setting requirements requirements.txt
    setting pip_source --no-index --find-links wheels
    setting hand_over kit
    setting install_wait_limit 600
}

# Setting $1, which takes the words after it where run.sh leaves it out.
setting() {
    kit_settings+=("$1")
    declare -p "$1" >/dev/null 2>&1 || eval "$1=(\"\${@:2}\")"
}

# Setting $1, which run.sh must set.
required_setting() {
    kit_settings+=("$1")
    failing_at setting_missing "$1"
    declare -p "$1" >/dev/null 2>&1
}

# Writes the kit's level and the settings to standard output: each as its name, its number of
# words and its words, every one ended by a NUL.
write_settings() {
    local name words
    printf '%s\0' kit_level 1 "$kit_level"
    for name in "${kit_settings[@]}"; do
        eval "words=(\${${name}[@]+\"\${${name}[@]}\"})"
        printf '%s\0' "$name" "${#words[@]}" ${words[@]+"${words[@]}"}
    done
}
