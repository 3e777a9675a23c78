#!/bin/sh
# What help2man reads as flvgrab-cli's help: the program's own --help, then each command's
# --help as a section of its own ("*Command NAME*"), with the headings that would start
# help2man's own sections (Options, Examples) renamed and the examples marked as commands.
#   FLVGRAB_CLI=path/to/flvgrab-cli flvgrab-cli-help.sh --help | --version
# FLVGRAB_CLI_EXTRA_COMMANDS names commands that --help does not list.
set -e
cli=${FLVGRAB_CLI:?FLVGRAB_CLI names the flvgrab-cli to describe}
if [ "$1" != --help ]; then exec "$cli" "$@"; fi

# Example lines ("  flvgrab-cli ...") after an "Examples:" heading become "  $ flvgrab-cli ...",
# which help2man sets as commands, one a line.
examples='/^Examples/,/^$/s/^  \([^ ]\)/  $ \1/'

help=$("$cli" --help)
printf '%s\n' "$help" | sed -e "$examples"
commands=$(printf '%s\n' "$help" | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[ -n "$commands" ] || { echo "flvgrab-cli --help lists no command" >&2; exit 1; }
for command in $commands ${FLVGRAB_CLI_EXTRA_COMMANDS:-}; do
  printf '\n*Command %s*\n\n' "$command"
  "$cli" "$command" --help | sed \
    -e '1G' \
    -e 's/^Positionals:$/Arguments:/' \
    -e "s/^Options:\$/Options of $command:/" \
    -e "$examples" \
    -e "s/^Examples:\$/Examples of $command:\\n/"
done
