#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# The validate action of a shell resource agent for the broker, written the
# way resource-agents' agents are: ocf-shellfuncs sourced, the properties read
# from OCF_RESKEY_* variables, OCF return codes. It makes the same file and
# property checks as the agent's configuration validation (storage aside), so
# validate_bench.sh can time the two side by side.
#
#   OCF_RESKEY_Confdir_list=... shell_validate.sh validate-all
#
# Properties: Confdir_list, Broker_Name, Broker_User, Smooth_shutdown,
# Port_list, Network_resources_used (lists comma-separated).

: "${OCF_ROOT:=/usr/lib/ocf}"
: "${OCF_FUNCTIONS_DIR:=${OCF_ROOT}/lib/heartbeat}"
# shellcheck source=/dev/null
. "${OCF_FUNCTIONS_DIR}/ocf-shellfuncs"

: "${OCF_RESKEY_Smooth_shutdown:=false}"

# mode_has MODE BITS: every bit of the octal BITS is set in the octal MODE.
mode_has() {
	[ $((0$1 & 0$2)) -eq $((0$2)) ]
}

# check_modes BITS FILE...: each file exists and its mode has BITS; one
# stat(1) for all of them.
check_modes() {
	bits=$1
	shift
	if ! modes=$(stat -L -c '%a %n' -- "$@" 2>/dev/null); then
		ocf_exit_reason "Cannot access one of: $*"
		return "$OCF_ERR_INSTALLED"
	fi
	# Not a pipeline: the loop's return must leave the function.
	while read -r mode name; do
		if ! mode_has "$mode" "$bits"; then
			ocf_exit_reason "Mode for file $name needs to be $bits"
			return "$OCF_ERR_PERM"
		fi
	done <<EOF
$modes
EOF
	return "$OCF_SUCCESS"
}

# has_password FILE: succeeds when FILE has a Password line (key, one blank or
# tab, the value to the end of the line); the value itself is not kept.
has_password() {
	while IFS= read -r line || [ -n "$line" ]; do
		line=${line#"${line%%[! 	]*}"}
		key=${line%%[ 	]*}
		case $key in
			[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd]) return 0 ;;
		esac
	done <"$1"
	return 1
}

broker_validate() {
	check_modes 500 /usr/bin/orvbrokerd /usr/bin/orvcmd || return

	confdir=${OCF_RESKEY_Confdir_list-}
	case $confdir in
		"")
			ocf_exit_reason "Property Confdir_list is not set."
			return "$OCF_ERR_CONFIGURED" ;;
		*,*)
			ocf_exit_reason "Confdir_list must have exactly one value."
			return "$OCF_ERR_CONFIGURED" ;;
		/*) ;;
		*)
			ocf_exit_reason "Confdir_list must be an absolute path."
			return "$OCF_ERR_CONFIGURED" ;;
	esac

	if [ -z "${OCF_RESKEY_Broker_Name+set}" ]; then
		ocf_exit_reason "Property Broker_Name is not set."
		return "$OCF_ERR_CONFIGURED"
	fi
	smooth=false
	if ocf_is_true "$OCF_RESKEY_Smooth_shutdown"; then
		smooth=true
		if [ -z "${OCF_RESKEY_Broker_User-}" ]; then
			ocf_exit_reason "Broker_user extension property must be set"
			return "$OCF_ERR_CONFIGURED"
		fi
	fi
	if [ -z "${OCF_RESKEY_Port_list-}" ]; then
		ocf_exit_reason "Property Port_list is not set."
		return "$OCF_ERR_CONFIGURED"
	fi
	if [ -z "${OCF_RESKEY_Network_resources_used-}" ]; then
		ocf_exit_reason "No network address resource in resource group."
		return "$OCF_ERR_CONFIGURED"
	fi

	# The variable-data home: the configuration directory less its last two
	# components.
	varhome=${confdir%/}
	varhome=${varhome%/*}
	varhome=${varhome%/*}
	if [ -z "$varhome" ]; then
		ocf_exit_reason "Unable to construct ORV_VARHOME."
		return "$OCF_ERR_CONFIGURED"
	fi
	check_modes 400 "$confdir/props/config.properties" \
		"$varhome/instances/$OCF_RESKEY_Broker_Name/props/config.properties" ||
		return

	"$smooth" || return "$OCF_SUCCESS"
	if [ ! -e "$confdir/tqovmqconfig" ]; then
		ocf_exit_reason "Cannot access file: $confdir/tqovmqconfig"
		return "$OCF_ERR_CONFIGURED"
	fi
	if ! has_password "$confdir/tqovmqconfig"; then
		ocf_exit_reason "Unable to determine password for broker $OCF_RESKEY_Broker_Name."
		return "$OCF_ERR_CONFIGURED"
	fi
	return "$OCF_SUCCESS"
}

case ${1-} in
	validate-all) broker_validate ;;
	*) exit "$OCF_ERR_UNIMPLEMENTED" ;;
esac
