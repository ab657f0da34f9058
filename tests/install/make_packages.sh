#!/bin/sh
# Builds the product's packages for the package tests, once per test run, from the built tree:
#   OUT/ravaviza_<version>_<arch>.deb          the package `--target package` writes (cpack), with
#                                              the policy and keyring of an organisation key made
#                                              here, as -DRAVAVIZA_UPGRADE_KEY=OUT/organisation.gpg
#                                              gives, and signed with that key
#   OUT/next/ravaviza_<next>_<arch>.deb        the same tree repackaged as the next version, signed
#   OUT/servers/ravaviza_<version>_<arch>.deb  the first with a server list built in, as
#                                              -DRAVAVIZA_SERVERS="127.0.0.7_8441,127.0.0.8_8442" gives
#   OUT/standin/ravaviza-policy-runner-standin_<version>_<arch>.deb
#                                              the policy runner stand-in's package (unsigned)
#   OUT/series/ravaviza_<v>_<arch>.deb        the four versions after this one, signed, for
#                                              upgrades in a row
#   OUT/slow/ravaviza_<next>_<arch>.deb        the next version, signed, whose postinst first
#                                              writes <root>/postinst-started, then waits (at most
#                                              5 min) for <root>/postinst-go
#   OUT/refused/{unsigned,otherkey,othername}.deb
#                                              the next version unsigned, signed with another key
#                                              made here, and named ravaviza-other (signed)
# usage: make_packages.sh BUILD_DIR OUT SERVERS_ARCHIVE_TOOL [CPACK]
set -eu
build=$1
out=$2
tool=$3
cpack=${4:-cpack}

debsig_files=$(dirname "$0")/../../packaging/debsig/debsig-files.sh

rm -rf "$out"
mkdir -p "$out/next" "$out/servers" "$out/refused" "$out/standin"

# Signing keys made for this run, never a key of the repository: the organisation's and another.
keys="$out/keys"
mkdir -m 700 "$keys" "$keys/organisation" "$keys/other"
trap 'for k in organisation other; do gpgconf --homedir "$keys/$k" --kill all >/dev/null 2>&1 || true; done' EXIT
for k in organisation other; do
    # debsigs signs through `gpg --openpgp`, whose SHA-1 default today's gpg refuses to verify.
    echo "personal-digest-preferences SHA512" >"$keys/$k/gpg.conf"
    GNUPGHOME="$keys/$k" gpg --batch --quiet --passphrase '' \
        --quick-gen-key "RavAviza test $k <upgrades@example.invalid>" ed25519 sign never 2>/dev/null
done
GNUPGHOME="$keys/organisation" gpg --batch --export >"$out/organisation.gpg"
sign() {
    GNUPGHOME="$keys/$1" debsigs --sign=origin "$2"
}
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    exit 1
}
deb=$(ls "$out"/cpack/ravaviza_*.deb)
mv "$deb" "$out/"
mv "$out"/cpack/ravaviza-policy-runner-standin_*.deb "$out/standin/"
deb="$out/$(basename "$deb")"
rm -rf "$out/cpack"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
next=${version%.*}.$((${version##*.} + 1))

# Rebuilds the unpacked tree $1 into $2, with the md5sums of its files as they now are. The
# fastest gzip level: ten packages are built here, and a busy machine must build them in minutes.
repack() {
    (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
        >"$1/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zgzip -z1 -b "$1" "$2" >/dev/null
}

# The organisation's policy and keyring, where the build option puts them.
tree="$out/tree"
dpkg-deb -R "$deb" "$tree"
sh "$debsig_files" "$out/organisation.gpg" "$tree" "$(dpkg-deb -f "$deb" Package)" >/dev/null
repack "$tree" "$deb"
sign organisation "$deb"
rm -rf "$tree"

# The next version: the control file's version and every bundle's Info.plist.
tree="$out/tree-next"
dpkg-deb -R "$deb" "$tree"
sed -i "s/^Version: .*/Version: $next/" "$tree/DEBIAN/control"
find "$tree" -name Info.plist -path '*/Contents/Info.plist' -exec sed -i "s#<string>$version</string>#<string>$next</string>#" {} +
repack "$tree" "$out/refused/unsigned.deb"
cp "$out/refused/unsigned.deb" "$out/next/ravaviza_${next}_${arch}.deb"
sign organisation "$out/next/ravaviza_${next}_${arch}.deb"
cp "$out/refused/unsigned.deb" "$out/refused/otherkey.deb"
sign other "$out/refused/otherkey.deb"
sed -i "s/^Package: .*/Package: ravaviza-other/" "$tree/DEBIAN/control"
repack "$tree" "$out/refused/othername.deb"
sign organisation "$out/refused/othername.deb"
rm -rf "$tree"

# The server list built in, where the build option puts it.
tree="$out/tree-servers"
dpkg-deb -R "$deb" "$tree"
mkdir -p "$tree/usr/share/ravaviza"
"$tool" "127.0.0.7_8441,127.0.0.8_8442" "$tree/usr/share/ravaviza/ZemConfig"
repack "$tree" "$out/servers/ravaviza_${version}_${arch}.deb"
sign organisation "$out/servers/ravaviza_${version}_${arch}.deb"
rm -rf "$tree"

# Version $2 of the package, signed, at $3; $4 (optional) put at the top of its postinst.
variant() {
    tree="$out/tree-variant"
    dpkg-deb -R "$deb" "$tree"
    sed -i "s/^Version: .*/Version: $2/" "$tree/DEBIAN/control"
    find "$tree" -name Info.plist -path '*/Contents/Info.plist' -exec sed -i "s#<string>$version</string>#<string>$2</string>#" {} +
    if [ -n "${4:-}" ]; then
        {
            head -n 1 "$tree/DEBIAN/postinst"
            printf '%s\n' "$4"
            tail -n +2 "$tree/DEBIAN/postinst"
        } >"$tree/DEBIAN/postinst.new"
        chmod 0755 "$tree/DEBIAN/postinst.new"
        mv "$tree/DEBIAN/postinst.new" "$tree/DEBIAN/postinst"
    fi
    repack "$tree" "$3"
    sign organisation "$3"
    rm -rf "$tree"
}
mkdir -p "$out/series" "$out/slow"
for k in 1 2 3 4; do
    v=${version%.*}.$((${version##*.} + k))
    variant "$deb" "$v" "$out/series/ravaviza_${v}_${arch}.deb"
done
variant "$deb" "$next" "$out/slow/ravaviza_${next}_${arch}.deb" \
    'touch "${DPKG_ROOT:-}/postinst-started"; i=0; while [ ! -e "${DPKG_ROOT:-}/postinst-go" ] && [ "$i" -lt 3000 ]; do sleep 0.1; i=$((i + 1)); done'
