# Argument checks shared by the scripts, made before anything is installed, built or written. Each script
# defines usage() (its text, printed to standard output) before using them. Sourced, not run.

# Prints the usage and exits 0 when -h or --help is among the arguments, whatever else they hold.
morvek_answer_help() {
    local argument
    for argument in "$@"; do
        case "$argument" in -h | --help) usage; exit 0 ;; esac
    done
}

# Prints "scripts/NAME: " and the reason given, then the usage, on standard error, and exits 2.
morvek_refuse() {
    printf 'scripts/%s: %s\n' "$(basename "$0")" "$*" >&2
    usage >&2
    exit 2
}

# Prints $1 as the shell would read it back: '' for an empty argument, spaces and quotes escaped.
morvek_quoted() {
    printf '%q' "$1"
}

# Succeeds when $1 is a positive integer in decimal digits without a leading zero (which bash's arithmetic
# would read as octal).
morvek_is_positive_integer() {
    [[ $1 =~ ^[1-9][0-9]*$ ]]
}

# Refuses the value $2 of the option or operand named $1 unless it is a positive integer.
morvek_require_positive_integer() {
    morvek_is_positive_integer "$2" || morvek_refuse "$1 needs a positive integer, not '$2'"
}
