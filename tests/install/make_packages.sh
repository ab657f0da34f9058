#!/bin/sh
# Builds the product's packages for the package tests, once per test run, from the built tree:
#   OUT/ravaviza_<version>_<arch>.deb          the package `--target package` writes (cpack)
#   OUT/next/ravaviza_<next>_<arch>.deb        the same tree repackaged as the next version
#   OUT/servers/ravaviza_<version>_<arch>.deb  the first with a server list built in, as
#                                              -DRAVAVIZA_SERVERS="127.0.0.7_8441,127.0.0.8_8442" gives
# usage: make_packages.sh BUILD_DIR OUT SERVERS_ARCHIVE_TOOL [CPACK]
set -eu
build=$1
out=$2
tool=$3
cpack=${4:-cpack}

rm -rf "$out"
mkdir -p "$out/next" "$out/servers"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    exit 1
}
deb=$(ls "$out"/cpack/ravaviza_*.deb)
mv "$deb" "$out/"
deb="$out/$(basename "$deb")"
rm -rf "$out/cpack"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
next=${version%.*}.$((${version##*.} + 1))

# Rebuilds the unpacked tree $1 into $2, with the md5sums of its files as they now are.
repack() {
    (cd "$1" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
        >"$1/DEBIAN/md5sums"
    dpkg-deb --root-owner-group -Zgzip -b "$1" "$2" >/dev/null
}

# The next version: the control file's version and every bundle's Info.plist.
tree="$out/tree-next"
dpkg-deb -R "$deb" "$tree"
sed -i "s/^Version: .*/Version: $next/" "$tree/DEBIAN/control"
find "$tree" -name Info.plist -path '*/Contents/Info.plist' -exec sed -i "s#<string>$version</string>#<string>$next</string>#" {} +
repack "$tree" "$out/next/ravaviza_${next}_${arch}.deb"
rm -rf "$tree"

# The server list built in, where the build option puts it.
tree="$out/tree-servers"
dpkg-deb -R "$deb" "$tree"
mkdir -p "$tree/usr/share/ravaviza"
"$tool" "127.0.0.7_8441,127.0.0.8_8442" "$tree/usr/share/ravaviza/ZemConfig"
repack "$tree" "$out/servers/ravaviza_${version}_${arch}.deb"
rm -rf "$tree"
