#!/usr/bin/env bash
# The Windows Installer package read back with msiinfo, for what Wine's
# msiexec ignores and Windows relies on: the token kept out of the log
# (MsiHiddenProperties, the action's HideTarget flag) and passed on by an
# elevated install (SecureCustomProperties), a 64-bit per-machine package,
# the service's start type and controls, the older version removed before
# the new one is installed; and the identity that deployment tools key on:
# the UpgradeCode never changes, one version is one ProductCode whichever
# build made it.
#   msi_tables_test.sh <package.msi> <qbagent.exe> <qbagent-service.exe> <qbagent-msi.dll>
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
msi=$1
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# The UpgradeCode of every version ever shipped: changing it makes the next
# package install beside the old one instead of replacing it.
upgrade_code='{F53FAC68-F95E-4511-91C4-F9D157A7D2CF}'

export_table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
value() {  # value <package> <table> <key>: the second column of the row
  export_table "$1" "$2" | awk -F'\t' -v key="$3" '$1 == key { print $2 }'
}
has_all() {  # has_all <list with ; between> <item>...: each item is in the list
  local list=";$1;" item
  shift
  for item; do [[ $list == *";$item;"* ]] || return 1; done
}

tables=$(msiinfo tables "$msi" | tr -d '\r')
for table in File Component Feature Directory ServiceInstall ServiceControl Upgrade \
  LaunchCondition CustomAction Binary InstallExecuteSequence Property Icon; do
  grep -qx "$table" <<<"$tables" || fail "no $table table"
done

msiinfo suminfo "$msi" | grep -q '^Template: x64;' || fail "not a 64-bit package"
[ "$(value "$msi" Property ALLUSERS)" = 1 ] || fail "not a per-machine package"
has_all "$(value "$msi" Property MsiHiddenProperties)" TOKEN QbConfigureService ||
  fail "MsiHiddenProperties: $(value "$msi" Property MsiHiddenProperties)"
has_all "$(value "$msi" Property SecureCustomProperties)" TOKEN SERVER PURGE ||
  fail "SecureCustomProperties: $(value "$msi" Property SecureCustomProperties)"

# The action that carries the token: deferred (0x400), as LocalSystem
# (0x800), its data kept out of the log (0x2000).
type=$(value "$msi" CustomAction QbConfigureService)
((type & 0x400 && type & 0x800 && type & 0x2000)) || fail "QbConfigureService has type $type"

# Own process (16), automatic start (2), on no other service, as
# LocalSystem (no account).
service=$(export_table "$msi" ServiceInstall |
  awk -F'\t' '$2 == "QuillbridgeAgent" { print $4 "/" $5 "/" $8 "/" $9 }')
[ "$service" = "16/2//" ] || fail "the service is registered as: $service"
# Stopped on install and uninstall (0x2, 0x20), deleted on uninstall (0x80),
# never started by the table (QbConfigureService starts an enrolled one).
event=$(export_table "$msi" ServiceControl | awk -F'\t' '$2 == "QuillbridgeAgent" { print $3 }')
[ "$event" = 162 ] || fail "the service control events are $event"

at() { export_table "$msi" InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
(($(at InstallValidate) < $(at RemoveExistingProducts) &&
  $(at RemoveExistingProducts) < $(at InstallInitialize))) ||
  fail "the older version is not removed first (RemoveExistingProducts at $(at RemoveExistingProducts))"
(($(at InstallServices) < $(at QbConfigureService))) ||
  fail "QbConfigureService runs before the service is registered"
(($(at DeleteServices) < $(at QbUnregisterService) && $(at QbUnregisterService) < $(at RemoveFiles))) ||
  fail "QbUnregisterService does not run between DeleteServices and RemoveFiles"
grep -q 'WIX_DOWNGRADE_DETECTED' <<<"$(export_table "$msi" LaunchCondition)" ||
  fail "a newer version is not protected from a downgrade"

# One version, one product, whichever build; the UpgradeCode fixed.
[ "$(value "$msi" Property UpgradeCode)" = "$upgrade_code" ] ||
  fail "the UpgradeCode changed to $(value "$msi" Property UpgradeCode)"
version=$(value "$msi" Property ProductVersion)
rebuilt=$(mktemp -d)
trap 'rm -rf "$rebuilt"' EXIT
"$source_dir/scripts/make-msi.sh" "$version" "$2" "$3" "$4" "$rebuilt/again.msi" ||
  fail "the package could not be made again"
for property in UpgradeCode ProductCode; do
  [ "$(value "$rebuilt/again.msi" Property $property)" = "$(value "$msi" Property $property)" ] ||
    fail "a second build of $version has another $property"
done

[ $failures -eq 0 ] && echo PASS
