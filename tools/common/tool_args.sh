# The shell tools' command line, in the C++ tools' style: "--name value" options and --help.
# A script sets its defaults, `usage` (the text after the script's name) and `options` (the
# accepted names, blank-separated), then calls `tool_args "$@"`: every --name value sets the
# variable of that name, dashes read as underscores.
tool_args() {
    local name
    while [ $# -gt 0 ]; do
        case $1 in
        --help | -h)
            echo "usage: $0 $usage"
            exit 0
            ;;
        --*)
            name=${1#--}
            name=${name//-/_}
            case " $options " in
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
            printf -v "$name" '%s' "$2"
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
