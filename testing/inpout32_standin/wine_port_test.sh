#!/usr/bin/env bash
# Runs mmcread.exe under Wine with its command line: a port at another I/O address, the list of the
# LPT ports Windows knows, the usage and refused options, and output to a pipe read while the
# program waits. In a folder of its own, with the stand-in port library (and for the list the
# stand-in configuration manager library) beside the program.
# Usage: wine_port_test.sh CASE MMCREAD_EXE INPOUT32_DLL [CFGMGR32_DLL | MMCREAD_SIM_EXE]
# Wine's settings (WINEPREFIX, WINEDEBUG, no display) come from tools/test-windows.
set -euo pipefail

case_name=$1
exe=$2
library=$3
extra=${4:-}
wine=${WINE:-wine}

work=$(mktemp -d)
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
cp "$exe" "$work/mmcread.exe"
cp "$library" "$work/inpout32.dll"
cd "$work"

fail() {
    echo "FAIL ($case_name): $*" >&2
    echo "--- standard output:" >&2
    cat stdout.txt >&2 || true
    echo "--- standard error:" >&2
    cat stderr.txt >&2 || true
    exit 1
}

# Runs the program with the arguments given after the input lines (LF line ends, sent as CR LF);
# keeps the exit status in $status, the output with its CRs removed in stdout.txt and stderr.txt.
run() {
    local input=$1
    shift
    printf '%s' "$input" | sed 's/$/\r/' >input.txt
    status=0
    timeout 120 "$wine" mmcread.exe "$@" <input.txt >stdout.raw 2>stderr.raw || status=$?
    tr -d '\r' <stdout.raw >stdout.txt
    tr -d '\r' <stderr.raw >stderr.txt
}

expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_output() { diff -u <(printf '%s' "$1") stdout.txt >&2 || fail "standard output differs"; }
expect_in() { grep -q -F -- "$2" "$1" || fail "no \"$2\" in $1"; }
expect_no_errors() { [ ! -s stderr.txt ] || fail "unexpected messages on standard error"; }

INIT_OUTPUT=$'Sending Command 1\nRESPONSE WAS GOOD\nMMC INITIALIZED AND SET TO SPI MODE PROPERLY.\nUspjeh: 1\n'
USAGE='Usage: mmcread [--port PORT]'

case $case_name in
    options)
        run $'exit\n' --help
        expect_status 0
        expect_in stdout.txt "$USAGE"
        expect_in stdout.txt "0xE800 (default 0x378, LPT1)"
        expect_in stdout.txt "Ports (COM & LPT)"
        expect_no_errors
        # Refused with where the usage is and status 2, before the console starts.
        for options in "--prot 0xE800" "--port" "--port /dev/parport1" "--port 0xFF" "--list-ports=1"; do
            # shellcheck disable=SC2086  # the options are words
            run $'get\nexit\n' $options
            expect_status 2
            expect_in stderr.txt "Try 'mmcread --help'."
            [ ! -s stdout.txt ] || fail "$options: the console ran"
        done
        run $'exit\n' --prot 0xE800
        expect_in stderr.txt "mmcread: unknown option '--prot'"
        run $'exit\n' --port 0xFF
        expect_in stderr.txt "--port takes the I/O address of the port's data register, 0x100 to 0xFFFE"
        # An option of none is refused as a long one is; other arguments are ignored, as they
        # always were.
        run $'exit\n' -x
        expect_status 2
        expect_in stderr.txt "mmcread: unknown option '-x'"
        run $'exit\n' card.img
        expect_status 0
        expect_output $'Hello!\n'
        expect_no_errors
        ;;
    second_address)
        # The card's port is a PCI card's at 0xE800; nothing answers at LPT1's 0x378.
        head -c 2048 /dev/urandom >card.bin
        export MMCSIM_OPTIONS="--idle-attempts 0 card.bin"
        export MMCSIM_PORT_ADDRESS=0xE800
        for port in 0xE800 0xe800 59392; do
            run $'init\nfile card.img\n2\nexit\n' --port "$port"
            expect_status 0
            expect_output "Hello!"$'\n'"${INIT_OUTPUT}Koliko blokova? Reading block 1/2...
Reading block 2/2...
Done!
"
            cmp <(head -c 1024 card.bin) card.img >&2 || fail "--port $port: card.img is not the card's first 2 blocks"
            expect_no_errors
            rm card.img
        done
        # The library without its driver at the address chosen: the message names that address.
        MMCSIM_PORT=dead run $'cs1\ncs0\nexit\n' --port 0xE800
        expect_status 0
        expect_in stderr.txt "The data register at 0xE800 reads 0x00 after 0x01 was written"
        # Without --port: LPT1's address, where no port answers; said as a missing port, and the
        # identification's report does not blame the card.
        run $'info\nexit\n'
        expect_status 0
        expect_in stderr.txt "The data register at 0x0378 reads 0xFF after"
        expect_in stderr.txt "No port is there, card or no card."
        expect_in stdout.txt "No port answers there"
        ! grep -q -F "no card" stdout.txt || fail "a missing port was called a missing card"
        # Without the port library the port is out of reach: that is no port answering either.
        rm inpout32.dll
        run $'info\nexit\n' --port 0xE800
        expect_status 0
        expect_in stderr.txt "Cannot load inpout32.dll"
        expect_in stdout.txt "No port answers there ("
        ! grep -q -F "Data in stayed" stdout.txt || fail "a port out of reach was called a missing card"
        ;;
    list_ports)
        cp "$extra" cfgmgr32.dll
        export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}cfgmgr32=n"
        export MMCSIM_PORT_ADDRESS=0xE800
        run '' --list-ports
        expect_status 0
        expect_in stdout.txt "Windows knows no LPT port"

        # Four devices of the Ports class in this prefix's registry: a PCI card's ECP port with a
        # card at 0xE800, LPT1 where no port answers, a serial port, and a port given no range.
        enum='HKLM\System\CurrentControlSet\Enum\ROOT\MMCREADTEST'
        remove_devices() { "$wine" reg delete "$enum" /f >/dev/null 2>&1 || true; }
        trap 'remove_devices; cleanup' EXIT
        add_device() {
            local key="$enum\\$1"
            "$wine" reg add "$key" /v ClassGUID /d '{4d36e978-e325-11ce-bfc1-08002be10318}' /f >/dev/null
            "$wine" reg add "$key" /v Class /d Ports /f >/dev/null
            "$wine" reg add "$key" /v FriendlyName /d "$3" /f >/dev/null
            "$wine" reg add "$key\\Device Parameters" /v PortName /d "$2" /f >/dev/null
        }
        add_device 0000 LPT3 'ECP Printer Port (LPT3)'
        add_device 0001 LPT1 'Printer Port (LPT1)'
        add_device 0002 COM1 'Communications Port (COM1)'
        add_device 0003 LPT2 'Printer Port (LPT2)'
        export CFGMGR32_STANDIN_IO='ROOT\MMCREADTEST\0000=0xE800-0xE807,0xE400-0xE403;ROOT\MMCREADTEST\0001=0x378-0x37F;ROOT\MMCREADTEST\0002=0x3F8-0x3FF'
        run '' --list-ports
        expect_status 0
        expect_output '0xE800: LPT3, ECP Printer Port (LPT3), I/O 0xE800-0xE807, 0xE400-0xE403
  a port is there: its data register holds what is written to it
0x0378: LPT1, Printer Port (LPT1), I/O 0x0378-0x037F
  no port there: its data register reads 0xFF after 0xAB was written
LPT2: Printer Port (LPT2), no I/O range given
  not checked: no address to check
'
        # Nothing else on standard error either: every handle of the configuration manager freed.
        expect_no_errors

        # Without the port library nothing is checked, and that is said.
        rm inpout32.dll
        run '' --list-ports
        expect_status 0
        expect_in stdout.txt $'I/O 0xE800-0xE807, 0xE400-0xE403\n  not checked: inpout32.dll is not loaded'
        expect_in stderr.txt "Cannot load inpout32.dll"
        ;;
    pipe_output)
        # Read while the program waits for its next line: nothing may wait in a buffer. Both
        # programs, the one on the port and the one on the simulated card.
        cp "$extra" mmcread-sim.exe
        long=$(printf 'x%.0s' {1..120})
        # Two FIFOs, not a coprocess: bash closes a coprocess's descriptors and unsets its
        # variables as soon as it has reaped it, which can come before the test is done with them.
        mkfifo to_program from_program
        for program in mmcread.exe mmcread-sim.exe; do
            "$wine" "$program" <to_program >from_program 2>stderr.txt &
            pid=$!
            exec {to}>to_program {from}<from_program
            line=
            IFS= read -r -t 60 line <&"$from" || true
            [ "$line" = $'Hello!\r' ] || fail "$program: no greeting while it waits (got \"$line\")"
            printf '%s\r\n' "$long" >&"$to"
            line=
            IFS= read -r -t 60 line <&"$from" || true
            [ "$line" = $'Line too long (at most 99 characters), ignored.\r' ] ||
                fail "$program: no message while it waits (got \"$line\")"
            printf 'exit\r\n' >&"$to"
            wait "$pid" || fail "$program: exit status $?"
            exec {to}>&- {from}<&-
        done
        ;;
    *)
        echo "unknown case $case_name" >&2
        exit 2
        ;;
esac
echo "PASS ($case_name)"
