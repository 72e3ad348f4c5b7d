# bash completion for hopscan                                  -*- shell-script -*-
# Options (-k too, which the usage text does not list); protocol names for -I;
# host names for -g and the destination; the local addresses for -s: IPv4 ones, or
# IPv6 ones after -6.

# Prints the local addresses of family 4 or 6 (the first argument), one a line.
_hopscan_local_addresses()
{
    if command -v ip >/dev/null 2>&1; then
        ip -o "-${1:-4}" addr show 2>/dev/null | while read -r _ _ _ address _; do
            printf '%s\n' "${address%%/*}"
        done
    fi
}

# Prints the protocol names of /etc/protocols, one a line.
_hopscan_protocols()
{
    [ -r /etc/protocols ] || return 0
    local name _
    while read -r name _; do
        case $name in '' | '#'*) continue ;; esac
        printf '%s\n' "$name"
    done </etc/protocols
}

_hopscan()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    # Letters that take the next element as their argument; -$ and -f are accepted
    # too but left out of the usage text, and so out of the offered options.
    local with_argument='wSmpqgtsITfk'
    local options='-4 -6 -a -d -j -n -r -u -v -A -D -F -M -O -P -Q -U -w -S -m -p -q -g -t -s -I -T -k'

    # Walk the elements before the current one as hopscan's parser does: in an
    # option element the first letter that takes an argument consumes the next
    # element; the first element that is not an option is the destination, and
    # the one after it the data size.
    local i=1 pending='' word letters letter operands=0 family=4
    while [ "$i" -lt "$COMP_CWORD" ]; do
        word=${COMP_WORDS[i]}
        if [ -n "$pending" ]; then
            pending=''
        elif [ "$operands" -gt 0 ] || [[ $word != -* ]]; then
            operands=$((operands + 1))
        else
            letters=${word#-}
            while [ -n "$letters" ]; do
                letter=${letters:0:1}
                letters=${letters:1}
                case $letter in 4 | 6) family=$letter ;; esac
                if [[ $with_argument == *"$letter"* ]]; then
                    pending=$letter
                    break
                fi
            done
        fi
        i=$((i + 1))
    done

    COMPREPLY=()
    case $pending in
        I)
            COMPREPLY=($(compgen -W "$(_hopscan_protocols)" -- "$cur"))
            return 0
            ;;
        g)
            COMPREPLY=($(compgen -A hostname -- "$cur"))
            return 0
            ;;
        s)
            COMPREPLY=($(compgen -W "$(_hopscan_local_addresses "$family")" -- "$cur"))
            return 0
            ;;
        ?)
            # A number or a text of the user's own: nothing to offer.
            return 0
            ;;
    esac

    if [ "$operands" -eq 0 ]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        else
            COMPREPLY=($(compgen -A hostname -- "$cur"))
        fi
    fi
    # After the destination only the data size, a number, may follow.
    return 0
}
complete -F _hopscan hopscan
