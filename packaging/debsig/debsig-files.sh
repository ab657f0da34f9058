#!/bin/sh
# Lays out under OUT what debsig-verify needs to accept packages signed by the OpenPGP public
# key(s) in KEY (exported, binary or armoured), for the product's package PACKAGE:
#   OUT/etc/debsig/policies/<KEYID>/PACKAGE.pol
#   OUT/usr/share/debsig/keyrings/<KEYID>/PACKAGE.gpg
# one pair for every key id that can sign (a primary key or a signing subkey), as debsig-verify
# picks the folder by the id that made the signature. Prints the key ids, one a line.
# usage: debsig-files.sh KEY OUT PACKAGE
set -eu
key=$1
out=$2
package=$3
template=$(dirname "$0")/policy.pol.in
# Both go into file names and a sed expression: a Debian package name, a hexadecimal key id.
case "$package" in
'' | *[!a-z0-9.+-]*)
    echo "debsig-files.sh: not a package name: $package" >&2
    exit 2
    ;;
esac

home=$(mktemp -d)
trap 'gpgconf --homedir "$home" --kill all >/dev/null 2>&1 || true; rm -rf "$home"' EXIT
gpg --homedir "$home" --batch --quiet --import "$key" 2>"$home/import.log" || {
    cat "$home/import.log" >&2
    exit 1
}
# Valid (not revoked, expired or invalid) keys with signing capability.
ids=$(gpg --homedir "$home" --batch --with-colons --list-keys |
    awk -F: '($1 == "pub" || $1 == "sub") && $2 !~ /[rei]/ && $12 ~ /s/ { print $5 }')
if [ -z "$ids" ]; then
    echo "debsig-files.sh: no key that can sign in $key" >&2
    exit 1
fi
keyring=$home/keyring.gpg
gpg --homedir "$home" --batch --export >"$keyring"

umask 022
for id in $ids; do
    case "$id" in
    '' | *[!0-9A-F]*)
        echo "debsig-files.sh: not a key id: $id" >&2
        exit 1
        ;;
    esac
    mkdir -p "$out/etc/debsig/policies/$id" "$out/usr/share/debsig/keyrings/$id"
    cp "$keyring" "$out/usr/share/debsig/keyrings/$id/$package.gpg"
    sed -e "s/@KEYID@/$id/g" -e "s/@PACKAGE@/$package/g" "$template" >"$out/etc/debsig/policies/$id/$package.pol"
    chmod 0644 "$out/usr/share/debsig/keyrings/$id/$package.gpg" "$out/etc/debsig/policies/$id/$package.pol"
    echo "$id"
done
