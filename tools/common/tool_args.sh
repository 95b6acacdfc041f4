# The shell tools' command line, in the C++ tools' style: "--name value" options, "--name"
# switches and --help. A script sets its defaults, `usage` (the text after the script's name),
# `options` (the names that take a value, blank-separated), optionally `switches` (names that
# take none: the variable becomes 1), `lists` (names that may be given again: each value is
# appended to the array of that name) and `rest` (an array name: "--" ends the options and the
# words after it go there, for a program the script runs), then calls `tool_args "$@"`: every
# option sets the variable of its name, dashes read as underscores.
tool_args() {
    local name
    while [ $# -gt 0 ]; do
        case $1 in
        --help | -h)
            echo "usage: $0 $usage"
            exit 0
            ;;
        --)
            if [ -n "${rest-}" ]; then
                shift
                eval "$rest=(\"\$@\")"
                return 0
            fi
            echo "$0: unexpected argument --" >&2
            echo "usage: $0 $usage" >&2
            exit 2
            ;;
        --*)
            name=${1#--}
            name=${name//-/_}
            case " ${switches-} " in
            *" $name "*)
                printf -v "$name" 1
                shift
                continue
                ;;
            esac
            case " $options ${lists-} " in
            *" $name "*) ;;
            *)
                echo "$0: unknown option $1" >&2
                echo "usage: $0 $usage" >&2
                exit 2
                ;;
            esac
            if [ $# -lt 2 ]; then
                echo "$0: $1 needs a value" >&2
                exit 2
            fi
            case " ${lists-} " in
            *" $name "*) eval "$name+=(\"\$2\")" ;;
            *) printf -v "$name" '%s' "$2" ;;
            esac
            shift 2
            ;;
        *)
            echo "$0: unexpected argument $1" >&2
            echo "usage: $0 $usage" >&2
            exit 2
            ;;
        esac
    done
}
